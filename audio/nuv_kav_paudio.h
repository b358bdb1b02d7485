// The audio thread: owns the sound card and moves 40 ms blocks of 8000 Hz
// mono PCM (pool buffers of 640 bytes) between the card and one queue
// shared with the engine, half duplex, in one of four modes.
//
// The control calls (CaptStart ... SetNotResponding) run in the engine's
// thread (or a tool's) and hand device work to the audio thread through
// numbered requests and two waiters; no lock is held while waiting. A
// request whose wait ran out is given up for good: the thread never serves
// it later, and undoes it when it had it in hand; a start's stream is then
// owed, opened by the thread once it can, and the not-responding mark the
// time-out set clears when that stream has moved its first buffer. The
// fields both sides touch are atomics (the mark's number under markLock_). The queue has its own lock (queue lock before pool
// lock). The open stream is aborted and closed only under streamLock_,
// which no blocking read or write holds.
#pragma once

#include <portaudio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/nuv_kav_paudio_rt.h"
#include "audio/nuv_kav_paudio_t.h"
#include "audio/nuv_portaudio.h"
#include "audio/nuv_kav_stream_converter.h"
#include "audio/nuv_unaDTMF.h"
#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_pool_buffers.h"
#include "foundation/nuv_thread.h"
#include "foundation/nuv_waiter2_socket.h"
#include "net/nuv_kav_cli_types.h"

namespace nuv {

// Creation flags.
inline constexpr uint32_t kAudioFlagNoDtmf = 1;

// One step of the play-queue latency limiter: of n new blocks, the first
// DropPending go back to the pool for an earlier overflow, the next
// DropOverLimit for this one; Pending is carried to the next call.
struct TKAVPlayLimiterStep {
    int32_t DropPending = 0;
    int32_t DropOverLimit = 0;
    int32_t Pending = 0;
};
// queued: blocks in the queue; limit and preBuffer in blocks (limit >= 1).
TKAVPlayLimiterStep PlayLimiterStep(int32_t queued, int32_t n, int32_t limit, int32_t preBuffer, int32_t pending);

class TKAVAudioPA;
struct TKAVAudioPADestroyer {
    void operator()(TKAVAudioPA* p) const;
};
using TKAVAudioPAPtr = std::unique_ptr<TKAVAudioPA, TKAVAudioPADestroyer>;

class TKAVAudioPA : public TNuvThread {
public:
    static constexpr int32_t kBlockSamples = 320;
    static constexpr int32_t kBlockBytes = 640;
    static constexpr int32_t kMaxFactor = 5;
    static constexpr int32_t kMaxDeviceFrames = 38400;
    static constexpr int32_t kBackgroundBlocks = 25;
    static constexpr int32_t kStartWaitMs = 1500;
    // How long SetNotResponding waits for a stream being opened or closed
    // before it leaves the abort out: a driver that hangs in its open or
    // close must not hang the caller too.
    static constexpr int32_t kAbortLockWaitMs = 500;

    using CreateHook = std::function<void(TKAVAudioPA&)>;

    // Builds the thread (PortAudio initialised with its start-up output in
    // stderrFile), calls hook with it (events are set there) and starts
    // it. Raises EPortAudioException when PortAudio cannot start.
    static TKAVAudioPAPtr Create(uint32_t flags, const AnsiString& stderrFile, TNuvPoolBuffers& pool,
                                 const TKAVAudioParams& params, const CreateHook& hook = nullptr);
    // Ends the thread. A thread that does not end within 2000 ms, or that
    // is not responding, fires OnThreadNotFinished and is left running,
    // detached, with this object still allocated (it may touch it).
    static void Destroy(TKAVAudioPA* audio);

    // ---- Control calls (engine thread) ----
    void CaptStart();
    void CaptStartBack();
    void CaptStop();
    void PlayStart(int32_t preBufferMs, int32_t latencyLimitMs, uint8_t option);
    void PlayStop();
    void Stop();
    // The blocks belong to the audio thread from now on; those not queued
    // go straight back to the pool.
    void PlayPCMArray(void* const* blocks, int32_t n);
    void ClearQueue();
    void TrimToPreCaptured();
    void SetNotResponding(bool value);
    void TakeSkippedBlockCounts(uint32_t& droppedByLimit, uint32_t& refusedByQueue);
    // The capture gain factor; the next captured block uses it (any thread).
    void SetCaptureGain(float gain) { inGain_.store(gain, std::memory_order_relaxed); }
    float CaptureGain() const { return inGain_.load(std::memory_order_relaxed); }
    void SetPlayLatencyLimit(int32_t ms);
    uint32_t RoundToPlayBufferMs(uint32_t ms) const;
    int32_t PlayBuffersToMs(int32_t n) const { return n * outFactor_ * 40; }
    int32_t PlayBuffersForMs(int32_t ms) const;
    void TerminateAndWake();

    // ---- State read by the engine ----
    TKAVAudioMode Mode() const { return mode_.load(); }
    bool QueueDrained() const { return queueDrained_.load(); }
    bool NotResponding() const { return notResponding_.load(); }
    void SetPlaySilent(bool v) { playSilent_.store(v); }
    bool PlaySilent() const { return playSilent_.load(); }
    int32_t DeviceIndex() const { return deviceIndex_.load(); }
    bool StreamOpen() const { return streamOpen_.load(); }
    int32_t StreamLatencyMs() const { return streamLatencyMs_.load(); }
    int32_t PreBufferBlocks() const { return preBufferBlocks_.load(); }
    int32_t PreBufferBuffers() const { return preBufferBuffers_.load(); }
    int32_t LatencyLimitBlocks() const { return latencyLimit_.load(); }
    int32_t PendingDrop() const { return pendingDrop_.load(); }
    int32_t InFactor() const { return inFactor_; }
    int32_t OutFactor() const { return outFactor_; }
    int32_t PreCapturedBlocks() const { return preCaptured_; }
    // Captured blocks for the engine, played blocks from it.
    TNuvPoolFifo& Queue() { return queue_; }
    TKAVAudioRT& Runtime() { return *rt_; }

    // ---- Events: set in the creation hook, fired on the audio thread
    // (the errors of control calls on the caller's). ----
    TNuvEvent<void(const UnicodeString&)> OnErrorText;
    TNuvEvent<void(const UnicodeString&)> OnWarningText;
    TNuvEvent<void()> OnIdleTick;
    TNuvEvent<void(char)> OnDtmfDigit;
    TNuvEvent<void(uint32_t, TKAVAudioMode)> OnPlayLevel;
    TNuvEvent<void(uint32_t, TKAVAudioMode)> OnCaptureLevel;
    TNuvEvent<void(bool, TKAVAudioMode)> OnStreamOpened;
    TNuvEvent<void(TKAVAudioMode)> OnStreamClosed;
    TNuvEvent<void()> OnCapturePoolUnderflow;
    TNuvEvent<void()> OnThreadNotFinished;
    TNuvEvent<void()> OnEngineReinitialized;
    // Timing probes: blocks entering the play queue (on the caller's thread)
    // and blocks whose device write has returned (padding left out).
    TBlockProbe OnPlayQueuedProbe;
    TBlockProbe OnPlayWrittenProbe;
    // Runs in every device search, under the stream lock, before the
    // devices are listed (the caller's thread, or the audio thread for its
    // own reopens): a test stands in a slow scan of the sound devices here.
    TNuvEvent<void()> OnDeviceSearchProbe;

    // The stream calls (PortAudio unless a test stands in for the card);
    // set in the creation hook only, and it must outlive the thread.
    TPaStreamApi* StreamApi = &TPaStreamApi::Default();

    ~TKAVAudioPA() override;

protected:
    void Execute() override;

private:
    TKAVAudioPA(uint32_t flags, const AnsiString& stderrFile, TNuvPoolBuffers& pool, const TKAVAudioParams& params);

    enum Request { req_StopPlay, req_StopCapt, req_StartCapt, req_StartCaptBack, req_StartPlay, req_Count };

    void ReportError(const UnicodeString& text);
    void ReportError(const AnsiString& text);
    void Warning(const AnsiString& text);
    // The device search under the stream lock, waited for at most
    // lockWaitMs (for ever when negative): kDeviceBusy when not had then.
    static constexpr int32_t kDeviceBusy = -2;
    static bool LockStream(std::unique_lock<std::mutex>& g, int32_t waitMs);
    int32_t FindDeviceIndex(bool capture, int32_t lockWaitMs);
    int32_t FindCaptureDeviceIndex(int32_t lockWaitMs = -1) { return FindDeviceIndex(true, lockWaitMs); }
    int32_t FindPlaybackDeviceIndex(int32_t lockWaitMs = -1) { return FindDeviceIndex(false, lockWaitMs); }
    // False when a re-initialisation was asked for but refused.
    bool ReinitRuntimeIfAsked();
    void ReportReinitRefused(bool allowed);
    // Posts one request and waits up to waitMs for its own acknowledgement.
    bool PostAndWait(Request r, int32_t waitMs, const char* stepName);
    // A start after its device search: posted and waited for, or (device
    // busy) a time-out at once. The wait starts after the search, so a scan
    // that is slow but ends is not taken for a driver that does not answer.
    void PostStart(Request r, int32_t device, const char* stepName);
    // A hand-over that did not end in time; a start's stream is then owed.
    void TimedOut(bool start, const char* stepName, int32_t waitMs);
    // Sets the not-responding mark; returns the number of this setting.
    uint32_t SetMark();
    // The owed stream has moved a buffer: the device answers. Clears the
    // mark its start's time-out set, unless it has been set again since.
    void OwedStreamAnswered();
    int32_t StopWaitMs(int32_t factor) const;

    void ThreadLoop();
    void HandleRequests();
    void OpenStream(bool capture, TKAVAudioMode mode, uint8_t option);
    void StopAndCloseStream();
    void AbortAndCloseStream();
    void CloseStreamLocked(bool abort);
    void CaptureStep(TKAVAudioMode mode);
    void PlaybackStep();
    PaError WriteSilenceBuffer(bool timing);
    void ReopenPlayback();
    void ReopenCapture();
    // Opens the stream a timed-out start left the mode without.
    void OpenOwedStream();
    void ThrottleReopen();
    void CountWriteUnderflow();
    void CountReadOverflow();
    void IdleWait();
    void PlayLevel(uint32_t level, TKAVAudioMode mode);
    // Whether the mode still wants a stream of this direction.
    bool ModeWants(bool capture) const;
    bool Requested(Request r) const { return requests_[r].load() != 0; }

    // Settings, copied at creation and not changed afterwards.
    const uint32_t flags_;
    const AnsiString stderrFile_;
    UnicodeString inDevice_, outDevice_;
    int32_t inRate_ = 8000, outRate_ = 8000;
    TKAVAudioConvertQuality inQuality_ = acq_SUPER, outQuality_ = acq_SUPER;
    int32_t inFactor_ = 2, outFactor_ = 2;
    std::atomic<float> inGain_{1.0f};  // set from other threads, read once per block
    bool dtmfEnabled_ = false;
    int32_t preCaptured_ = 0;
    bool outDelayLatency_ = true;
    int32_t outDelayConst_ = 1;
    bool reinitRuntime_ = false;

    TNuvPoolBuffers& pool_;
    std::unique_ptr<TKAVAudioRT> rt_;
    TNuvPoolFifo queue_;
    TWaiter2Socket waiter_{1};
    TWaiter2Socket ackWaiter_{1};
    unaDspDTMFDecoder dtmf_;

    // Shared between the control calls and the thread.
    std::atomic<TKAVAudioMode> mode_{AMODE_STOP};
    std::atomic<int32_t> deviceIndex_{-1};
    std::atomic<uint32_t> requests_[req_Count] = {};  // request numbers, 0: none
    std::atomic<uint32_t> nextRequest_{0};
    std::atomic<uint32_t> acks_[req_Count] = {};     // number of the last request done
    std::atomic<uint32_t> withdrawn_[req_Count] = {};  // number of the last request given up
    std::mutex handoverLock_;  // a give-up against the thread's acknowledgement
    std::atomic<uint8_t> pendingOption_{0};
    std::atomic<bool> playSilent_{false};
    std::atomic<bool> queueDrained_{true};
    std::atomic<bool> notResponding_{false};
    std::atomic<int32_t> preBufferBuffers_{0};
    std::atomic<int32_t> preBufferBlocks_{0};
    std::atomic<int32_t> latencyLimit_{0};
    std::atomic<int32_t> pendingDrop_{0};
    std::atomic<uint32_t> skippedByLimit_{0};
    std::atomic<uint32_t> skippedByQueue_{0};
    std::atomic<bool> streamOpen_{false};
    std::atomic<int32_t> streamLatencyMs_{0};
    std::atomic<bool> reinitRefused_{false};
    // A start timed out: the mode wants a stream no request will bring. The
    // number of the mark that time-out set, 0 when nothing is owed.
    std::atomic<uint32_t> startOwed_{0};
    // Numbers each setting of the not-responding mark, so that the owed
    // stream clears only its own start's mark, never a later one (a stop
    // that timed out, the engine's watchdog).
    std::mutex markLock_;
    uint32_t markNumber_ = 0;  // under markLock_

    std::mutex streamLock_;  // stream_ while it is aborted or closed
    PaStream* stream_ = nullptr;

    // Audio thread only.
    TKAVAudioMode streamMode_ = AMODE_STOP;
    bool streamCapture_ = false;
    int32_t deviceBufferBlocks_ = 1;
    int32_t deviceFrames_ = 0;
    int32_t blockSamples_ = 320;
    int32_t streamRate_ = 8000;
    uint32_t holdTime_ = 0;
    uint32_t lastWriteTick_ = 0;
    // Frames the playback device holds at most, and the frames written
    // since the last queued audio: that audio has been played once these
    // reach those, and not before.
    int32_t deviceHoldFrames_ = 0;
    int32_t framesAfterAudio_ = 0;
    uint32_t idleStamp_ = 0;
    int32_t drained_ = 0;
    int32_t preBufferCountdown_ = 0;
    int32_t warnings_ = 0;
    uint32_t lastReopenTick_ = 0;
    bool reopened_ = false;
    // The mark an owed stream opened for clears at its first transfer; 0
    // once done (or when the open stream is not an owed one).
    uint32_t owedMark_ = 0;
    std::unique_ptr<TKAVStreamConverter> converter_;
    std::vector<int16_t> buf8k_;
    std::vector<int16_t> devBuf_;
    std::vector<int16_t> silence_;
    void* blocks_[kMaxFactor + 1] = {};
};

}  // namespace nuv
