/*
 * Runs one blocking PortAudio stream at a time, capture or playback, on its own thread. Control
 * calls set mode_, look up the device and post numbered requests; the thread opens or closes the
 * stream, acknowledges, and then moves one device buffer per loop turn between the stream and
 * queue_, which holds 40 ms blocks at 8000 Hz. A start that is not answered in time marks the
 * thread as not responding and is owed through startOwed_. streamLock_ covers opening, closing and
 * aborting but not reads and writes, so a stuck one can be aborted from outside. Without a stream
 * the thread keeps time and consumes the play queue itself.
 */
#include "audio/nuv_kav_paudio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "audio/nuv_kav_dsp.h"
#include "audio/nuv_portaudio.h"
#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_fileutils.h"

namespace nuv {

namespace {

// Each rate divides by 25, so 40 ms is a whole number of frames: 11025 gives 441 and 44100 gives
// 1764.
constexpr int32_t kRates[] = {8000,  11025, 12000, 16000, 22050,  24000,  32000,
                              36000, 44100, 48000, 88200, 96000, 176400, 192000};

bool RateAccepted(int32_t rate) { return std::find(std::begin(kRates), std::end(kRates), rate) != std::end(kRates); }

UnicodeString U(const AnsiString& s) { return SystemCharsetToUnicode(s); }

const char* ConverterName(const TKAVStreamConverter* c, const char* resampler, const char* src) {
    return c && c->ConverterKind() == CONVERTER_RESAMPLE ? resampler : src;
}

// Returns the blocks it holds to the pool when it goes, whatever happened.
struct HeldBlocks {
    TNuvPoolBuffers& pool;
    void** blocks;
    int32_t count = 0;
    ~HeldBlocks() {
        for (int32_t i = 0; i < count; ++i) pool.ReturnBuffer(blocks[i]);
    }
};

}  // namespace

// First pays off drops owed from earlier calls, then compares the queue plus the rest with the
// limit. With 20 queued, 3 new, limit 10, pre-buffer 5 and nothing owed, l is 17 and t is 23; the
// excess of 6 rounds up to 10, so the 3 new blocks are dropped and 7 stay owed. While the queue is
// still over the limit the debt is worked out anew, not added up.
TKAVPlayLimiterStep PlayLimiterStep(int32_t queued, int32_t n, int32_t limit, int32_t preBuffer, int32_t pending) {
    TKAVPlayLimiterStep r;
    r.DropPending = std::min(n, pending);
    int32_t remaining = n - r.DropPending;
    r.Pending = pending - r.DropPending;
    int32_t l = limit + preBuffer + 2;
    int32_t t = queued + remaining;
    if (t > l) {
        // Drops come in runs of 5 blocks (200 ms).
        int32_t m = (t - l + 4) / 5 * 5;
        r.DropOverLimit = std::min(remaining, m);
        r.Pending = m - r.DropOverLimit;
    }
    return r;
}

// The smart pointer must not delete directly, because a thread that hangs may still be using the
// object.
void TKAVAudioPADestroyer::operator()(TKAVAudioPA* p) const { TKAVAudioPA::Destroy(p); }

TKAVAudioPA::TKAVAudioPA(uint32_t flags, const AnsiString& stderrFile, TNuvPoolBuffers& pool,
                         const TKAVAudioParams& params)
    : flags_(flags),
      stderrFile_(stderrFile),
      pool_(pool),
      rt_(std::make_unique<TKAVAudioRT>(stderrFile)),
      queue_(pool, 250),
      buf8k_(size_t(kMaxFactor) * kBlockSamples),
      devBuf_(kMaxDeviceFrames),
      silence_(kMaxDeviceFrames, 0) {
    // OnDtmfDigit is looked up when a digit arrives, so it can be assigned after construction.
    dtmf_.OnDigit = [this](char digit, float) {
        if (OnDtmfDigit) OnDtmfDigit(digit);
    };
    // Capture settings. The factors size the working buffers: out-of-range
    // values are held to 1..5 here.
    inDevice_ = params.InDevice;
    inRate_ = params.InSampleRate;
    inQuality_ = params.InQuality;
    inFactor_ = ClampAudioFactor(params.InFactor);
    inGain_.store(params.InGainK, std::memory_order_relaxed);
    dtmfEnabled_ = (flags & kAudioFlagNoDtmf) == 0 && params.InDtmfEnabled;
    dtmf_.SilenceThreshold = ClampDtmfSilenceThreshold(params.InDtmfSilenceThreshold);
    dtmf_.SetQualityThreshold(ClampDtmfQualityThreshold(params.InDtmfQualityThreshold));
    dtmf_.ConfirmCount = ClampDtmfFactor(params.InDtmfFactor);
    // Rounds milliseconds to the nearest 40 ms block: 90 gives 2 and 100 gives 3.
    preCaptured_ = (ClampPreCapturedTime(params.InPreCapturedTime) + 20) / 40;
    // Playback settings.
    outDevice_ = params.OutDevice;
    outRate_ = params.OutSampleRate;
    outQuality_ = params.OutQuality;
    outFactor_ = ClampAudioFactor(params.OutFactor);
    SetPlayLatencyLimit(ClampOutBufferLimitTime(params.OutBufferLimitTime));
    outDelayLatency_ = params.OutDelayLatency;
    outDelayConst_ = params.OutDelayConst;
    reinitRuntime_ = params.ReinitAudioEngine;
}

TKAVAudioPAPtr TKAVAudioPA::Create(uint32_t flags, const AnsiString& stderrFile, TNuvPoolBuffers& pool,
                                   const TKAVAudioParams& params, const CreateHook& hook) {
    std::unique_ptr<TKAVAudioPA> a(new TKAVAudioPA(flags, stderrFile, pool, params));
    // The hook runs before the thread exists, so callbacks set in it are in place before the
    // thread can read them.
    if (hook) hook(*a);
    a->Start();
    return TKAVAudioPAPtr(a.release());
}

// Waits up to two seconds for the thread, or not at all once it is marked as not responding. The
// object is deleted only when the thread has finished and no such mark is set; otherwise it is
// left behind, and its thread may go on using the pool and the callbacks.
void TKAVAudioPA::Destroy(TKAVAudioPA* a) {
    if (!a) return;
    a->TerminateAndWake();
    uint32_t start = GetTickMs();
    while (!a->Finished() && !a->notResponding_.load() && TickElapsed(start, GetTickMs()) < 2000)
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (a->Finished() && !a->notResponding_.load()) {
        delete a;
        return;
    }
    if (a->OnThreadNotFinished) a->OnThreadNotFinished();
    // The thread may still touch the object: it stays allocated.
    a->Detach();
}

TKAVAudioPA::~TKAVAudioPA() {
    // The thread has to be gone before the stream is closed here, since it reads and writes
    // stream_ without a lock.
    TerminateAndWake();
    WaitFor();
    AbortAndCloseStream();
    queue_.Clear();
}

void TKAVAudioPA::TerminateAndWake() {
    // The flag is set before the signal, so a thread woken from its wait already sees it.
    Terminate();
    waiter_.Signal();
}

// ---- Reports ---------------------------------------------------------------

void TKAVAudioPA::ReportError(const UnicodeString& text) {
    // Without a handler this throws, so callers put their state in order first; PlayPCMArray, for
    // one, gives its blocks back before it reports. On the audio thread ThreadLoop catches the
    // exception.
    if (OnErrorText) {
        OnErrorText(text);
        return;
    }
    throw Exception(UnicodeToSystemCharset(text));
}

void TKAVAudioPA::ReportError(const AnsiString& text) { ReportError(U(text)); }

void TKAVAudioPA::Warning(const AnsiString& text) {
    if (OnWarningText) OnWarningText(U(text));
}

void TKAVAudioPA::PlayLevel(uint32_t level, TKAVAudioMode mode) {
    if (OnPlayLevel) OnPlayLevel(level, mode);
}

// ---- Devices ---------------------------------------------------------------

bool TKAVAudioPA::ReinitRuntimeIfAsked() {
    if (!reinitRuntime_) return true;
    // Terminating PortAudio closes every stream, also one the thread may be
    // blocked in: only with no stream and a responding thread.
    if (streamOpen_.load() || notResponding_.load()) return false;
    // The old runtime is destroyed first; assigning the new one directly would have both alive for
    // a moment.
    rt_.reset();
    rt_ = std::make_unique<TKAVAudioRT>(stderrFile_);
    return true;
}

// reinitRefused_ keeps repeated refusals quiet: only the first is reported, until a
// re-initialisation succeeds again.
void TKAVAudioPA::ReportReinitRefused(bool allowed) {
    if (!reinitRuntime_) return;
    if (allowed) {
        reinitRefused_.store(false);
        if (OnEngineReinitialized) OnEngineReinitialized();
    } else if (!reinitRefused_.exchange(true)) {
        ReportError(AnsiString("audio engine is not re-initialised while a stream is open "
                               "or the audio thread is not responding"));
    }
}

// A negative wait blocks until the lock is free, and 0 makes a single try.
bool TKAVAudioPA::LockStream(std::unique_lock<std::mutex>& g, int32_t waitMs) {
    if (waitMs < 0) {
        g.lock();
        return true;
    }
    // Tried, not waited for: a timed lock is invisible to the thread
    // checkers, and the wait is short and rare.
    for (uint32_t start = GetTickMs(); !g.try_lock();) {
        if (TickElapsed(start, GetTickMs()) >= uint32_t(waitMs)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int32_t TKAVAudioPA::FindDeviceIndex(bool capture, int32_t lockWaitMs) {
    int32_t d;
    bool empty, reinit;
    {
        // The audio thread holds the stream lock over a whole open or close:
        // a driver that hangs there must not hang a control call too.
        std::unique_lock<std::mutex> g(streamLock_, std::defer_lock);
        // deviceIndex_ keeps its former value in this case, and PostStart treats the result as a
        // time-out without posting a request.
        if (!LockStream(g, lockWaitMs)) return kDeviceBusy;
        if (OnDeviceSearchProbe) OnDeviceSearchProbe();
        reinit = ReinitRuntimeIfAsked();
        rt_->Enumerate();
        d = capture ? rt_->ResolveCaptureDevice(inDevice_) : rt_->ResolvePlaybackDevice(outDevice_);
        empty = (capture ? rt_->CaptureDeviceCount() : rt_->PlaybackDeviceCount()) == 0;
    }
    // The stream lock has been released by now, so a handler that calls back into this object does
    // not meet a lock held by its own thread.
    ReportReinitRefused(reinit);
    deviceIndex_.store(d);
    if (d >= 0) return d;
    const UnicodeString& name = capture ? inDevice_ : outDevice_;
    if (empty)
        ReportError(AnsiString(capture ? "No any available input (capture) audio devices"
                                       : "No any available output (playback) audio devices"));
    else if (!name.empty())
        ReportError((capture ? u"Input (capture) audio device not found: " : u"Output (playback) audio device not found: ") +
                    QuoteIfNeeded(name));
    else
        ReportError(AnsiString(capture ? "No audio input (capture) device specified."
                                       : "No audio output (playback) device specified"));
    return d;
}

// ---- Hand-over -------------------------------------------------------------

bool TKAVAudioPA::PostAndWait(Request r, int32_t waitMs, const char* stepName) {
    const uint32_t start = GetTickMs();
    // A request slot holds 0 when empty, so 0 is skipped when the counter wraps.
    uint32_t seq = nextRequest_.fetch_add(1) + 1;
    if (seq == 0) seq = nextRequest_.fetch_add(1) + 1;
    // The number is stored before the signal, so the woken thread finds it.
    requests_[r].store(seq);
    waiter_.Signal();
    // Only the acknowledgement of this request ends the wait: a late one
    // of an earlier, timed-out request does not.
    for (;;) {
        if (acks_[r].load() == seq) {
            notResponding_.store(false);
            return true;
        }
        uint32_t elapsed = TickElapsed(start, GetTickMs());
        if (elapsed >= uint32_t(waitMs)) break;
        ackWaiter_.WaitForSignal(int32_t(uint32_t(waitMs) - elapsed));
    }
    {
        // HandleRequests chooses between acknowledging and undoing under this same lock. An answer
        // that arrives just as the time runs out is therefore either seen here or withdrawn, never
        // both.
        std::lock_guard<std::mutex> g(handoverLock_);
        if (acks_[r].load() == seq) {
            notResponding_.store(false);
            return true;
        }
        // Given up for good: a request not yet taken is withdrawn, one in
        // the thread's hands is undone there instead of acknowledged.
        uint32_t expected = seq;
        requests_[r].compare_exchange_strong(expected, 0);
        withdrawn_[r].store(seq);
    }
    // Only a start leaves a stream owed; after a stop that timed out, the changed mode makes the
    // thread close the stream.
    TimedOut(r != req_StopPlay && r != req_StopCapt, stepName, waitMs);
    return false;
}

void TKAVAudioPA::TimedOut(bool start, const char* stepName, int32_t waitMs) {
    // Marked before the queue is cleared, since PlayPCMArray turns new blocks away once the mark
    // is set. The report comes last because it may throw.
    const uint32_t mark = SetMark();
    queue_.Clear();
    if (start) {
        // The mode still wants its stream: the thread opens it once it can,
        // and once it moves audio the mark is cleared (OwedStreamAnswered).
        startOwed_.store(mark);
        waiter_.Signal();
    }
    ReportError(FormatA("%s: timeout: %d", stepName, waitMs));
}

uint32_t TKAVAudioPA::SetMark() {
    std::lock_guard<std::mutex> g(markLock_);
    if (++markNumber_ == 0) ++markNumber_;  // 0 stands for none
    notResponding_.store(true);
    return markNumber_;
}

// Clears the mark only when no newer one was set. If the owed start carries mark 4 and
// SetNotResponding has since made it 5, audio moving on the owed stream does not cancel mark 5.
void TKAVAudioPA::OwedStreamAnswered() {
    {
        std::lock_guard<std::mutex> g(markLock_);
        if (markNumber_ == owedMark_) notResponding_.store(false);
    }
    owedMark_ = 0;
}

// A start of playback is posted even without a device: OpenStream then still resets idleStamp_ and
// drained_, so IdleWait begins to consume the queue from that moment. Capture without a device has
// nothing to open and only wakes the thread.
void TKAVAudioPA::PostStart(Request r, int32_t device, const char* stepName) {
    if (device == kDeviceBusy) TimedOut(true, stepName, kStartWaitMs);
    else if (device >= 0 || r == req_StartPlay) PostAndWait(r, kStartWaitMs, stepName);
    else waiter_.Signal();
}

// Allows for three device buffers, the stream's latency and a margin: factor 2 with 100 ms latency
// gives 240 + 100 + 1500 = 1840 ms.
int32_t TKAVAudioPA::StopWaitMs(int32_t factor) const { return 3 * factor * 40 + streamLatencyMs_.load() + 1500; }

// ---- Control calls ---------------------------------------------------------

void TKAVAudioPA::CaptStart() {
    switch (mode_.load()) {
    case AMODE_STOP: {
        startOwed_.store(0);
        // Looked up before the mode changes: if the report of a missing device throws, the mode is
        // still STOP.
        const int32_t d = FindCaptureDeviceIndex(kStartWaitMs);
        mode_.store(AMODE_CAPT);
        PostStart(req_StartCapt, d, "HW_START_CAPT");
        break;
    }
    case AMODE_CAPT_BACK:
        // The stream is already running, so only the mode changes, and the blocks captured in the
        // background stay in the queue.
        mode_.store(AMODE_CAPT);
        waiter_.Signal();
        break;
    case AMODE_CAPT: break;
    case AMODE_PLAY: ReportError(AnsiString("CaptStart: mode is PLAY; must be STOP or CAPT_BACK")); break;
    }
}

void TKAVAudioPA::CaptStartBack() {
    TKAVAudioMode m = mode_.load();
    if (m == AMODE_CAPT_BACK) return;
    queue_.Clear();
    switch (m) {
    case AMODE_CAPT: mode_.store(AMODE_CAPT_BACK); break;
    case AMODE_STOP: {
        queue_.Clear();
        queueDrained_.store(true);
        startOwed_.store(0);
        const int32_t d = FindCaptureDeviceIndex(kStartWaitMs);
        mode_.store(AMODE_CAPT_BACK);
        PostStart(req_StartCaptBack, d, "HW_START_CAPT_BACK");
        break;
    }
    default: ReportError(AnsiString("CaptStartBack: mode is PLAY; must be STOP or CAPT")); break;
    }
}

void TKAVAudioPA::CaptStop() {
    queue_.Clear();
    queueDrained_.store(true);
    TKAVAudioMode m = mode_.load();
    if (m == AMODE_CAPT || m == AMODE_CAPT_BACK) {
        // Without an open stream there is nothing to wait for.
        if (deviceIndex_.load() >= 0 && streamOpen_.load())
            PostAndWait(req_StopCapt, StopWaitMs(inFactor_), "HW_STOP_CAPT");
        // Set even after a time-out that was reported to a handler, so that ThreadLoop closes the
        // stream as soon as it runs again.
        mode_.store(AMODE_STOP);
        startOwed_.store(0);
        waiter_.Signal();
        // Cleared once more, because the thread may have queued a last buffer while the stop was
        // waiting.
        queue_.Clear();
    } else if (m == AMODE_PLAY) {
        ReportError(AnsiString("CaptStop: mode is PLAY; must be CAPT or CAPT_BACK"));
    }
}

int32_t TKAVAudioPA::PlayBuffersForMs(int32_t ms) const {
    int32_t b = outFactor_ * 40;
    // Rounds to the nearest whole device buffer: with factor 2 a buffer lasts 80 ms, so 100 ms
    // gives 1 and 120 ms gives 2.
    return ms <= 0 ? 0 : (ms + b / 2) / b;
}

uint32_t TKAVAudioPA::RoundToPlayBufferMs(uint32_t ms) const {
    uint32_t b = uint32_t(outFactor_) * 40;
    return ((ms + b / 2) / b) * b;
}

// Kept in 40 ms blocks: 500 ms gives 13. Anything below 20 ms gives 0, which switches the limiter
// in PlayPCMArray off.
void TKAVAudioPA::SetPlayLatencyLimit(int32_t ms) { latencyLimit_.store(ms < 0 ? 0 : (ms + 20) / 40); }

void TKAVAudioPA::PlayStart(int32_t preBufferMs, int32_t latencyLimitMs, uint8_t option) {
    queueDrained_.store(true);
    TKAVAudioMode m = mode_.load();
    if (m != AMODE_STOP) {
        ReportError(FormatA("PlayStart: mode is %s; must be STOP", AudioModeText(m)));
        return;
    }
    pendingDrop_.store(0);
    startOwed_.store(0);
    const int32_t d = FindPlaybackDeviceIndex(kStartWaitMs);
    mode_.store(AMODE_PLAY);
    int32_t buffers = PlayBuffersForMs(preBufferMs);
    preBufferBuffers_.store(buffers);
    // Also kept in blocks for the limiter, which adds it to the limit so that audio gathered
    // during the pre-buffer time is not taken for a backlog. With factor 2, 200 ms gives 3 buffers
    // or 6 blocks.
    preBufferBlocks_.store(buffers * outFactor_);
    SetPlayLatencyLimit(latencyLimitMs);
    // Stored before the request is posted, since the thread reads it when it opens the stream.
    pendingOption_.store(option);
    PostStart(req_StartPlay, d, "HW_START_PLAY");
    waiter_.Signal();
}

void TKAVAudioPA::PlayStop() {
    queue_.Clear();
    queueDrained_.store(true);
    TKAVAudioMode m = mode_.load();
    if (m == AMODE_PLAY) {
        // Posted even without an open stream, unlike in CaptStop; the thread answers it with a
        // kLevelNoAudio report as well.
        PostAndWait(req_StopPlay, StopWaitMs(outFactor_), "HW_STOP_PLAY");
        mode_.store(AMODE_STOP);
        startOwed_.store(0);
        waiter_.Signal();
        queue_.Clear();
    } else if (m != AMODE_STOP) {
        ReportError(FormatA("PlayStop: mode is %s; must be PLAY", AudioModeText(m)));
    }
}

void TKAVAudioPA::Stop() {
    switch (mode_.load()) {
    case AMODE_PLAY: PlayStop(); break;
    case AMODE_CAPT:
    case AMODE_CAPT_BACK: CaptStop(); break;
    default: break;
    }
}

// Takes over the n blocks whatever the outcome: each is either queued or returned to the pool, so
// the caller must not use or return them afterwards.
void TKAVAudioPA::PlayPCMArray(void* const* blocks, int32_t n) {
    if (n <= 0) return;
    auto giveBack = [&](int32_t from, int32_t count) {
        for (int32_t i = from; i < from + count; ++i) pool_.ReturnBuffer(blocks[i]);
    };
    if (notResponding_.load()) {
        giveBack(0, n);
        return;
    }
    TKAVAudioMode m = mode_.load();
    if (m != AMODE_PLAY) {
        giveBack(0, n);
        ReportError(FormatA("PlayPCMArray: mode is %s; must be PLAY", AudioModeText(m)));
        return;
    }
    int32_t limit = latencyLimit_.load();
    int32_t first = 0, remaining = n;
    if (limit >= 1) {
        TKAVPlayLimiterStep step =
            PlayLimiterStep(queue_.Count(), n, limit, preBufferBlocks_.load(), pendingDrop_.load());
        // Drops are taken from the front of the new blocks; those already queued are not touched.
        first = step.DropPending + step.DropOverLimit;
        remaining = n - first;
        giveBack(0, first);
        pendingDrop_.store(step.Pending);
        if (first > 0) skippedByLimit_.fetch_add(uint32_t(first));
    }
    if (remaining > 0) {
        // Called before the push, because afterwards the thread may already be playing the blocks
        // and handing them back to the pool.
        if (OnPlayQueuedProbe) OnPlayQueuedProbe(blocks + first, remaining, SteadyNowNs());
        queue_.PushMany(blocks + first, remaining);
        queueDrained_.store(false);
        waiter_.Signal();
    }
}

void TKAVAudioPA::ClearQueue() {
    queue_.Clear();
    queueDrained_.store(true);
}

void TKAVAudioPA::TrimToPreCaptured() {
    if (preCaptured_ <= 0) queue_.Clear();
    else queue_.TrimTo(preCaptured_);
}

void TKAVAudioPA::SetNotResponding(bool value) {
    if (!value) {
        notResponding_.store(false);
        return;
    }
    const bool was = notResponding_.load();
    SetMark();
    // Done only when the mark is new, as the abort below may be repeated on later calls.
    if (!was) queue_.Clear();
    // Aborting ends a read or write the thread is blocked in; the thread
    // itself closes the stream, so it never uses one freed under it. Tried
    // again on every call: an abort left out before (a hand-over time-out
    // set the mark, or the stream was being opened or closed) may be what
    // a stream still stuck needs now.
    std::unique_lock<std::mutex> g(streamLock_, std::defer_lock);
    // The wait is limited because the thread may hold the lock inside an open or close that hangs.
    if (!LockStream(g, kAbortLockWaitMs)) return;
    if (stream_) StreamApi->AbortStream(stream_);
}

void TKAVAudioPA::TakeSkippedBlockCounts(uint32_t& droppedByLimit, uint32_t& refusedByQueue) {
    // Reading and zeroing in one step loses no count that the other thread adds in between.
    droppedByLimit = skippedByLimit_.exchange(0);
    refusedByQueue = skippedByQueue_.exchange(0);
}

// ---- The thread --------------------------------------------------------------

void TKAVAudioPA::Execute() {
    // Late writes and reads lose audio: a busy machine must not starve this
    // thread. Where the system refuses, it runs as it was.
    RaiseThreadPriority(kAudioThreadNice);
    ThreadLoop();
}

void TKAVAudioPA::ThreadLoop() {
    IdleWait();
    while (!Terminated()) {
        try {
            HandleRequests();
            if (stream_) {
                const TKAVAudioMode m = mode_.load();
                // A stream the mode no longer wants (STOP after a stop that
                // timed out, or the other direction) is closed.
                if (!ModeWants(streamCapture_)) AbortAndCloseStream();
                else if (m == AMODE_PLAY) PlaybackStep();
                else CaptureStep(m);
            } else {
                bool pending = false;
                // A request posted since HandleRequests ran is served before the thread goes idle
                // or opens an owed stream.
                for (const auto& r : requests_) pending |= r.load() != 0;
                if (pending) continue;
                if (startOwed_.load() && mode_.load() != AMODE_STOP) OpenOwedStream();
                else IdleWait();
            }
        } catch (const std::exception& e) {
            // An exception ends only this turn of the loop. That includes the one ReportError
            // throws when it has no handler, so the thread goes on.
            if (OnErrorText) OnErrorText(u"thread loop: " + U(e.what()));
        }
    }
    AbortAndCloseStream();
}

void TKAVAudioPA::HandleRequests() {
    // Stops come before starts, so a stop and a following start that are both waiting end with the
    // stream open.
    static const Request order[] = {req_StopPlay, req_StopCapt, req_StartCapt, req_StartCaptBack, req_StartPlay};
    for (Request r : order) {
        // Taking the number empties the slot, so the request is served once and a newer one can be
        // stored meanwhile.
        uint32_t seq = requests_[r].exchange(0);
        if (seq == 0) continue;
        switch (r) {
        case req_StopPlay:
            PlayLevel(kLevelNoAudio, mode_.load());
            AbortAndCloseStream();
            break;
        case req_StopCapt: StopAndCloseStream(); break;
        case req_StartCapt: OpenStream(true, AMODE_CAPT, 0); break;
        case req_StartCaptBack: OpenStream(true, AMODE_CAPT_BACK, 0); break;
        case req_StartPlay: OpenStream(false, AMODE_PLAY, pendingOption_.load()); break;
        default: break;
        }
        bool givenUp;
        {
            // Under this lock the caller has either withdrawn the request already or will find the
            // acknowledgement in its last check.
            std::lock_guard<std::mutex> g(handoverLock_);
            givenUp = withdrawn_[r].load() == seq;
            if (!givenUp) acks_[r].store(seq);
        }
        if (!givenUp) {
            ackWaiter_.Signal();
        } else if (r != req_StopPlay && r != req_StopCapt && stream_) {
            // Its caller stopped waiting and may have moved on: the stream
            // opened for it is not left running.
            AbortAndCloseStream();
        }
    }
}

bool TKAVAudioPA::ModeWants(bool capture) const {
    const TKAVAudioMode m = mode_.load();
    return capture ? (m == AMODE_CAPT || m == AMODE_CAPT_BACK) : m == AMODE_PLAY;
}

// On failure the error is reported, deviceIndex_ becomes -1 and stream_ stays null, so the thread
// falls back to IdleWait instead of trying this device again each turn. Without a device it
// returns quietly, as FindDeviceIndex has reported that already.
void TKAVAudioPA::OpenStream(bool capture, TKAVAudioMode mode, uint8_t option) {
    idleStamp_ = GetTickMs();
    drained_ = 0;
    // The mode is the control calls' alone: they set it before they ask for
    // a stream, and a stream the mode no longer wants is closed by the loop.
    if (stream_) AbortAndCloseStream();
    int32_t device = deviceIndex_.load();
    if (device < 0) return;
    skippedByLimit_.store(0);
    skippedByQueue_.store(0);
    warnings_ = 0;
    playSilent_.store(option != 0);
    dtmf_.ResetDecoder();
    try {
        // Taken only after the old stream is closed, since CloseStreamLocked takes the same
        // non-recursive lock.
        std::lock_guard<std::mutex> g(streamLock_);
        const PaDeviceInfo* info = PaDeviceInfoOrRaise(device);
        double latency = capture ? info->defaultLowInputLatency : info->defaultHighOutputLatency;
        PaStreamParameters p;
        FillPaStreamParameters(p, device, 1, paInt16, nullptr, latency);
        int32_t rate = capture ? inRate_ : outRate_;
        int32_t factor = capture ? inFactor_ : outFactor_;
        if (!RateAccepted(rate))
            throw EPortAudioException(PaErrorTextA(paInvalidSampleRate) + FormatA(": %d", rate));
        deviceBufferBlocks_ = factor;
        // A device buffer covers factor blocks of 40 ms: 44100 Hz with factor 2 gives 3528 frames,
        // against 640 samples on the 8000 Hz side.
        deviceFrames_ = rate / 25 * factor;
        blockSamples_ = factor * kBlockSamples;
        streamRate_ = rate;
        PaStream* s = nullptr;
        PaOpenStreamOrRaise(*StreamApi, &s, capture ? &p : nullptr, capture ? nullptr : &p, rate,
                            unsigned(deviceFrames_), paClipOff | paDitherOff);
        try {
            const PaStreamInfo* si = PaStreamInfoOrRaise(*StreamApi, s);
            double l = std::lround((capture ? si->inputLatency : si->outputLatency) * 1000.0);
            streamLatencyMs_.store(l < 0 ? 0 : int32_t(l));
            if (!capture) {
                holdTime_ = 0;
                if (outDelayLatency_) holdTime_ += uint32_t(streamLatencyMs_.load());
                if (outDelayConst_ > 1) holdTime_ += uint32_t(outDelayConst_);
            }
            if (!capture) {
                // An open stream that has not started holds nothing, so what
                // it can take is all it can hold; where that is not known,
                // the latency plus the buffer being written.
                const long room = StreamApi->GetStreamWriteAvailable(s);
                // The fallback for factor 1 at 48000 Hz with 200 ms latency is 1920 + 9600 = 11520
                // frames.
                deviceHoldFrames_ = room >= deviceFrames_
                                        ? int32_t(std::min<long>(room, INT32_MAX))
                                        : deviceFrames_ + int32_t(int64_t(streamLatencyMs_.load()) * rate / 1000);
                // Starts at the full amount, since no audio has been written yet that would have
                // to play out.
                framesAfterAudio_ = deviceHoldFrames_;
            }
            converter_.reset();
            if (rate != 8000) {
                TKAVAudioConvertQuality q = capture ? inQuality_ : outQuality_;
                converter_ = capture ? std::make_unique<TKAVStreamConverter>(q, rate, 8000, deviceFrames_)
                                     : std::make_unique<TKAVStreamConverter>(q, 8000, rate, blockSamples_);
            }
            // Started last, when the converter is ready, so the device does not run while the
            // setup is still going on.
            PaStartStreamOrRaise(*StreamApi, s);
        } catch (...) {
            converter_.reset();
            // The handle is not in stream_ yet, so CloseStreamLocked would not find it and it has
            // to be closed here.
            StreamApi->CloseStream(s);
            throw;
        }
        stream_ = s;
    } catch (const std::exception& e) {
        deviceIndex_.store(-1);
        ReportError(U(AnsiString(capture ? "CAPT: " : "PLAY: ") + e.what()));
        return;
    }
    streamOpen_.store(true);
    streamMode_ = mode;
    streamCapture_ = capture;
    if (capture) {
        preBufferCountdown_ = 0;
    } else {
        preBufferCountdown_ = preBufferBuffers_.load();
        // With a pre-buffer the queue does not count as drained, although it may be empty until
        // the silence has been written.
        queueDrained_.store(preBufferCountdown_ < 1);
    }
    if (OnStreamOpened) OnStreamOpened(capture, mode);
}

// Takes streamLock_ itself, so the caller must not hold it. Aborting drops what the device still
// holds and ignores errors, while stopping lets pending buffers finish and reports errors.
void TKAVAudioPA::CloseStreamLocked(bool abort) {
    std::lock_guard<std::mutex> g(streamLock_);
    if (!stream_) return;
    if (abort) {
        StreamApi->AbortStream(stream_);
        StreamApi->CloseStream(stream_);
    } else {
        PaError e = StreamApi->StopStream(stream_);
        if (e != paNoError && OnErrorText) OnErrorText(U("Pa_StopStream: " + PaErrorTextA(e)));
        e = StreamApi->CloseStream(stream_);
        if (e != paNoError && OnErrorText) OnErrorText(U("Pa_CloseStream: " + PaErrorTextA(e)));
    }
    stream_ = nullptr;
    streamOpen_.store(false);
}

// Leaves queue_ alone, so blocks captured before the stop remain there; AbortAndCloseStream
// empties it.
void TKAVAudioPA::StopAndCloseStream() {
    queueDrained_.store(true);
    idleStamp_ = GetTickMs();
    drained_ = 0;
    converter_.reset();
    TKAVAudioMode m = mode_.load();
    // Noted before closing, so OnStreamClosed fires only when there was a stream.
    bool had = stream_ != nullptr;
    CloseStreamLocked(false);
    if (had && OnStreamClosed) OnStreamClosed(m);
}

void TKAVAudioPA::AbortAndCloseStream() {
    queue_.Clear();
    queueDrained_.store(true);
    converter_.reset();
    TKAVAudioMode m = mode_.load();
    bool had = stream_ != nullptr;
    CloseStreamLocked(true);
    if (had && OnStreamClosed) OnStreamClosed(m);
}

void TKAVAudioPA::ThrottleReopen() {
    // A device that fails every call at once is reopened at most once per
    // device buffer, so the loop neither spins nor floods the log.
    uint32_t period = uint32_t(std::max(deviceBufferBlocks_, 1)) * 40;
    // With factor 2 the period is 80 ms, so a failure 30 ms after the last reopening waits another
    // 50 ms. The wait is on waiter_, so a request or termination cuts it short.
    uint32_t now = GetTickMs();
    if (reopened_ && TickElapsed(lastReopenTick_, now) < period)
        waiter_.WaitForSignal(int32_t(period - TickElapsed(lastReopenTick_, now)));
    reopened_ = true;
    lastReopenTick_ = GetTickMs();
}

void TKAVAudioPA::ReopenCapture() {
    ThrottleReopen();
    // The engine may have stopped capture meanwhile: nothing to reopen.
    if (Terminated() || !ModeWants(true)) return;
    // Looked up afresh, because the device may have gone or have another index now. If none is
    // found, OpenStream returns at once and the thread idles.
    FindCaptureDeviceIndex();
    OpenStream(true, mode_.load(), 0);
}

void TKAVAudioPA::OpenOwedStream() {
    ThrottleReopen();
    if (Terminated()) return;
    // Taken after the wait, since a control call may have cancelled the debt by storing 0
    // meanwhile.
    const uint32_t mark = startOwed_.exchange(0);
    if (mark == 0) return;
    const TKAVAudioMode m = mode_.load();
    if (m == AMODE_PLAY) {
        FindPlaybackDeviceIndex();
        OpenStream(false, m, pendingOption_.load());
    } else if (m != AMODE_STOP) {
        FindCaptureDeviceIndex();
        OpenStream(true, m, 0);
    }
    // The mark stays until the device has taken or given a buffer: one
    // that opens and then hangs is still not responding.
    if (stream_) owedMark_ = mark;
}

void TKAVAudioPA::CountReadOverflow() {
    // Warns on every second event: the first only counts, the next warns and starts again at 0.
    // Underflows share the counter, and OpenStream resets it.
    if (++warnings_ > 1) {
        warnings_ = 0;
        Warning("read overflowed (system too slow?)");
    }
}

void TKAVAudioPA::CountWriteUnderflow() {
    if (++warnings_ > 1) {
        warnings_ = 0;
        Warning("write underflowed (system too slow?)");
    }
}

void TKAVAudioPA::CaptureStep(TKAVAudioMode mode) {
    // Bounds what a slow reader can leave in the queue, in the foreground as well.
    queue_.TrimTo(kBackgroundBlocks);
    PaError r;
    const bool direct = streamRate_ == 8000;
    const float gain = inGain_.load(std::memory_order_relaxed);
    // At 8000 Hz with gain 1 the samples go straight to their final buffer; otherwise they pass
    // through devBuf_ to be scaled or converted below.
    if (direct && gain == 1.0f) r = StreamApi->ReadStream(stream_, buf8k_.data(), unsigned(blockSamples_));
    else r = StreamApi->ReadStream(stream_, devBuf_.data(), unsigned(direct ? blockSamples_ : deviceFrames_));
    if (Terminated()) return;
    // An overflow means earlier input was lost, but the buffer just read is good, so the step goes
    // on.
    if (r == paInputOverflowed) {
        CountReadOverflow();
    } else if (r != paNoError) {
        ReportError(U("Pa_ReadStream: " + PaErrorTextA(r)));
        AbortAndCloseStream();
        ReopenCapture();
        return;
    }
    if (owedMark_ != 0) OwedStreamAnswered();
    if (direct && gain != 1.0f) {
        for (int32_t i = 0; i < blockSamples_; ++i) {
            long v = std::lround(double(devBuf_[size_t(i)]) * gain);
            buf8k_[size_t(i)] = int16_t(std::clamp<long>(v, -32767, 32767));
        }
    } else if (!direct) {
        if (converter_->Process(devBuf_.data(), buf8k_.data(), gain) != 0)
            ReportError(U(AnsiString("CAPT: ") + ConverterName(converter_.get(), "resample_process: ", "SRC_process2: ") +
                          converter_->ErrorText()));
    }
    uint32_t level = uint32_t(PeakLevel16(buf8k_.data(), blockSamples_));
    if (dtmfEnabled_) {
        int32_t i = 0;
        // Digits are decoded before the samples are queued, so this also works in background mode,
        // where old blocks are thrown away.
        for (; i + kBlockSamples <= blockSamples_; i += kBlockSamples) dtmf_.WriteI(buf8k_.data() + i, kBlockSamples);
        if (i < blockSamples_) Warning(FormatA("dtmf samples count: %d", blockSamples_ - i));
    }
    // When the pool has too few free blocks, only the first part of the buffer is queued and its
    // end is lost.
    int32_t got = pool_.FreeList().PopMany(blocks_, deviceBufferBlocks_);
    if (got < deviceBufferBlocks_ && OnCapturePoolUnderflow) OnCapturePoolUnderflow();
    for (int32_t i = 0; i < got; ++i)
        std::memcpy(blocks_[i], buf8k_.data() + size_t(i) * kBlockSamples, kBlockBytes);
    // In the background the queue never holds more than the newest
    // blocks, not even between the push and the trim: make room first.
    if (mode != AMODE_CAPT && got > 0) queue_.TrimTo(std::max<int32_t>(0, kBackgroundBlocks - got));
    if (got > 0) queue_.PushMany(blocks_, got);
    // The flag is added to the peak, so one number tells the handler both the level and that
    // blocks were queued.
    if (mode == AMODE_CAPT) level += kLevelCaptQueued;
    else queue_.TrimTo(kBackgroundBlocks);
    // Called last, when the new blocks are already in the queue for the handler to find.
    if (OnCaptureLevel) OnCaptureLevel(level, mode);
}

// timing is set during the pre-buffer but not for an empty queue, so that holdTime_ is measured
// from the last audio and not from the silence after it.
PaError TKAVAudioPA::WriteSilenceBuffer(bool timing) {
    if (streamRate_ == 8000) {
        if (timing) lastWriteTick_ = GetTickMs();
        return StreamApi->WriteStream(stream_, silence_.data(), unsigned(blockSamples_));
    }
    // Nothing is written here; the caller sees paNoError, and the stop is served on the next turn.
    if (Requested(req_StopPlay)) return paNoError;
    // Silence goes through the converter too, so its history stays whole.
    if (converter_->Process(nullptr, devBuf_.data()) != 0 && OnErrorText)
        OnErrorText(U(AnsiString(ConverterName(converter_.get(), "resample_process1: ", "SRC_process1: ")) +
                      converter_->ErrorText()));
    if (timing) lastWriteTick_ = GetTickMs();
    return StreamApi->WriteStream(stream_, playSilent_.load() ? silence_.data() : devBuf_.data(), unsigned(deviceFrames_));
}

void TKAVAudioPA::ReopenPlayback() {
    // Saved because OpenStream sets playSilent_ again from its option.
    bool silent = playSilent_.load();
    AbortAndCloseStream();
    PlayLevel(kLevelNoAudio, AMODE_PLAY);
    ThrottleReopen();
    // The mode may have changed during the wait, and then the stream is no longer wanted.
    if (Terminated() || !ModeWants(false)) return;
    FindPlaybackDeviceIndex();
    OpenStream(false, AMODE_PLAY, silent ? 1 : 0);
    uint32_t level = kLevelNoAudio;
    if (!stream_) {
        queue_.Clear();
        queueDrained_.store(true);
        level += kLevelNoStream;
    }
    PlayLevel(level, AMODE_PLAY);
}

void TKAVAudioPA::PlaybackStep() {
    // Each turn writes one buffer of silence and counts down, which gives the queue time to fill
    // before its first block is played.
    if (preBufferCountdown_ >= 1) {
        PaError r = WriteSilenceBuffer(true);
        if (Terminated() || Requested(req_StopPlay)) return;
        if (r == paNoError || r == paOutputUnderflowed) {
            if (r == paOutputUnderflowed) CountWriteUnderflow();
            if (owedMark_ != 0) OwedStreamAnswered();
            // Counts the silence written since the last audio, capped at what the device can hold.
            // When the cap is reached, the audio has been pushed out: a hold of 4800 frames takes
            // five buffers of 960.
            framesAfterAudio_ = std::min(framesAfterAudio_ + deviceFrames_, deviceHoldFrames_);
            --preBufferCountdown_;
            PlayLevel(kLevelNoAudio, AMODE_PLAY);
        } else {
            preBufferCountdown_ = 0;
            ReportError(U("Pa_WriteStream: " + PaErrorTextA(r)));
            ReopenPlayback();
        }
        return;
    }
    PaError r;
    uint32_t level = 0;
    void* played[kMaxFactor + 1];  // for OnPlayWrittenProbe: names only, back in the pool by then
    int32_t playedCount = 0;
    {
        void* taken[kMaxFactor + 1];
        HeldBlocks held{pool_, taken};
        // From here HeldBlocks returns the blocks when the scope ends, including on the early
        // returns and the throw below.
        held.count = queue_.PopMany(taken, deviceBufferBlocks_);
        playedCount = held.count;
        std::copy(taken, taken + held.count, played);
        if (held.count == 0) {
            r = WriteSilenceBuffer(false);
            if (Terminated()) return;
            if (r == paNoError || r == paOutputUnderflowed) {
                if (r == paOutputUnderflowed) CountWriteUnderflow();
                if (owedMark_ != 0) OwedStreamAnswered();
                framesAfterAudio_ = std::min(framesAfterAudio_ + deviceFrames_, deviceHoldFrames_);
                // New blocks arrived during the write, enough for a whole buffer, so playback has
                // not drained.
                if (queue_.Count() >= deviceBufferBlocks_) {
                    PlayLevel(kLevelHolding, AMODE_PLAY);
                } else if (TickElapsed(lastWriteTick_, GetTickMs()) < holdTime_ ||
                           framesAfterAudio_ < deviceHoldFrames_) {
                    // The device may still hold audio that stopping the
                    // stream would cut off.
                    PlayLevel(kLevelHolding, AMODE_PLAY);
                } else {
                    queueDrained_.store(true);
                    PlayLevel(kLevelDrained, AMODE_PLAY);
                }
            } else {
                ReportError(U("Pa_WriteStream: " + PaErrorTextA(r)));
                ReopenPlayback();
            }
            return;
        }
        // A short buffer is filled up with zeroed blocks from the pool: with factor 3 and 2 blocks
        // queued, one block of silence follows them.
        if (held.count < deviceBufferBlocks_) {
            int32_t more = pool_.FreeList().PopMany(taken + held.count, deviceBufferBlocks_ - held.count);
            for (int32_t i = held.count; i < held.count + more; ++i) std::memset(taken[i], 0, kBlockBytes);
            held.count += more;
            if (held.count < deviceBufferBlocks_) throw Exception("Buffer pool underflow");
        }
        for (int32_t i = 0; i < deviceBufferBlocks_; ++i)
            std::memcpy(buf8k_.data() + size_t(i) * kBlockSamples, taken[i], kBlockBytes);
    }
    // The blocks went back to the pool at the end of the scope above, so the write below does not
    // hold them while it blocks.
    level = uint32_t(PeakLevel16(buf8k_.data(), blockSamples_));
    // Checked before a write that may block, so a waiting stop is served sooner.
    if (Requested(req_StopPlay)) return;
    framesAfterAudio_ = 0;
    if (streamRate_ == 8000) {
        lastWriteTick_ = GetTickMs();
        r = StreamApi->WriteStream(stream_, playSilent_.load() ? silence_.data() : buf8k_.data(), unsigned(blockSamples_));
    } else {
        const int16_t* src = devBuf_.data();
        if (converter_->Process(buf8k_.data(), devBuf_.data()) != 0) {
            if (OnErrorText)
                OnErrorText(U(AnsiString("PLAY: ") +
                              ConverterName(converter_.get(), "resample_process: ", "SRC_process3: ") +
                              converter_->ErrorText()));
            // After a failed conversion devBuf_ cannot be relied on, so silence is played to keep
            // the timing.
            src = silence_.data();
        }
        if (Requested(req_StopPlay)) return;
        lastWriteTick_ = GetTickMs();
        r = StreamApi->WriteStream(stream_, playSilent_.load() ? silence_.data() : src, unsigned(deviceFrames_));
    }
    if (Terminated()) return;
    // An underflow means a gap came before this buffer; the buffer itself was accepted, so it
    // counts as played.
    if (r == paNoError || r == paOutputUnderflowed) {
        if (OnPlayWrittenProbe) OnPlayWrittenProbe(played, playedCount, SteadyNowNs());
        if (r == paOutputUnderflowed) CountWriteUnderflow();
        if (owedMark_ != 0) OwedStreamAnswered();
        PlayLevel(level, AMODE_PLAY);
    } else {
        ReportError(U("Pa_WriteStream: " + PaErrorTextA(r)));
        ReopenPlayback();
    }
}

// Keeps time while no stream is open: idle ticks in STOP, zero levels in capture and real-time use
// of the queue in PLAY. It returns on a signal, so that ThreadLoop can look at requests and owed
// starts, and when a stream exists or the thread is terminated.
void TKAVAudioPA::IdleWait() {
    while (!Terminated()) {
        TKAVAudioMode m = mode_.load();
        uint32_t p = m == AMODE_STOP ? 150 : uint32_t(m == AMODE_PLAY ? outFactor_ : inFactor_) * 40;
        uint32_t elapsed = TickElapsed(idleStamp_, GetTickMs());
        // Sleeps to the next multiple of the period after idleStamp_: with p 80 and 190 ms
        // elapsed, that is 50 ms.
        TWaiterResult res = waiter_.WaitForSignal(int32_t(p - elapsed % p));
        if (stream_) return;
        if (res == wr_Interrupt) {
            // A request changes the mode or opens a stream: serve it first.
            bool pending = false;
            for (const auto& r : requests_) pending |= r.load() != 0;
            if (pending) return;
        }
        // Read again, because a control call may have changed the mode during the wait.
        m = mode_.load();
        p = m == AMODE_STOP ? 150 : uint32_t(m == AMODE_PLAY ? outFactor_ : inFactor_) * 40;
        elapsed = TickElapsed(idleStamp_, GetTickMs());
        if (m != AMODE_PLAY) {
            if (elapsed >= p) {
                if (m == AMODE_STOP) {
                    if (OnIdleTick) OnIdleTick();
                } else if (OnCaptureLevel) {
                    OnCaptureLevel(0, m);
                }
                // Moves on by whole periods, not to the current time, so the remainder is kept:
                // 190 ms with p 80 adds 160 and leaves 30.
                idleStamp_ += elapsed / p * p;
            }
        } else if (elapsed >= p) {
            // No device: the queue is consumed at the real-time rate.
            uint32_t due = elapsed / 40;
            // With factor 2 and 130 ms elapsed, 3 blocks are due. They move idleStamp_ by 120 ms
            // and give one level report for the first two, while drained_ carries the third over.
            uint32_t taken = 0;
            void* blocks[64];
            while (taken < due) {
                int32_t want = int32_t(std::min<uint32_t>(64, due - taken));
                HeldBlocks held{pool_, blocks};
                held.count = queue_.PopMany(blocks, want);
                for (int32_t i = 0; i < held.count; ++i) {
                    idleStamp_ += 40;
                    if (++drained_ >= outFactor_) {
                        drained_ = 0;
                        PlayLevel(0, AMODE_PLAY);
                    }
                }
                taken += uint32_t(held.count);
                // A short answer means the queue is empty.
                if (held.count < want) break;
            }
            if (taken < due) {
                // Time without audio is not made up later in a burst.
                idleStamp_ += (due - taken) * 40;
                // Drained is reported only when this round found no block at all and none has
                // arrived since.
                if (taken == 0 && queue_.Count() == 0) {
                    queueDrained_.store(true);
                    PlayLevel(kLevelNoStream, AMODE_PLAY);
                }
            }
        }
        if (res == wr_Interrupt) return;
    }
}

}  // namespace nuv
