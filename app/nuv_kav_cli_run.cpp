/*
 * Writes log lines and tool output to one C stream, starts the configured scripts and prints the
 * pre-run checks. Text is first turned into bytes by the chosen converter, or into the console
 * charset without one; WriteBytes then puts prefix, bytes and LF on the stream and remembers in a
 * flag when a line was cut short. The rendered prefix is shared state: UpdateLogPrefix fills it
 * from the clock and the same-prefix calls reuse it as it stands, so it has to be rendered before
 * them. The two check functions at the end work on a stream and converter passed in and need no
 * run object.
 */
#include "app/nuv_kav_cli_run.h"

#include "app/nuv_kav_cli_hook_starter.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "audio/nuv_kav_signaler.h"
#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_process_run.h"
#include "net/nuv_kav_cli_types.h"
#include "net/nuv_kav_dyn_pass_file.h"
#include "foundation/nuv_types.h"
#include "net/nuv_kav_types.h"

namespace nuv {

namespace {

// Writes exactly two digits and no terminator. The tens digit is taken modulo 10, so a value over
// 99 loses its hundreds (123 gives "23") instead of yielding a character that is no digit.
void Put2(char* p, uint16_t v) {
    p[0] = static_cast<char>('0' + (v / 10) % 10);
    p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void LocalLogTime(TLogTimeParts& parts) {
    // Seconds and milliseconds come from one clock reading, so the millisecond belongs to the
    // second shown beside it.
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm {};
    const time_t t = ts.tv_sec;
    ::localtime_r(&t, &tm);
    // The C library counts years from 1900 and months from 0.
    parts.Year = static_cast<uint16_t>(tm.tm_year + 1900);
    parts.Month = static_cast<uint16_t>(tm.tm_mon + 1);
    parts.Day = static_cast<uint16_t>(tm.tm_mday);
    parts.Hour = static_cast<uint16_t>(tm.tm_hour);
    parts.Minute = static_cast<uint16_t>(tm.tm_min);
    parts.Second = static_cast<uint16_t>(tm.tm_sec);
    // Integer division cuts the rest off: 999999999 ns gives 999, so the field never needs a
    // fourth digit.
    parts.Millisecond = static_cast<uint16_t>(ts.tv_nsec / 1000000);
}

// Overwrites digits at fixed offsets in Text. The separators come from its initial value and are
// not written again, so the offsets here and that initial text have to be changed together.
void TKAVRunLogPrefix::Render(const TLogTimeParts& now) {
    // Skipping is right even on the first call, because the initial Text already shows the 9999
    // and 999 that Cached starts with.
    if (now.Year != Cached.Year) {
        const uint16_t y = now.Year;
        // Year 2024 gives '2' and '0' here, and Put2 adds "24".
        Text[0] = static_cast<char>('0' + (y / 1000) % 10);
        Text[1] = static_cast<char>('0' + (y / 100) % 10);
        Put2(Text + 2, y % 100);
    }
    Put2(Text + 5, now.Month);
    Put2(Text + 8, now.Day);
    Put2(Text + 11, now.Hour);
    Put2(Text + 14, now.Minute);
    Put2(Text + 17, now.Second);
    if (now.Millisecond != Cached.Millisecond) {
        // 47 ms gives '0' here and "47" from Put2, so the field keeps its three digits.
        Text[20] = static_cast<char>('0' + (now.Millisecond / 100) % 10);
        Put2(Text + 21, now.Millisecond % 100);
    }
    // Has to follow each render: with a stale cache, a millisecond that returned to the cached
    // value would be skipped and the previous digits would stay.
    Cached = now;
}

// The setup is held by reference and has to outlive this object. The stream may be null, which
// turns the writers into no-ops, and it is not closed here.
TKAVRun::TKAVRun(const TKAVSetupData& setup, std::FILE* output) : setup_(setup), output_(output) {
    FillSetupSectionRefs(refs_, setup);
    logKeepalive_ = setup.System.LogKeepalive;
}

// The hook starter logs through this object, so it is ended in the body, while the stream,
// converter and prefix still exist.
TKAVRun::~TKAVRun() { StopMessageHooks(); }

void TKAVRun::SetOutputCharset(const UnicodeString& charset) {
    // Cleared first, so that a charset name that raises leaves the object on the console charset
    // and not on a half-set converter.
    haveConverter_ = false;
    converter_.SetCharset(charset);  // raises for a name iconv does not know
    haveConverter_ = true;
}

AnsiString TKAVRun::ToOutput(const UnicodeString& text) const {
    return haveConverter_ ? converter_.UnicodeToAnsi(text) : UnicodeToConsoleCharset(text);
}

// Puts one line out in steps and gives up at the first short write. Nothing is raised: the line is
// lost or cut, and the flag makes the next call repair the break.
void TKAVRun::WriteBytes(const AnsiString& bytes, bool withPrefix) {
    if (output_ == nullptr) return;
    // A line whose text could not be written has no LF; end it first so
    // this line does not stick to it.
    if (lineBroken_) {
        // If even this LF fails, the flag stays set and the present line is dropped; the next call
        // tries again.
        if (std::fputc('\n', output_) == EOF) return;
        lineBroken_ = false;
    }
    if (withPrefix && std::fwrite(prefix_.Text, 1, TKAVRunLogPrefix::kLength, output_) !=
                          static_cast<size_t>(TKAVRunLogPrefix::kLength)) {
        lineBroken_ = true;
        return;
    }
    // An empty text skips this write but still gets its LF, so it appears as an empty line or a
    // bare prefix.
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), output_) != bytes.size()) {
        lineBroken_ = true;
        return;
    }
    if (std::fputc('\n', output_) == EOF) lineBroken_ = true;
}

void TKAVRun::WriteLogLine(const UnicodeString& text) {
    // Tested here as well as in WriteBytes, to save the clock reading and the conversion when
    // there is no output.
    if (output_ == nullptr) return;
    UpdateLogPrefix();
    WriteBytes(ToOutput(text), true);
}

void TKAVRun::Log(const UnicodeString& text) {
    WriteLogLine(text);
    FlushLog();
}

void TKAVRun::FlushLog() {
    if (output_ != nullptr) std::fflush(output_);
}

void TKAVRun::UpdateLogPrefix() {
    TLogTimeParts now;
    clock_(now);
    prefix_.Render(now);
}

// Does not read the clock: before the first UpdateLogPrefix or WriteLogLine the stamp would still
// be the row of nines.
void TKAVRun::WriteLogLineSamePrefix(const UnicodeString& text) { WriteBytes(ToOutput(text), true); }

void TKAVRun::WriteRawLine(const UnicodeString& text) {
    WriteBytes(ToOutput(text), false);
    FlushLog();
}

// The bytes go out without conversion, so the caller has to supply them in the output's charset.
void TKAVRun::WriteRawBytesLine(const AnsiString& bytes) {
    WriteBytes(bytes, false);
    FlushLog();
}

void TKAVRun::LogError(const UnicodeString& text) { Log(u"ERROR: " + text); }

void TKAVRun::SaveDynamicPassword(const UnicodeString& email, const UnicodeString& server,
                                  const UnicodeString& password) {
    SaveDynamicPasswordEntry(setup_.System, email, server, password);
}

void TKAVRun::ReopenOutput() {
    if (output_ == nullptr) return;
    // Lines still in the buffer go to the old file before the stream is switched.
    std::fflush(output_);
    if (OutputFileName.empty()) {
        // Standard output: descriptor 1 again.
        std::FILE* f = std::freopen(nullptr, "a", output_);
        if (f == nullptr) return;
        output_ = f;
    } else {
        std::FILE* f = std::freopen(UnicodeToSystemCharset(OutputFileName).c_str(), "a", output_);
        if (f == nullptr) {
            output_ = nullptr;  // nothing to write to until the next reopen
            return;
        }
        output_ = f;
    }
    // A buffer may be set only before other operations on a freshly opened stream, hence directly
    // after the reopen. The stream keeps using it, so the caller must not free it earlier than the
    // stream.
    if (OutputBuffer != nullptr && OutputBufferSize > 0)
        std::setvbuf(output_, OutputBuffer, _IOFBF, static_cast<size_t>(OutputBufferSize));
}

// The light form has no engine to stop, so the reason is ignored and only the flag is kept; the
// full form calls this first.
void TKAVRun::RequestStop(const UnicodeString&) { stopRequested_ = true; }

UnicodeString TKAVRun::ServerText(const UnicodeString& text) { return EscapeControlCharsU(text); }

UnicodeString TKAVRun::MaskLoginLinePasswords(const UnicodeString& line) {
    UnicodeString out = line;
    // Each tag is searched from the start of the line and in this exact case, so the order of the
    // elements does not matter.
    for (const char16_t* tag : {u"PW", u"U8TF"}) {
        const UnicodeString open = u"<" + UnicodeString(tag) + u">";
        const UnicodeString close = u"</" + UnicodeString(tag) + u">";
        size_t from = 0;
        for (;;) {
            const size_t start = out.find(open, from);
            if (start == UnicodeString::npos) break;
            const size_t value = start + open.size();
            const size_t end = out.find(close, value);
            if (end == UnicodeString::npos) {
                // A cut-off element: hide everything after its opening tag.
                out.replace(value, UnicodeString::npos, u"***");
                break;
            }
            // An empty value is masked too, so neither the presence nor the length of a password
            // shows.
            out.replace(value, end - value, u"***");
            // Counted in the changed text, 3 being the length of the mask. For "<PW>ab</PW>" the
            // value starts at 4, the result is "<PW>***</PW>" and the search goes on at 4 + 3 + 5
            // = 12, just behind the closing tag.
            from = value + 3 + close.size();
        }
    }
    return out;
}

void TKAVRun::RunMessageHook(const UnicodeString& firstLine, bool isPrivate, const TKAVClientRec& sender,
                             const UnicodeString& engineConfigFile) {
    const UnicodeString& script = setup_.Message.MessageHookScript;
    if (script.empty()) return;
    TKAVHookStarter::TRequest r;
    r.Program = ExpandPathFrom(script, setup_.System.ExeDir);
    const UnicodeString kind = isPrivate ? u"P" : u"A";
    const UnicodeString pid = IntToStrU(ProcessId);
    // The script sees these by position, so the order is its interface. The log loop below also
    // relies on positions 1 and 9.
    r.Args = {firstLine,          kind,           sender.Name,
              sender.City,        sender.BandChannel, sender.Description,
              sender.Country,     sender.Id,      engineConfigFile,
              pid};
    if (setup_.System.LogExec) {
        UnicodeString line = u"EXEC: ";
        UnicodeString quoted;
        QuoteArgument(quoted, r.Program);
        line += quoted;
        for (size_t i = 0; i < r.Args.size(); ++i) {
            line += u' ';
            // The kind letter and the process id are made by the program itself and need no
            // quotes; the other arguments can hold spaces or text from the sender.
            if (i == 1 || i == 9) {
                line += r.Args[i];
            } else {
                QuoteArgument(quoted, r.Args[i]);
                line += quoted;
            }
        }
        // Quoting is for the log only, the arguments themselves stay as they are. The escapes are
        // needed because the line contains the sender's texts.
        r.StartedLine = ServerText(line);
    }
    // Created on first use, so a setup without a hook script never has a starter.
    if (!hookStarter_) hookStarter_ = std::make_unique<TKAVHookStarter>([this](const UnicodeString& t) { Log(t); });
    hookStarter_->Add(std::move(r));
}

// A message hook that comes after this would create a new starter.
void TKAVRun::StopMessageHooks() { hookStarter_.reset(); }

void TKAVRun::RunAudioDeadScript() {
    const UnicodeString& script = setup_.Audio.AudioDeadScript;
    if (script.empty()) return;
    const UnicodeString path = ExpandPathFrom(script, setup_.System.ExeDir);
    UnicodeString quotedPath;
    QuoteArgument(quotedPath, path);
    // Only existence is tested; a file that is there but cannot be started is reported by the next
    // branch.
    if (::access(UnicodeToSystemCharset(path).c_str(), F_OK) != 0) {
        Log(u"ERROR: EXEC: " + quotedPath + u" not found");
        return;
    }
    const UnicodeString pid = IntToStrU(ProcessId);
    UnicodeString error;
    // A failure is logged whatever LogExec says, while the line for a successful start below
    // depends on it.
    if (RunProgram(error, path, 4, {pid, ProgramFileName, CommandName, ConfigFileName}) != 0) {
        UnicodeString text;
        ExecErrorText(text, path, error);
        Log(u"ERROR: EXEC: " + text);
        return;
    }
    if (!setup_.System.LogExec) return;
    UnicodeString program, command, config;
    QuoteArgument(program, ProgramFileName);
    QuoteArgument(command, CommandName);
    QuoteArgument(config, ConfigFileName);
    Log(u"EXEC: " + quotedPath + u" " + pid + u" " + program + u" " + command + u" " + config);
}

// Empty in the light form, which has no engine to pass the request to.
void TKAVRun::ReopenLog() {}

// ---- Pre-run checks ---------------------------------------------------------------

namespace {

void PlainLine(std::FILE* out, const TAnsiUnicodeConverter* converter, const UnicodeString& text) {
    WriteTextLineFlush(out, TextToOutputBytes(converter, text));
}

// Indexed by the signal type's value, so the order has to match the casts in CheckRadioWires.
const char16_t* const kSignalNames[] = {u"PTT", u"COS", u"LIGHT", u"CONNECT"};

}  // namespace

bool CheckRadioWires(std::FILE* out, const TAnsiUnicodeConverter* converter, const TKAVSetupData& setup) {
    // Local to the check, so the lines it creates go away with it on return.
    TKAVSignaler signaler;
    bool ok = true;
    const UnicodeString* specs[] = {&setup.Radio.PTT, &setup.Radio.COS, &setup.Radio.LIGHT,
                                    &setup.Radio.CONNECT};
    for (int k = 0; k < 4; ++k) {
        if (specs[k]->empty()) continue;
        const UnicodeString prefix = u"ERROR: " + UnicodeString(kSignalNames[k]) + u": ";
        // Caught for each wire separately, so one bad setting does not hide the errors of the next
        // ones.
        try {
            UnicodeString error;
            if (!signaler.CreateLine(nullptr, static_cast<TKAVIfcSignalType>(k), *specs[k], error)) {
                PlainLine(out, converter, prefix + error);
                ok = false;
            }
        } catch (const std::exception& e) {
            PlainLine(out, converter, prefix + SystemCharsetToUnicode(e.what()));
            ok = false;
        }
    }
    if (!setup.Radio.STATIC.empty()) {
        try {
            TKAVIfcErrorList errors;
            signaler.CreateStaticLines(nullptr, setup.Radio.STATIC, errors);
            for (size_t i = 0; i < errors.size(); ++i) {
                if (errors[i].Error.empty()) continue;
                // The number is the one-based position in the error list: index 2 is shown as
                // STATIC[3].
                PlainLine(out, converter,
                          u"ERROR: STATIC[" + IntToStrU(static_cast<int32_t>(i + 1)) + u"]: " + errors[i].Error);
                ok = false;
            }
        } catch (const std::exception& e) {
            PlainLine(out, converter, u"ERROR: STATIC: " + SystemCharsetToUnicode(e.what()));
            ok = false;
        }
    }
    return ok;
}

bool CheckAndPrintSettings(std::FILE* out, const TAnsiUnicodeConverter* converter,
                           const TKAVSetupData& setup, TSetupWarningsArray& warnings) {
    for (const auto& w : warnings) PlainLine(out, converter, u"WARNING: " + w);
    // Emptied once printed, so a later print of the same array does not repeat them.
    warnings.clear();
    // The manager's address and port matter only with dynamic passwords. A bad one ends the check
    // before the first settings line.
    if (setup.Manager.DynamicPasswordMode != dpm_NO) {
        if (setup.Manager.ManagerAddress.empty()) {
            PlainLine(out, converter, u"Error: KAVSystemManager address is empty");
            return false;
        }
        if (setup.Manager.ManagerPort <= 0) {
            PlainLine(out, converter, u"Error: KAVSystemManager port is invalid");
            return false;
        }
    }
    TKAVRunLogPrefix prefix;
    auto line = [&](const UnicodeString& text) {
        TLogTimeParts now;
        LocalLogTime(now);
        prefix.Render(now);
        WriteTextLineFlush(out, AnsiString(prefix.Text, TKAVRunLogPrefix::kLength) +
                                    TextToOutputBytes(converter, text));
    };
    const UnicodeString& exeDir = setup.System.ExeDir;
    const TKAVAudioParams& a = setup.Audio;
    if (!setup.Message.PrivateAutoResponse.empty())
        line(u"Private messages auto response: \"" + setup.Message.PrivateAutoResponse + u"\"");
    if (!setup.Message.MessageHookScript.empty())
        line(u"Messages hook script: " + ExpandPathFrom(setup.Message.MessageHookScript, exeDir));
    if (!setup.Server.RxTxHookScript.empty())
        line(u"RX/TX hook script: " + ExpandPathFrom(setup.Server.RxTxHookScript, exeDir));
    if (!setup.Radio.IdNoSoundListFileName.empty())
        line(u"NoSoundIdList file: " + ExpandPathFrom(setup.Radio.IdNoSoundListFileName, exeDir));
    // A status that is neither of the two named ones is shown as AVAILABLE.
    const char16_t* status = setup.Server.VisibleStatus == vs_NotAvailable ? u"NOTAVAILABLE"
                             : setup.Server.VisibleStatus == vs_Absent     ? u"ABSENT"
                                                                           : u"AVAILABLE";
    line(u"Visible status: " + UnicodeString(status));

    auto yesNo = [](bool b) { return UnicodeString(b ? u"Yes" : u"No"); };
    auto agcLines = [&](const UnicodeString& side, const TKAVAgcCfg& agc) {
        const bool on = AgcEnabledFromTriState(agc.AGCEnabled);
        line(side + u" audio AGC enabled: " + yesNo(on));
        if (!on) return;
        // Level and gain are shown after clamping, so they can differ from the figures in the
        // configuration.
        line(side + u" audio AGC level (%): " + IntToStrU(ClampAgcLevel(agc.AGCLevel)));
        line(side + u" audio AGC max gain (dB): " +
             ConfigFloatToText(ClampAgcMaxGain(agc.AGCMaxGain), std::chars_format::general, 6));
    };
    auto quality = [](TKAVAudioConvertQuality q) {
        // The cast to an unsigned type makes a negative value huge, so one comparison guards both
        // ends of the five names.
        return UnicodeString(static_cast<size_t>(q) < 5 ? KAVAudioConvertQualityNames[q] : u"?");
    };

    // The sign is dropped for display: -48000 is shown as 48000 and gets a conversion line, while
    // 8000 of either sign gets none.
    const int32_t inRate = AbsInt(a.InSampleRate);
    line(u"Input audio device name: " + QuoteIfNeeded(NormalizeDeviceSentinel(a.InDevice)));
    line(u"Input audio sample rate (Hz): " + IntToStrU(inRate));
    if (inRate != 8000)
        line(u"Input audio sample rate conversion (" + IntToStrU(inRate) + u"->8000) quality: " +
             quality(a.InQuality));
    line(u"Input audio factor: " + IntToStrU(ClampAudioFactor(a.InFactor)));
    if (a.InGainK != 1.0f)
        line(u"Input audio gain K: " + ConfigFloatToText(a.InGainK, std::chars_format::fixed, 2));
    if (a.InPreCapturedTime > 0)
        line(u"Input audio precaptured time (ms): " + IntToStrU(ClampPreCapturedTime(a.InPreCapturedTime)));
    agcLines(u"Input", a.InAGC);
    line(u"Input audio HPF enabled: " + yesNo(a.InHpfEnabled));
    if (a.InHpfEnabled) {
        line(u"Input audio HPF order: " + IntToStrU(ClampHpfOrder(a.InHpfOrder)));
        if (a.InHpfGain != 1.0f) line(u"Input audio HPF gain: " + ConfigFloatToText(ClampHpfGain(a.InHpfGain)));
    }
    line(u"Input DTMF decoder enabled: " + yesNo(a.InDtmfEnabled));

    const int32_t outRate = AbsInt(a.OutSampleRate);
    line(u"Output audio device name: " + QuoteIfNeeded(NormalizeDeviceSentinel(a.OutDevice)));
    line(u"Output audio sample rate (Hz): " + IntToStrU(outRate));
    if (outRate != 8000)
        line(u"Output audio sample rate conversion (8000->" + IntToStrU(outRate) + u") quality: " +
             quality(a.OutQuality));
    line(u"Output audio factor: " + IntToStrU(ClampAudioFactor(a.OutFactor)));
    agcLines(u"Output", a.OutAGC);
    line(u"Output audio HPF enabled: " + yesNo(a.OutHpfEnabled));
    if (a.OutHpfEnabled) line(u"Output audio HPF order: " + IntToStrU(ClampHpfOrder(a.OutHpfOrder)));
    // Out-of-range audio values are clamped for display and do not fail the check.
    return true;
}

}  // namespace nuv
