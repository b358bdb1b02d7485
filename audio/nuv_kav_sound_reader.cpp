/*
 * A player thread sleeps on waiter_ until a command or the ring's low mark wakes it, then decodes
 * the current sound into pool buffers and pushes them into ring_, from which the engine pops. Each
 * RunPass first runs the queued commands and then, unless paused, full or idle, makes up to five
 * blocks. state_ tells whether a service sound, an external file or nothing is playing; decoder_
 * and stream_ point at members and are reset by CloseSound. A buffer belongs to the pool, to the
 * running pass, to the ring or to whoever popped it, and has to get back to the pool from each of
 * these.
 */
#include "audio/nuv_kav_sound_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "audio/nuv_kav_builtin_sounds.h"
#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_ansi_unicode_converter.h"
#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_types.h"
#include "net/nuv_kav_types.h"

namespace nuv {

namespace {

// Built-in sound of each service-sound kind.
constexpr int32_t kBuiltinOfKind[kKAVServiceSoundCount] = {1, 1, 1, 3, 3, 2, 3, 2, 2, 1, 3};

UnicodeString U(const AnsiString& s) { return WidenA(s); }

UnicodeString Quoted(const UnicodeString& name) { return u"external file \"" + name + u"\""; }

// The text of a probe code; the service-sound and external forms differ
// only for codes 0 and -7.
UnicodeString ProbeCodeText(int32_t code, int32_t rate, const UnicodeString& name, bool service) {
    switch (code) {
    case kProbeRateNot8000: return Quoted(name) + u" has sample rate not 8000 hz";
    case kProbeNoChannels: return Quoted(name) + u" is not mono";
    case kProbeFileNotFound: return Quoted(name) + u" not found";
    case kProbeRateTooLow: return Quoted(name) + u" has sample rate less 8000 hz";
    case kProbeRateTooHigh: return Quoted(name) + u" has sample rate more 48000 hz";
    case kProbeRatioInvalid:
        return Quoted(name) + u" has incorrect sample rate: " + U(std::to_string(rate));
    // Only a service sound gets its own text here; an external file falls through to the unknown
    // format text.
    case kProbeNoData:
        if (service) return Quoted(name) + u" has zero sound length";
        [[fallthrough]];
    default:
        return service ? Quoted(name) + u" has unknown audio format" : Quoted(name) + u": unknown format";
    }
}

// These are the tags SelectDecoder can serve: GSM610 by gsm_, the other two by pcm_.
bool Decodable(int32_t tag) { return tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_EXTENSIBLE || tag == WAVE_FORMAT_GSM610; }

UnicodeString MessageOf(const std::exception& e) { return SystemCharsetToUnicode(e.what()); }

}  // namespace

TKAVSoundReader::TKAVSoundReader(TNuvPoolBuffers& pool, const TKAVSystemParameters& system,
                                 const TKAVSoundParameters& sounds)
    : pool_(pool), system_(system), sounds_(sounds) {
    for (int i = 0; i < kBuiltinSoundCount; ++i) {
        const std::string& f = BuiltinSoundFile(i + 1);
        builtin_[i] = std::make_unique<TMappedMemoryStream>(f.data(), static_cast<int64_t>(f.size()));
    }
    file_.Mode = kFileStreamModeRead;
    // The low mark is crossed on the engine's thread when it takes blocks:
    // production may go on.
    ring_.OnLow = [this] {
        // Cleared before the wake, so that the pass it starts finds the ring open for more blocks.
        ringFull_.store(false, std::memory_order_relaxed);
        if (!Terminated()) waiter_.Signal();
    };
    ring_.OnHigh = [this] {
        if (!Terminated()) ringFull_.store(true, std::memory_order_relaxed);
    };
    // Has to come last: the new thread uses the built-in streams and the ring handlers set up
    // above.
    Start();
}

TKAVSoundReader::~TKAVSoundReader() {
    TerminateAndWake();
    // The thread must have ended before the sound is closed from here and before the members it
    // uses are destroyed.
    WaitFor();
    CloseSound();
    ReturnRingToPool();
}

void TKAVSoundReader::TerminateAndWake() {
    // The flag goes first; the other way round the thread could wake, see no end and sleep again.
    Terminate();
    waiter_.Signal();
}

void TKAVSoundReader::PlayServiceSound(TKAVServiceSound kind, uint8_t quiet) {
    // The player indexes its tables with kind unchecked, so a value out of range has to stop here.
    if (kind >= kKAVServiceSoundCount) return;
    queue_.PushCommand(srcmd_ServiceSound, kind, quiet);
    waiter_.Signal();
}

void TKAVSoundReader::PlayNextExternalFile() {
    queue_.PushCommand(srcmd_External);
    waiter_.Signal();
}

void TKAVSoundReader::PostResume() {
    queue_.PushCommand(srcmd_Resume);
    waiter_.Signal();
}

// StopAll signals ackWaiter_ as its last step, after the sound is closed and the ring emptied. A
// stop not acknowledged within the 1000 ms stays queued and still runs later.
bool TKAVSoundReader::StopAndWait() {
    ackWaiter_.ClearSignal();  // an acknowledgement of an earlier stop
    queue_.PushCommand(srcmd_Stop);
    waiter_.Signal();
    return ackWaiter_.WaitForSignal(1000) == wr_Interrupt;
}

UnicodeString TKAVSoundReader::GetServiceSoundFile(TKAVServiceSound kind) const {
    if (kind >= kKAVServiceSoundCount) return {};
    std::lock_guard<std::mutex> g(namesLock_);
    // Empty as well when the kind fell back to its built-in sound.
    return fileInUse_[kind] ? serviceFile_[kind] : UnicodeString();
}

void TKAVSoundReader::SetConnectSoundFile(const UnicodeString& name) {
    std::lock_guard<std::mutex> g(namesLock_);
    connectSoundFile_ = name;
}

void TKAVSoundReader::SetRogerSoundFile(const UnicodeString& name) {
    std::lock_guard<std::mutex> g(namesLock_);
    rogerSoundFile_ = name;
}

void TKAVSoundReader::Error(const UnicodeString& text) {
    if (OnError) OnError(text);
}

void TKAVSoundReader::Execute() {
    // Nothing is played before the first signal, which leaves the owner time to set the events
    // after construction.
    waiter_.WaitForSignal(-1);
    while (!Terminated()) {
        bool wait = true;
        try {
            wait = RunPass();
        } catch (const std::exception& e) {
            // The failing sound is over: report it once, never retry it.
            Error(u"Execute: " + MessageOf(e));
            try {
                // External files go on with the next name.
                if (state_ == ps_External && StartNextExternal(false)) {
                } else if (state_ != ps_Idle) {
                    SoundFinished();
                }
            } catch (const std::exception& e2) {
                Error(u"Execute: " + MessageOf(e2));
                // Without this the next pass would decode the same failing sound again and raise
                // again, without end.
                state_ = ps_Idle;
            }
            wait = false;
        }
        if (Terminated()) break;
        if (wait) waiter_.WaitForSignal(-1);
    }
    CloseSound();
    ReturnRingToPool();
}

// One pass; true when the thread should sleep until the next command.
bool TKAVSoundReader::RunPass() {
    void* items[32];
    int32_t n = queue_.PopMany(items, 32);
    // Frees the popped commands also when RunCommand raises.
    struct Free {
        void** items;
        int32_t n;
        ~Free() {
            for (int32_t i = 0; i < n; ++i) delete static_cast<TKAVSoundReaderCmd*>(items[i]);
        }
    } freeItems{items, n};
    for (int32_t i = 0; i < n; ++i) RunCommand(*static_cast<TKAVSoundReaderCmd*>(items[i]));

    if (!paused_.load(std::memory_order_relaxed) && !ringFull_.load(std::memory_order_relaxed) &&
        state_ != ps_Idle) {
        // Leaves at least 375 buffers in the pool before taking more. Returned buffers send no
        // signal to this thread, so it looks again after 200 ms; a new command ends the wait
        // sooner.
        if (ring_.Count() >= ring_.Capacity() || pool_.FreeList().Count() < kMinFreePoolBuffers) {
            waiter_.WaitForSignal(200);
            return false;
        }
        // Buffers taken and not pushed go back to the pool, also when a
        // decoder raises.
        struct Taken {
            TNuvPoolBuffers& pool;
            void* buffers[kBuffersPerStep];
            int32_t got = 0;
            int32_t pushed = 0;
            ~Taken() {
                for (int32_t i = pushed; i < got; ++i) pool.ReturnBuffer(buffers[i]);
            }
        } taken{pool_, {}};
        void** buffers = taken.buffers;
        int32_t& got = taken.got;
        // May yield fewer than five; the rest of the pass works with what it got.
        got = pool_.FreeList().PopMany(buffers, kBuffersPerStep);
        if (got == 0) {
            waiter_.WaitForSignal(200);
            return false;
        }
        int32_t units[kBuffersPerStep] = {};
        int32_t filled = FillBuffers(buffers, got, units);
        // Zero filled blocks means the sound has ended. A service sound is then finished, while an
        // external one moves on to the next name within the same pass, and loops because that file
        // may hold no samples either.
        while (filled == 0 && !Terminated()) {
            if (state_ == ps_Service) {
                SoundFinished();
                break;
            }
            if (state_ != ps_External) throw Exception("invalid algorithm");
            if (!StartNextExternal(false)) {
                SoundFinished();
                break;
            }
            filled = FillBuffers(buffers, got, units);
        }
        if (Terminated()) filled = 0;
        for (int32_t i = 0; i < filled; ++i) {
            // Pads the last, short block with silence. At 320 units a block each unit is 640 / 320
            // = 2 bytes, so 100 units fill 200 bytes and the other 440 are zeroed.
            if (units[i] < unitsPerBlock_) {
                int32_t bytes = units[i] * (kBlockBytes / unitsPerBlock_);
                std::memset(static_cast<uint8_t*>(buffers[i]) + bytes, 0, size_t(kBlockBytes - bytes));
            }
        }
        // Marks which buffers the ring now owns; Taken returns the others. It is set before
        // OnBlocksReady, so an exception from the handler does not hand the ring's buffers back to
        // the pool too.
        taken.pushed = filled > 0 ? ring_.PushMany(buffers, filled) : 0;
        if (taken.pushed > 0 && OnBlocksReady) OnBlocksReady();
        return false;
    }
    // Paused, full and idle all arrive here and let the thread sleep; PostResume, the low mark or
    // a new command wakes it.
    return !(state_ == ps_Idle && Terminated());
}

// Returns how many buffers hold data, the last perhaps only in part, with the units read in
// units[]. Without a decoder it gives 0, which the caller takes as the end of the sound.
int32_t TKAVSoundReader::FillBuffers(void** buffers, int32_t n, int32_t* units) {
    if (!decoder_) return 0;
    int32_t filled = 0;
    for (; filled < n; ++filled) {
        units[filled] = decoder_->ReadBlocks(buffers[filled], unitsPerBlock_);
        if (units[filled] <= 0) break;
    }
    return filled;
}

void TKAVSoundReader::RunCommand(const TKAVSoundReaderCmd& cmd) {
    switch (cmd.Command) {
    case srcmd_Stop: StopAll(); break;
    case srcmd_Resume: paused_.store(false, std::memory_order_relaxed); break;
    case srcmd_External:
        // While external files play the command is ignored, as the end of one file already starts
        // the next. During a service sound it takes over at once and leaves the blocks in the
        // ring.
        if (state_ != ps_External) StartNextExternal(true);
        break;
    case srcmd_ServiceSound: StartServiceSound(cmd.Arg1, cmd.Arg2 != 0); break;
    default: break;
    }
}

// May be called repeatedly and with nothing open. The decoders close before the file they read
// from; a built-in stream is only let go, since it is used again.
void TKAVSoundReader::CloseSound() {
    pcm_.Close();
    gsm_.Close();
    decoder_ = nullptr;
    stream_ = nullptr;
    file_.Close();
}

void TKAVSoundReader::ReturnRingToPool() {
    // Sized to the whole ring, so one call empties it.
    void* blocks[kRingCapacity];
    int32_t n = ring_.PopMany(blocks, kRingCapacity);
    for (int32_t i = 0; i < n; ++i) pool_.ReturnBuffer(blocks[i]);
}

void TKAVSoundReader::SelectDecoder(int32_t tag) {
    decoder_ = tag == WAVE_FORMAT_GSM610 ? static_cast<TSoundReader*>(&gsm_) : &pcm_;
}

// Works in two steps: the sounds folder is resolved against ConfigDir, then the name against that
// folder. An unset SoundsDir counts as "sounds".
UnicodeString TKAVSoundReader::ResolveSoundPath(const UnicodeString& name) const {
    UnicodeString dir = sounds_.SoundsDir.empty() ? UnicodeString(u"sounds") : sounds_.SoundsDir;
    dir = ExpandPathFrom(dir, system_.ConfigDir);
    return ExpandPathFrom(name, dir);
}

// Cuts off whatever plays: ready blocks go back to the pool and waiting external names are
// dropped. It then tries the configured file and falls back to the built-in sound. state_ stays
// idle until the last line, so an exception from here is only reported by Execute and finishes no
// sound.
void TKAVSoundReader::StartServiceSound(uint8_t kind, bool quiet) {
    ReturnRingToPool();
    state_ = ps_Idle;
    ringFull_.store(false, std::memory_order_relaxed);
    waiting_.Clear();
    started_.Clear();
    CloseSound();

    UnicodeString name;
    {
        std::lock_guard<std::mutex> g(namesLock_);
        fileInUse_[kind] = true;
        if (kind == csnd_RadioEOT) name = rogerSoundFile_;
        else if (kind == csnd_Connect) name = connectSoundFile_;
    }
    // A name set at run time for the two kinds above wins over the configured table; when it is
    // empty the table decides.
    if (name.empty()) name = sounds_.SoundFiles[kind];
    name = TrimU(name);
    int32_t code = 0, rate = 0;
    bool usable = false;
    UnicodeString path;
    if (!name.empty()) {
        path = ResolveSoundPath(name);
        struct stat st;
        AnsiString path8 = UnicodeToSystemCharset(path);
        bool opened = false;
        if (::stat(path8.c_str(), &st) == 0) {
            // A file that vanishes after the check, or cannot be read, falls
            // back to the built-in sound like any unusable file.
            try {
                file_.FileName = path8;
                file_.ReadFn = FileReadFn;
                file_.Open();
                stream_ = &file_;
                // A positive result is the format tag that selects the decoder; zero or a negative
                // one is the reason for refusal.
                code = ProbeWaveStream(&file_, system_.AudioFilesConvert, rate);
                opened = true;
            } catch (const std::exception& e) {
                CloseSound();
                if (!quiet) Error(Quoted(path) + u": " + MessageOf(e) + u": use [INTERNAL]");
            }
        } else {
            code = kProbeFileNotFound;
            // Set for a missing file too, so that it is reported through ProbeCodeText below;
            // false means the exception handler has already dealt with the error.
            opened = true;
        }
        usable = opened && code > 0 && Decodable(code);
        if (!opened) {
        } else if (usable) {
            // A file the probe accepts can still be refused by its decoder
            // (a stereo GSM file): it falls back like any unusable file.
            try {
                // The probe has moved the read position, and the decoder needs the file from its
                // start.
                file_.Seek(0, TSeekOrigin::soBeginning);
                SelectDecoder(code);
                decoder_->Open(&file_);
            } catch (const std::exception& e) {
                usable = false;
                CloseSound();
                if (!quiet) Error(Quoted(path) + u": " + MessageOf(e) + u": use [INTERNAL]");
            }
        } else if (!quiet) {
            // A positive tag that no decoder handles is passed as 0, which gives the unknown
            // format text.
            Error(ProbeCodeText(code > 0 ? 0 : code, rate, path, true) + u": use [INTERNAL]");
        }
    }
    {
        std::lock_guard<std::mutex> g(namesLock_);
        // Published only now, when the decoder has really accepted the file.
        fileInUse_[kind] = usable;
        serviceFile_[kind] = usable ? path : UnicodeString();
    }
    if (!usable) {
        CloseSound();
        int32_t builtin = kBuiltinOfKind[kind];
        if (builtin < 1 || builtin > kBuiltinSoundCount) throw Exception("unknown internal sound format");
        // The table counts sounds from 1 and the array from 0: sound 3 is builtin_[2].
        TMappedMemoryStream* s = builtin_[builtin - 1].get();
        // The stream is kept between plays, so it is rewound before the probe and once more before
        // the decoder.
        s->SetPosition(0);
        code = ProbeWaveStream(s, system_.AudioFilesConvert, rate);
        if (code == 0) throw Exception("unknown sound file format");
        s->SetPosition(0);
        stream_ = s;
        SelectDecoder(code);
        decoder_->Open(s);
    }
    if (!quiet && OnServiceSoundStarted) OnServiceSoundStarted(kind);
    // A block is 640 bytes, or 320 samples of 16 bits, which is 40 ms at 8000 Hz. A decoder with
    // 160 samples per unit would get 2 units a block.
    unitsPerBlock_ = 320 / decoder_->_get_SamplesPerBlock();
    state_ = ps_Service;
}

// Takes names until one opens and decodes; each failing one is reported and skipped. False means
// the list ran out: with fromCommand the end is announced here, otherwise the caller does it.
bool TKAVSoundReader::StartNextExternal(bool fromCommand) {
    CloseSound();
    UnicodeString name;
    while (waiting_.Pop(name)) {
        AnsiString name8 = UnicodeToSystemCharset(name);
        // A trial open, made for the system's error text; file_ opens the name again below.
        int fd = ::open(name8.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            Error(Quoted(name) + u": " + SystemCharsetToUnicode(IoErrorText(errno)));
            continue;
        }
        ::close(fd);
        int32_t code = 0, rate = 0;
        try {
            file_.FileName = name8;
            file_.ReadFn = FileReadFn;
            file_.Open();
            stream_ = &file_;
            code = ProbeWaveStream(&file_, system_.AudioFilesConvert, rate);
        } catch (const std::exception& e) {
            CloseSound();
            Error(Quoted(name) + u": " + MessageOf(e));
            continue;
        }
        if (!(code > 0 && Decodable(code))) {
            CloseSound();
            // Only these codes have a text of their own for external files; other refusals,
            // undecodable tags included, read as unknown format.
            bool ownText = code == kProbeRatioInvalid || code == kProbeRateTooHigh || code == kProbeRateTooLow ||
                           code == kProbeNoChannels || code == kProbeRateNot8000;
            Error(ownText ? ProbeCodeText(code, rate, name, false) : Quoted(name) + u": unknown format");
            continue;
        }
        try {
            file_.Seek(0, TSeekOrigin::soBeginning);
            SelectDecoder(code);
            decoder_->Open(&file_);
        } catch (const std::exception& e) {
            CloseSound();
            Error(Quoted(name) + u": " + MessageOf(e));
            continue;
        }
        state_ = ps_External;
        unitsPerBlock_ = 320 / decoder_->_get_SamplesPerBlock();
        if (OnExternalSoundStarted) {
            // Queued before the event, so the handler can pop the name. Without a handler nothing
            // is queued, as nobody would be told to take it.
            started_.Push(name);
            OnExternalSoundStarted();
        }
        return true;
    }
    if (fromCommand) SoundFinished();
    return false;
}

// Also lifts a pause and drops the waiting names, so the next command starts from a clean state.
void TKAVSoundReader::StopAll() {
    pcm_.Abort();
    gsm_.Abort();
    state_ = ps_Idle;
    waiting_.Clear();
    started_.Clear();
    paused_.store(false, std::memory_order_relaxed);
    ringFull_.store(false, std::memory_order_relaxed);
    CloseSound();
    ReturnRingToPool();
    // Last, because StopAndWait returns on it and its caller may rely on the steps above being
    // done.
    ackWaiter_.Signal();
}

void TKAVSoundReader::SoundFinished() {
    // Blocks still in the ring are announced before the end is, so the engine hears of the sound's
    // tail first.
    if (ring_.Count() > 0 && OnBlocksReady) OnBlocksReady();
    if (OnSoundFinished) OnSoundFinished();
    state_ = ps_Idle;
    CloseSound();
}

}  // namespace nuv
