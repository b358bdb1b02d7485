/*
 * Turns queued commands and voice blocks into WAV files on a single recorder thread. The public
 * calls build an item and push it on queue_; Execute pops the items and hands them to Carry, which
 * moves state_ between idle, prepared and approved. Audio goes through held_ in both active
 * states, and once approved WriteHeld passes it to writer_ and splits the recording at
 * maxSamples_. OpenFile writes a header with zero sizes, and CloseRecording fills them in, reports
 * the file and runs the script. Audio items come from pool_ and return to it through Dispose.
 */
#include "audio/nuv_kav_sound_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/nuv_datetime.h"
#include "foundation/nuv_process_run.h"
#include "net/nuv_kav_cli_types.h"
#include "net/nuv_kav_types.h"

namespace nuv {

namespace {

// Idle data items kept for reuse: a second of audio and then some.
constexpr int32_t kPoolKeep = 128;
// Items taken from the held audio at a time: one chunk of it.
constexpr int32_t kWriteBatch = 250;
// Names tried after the first one is taken, before giving up.
constexpr int32_t kMaxNameSuffix = 999;

void PutLE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

void PutLE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// The two size fields, at offsets 4 and 40, stay zero until CloseRecording knows how much audio
// reached the file.
void InitWavHeader(uint8_t (&h)[TKAVSoundWriter::WavHeaderSize]) {
    std::memcpy(h, "RIFF", 4);
    PutLE32(h + 4, 0);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    PutLE32(h + 16, 16);
    PutLE16(h + 20, 1);      // PCM
    PutLE16(h + 22, 1);      // mono
    PutLE32(h + 24, 8000);   // samples per second
    PutLE32(h + 28, 16000);  // bytes per second
    PutLE16(h + 32, 2);      // block alignment
    PutLE16(h + 34, 16);     // bits per sample
    std::memcpy(h + 36, "data", 4);
    PutLE32(h + 40, 0);
}

// Each byte becomes one character without charset conversion, so this suits ASCII text only, such
// as digits and the file letter.
UnicodeString Widen(const AnsiString& s) { return UnicodeString(s.begin(), s.end()); }

AnsiString Digits(int32_t value, int32_t width) {
    char buf[16];
    *PutFixedDecimalA(buf, value, width) = '\0';
    return buf;
}

// Returns 0 or an errno value. A partial write advances the pointer and the offset and goes on; a
// write of zero bytes becomes EIO, as retrying it could loop without end.
int PWriteAll(int fd, const void* p, size_t n, off_t offset) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, c, n, offset);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (w == 0) return EIO;
        c += w;
        n -= static_cast<size_t>(w);
        offset += w;
    }
    return 0;
}

}  // namespace

TKAVSoundWriter::TKAVSoundWriter(const TKAVWriterCfgParams& config,
                                 const TKAVSystemParameters& system,
                                 const UnicodeString& configFileName)
    : system_(system),
      configFileName_(configFileName),
      subdirMode_(config.SubdirMode),
      fileNameFormat_(config.FileNameFormat),
      pool_(kPoolKeep),
      queue_(pool_),
      waiter_(0),
      held_(pool_),
      writeBuffer_(new char[WriteBufferSize]) {
    enabled_.store(config.Enabled, std::memory_order_release);
    recordServerAllowed_ = config.Direction == krd_BOTH || config.Direction == krd_SERVER;
    recordRadioAllowed_ = config.Direction == krd_BOTH || config.Direction == krd_RADIO;
    dir_ = config.Dir;
    if (!config.Script.empty()) script_ = ExpandPathFrom(config.Script, system.ConfigDir);
    maxRecordTime_ = ClampMaxRecordTime(config.MaxRecordTime);
    // Widened before the multiplication so that it is done in 64 bits; 3600 s gives 28,800,000
    // samples.
    maxSamples_ = static_cast<int64_t>(maxRecordTime_) * 8000;
    InitWavHeader(header_);
    writer_.Init(writeBuffer_.get(), WriteBufferSize);
    // The descriptor stays open after the flush so that the header can be
    // patched through it; CloseRecording closes it.
    writer_.CloseFn = [](int) {};
    // Must stay last: Execute uses the pool, the queue, the header and the writer from its first
    // item on.
    Start();
}

TKAVSoundWriter::~TKAVSoundWriter() {
    if (Started() && !Finished()) TerminateAndWake();
    // The thread has to be finished before the members it works on are destroyed.
    WaitFor();
    if (fd_ >= 0) ::close(fd_);
}

// ---- Calls from other threads ---------------------------------------------------

void TKAVSoundWriter::Queue(TKAVSoundWriterCommand* item, bool wake) {
    // Takes ownership of the item in either case: a push that throws disposes of it here, so the
    // callers must not free it again.
    try {
        queue_.Push(item);
    } catch (...) {
        Dispose(item);
        throw;
    }
    if (wake) waiter_.Signal();
}

void TKAVSoundWriter::Prepare(uint8_t direction, const UnicodeString& t1, const UnicodeString& t2,
                              const UnicodeString& t3, const UnicodeString& t4,
                              const UnicodeString& t5) {
    if (!Enabled()) return;
    if (!((direction == 0 && recordServerAllowed_) || (direction == 1 && recordRadioAllowed_)))
        throw Exception("Recording direction not allowed");
    auto* item = new TKAVSoundWriterCommandPrepare;
    item->Command = SoundWriterCmdPrepare;
    item->Direction = direction;
    item->T1 = t1;
    item->T2 = t2;
    item->T3 = t3;
    item->T4 = t4;
    item->T5 = t5;
    {
        // The name is copied under the lock because SetTalker may be replacing it on another
        // thread.
        std::lock_guard<std::mutex> guard(talkerLock_);
        item->Talker = talker_;
    }
    Queue(item, false);
}

void TKAVSoundWriter::Approve() {
    if (!Enabled()) return;
    Queue(new TKAVSoundWriterCommand{SoundWriterCmdApprove}, true);
}

void TKAVSoundWriter::WriteData(const void* bytes, int32_t count) {
    if (!Enabled()) return;
    const auto* p = static_cast<const uint8_t*>(bytes);
    // A null pointer counts as no data. The loop below still runs once then and queues one empty
    // item.
    int32_t left = count > 0 && bytes != nullptr ? count : 0;
    int32_t dropped = 0;
    // 7000 bytes become pieces of 3200, 3200 and 600; only the piece that leaves nothing over asks
    // for a wake-up, so the recorder is not signalled for every part.
    do {
        const int32_t n = std::min(left, SoundWriterDataCapacity);
        left -= n;
        // A place is taken before the item, so callers on two threads
        // cannot both fill the last one.
        if (queuedData_.fetch_add(1) >= MaxQueuedData) {
            // The place just taken is given back, and the pointer still moves on so that the next
            // piece starts at its own bytes.
            queuedData_.fetch_sub(1);
            ++dropped;
            p += n;
            continue;
        }
        TKAVSoundWriterCommandData* item = nullptr;
        try {
            item = pool_.Get();
            item->Length = n;
            if (n > 0) std::memcpy(item->Data, p, static_cast<size_t>(n));
            p += n;
            Queue(item, left == 0);
        } catch (...) {
            // Only the place is returned here: Get cleans up after itself, and Queue has already
            // disposed of an item it could not push.
            queuedData_.fetch_sub(1);
            throw;
        }
    } while (left > 0);
    if (dropped > 0 && OnDataDropped) OnDataDropped(dropped);
}

void TKAVSoundWriter::Discard() {
    if (!Enabled()) return;
    Queue(new TKAVSoundWriterCommand{SoundWriterCmdDiscard}, true);
}

void TKAVSoundWriter::Stop() {
    if (!Enabled()) return;
    Queue(new TKAVSoundWriterCommand{SoundWriterCmdStop}, true);
}

void TKAVSoundWriter::TerminateAndWake() {
    // Cleared first so that later calls return early instead of queueing work for a thread that is
    // ending.
    enabled_.store(false, std::memory_order_release);
    Terminate();
    // Without the signal a thread waiting in Execute would not get to test Terminated.
    waiter_.Signal();
}

void TKAVSoundWriter::SetTalker(const UnicodeString& talker) {
    std::lock_guard<std::mutex> guard(talkerLock_);
    talker_ = talker;
}

// ---- Recorder thread --------------------------------------------------------------

void TKAVSoundWriter::Error(const UnicodeString& text) {
    if (OnError) OnError(text);
}

void TKAVSoundWriter::ErrorA(const AnsiString& text) { Error(SystemCharsetToUnicode(text)); }

// Runs inside catch blocks and in a destructor during unwinding, so an unknown command byte is
// reported as an error instead of thrown.
void TKAVSoundWriter::Dispose(TKAVSoundWriterCommand* item) noexcept {
    try {
        DisposeSoundWriterItem(item, pool_);
    } catch (const std::exception& e) {
        ErrorA(e.what());
    }
}

void TKAVSoundWriter::Execute() {
    bool firstWait = true;
    while (!Terminated()) {
        try {
            if (firstWait) {
                firstWait = false;
                waiter_.WaitForSignal(-1);
            }
            void* raw = nullptr;
            // One signal may stand for several items, and a Prepare comes without one, so the
            // queue is emptied before the next wait.
            while (queue_.Pop(raw)) {
                auto* item = static_cast<TKAVSoundWriterCommand*>(raw);
                // The place is freed when the item leaves the queue, not when it is written, so
                // the limit covers waiting items and not those in held_.
                if (item != nullptr && item->Command == SoundWriterCmdData) queuedData_.fetch_sub(1);
                if (Terminated()) {
                    // Items still queued behind this one are left for the queue's destructor to
                    // free.
                    Dispose(item);
                    break;
                }
                bool kept = false;
                try {
                    // A failure costs only this item: it is reported and the loop goes on. kept is
                    // passed by reference so that its value survives a throw.
                    Carry(item, kept);
                } catch (const std::exception& e) {
                    ErrorA(e.what());
                }
                if (!kept) Dispose(item);
            }
            if (Terminated()) break;
            waiter_.WaitForSignal(-1);
        } catch (const std::exception& e) {
            ErrorA(AnsiString("Main Loop: ") + e.what());
            try {
                CloseRecording();
            } catch (...) {
            }
            DropHeld();
            // CloseRecording leaves a prepared state as it is, so the reset is needed here as
            // well.
            state_ = StateIdle;
            // A waiter that keeps failing must not make this a busy loop.
            ::usleep(100000);
        }
    }
    // A transmission still running at shutdown gets its finished file and
    // its script.
    try {
        // Does nothing unless a file is open for an approved recording; audio that was only
        // prepared is dropped just below.
        CloseRecording();
    } catch (const std::exception& e) {
        ErrorA(e.what());
    }
    DropHeld();
}

// Reports a failure instead of raising it, so that WriteOut can call this while handling an
// exception and still rethrow the first one.
void TKAVSoundWriter::DropHeld() {
    try {
        held_.Clear();
    } catch (const std::exception& e) {
        ErrorA(e.what());
    }
}

void TKAVSoundWriter::ReportHeldDrops() {
    if (heldDropped_ == 0) return;
    ErrorA(FormatA("Audio held before approval exceeded %d s: the oldest %d blocks were dropped",
                   MaxHeldBeforeApproval * 40 / 1000, static_cast<int>(heldDropped_)));
    heldDropped_ = 0;
}

// An item that does not fit the state raises and leaves the state unchanged, except that audio
// while idle, a second Prepare while prepared and a Stop while idle are ignored.
void TKAVSoundWriter::Carry(TKAVSoundWriterCommand* item, bool& kept) {
    kept = false;
    switch (item->Command) {
        case SoundWriterCmdPrepare: {
            if (state_ == StateApproved) throw Exception("Prepare: state is APPROVED");
            // The first Prepare wins: its labels, its talker and the audio held so far stay.
            if (state_ == StatePrepared) return;
            auto* p = static_cast<TKAVSoundWriterCommandPrepare*>(item);
            direction_ = p->Direction;
            t_[0] = p->T1;
            t_[1] = p->T2;
            t_[2] = p->T3;
            t_[3] = p->T4;
            t_[4] = p->T5;
            recordingTalker_ = p->Talker;
            heldDropped_ = 0;
            state_ = StatePrepared;
            return;
        }
        case SoundWriterCmdApprove:
            if (state_ != StatePrepared) throw Exception("Approve: state is not PREPARED");
            ReportHeldDrops();
            // If this throws, the state is still prepared and the audio is still held, so a
            // further Approve can try again.
            OpenFile(direction_ == 0 ? "S" : "R");
            WriteOut();
            return;
        case SoundWriterCmdData:
            // kept is still false, so Execute returns the block to the pool.
            if (state_ == StateIdle) return;
            held_.Push(item);
            // The held audio owns it now, also when writing it fails.
            kept = true;
            if (state_ == StatePrepared) {
                // Checked after the push: the 1501st block pushes out the first, and 1500 remain.
                if (held_.Count() > MaxHeldBeforeApproval) {
                    void* oldest = nullptr;
                    if (held_.PopMany(&oldest, 1) == 1)
                        Dispose(static_cast<TKAVSoundWriterCommand*>(oldest));
                    ++heldDropped_;
                }
            } else {
                WriteOut();
            }
            return;
        case SoundWriterCmdDiscard:
            if (state_ != StatePrepared) throw Exception("Discard: state is not PREPARED");
            ReportHeldDrops();
            held_.Clear();
            return;
        case SoundWriterCmdStop:
            if (state_ == StatePrepared) {
                ReportHeldDrops();
                held_.Clear();
                state_ = StateIdle;
            } else if (state_ == StateApproved) {
                CloseRecording();
            }
            return;
        default:
            throw Exception("Unknown command");
    }
}

// Builds folder and name from the settings and the clock, creates the file, and sets the state to
// approved only once the header has been accepted. It also serves a split, where the previous file
// is already closed.
void TKAVSoundWriter::OpenFile(const AnsiString& letter) {
    writer_.Close();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }

    UnicodeString base = ExcludeTrailingSlashesU(dir_.empty() ? UnicodeString(u"recorder") : dir_);
    base = IncludeTrailingSlashU(ExpandPathFrom(base, system_.ConfigDir));

    // Read once, so folder and file name agree even when midnight passes in between.
    const TDateTime now = Now();
    TDateTimeParts t;
    DecodeDateTime(now, t);
    const AnsiString yyyy = Digits(t.Year, 4);
    const AnsiString mm = Digits(t.Month, 2);
    const AnsiString dd = Digits(t.Day, 2);
    AnsiString sub;
    switch (subdirMode_) {
        case kwsm_NONE: break;
        case kwsm_YYYY_MM_DD: sub = yyyy + "/" + mm + "/" + dd + "/"; break;
        case kwsm_YYYYMM_DD: sub = yyyy + mm + "/" + dd + "/"; break;
        case kwsm_YYYYMMDD: sub = yyyy + mm + dd + "/"; break;
        case kwsm_YYYY_MMDD: sub = yyyy + "/" + mm + dd + "/"; break;
        default: throw Exception("Unknown subdir mode");
    }
    const AnsiString folder = UnicodeToSystemCharset(base + Widen(sub));
    CreateDirectories(folder);

    const AnsiString stamp =
        fileNameFormat_ == kwff_SHORT ? DateTimeToCompactStr(now) : DateTimeToCompactStrMs(now);
    // Two recordings can start within one second (one millisecond in the
    // long format, at a split): the later one gets a suffix instead of
    // overwriting the earlier file.
    int fd = -1;
    AnsiString path;
    // The first try has no suffix, then come _1 to _999, which makes 1000 names in all.
    for (int32_t n = 0; n <= kMaxNameSuffix; ++n) {
        path = folder + stamp + letter + (n == 0 ? AnsiString() : FormatA("_%d", n)) + ".wav";
        // O_EXCL makes the existence test and the creation one step, so a taken name gives EEXIST.
        // O_CLOEXEC keeps the descriptor out of the programs started by RunScript.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        // Another suffix helps only against a taken name; other errors, such as a full disk, end
        // the search at once.
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) RaiseFileCreateError(errno, path);

    pathA_ = path;
    pathU_ = SystemCharsetToUnicode(path);
    letter_ = letter;
    dataBytes_ = 0;
    samples_ = 0;
    fd_ = fd;
    writer_.Attach(fd);
    // header_ still carries the sizes of the previous file, so they are cleared before it is used
    // again.
    PutLE32(header_ + 4, 0);
    PutLE32(header_ + 40, 0);
    // Goes through the same buffer as the audio, which therefore starts at offset 44.
    const int rc = writer_.Write(header_, WavHeaderSize);
    if (rc != 0) {
        // The new file is closed and removed, so a failed start leaves no stub, and state_ keeps
        // the value it had.
        writer_.Close();
        ::close(fd_);
        fd_ = -1;
        ::unlink(pathA_.c_str());
        RaiseFileWriteError(rc, pathA_);
    }
    state_ = StateApproved;
}

// Flushes the audio, patches the sizes into the header, closes the file, then reports it and runs
// the script. Calling it without an approved recording does nothing.
void TKAVSoundWriter::CloseRecording(bool reportFlush) {
    if (state_ != StateApproved) return;
    // The state is idle afterwards whatever fails below.
    state_ = StateIdle;
    // The flush comes first because the file size read below and the patched header both depend on
    // what has reached the file.
    const int flushed = ErrorCodeOf(writer_.Flush());
    writer_.Close();
    int rc = 0;
    if (fd_ >= 0) {
        if (flushed != 0) {
            // Bytes that never reached the file are not counted in the header.
            struct stat st;
            if (::fstat(fd_, &st) == 0 && st.st_size >= WavHeaderSize) {
                // Rounded down to whole 16-bit samples: a file of 1045 bytes holds 1001 after the
                // header, which count as 1000 bytes and 500 samples.
                const int64_t onDisk = (static_cast<int64_t>(st.st_size) - WavHeaderSize) & ~int64_t{1};
                dataBytes_ = static_cast<uint32_t>(std::min<int64_t>(onDisk, dataBytes_));
                samples_ = dataBytes_ / 2;
            }
        }
        // The RIFF size leaves out its own first 8 bytes, so 44 - 8 = 36 is added; one second of
        // audio gives 16000 + 36 = 16036.
        PutLE32(header_ + 4, dataBytes_ + 36);
        PutLE32(header_ + 40, dataBytes_);
        rc = PWriteAll(fd_, header_, WavHeaderSize, 0);
        // An earlier header error takes precedence over one from close.
        if (::close(fd_) != 0 && rc == 0 && errno != EINTR) rc = errno;
        fd_ = -1;
    }
    // A header that could not be patched raises here, so such a file is neither reported nor
    // handed to the script.
    RaiseFileWriteError(rc, pathA_);
    // A failed flush is only reported: the shortened file has a matching header and still goes to
    // the script.
    if (flushed != 0 && reportFlush)
        ErrorA(FormatA("error [%d] of writing file \"%s\": %s; the recording ends early", flushed,
                       pathA_.c_str(), IoErrorText(flushed).c_str()));
    if (system_.LogRecorder && OnFileWritten) OnFileWritten(pathU_);
    RunScript();
}

void TKAVSoundWriter::RunScript() {
    if (script_.empty()) return;
    const UnicodeString& talker = recordingTalker_;
    const UnicodeString letter = Widen(letter_);
    // 8 samples make one millisecond, so 24000 samples are passed as 3000.
    const UnicodeString length = Widen(FormatA("%lld", static_cast<long long>(samples_ / 8)));
    const UnicodeString pid = Widen(FormatA("%d", static_cast<int>(::getpid())));
    const UnicodeString args[11] = {pathU_, letter, t_[0], t_[1], t_[2], t_[3],
                                    t_[4],  talker, length, configFileName_, pid};
    UnicodeString err;
    if (RunProgram(err, script_, 11, args) != 0) {
        UnicodeString text;
        ExecErrorText(text, script_, err);
        Error(u"EXEC: " + text);
        return;
    }
    if (!system_.LogExec || !OnExecLog) return;
    UnicodeString line;
    UnicodeString q;
    QuoteArgument(line, script_);
    // The first eight arguments are quoted. Length and process id are plain numbers and need no
    // quotes, and the line keeps the order in which the script got them.
    for (int i = 0; i < 8; ++i) {
        QuoteArgument(q, args[i]);
        line += u' ';
        line += q;
    }
    QuoteArgument(q, configFileName_);
    line += u' ' + length + u' ' + q + u' ' + pid;
    OnExecLog(line);
}

int TKAVSoundWriter::ErrorCodeOf(int rc) {
    if (rc != -1) return rc;
    // A short write: the next write tells why (no space, file too large).
    const int again = writer_.Flush();
    // A retry that gives no errno still counts as EIO, so a short write can never be taken for
    // success.
    return again > 0 ? again : EIO;
}

void TKAVSoundWriter::WriteOut() {
    try {
        WriteHeld();
    } catch (...) {
        // The recording ended (or could not go on after a split): what is
        // still held must not slip into the next one.
        DropHeld();
        throw;
    }
}

// Takes blocks out in batches and writes them in order. An exception leaves both loops, and
// WriteOut then drops what is still in held_.
void TKAVSoundWriter::WriteHeld() {
    void* batch[kWriteBatch];
    while (state_ == StateApproved && held_.Count() > 0) {
        const int32_t n = held_.PopMany(batch, kWriteBatch);
        int32_t next = 0;
        // Whatever happens, every item taken goes back to the pool.
        struct Release {
            TKAVSoundWriter& self;
            void** items;
            // A reference to next, so the destructor starts at the first item not yet disposed of,
            // which includes one whose write failed.
            int32_t& from;
            int32_t to;
            ~Release() {
                for (int32_t i = from; i < to; ++i)
                    self.Dispose(static_cast<TKAVSoundWriterCommand*>(items[i]));
            }
        } release{*this, batch, next, n};
        for (; next < n;) {
            auto* item = static_cast<TKAVSoundWriterCommandData*>(
                static_cast<TKAVSoundWriterCommand*>(batch[next]));
            const int32_t len = item->Length;
            if (len > 0) {
                const int rc = ErrorCodeOf(writer_.Write(item->Data, len));
                if (rc != 0) {
                    // The rest of the audio taken and held is lost.
                    CloseRecording(false);
                    RaiseFileWriteError(rc, pathA_);
                }
                // Counts bytes the buffer has accepted; CloseRecording lowers the figure if they
                // do not all reach the file.
                dataBytes_ += static_cast<uint32_t>(len);
                samples_ += len / 2;
            }
            // Moved on before Dispose, so that the release guard cannot return the same item
            // twice.
            ++next;
            Dispose(item);
            // Tested after a whole block, so blocks are never cut and a file may run over the
            // limit by part of one. With a limit of 60 s, 480,000 samples, blocks of 320 samples
            // split after the 1500th.
            if (len > 0 && samples_ >= maxSamples_) {
                CloseRecording();
                // The labels and the talker stay as prepared, so the script gets the same ones for
                // each part.
                OpenFile(letter_);
            }
        }
    }
}

}  // namespace nuv
