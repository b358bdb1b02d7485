/*
 * Carries out single-purpose jobs of a command line program: probing audio hardware, driving radio
 * lines to zero, drawing level meters and requesting passwords. The jobs fall into two groups.
 * Those for devices, rates, timing and lines build their own short-lived objects, send text
 * through the TKAVToolWriters callbacks and return when done. The meter and password jobs take a
 * run object, insist that it is a TKAVRunFull with an engine, and block in WaitEngineEnd while
 * handlers deliver the results. Stack objects that such a job lends to the run or the engine must
 * be detached again before its frame goes away.
 */
#include "app/nuv_kav_cli_run_tools.h"

#include <portaudio.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "app/nuv_kav_cli_run.h"
#include "audio/nuv_kav_paudio.h"
#include "audio/nuv_kav_paudio_rt.h"
#include "audio/nuv_kav_signaler.h"
#include "engine/nuv_kav_cli_mngr.h"
#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_pool_buffers.h"
#include "foundation/nuv_types.h"
#include "net/nuv_kav_cli_types.h"
#include "net/nuv_kav_dyn_pass_file.h"
#include "net/nuv_kav_logininfo.h"
#include "net/nuv_kav_types.h"
#include "net/nuv_snps_ipaddr.h"

namespace nuv {

namespace {

// A writer may be left unset; its text is then dropped, since calling an empty std::function would
// throw.
void Raw(const TKAVToolWriters& out, const UnicodeString& text) {
    if (out.WriteRawLine) out.WriteRawLine(text);
}
void RawBytes(const TKAVToolWriters& out, const AnsiString& text) {
    if (out.WriteRawBytesLine) out.WriteRawBytesLine(text);
}
void Log(const TKAVToolWriters& out, const UnicodeString& text) {
    if (out.Log) out.Log(text);
}

using Clock = std::chrono::steady_clock;
// The steady clock cannot jump when the system time is changed. The cast cuts off fractions, so
// 1.9 ms is reported as 1.
int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

UnicodeString PortText(int32_t port) { return IntToStrU(port); }

// One side of checkrate: every rate of the table that opens.
void CheckRates(const TKAVToolWriters& out, const TKAVAudioRT& rt, const UnicodeString& name,
                bool capture) {
    // A negative result means no match. Otherwise it is a position in the matching device list of
    // rt, not the PortAudio index, which comes from the record below.
    const int32_t found = capture ? rt.FindCaptureDevice(name) : rt.FindPlaybackDevice(name);
    if (found < 0) {
        Raw(out, (capture ? u"ERROR: Input audio device not found: " : u"ERROR: Output audio device not found: ") +
                     name);
        return;
    }
    Raw(out, (capture ? u"Input sample rates for: " : u"Output sample rates for: ") + name);
    const TPaRTNameRec& rec = capture ? rt.CaptureDevices[size_t(found)] : rt.PlaybackDevices[size_t(found)];
    PaStreamParameters p{};
    p.device = rec.DeviceIndex;
    p.channelCount = 1;
    p.sampleFormat = paInt16;
    p.suggestedLatency = 0;
    p.hostApiSpecificStreamInfo = nullptr;
    for (const int32_t rate : kCheckRates) {
        PaStream* stream = nullptr;
        // Support is tested by really opening the device. One direction is null, so the stream is
        // capture only or playback only, and the null callback selects blocking mode. The stream
        // is never started. A buffer is rate / 25 frames, which is 40 ms: 320 frames at 8000 Hz.
        const PaError err = Pa_OpenStream(&stream, capture ? &p : nullptr, capture ? nullptr : &p, double(rate),
                                          unsigned(rate / 25), paNoFlag, nullptr, nullptr);
        // A rate that does not open simply leaves no line in the output; it is not reported as an
        // error.
        if (err != paNoError || stream == nullptr) continue;
        Pa_CloseStream(stream);
        char text[16];
        // Padding to five digits aligns the column: 8000 gets two leading spaces, 48000 gets one.
        // Even the longest int fits the 16 bytes with its terminator.
        std::snprintf(text, sizeof text, " %5d", int(rate));
        Raw(out, WidenA(text));
    }
}

void PrintIdentity(TKAVRunFull& run, const TKAVAccount& a) {
    run.WriteRawLine(u"CallsignOpname: " + GetAccountCallsignName(a));
    run.WriteRawLine(u"EMail: " + GetAccountEMail(a));
    run.WriteRawLine(u"BandChannel: " + GetAccountBandText(a));
    run.WriteRawLine(u"Description: " + GetAccountDescription(a));
    run.WriteRawLine(u"Country: " + GetAccountCountry(a));
    run.WriteRawLine(u"CityCityPart: " + GetAccountCity(a));
}

UnicodeString ManagerText(const TKAVSetupData& setup) {
    return JoinHostPortText(setup.Manager.ManagerAddress, PortText(setup.Manager.ManagerPort));
}

TKAVRunFull& FullRun(TKAVRun& run) {
    // The cast yields null for any other kind of run, so callers get either an object whose engine
    // can be dereferenced or an exception.
    auto* full = dynamic_cast<TKAVRunFull*>(&run);
    if (full == nullptr || full->GetEngine() == nullptr) throw Exception("the tool needs the engine");
    return *full;
}

// The run object's handlers stop the engine when the request ends; what
// ends it otherwise (a proxy failure, a stop) leaves no exit code: 3,
// unless a password came.
int32_t WaitForRequest(TKAVRunFull& run, TKAVManager& e) {
    run.WaitEngineEnd();
    // A negative ExitCode means that no handler has set one; a code already set is kept. With
    // ExitCode -1, a RequestResult of 1 gives 0, while a RequestResult of 0 gives 3.
    if (run.ExitCode < 0) run.ExitCode = e.RequestResult() > 0 ? 0 : 3;
    return run.ExitCode;
}

}  // namespace

void ToolAudioDevices(const TKAVToolWriters& out) {
    TKAVAudioRT rt;
    Raw(out, u"[AUDIO INPUT DEVICES]");
    for (const UnicodeString& n : rt.GetCaptureDeviceNames()) Raw(out, n);
    Raw(out, u"");
    Raw(out, u"[AUDIO OUTPUT DEVICES]");
    for (const UnicodeString& n : rt.GetPlaybackDeviceNames()) Raw(out, n);
}

void ToolInputDevices(const TKAVToolWriters& out) {
    TKAVAudioRT rt;
    for (const UnicodeString& n : rt.GetCaptureDeviceNames()) Raw(out, n);
}

void ToolOutputDevices(const TKAVToolWriters& out) {
    TKAVAudioRT rt;
    for (const UnicodeString& n : rt.GetPlaybackDeviceNames()) Raw(out, n);
}

void ToolAudioConfigList(const TKAVToolWriters& out) {
    TKAVAudioRT rt;
    const auto block = [&out](const char16_t* header, const char* key, const std::vector<UnicodeString>& names) {
        // An empty list prints nothing at all, not even its header.
        if (names.empty()) return;
        Raw(out, u"#");
        Raw(out, u"#");
        Raw(out, header);
        // Written in the default 8-bit form so that they paste into the
        // configuration file as they are.
        for (const UnicodeString& n : names) RawBytes(out, key + UnicodeToSystemCharset(n));
        Raw(out, u"#");
    };
    block(u"[INPUT_AUDIO_DEVICES_LIST]", "InDevice=", rt.GetCaptureDeviceNames());
    block(u"[OUTPUT_AUDIO_DEVICES_LIST]", "OutDevice=", rt.GetPlaybackDeviceNames());
}

void ToolRadioTypes(const TKAVToolWriters& out) {
    Raw(out, u"Names of radio interface types and names of their wires for config:");
    // The counter serves both as index into KAVRadioIfcTypes and as enum value, so the table must
    // stay in enum order and hold at least six entries.
    for (int t = 0; t < 6; ++t) {
        const TRadioIfcTypeNameEnabledRec& rec = KAVRadioIfcTypes[t];
        if (rec.Enabled == nullptr || !rec.Enabled()) continue;
        // The interface is created only to be asked for its wires. A type that yields no object is
        // skipped before its name is printed, so no heading stands without an interface behind it.
        auto ifc = CreateRadioIfc(nullptr, TKAVRadioIfcType(t), u"0", u"0");
        if (!ifc) continue;
        Raw(out, rec.Name);
        TKAVIfcWires wires;
        ifc->GetOutputWires(wires);
        for (const TKAVIfcWireRecord& w : wires) {
            // The flags act as two bits, 1 for input and 2 for output, so 3 means both. Any other
            // value is shown as no access.
            const char16_t* access = w.Flags == 3 ? u"Input/Output"
                                     : w.Flags == 1 ? u"Input"
                                     : w.Flags == 2 ? u"Output"
                                                    : u"no access";
            Raw(out, u"  " + w.Name + u" - " + access);
        }
    }
}

void ToolCheckRate(const TKAVToolWriters& out, const UnicodeString& captureName,
                   const UnicodeString& playbackName) {
    // With nothing to check, the function leaves before it sets up the audio runtime.
    if (captureName.empty() && playbackName.empty()) return;
    TKAVAudioRT rt;
    if (!captureName.empty()) CheckRates(out, rt, captureName, true);
    if (!playbackName.empty()) CheckRates(out, rt, playbackName, false);
}

void ToolAudioSpeed(const TKAVToolWriters& out, const TKAVAudioParams& params) {
    {
        // The inner scope destroys rt at once, so the measured time covers setup and teardown
        // together.
        const auto start = Clock::now();
        { TKAVAudioRT rt; }
        Raw(out, u"Audio engine init time (ms): " + Int64ToStrU(MsSince(start)));
    }
    {
        // This figure covers two complete setup and teardown rounds in a row, not one.
        const auto start = Clock::now();
        { TKAVAudioRT rt; }
        { TKAVAudioRT rt; }
        Raw(out, u"Audio engine reinit time (ms): " + Int64ToStrU(MsSince(start)));
    }
    // The audio thread's reports and the main thread's timings share the
    // writers, one at a time. A thread that does not end is left running
    // and may still report: what it reaches is shared, not on this stack,
    // and kept by its events.
    struct Shared {
        TNuvPoolBuffers pool{1281, 100};
        std::mutex lock;
        TKAVToolWriters out;
    };
    const auto shared = std::make_shared<Shared>();
    // The writers are copied, so a late report does not go through the caller's reference, which
    // may be gone by then.
    shared->out = out;
    // Captures the shared pointer by value, so every copy of this lambda keeps the pool, mutex and
    // writers alive. The mutex is not recursive: a writer must not report through this lambda
    // again, or it would deadlock.
    const auto locked = [shared](const UnicodeString& t) {
        std::lock_guard<std::mutex> g(shared->lock);
        Raw(shared->out, t);
    };
    // The handlers are installed in the callback given to Create, and each holds its own copy of
    // the locking lambda.
    TKAVAudioPAPtr audio = TKAVAudioPA::Create(kAudioFlagNoDtmf, AnsiString(), shared->pool, params, [locked](TKAVAudioPA& a) {
        a.OnErrorText = [locked](const UnicodeString& t) { locked(u"ERROR: " + t); };
        a.OnWarningText = [locked](const UnicodeString& t) { locked(u"WARNING: " + t); };
        a.OnCapturePoolUnderflow = [locked] { locked(u"WARNING: Audio underflow"); };
    });
    auto start = Clock::now();
    audio->CaptStartBack();
    const int64_t captStart = MsSince(start);
    // The state is read while capture should still be running, because it has to describe the
    // stream before CaptStop. It decides whether the timings mean anything; if the stream did not
    // open, they are not printed.
    const bool captRan = audio->Mode() == AMODE_CAPT_BACK && audio->DeviceIndex() >= 0 && audio->StreamOpen();
    start = Clock::now();
    audio->CaptStop();
    const int64_t captStop = MsSince(start);
    // Printing waits until both measurements are taken, so slow output does not count in them.
    if (captRan) {
        locked(u"Capture device name: " + params.InDevice);
        locked(u" Capture start time (ms): " + Int64ToStrU(captStart));
        locked(u" Capture stop time (ms): " + Int64ToStrU(captStop));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    start = Clock::now();
    audio->PlayStart(0, 0, 1);
    const int64_t playStart = MsSince(start);
    const bool playRan = audio->Mode() == AMODE_PLAY && audio->StreamOpen();
    start = Clock::now();
    audio->PlayStop();
    const int64_t playStop = MsSince(start);
    if (playRan) {
        locked(u"Playback device name: " + params.OutDevice);
        locked(u" Playback start time (ms): " + Int64ToStrU(playStart));
        locked(u" Playback stop time (ms): " + Int64ToStrU(playStop));
    }
    audio.reset();
}

// Opens each configured line, sets it to 0 and frees it again. A failure is logged with the name
// of its line and the remaining lines are still handled, so one bad setting does not keep the
// others up.
void ToolLinesDown(const TKAVToolWriters& out, const TKAVSetupData& setup) {
    TKAVSignaler signaler;
    signaler.OnLineChange = [](TKAVIfcSignalType, uint8_t) {};
    signaler.OnIfcInfo = [&out](const UnicodeString& t) { Log(out, t); };
    signaler.OnIfcError = [&out](const UnicodeString& t) { Log(out, u"ERROR: Radio: " + t); };
    const uint32_t tick = GetTickMs();
    struct Kind {
        TKAVIfcSignalType kind;
        // Refers to the string inside setup, which must therefore outlive the table.
        const UnicodeString& spec;
        const char16_t* prefix;
    } kinds[] = {
        {ist_PTT, setup.Radio.PTT, u"ERROR: Radio: PTT: "},
        {ist_LIGHT, setup.Radio.LIGHT, u"ERROR: Radio: LIGHT: "},
        {ist_CONNECT, setup.Radio.CONNECT, u"ERROR: Radio: CONNECT: "},
    };
    for (const Kind& k : kinds) {
        if (k.spec.empty()) continue;
        try {
            UnicodeString error;
            // Failure arrives in two ways, as false with a text in error or as an exception; both
            // end as one log line with the same prefix.
            if (signaler.CreateLine(nullptr, k.kind, k.spec, error)) {
                signaler.SetLine(k.kind, 0, tick);
                signaler.FreeLine(k.kind);
            } else {
                Log(out, k.prefix + error);
            }
        } catch (const std::exception& e) {
            Log(out, k.prefix + SystemCharsetToUnicode(e.what()));
        }
    }
    if (!setup.Radio.STATIC.empty()) {
        try {
            TKAVIfcErrorList errors;
            // Errors come back as a list in which an empty text means nothing to report. Positions
            // are logged counting from 1, so element 0 appears as STATIC[1].
            signaler.CreateStaticLines(nullptr, setup.Radio.STATIC, errors);
            for (size_t i = 0; i < errors.size(); ++i)
                if (!errors[i].Error.empty())
                    Log(out, u"ERROR: Radio: STATIC[" + IntToStrU(int32_t(i + 1)) + u"]: " + errors[i].Error);
            // Reached even when some entries reported errors, so the others are still set to 0.
            signaler.SetStaticLines(0, tick);
            signaler.FreeStaticLines();
        } catch (const std::exception& e) {
            Log(out, u"ERROR: Radio: STATIC: " + SystemCharsetToUnicode(e.what()));
        }
    }
}

// Scales a level of 0 to 32767 to a bar of 0 to width cells, rounding to nearest by adding half
// the divisor. Width 50 gives 0 cells at level 327, 1 at 328 and 50 at 32767. Negative input
// counts as 0 and higher levels as 32767. The 64-bit product cannot overflow for any 32-bit width.
int64_t MeterBarLength(int32_t width, int32_t level) {
    const int64_t w = width < 0 ? 0 : width;
    const int64_t l = level < 0 ? 0 : (level > 32767 ? 32767 : level);
    const int64_t n = (w * l + 16384) / 32768;
    return n > w ? w : n;
}

// The number shows the level as passed in, while the bar uses the limited one. Width 10 and level
// 16384 give five X and five spaces between the bars. Padding keeps lines of one width equally
// long while the number fits seven characters.
UnicodeString MeterLineText(int32_t width, int32_t level) {
    const int64_t w = width < 0 ? 0 : width;
    const int64_t n = MeterBarLength(width, level);
    char head[32];
    std::snprintf(head, sizeof head, "%7d  |", int(level));
    UnicodeString line = WidenA(head);
    line.append(size_t(n), u'X');
    // Relies on the bar never being longer than the width; a negative difference would turn into a
    // huge count.
    line.append(size_t(w - n), u' ');
    line += u'|';
    return line;
}

// Turns an exception into the text of the line, so a failed reading shows as an error and later
// blocks are still displayed.
UnicodeString CheckInputLine(TKAVRunCheckInput& check, int32_t level) {
    try {
        return check.ReadInputs(level);
    } catch (const std::exception& e) {
        return u"ERROR: " + SystemCharsetToUnicode(e.what());
    }
}

namespace {

// The run object of a tool that shows each captured block.
TKAVRunFull& LevelRun(TKAVRun& run) {
    TKAVRunFull& full = FullRun(run);
    if (!full.RoutesCaptureLevels()) throw Exception("the tool needs the engine's capture levels");
    return full;
}

// Shows each captured block's peak until the engine ends.
void ShowLevels(TKAVRunFull& run, const std::function<void(int32_t)>& show) {
    // The handler holds only a reference to show, whose lambda in turn refers to the caller's
    // locals. It must be cleared on both ways out, or a later block would call into a dead frame.
    run.ToolCaptureLevel = [&show](int32_t level) {
        // Only the low 16 bits count as the peak, limited to the 16-bit sample maximum: 32768
        // becomes 32767, and 0x10005 becomes 5.
        const int32_t peak = level & 0xFFFF;
        show(peak > 32767 ? 32767 : peak);
    };
    try {
        run.WaitEngineEnd();
    } catch (...) {
        run.ToolCaptureLevel = nullptr;
        throw;
    }
    run.ToolCaptureLevel = nullptr;
}

}  // namespace

void ToolCheckInput(TKAVRun& anyRun, const UnicodeString& spec) {
    TKAVRunFull& run = LevelRun(anyRun);
    TKAVManager& e = *run.GetEngine();
    std::unique_ptr<TKAVRunCheckInput> check;
    try {
        check = std::make_unique<TKAVRunCheckInput>(&e, spec);
    } catch (...) {
        // The engine already exists here, so it is ended and waited for before the exception
        // leaves; the wait in ShowLevels is never reached on this path.
        e.TerminateAndWait();
        throw;
    }
    try {
        // ShowLevels removes its handler before it returns or throws, so the device is closed only
        // after the handler that reads it is gone.
        ShowLevels(run, [&run, &check](int32_t level) { run.Log(CheckInputLine(*check, level)); });
    } catch (...) {
        check->CloseDevice();
        throw;
    }
    check->CloseDevice();
}

void ToolAudioLevel(TKAVRun& anyRun, int32_t width) {
    TKAVRunFull& run = LevelRun(anyRun);
    ShowLevels(run, [&run, width](int32_t level) { run.WriteRawLine(MeterLineText(width, level)); });
}

void ToolServerLevel(TKAVRun& anyRun, int32_t width) {
    TKAVRunFull& run = LevelRun(anyRun);
    // The drawing is the same as for the audio level; what differs is the use the run was set up
    // for, so a run made for another use is refused.
    if (run.Use != ru_ServerLevel) throw Exception("the server-level meter needs its engine");
    ToolAudioLevel(run, width);
}

int32_t ToolRegister(TKAVRun& anyRun, const TKAVSetupData& setup) {
    TKAVRunFull& run = FullRun(anyRun);
    run.WriteRawLine(u"Getting new static password for:");
    PrintIdentity(run, setup.Auth);
    run.WriteRawLine(u"Manager: " + ManagerText(setup));
    TKAVManager& e = *run.GetEngine();
    // Raised before the request starts, so that it already stands when an answer arrives. The
    // manager settings likewise have to be in place before the request.
    run.RequestFlag = true;
    // The engine's connection maker was made from [Internet] already.
    e.SetManagerSettings(setup.Manager);
    e.RequestStaticPassword(setup.Auth);
    return WaitForRequest(run, e);
}

int32_t ToolDynPass(TKAVRun& anyRun, const TKAVSetupData& setup) {
    TKAVRunFull& run = FullRun(anyRun);
    run.WriteRawLine(u"Getting new dynamic password for:");
    PrintIdentity(run, setup.Auth);
    run.WriteRawLine(u"Server: " + JoinHostPortText(setup.Server.ServerAddress, PortText(setup.Server.ServerPort)));
    run.WriteRawLine(u"Manager: " + ManagerText(setup));
    TKAVManager& e = *run.GetEngine();
    const UnicodeString email = GetAccountEMail(setup.Auth);
    const UnicodeString host = setup.Server.ServerAddress;
    // Lives on this stack while the engine holds a pointer to it, so the function must stay here
    // until the request has ended.
    TKAVLoginInfo login(setup.Auth);
    // Looks up the stored passwords by e-mail and server host and fills both fields of login.
    FindDynamicPasswordEntry(setup.System, email, host, login.LatestDynamicPassword, login.ServerDynamicPassword);
    // The stored password of this server is bound to it: the same password
    // again is not new.
    if (!login.ServerDynamicPassword.empty()) login.PasswordServerHost = host;
    // The engine reads these only while it handles the request's answer,
    // which comes after this thread has started the request.
    e.SetLoginInfo(&login);
    // The run object's handler saves the new password.
    run.RequestFlag = true;
    e.SetManagerSettings(setup.Manager);
    int32_t code = 3;
    try {
        e.RequestDynamicPassword(setup.Auth, host, setup.Server.ServerPort);
        code = WaitForRequest(run, e);
    } catch (...) {
        // Takes the pointer back before login is destroyed by the unwinding; the normal path below
        // does the same.
        e.SetLoginInfo(nullptr);
        throw;
    }
    e.SetLoginInfo(nullptr);
    return code;
}

}  // namespace nuv
