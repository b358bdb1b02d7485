// The recorder thread: writes the station's voice traffic to WAV files
// (8000 Hz, 16-bit, mono PCM) in dated folders, speech from the server as
// "S" files and speech from the radio as "R" files, and starts the recorder
// script for every finished file.
//
// A recording is first prepared: its audio is held in memory until the
// server approves the transmission; only an approved recording opens a file,
// so a prepared recording that is stopped leaves nothing behind. A
// recording longer than the maximum recording time goes on in a new file.
//
// Threads: Prepare, Approve, WriteData, Discard, Stop, SetTalker and
// TerminateAndWake are called by the protocol thread and the engine thread;
// they only queue an item (or set the talker under its own lock) and never
// wait. Everything else - the held audio, the open file, the state - belongs
// to the recorder thread. The events fire in the recorder thread; set them
// before the first call that queues work.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "audio/nuv_kav_sound_writer_q.h"
#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_rtl.h"
#include "foundation/nuv_thread.h"
#include "foundation/nuv_waiter2_socket.h"
#include "net/nuv_kav_cli_setup.h"
#include "net/nuv_kav_sound_writer_intf.h"

namespace nuv {

class TKAVSoundWriter final : public TNuvThread, public TKAVSoundWriterIntf {
public:
    static constexpr int32_t WriteBufferSize = 32768;
    static constexpr int32_t WavHeaderSize = 44;
    // Audio held for a recording that waits for approval: 60 s of 40-ms
    // blocks. Beyond it the oldest block goes, so a transmission the server
    // never answers cannot fill the memory.
    static constexpr int32_t MaxHeldBeforeApproval = 1500;
    // Audio items waiting for the recorder thread: 60 s of 40-ms blocks
    // again. A voice flood faster than the disk takes it drops the newest
    // (OnDataDropped) rather than grow the memory or hold up the caller.
    static constexpr int32_t MaxQueuedData = 1500;

    enum TState : uint8_t { StateIdle = 0, StatePrepared = 1, StateApproved = 2 };

    // The [Recorder] settings are copied; the [System] record is the
    // caller's and must outlive the recorder. Starts the thread.
    TKAVSoundWriter(const TKAVWriterCfgParams& config, const TKAVSystemParameters& system,
                    const UnicodeString& configFileName);
    ~TKAVSoundWriter() override;

    // Raises "Recording direction not allowed" for a direction that is not
    // recorded. Does not wake the thread: the item waits for the next
    // Approve or WriteData.
    void Prepare(uint8_t direction, const UnicodeString& t1, const UnicodeString& t2,
                 const UnicodeString& t3, const UnicodeString& t4,
                 const UnicodeString& t5) override;
    void Approve() override;
    // Copies the bytes (more than one item's 3200 go in several items); a
    // count of 0 or less queues an empty item. Items beyond MaxQueuedData
    // are dropped and reported through OnDataDropped.
    void WriteData(const void* bytes, int32_t count) override;
    // Drops the audio held so far; the recording stays prepared.
    void Discard();
    void Stop() override;
    // Ends the thread; a recording in progress is closed first.
    void TerminateAndWake();

    bool RecordServerAllowed() const override { return recordServerAllowed_; }
    bool RecordRadioAllowed() const override { return recordRadioAllowed_; }
    // The talker of the recordings prepared from now on.
    void SetTalker(const UnicodeString& talker) override;

    bool Enabled() const noexcept override { return enabled_.load(std::memory_order_acquire); }
    int32_t MaxRecordTime() const noexcept { return maxRecordTime_; }

    // The data items that are out of the pool right now (queued, held or
    // being written).
    int32_t DataItemsOutstanding() { return pool_.Outstanding(); }
    // The data items waiting for the recorder thread (at most MaxQueuedData).
    int32_t DataItemsQueued() const noexcept { return queuedData_.load(); }

    // Full path of a finished file; only with [System] LogRecorder.
    TNuvEvent<void(const UnicodeString& path)> OnFileWritten;
    // Every failure.
    TNuvEvent<void(const UnicodeString& text)> OnError;
    // The command line of a started script; only with [System] LogExec.
    TNuvEvent<void(const UnicodeString& text)> OnExecLog;
    // Audio items WriteData had no room for; fires in the caller's thread
    // (the protocol thread) and must not block.
    TNuvEvent<void(int32_t items)> OnDataDropped;

protected:
    void Execute() override;

private:
    void Queue(TKAVSoundWriterCommand* item, bool wake);
    void Dispose(TKAVSoundWriterCommand* item) noexcept;
    // Carries out one item; kept is set once the held audio owns the item
    // (it must not be freed by the caller then, also when Carry raises).
    void Carry(TKAVSoundWriterCommand* item, bool& kept);
    void OpenFile(const AnsiString& letter);
    // reportFlush: report a failing flush of the buffered audio (not when
    // the caller reports the write error itself).
    void CloseRecording(bool reportFlush = true);
    // Writes all held audio; on failure the rest of it is dropped.
    void WriteOut();
    void WriteHeld();
    // The writer's result with a short write (-1) turned into the system's
    // reason for it.
    int ErrorCodeOf(int rc);
    void DropHeld();
    void ReportHeldDrops();
    void RunScript();
    void Error(const UnicodeString& text);
    void ErrorA(const AnsiString& text);

    const TKAVSystemParameters& system_;
    const UnicodeString configFileName_;

    // Fixed at construction.
    bool recordServerAllowed_ = false;
    bool recordRadioAllowed_ = false;
    UnicodeString dir_;
    TKAVWriterSubdirMode subdirMode_;
    TKAVWriterFileNameFormat fileNameFormat_;
    UnicodeString script_;  // absolute, or empty
    int32_t maxRecordTime_ = 3600;
    int64_t maxSamples_ = 0;

    // Any thread.
    std::atomic<bool> enabled_{false};
    std::mutex talkerLock_;
    UnicodeString talker_;
    TKAVSoundWriterDataPool pool_;
    TKAVSoundWriterQueue queue_;
    std::atomic<int32_t> queuedData_{0};  // data items in queue_
    TWaiter2Socket waiter_;

    // Recorder thread only.
    TKAVSoundWriterDempher held_;
    TState state_ = StateIdle;
    uint8_t direction_ = 0;
    UnicodeString t_[5];
    UnicodeString recordingTalker_;  // taken with the prepare
    AnsiString letter_;
    UnicodeString pathU_;
    AnsiString pathA_;
    int fd_ = -1;
    uint32_t dataBytes_ = 0;
    int64_t samples_ = 0;
    int32_t heldDropped_ = 0;
    uint8_t header_[WavHeaderSize] = {};
    std::unique_ptr<char[]> writeBuffer_;
    TBufFileWriter writer_;
};

}  // namespace nuv
