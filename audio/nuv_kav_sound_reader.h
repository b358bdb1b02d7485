// The sound player thread: turns service sounds (a configured WAV file or
// a built-in sound) and queued external WAV files into 640-byte blocks of
// 8000 Hz PCM in pool buffers, held in a ring for the engine.
//
// Owned and driven by the engine thread, which calls every public
// operation; only StopAndWait blocks (at most 1000 ms). The player thread
// alone reads files, decodes and pushes blocks. The ring, the command queue
// and the name FIFOs have their own locks; Paused is atomic and the two
// table-chosen file names sit under a small lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "audio/nuv_kav_filestream.h"
#include "audio/nuv_kav_sound_reader_types.h"
#include "audio/nuv_wave_file_gsm.h"
#include "audio/nuv_wave_file_pcm.h"
#include "foundation/nuv_buffer_ptr.h"
#include "foundation/nuv_fifo_string_u_ts.h"
#include "foundation/nuv_mapped_memory_stream.h"
#include "foundation/nuv_pool_buffers.h"
#include "foundation/nuv_thread.h"
#include "foundation/nuv_waiter2_socket.h"
#include "net/nuv_kav_cli_setup.h"

namespace nuv {

class TKAVSoundReader : public TNuvThread {
public:
    static constexpr int32_t kRingCapacity = 75;  // marks 19 and 56
    static constexpr int32_t kMinFreePoolBuffers = 375;
    static constexpr int32_t kBuffersPerStep = 5;
    static constexpr int32_t kBlockBytes = 640;

    // pool, system and sounds are not owned and must outlive the player.
    // The thread starts at once.
    TKAVSoundReader(TNuvPoolBuffers& pool, const TKAVSystemParameters& system,
                    const TKAVSoundParameters& sounds);
    ~TKAVSoundReader() override;

    void TerminateAndWake();

    // Engine thread.
    void PlayServiceSound(TKAVServiceSound kind, uint8_t quiet);
    void AddExternalFile(const UnicodeString& name) { waiting_.Push(name); }
    int32_t ExternalFileCount() const { return waiting_.Count(); }
    void PlayNextExternalFile();
    bool PopStartedExternalFile(UnicodeString& name) { return started_.Pop(name); }
    int32_t ReadyBlockCount() const { return ring_.Count(); }
    // The caller owns the buffers moved out and returns each to the pool.
    int32_t PopBlocks(void** blocks, int32_t n) { return ring_.PopMany(blocks, n); }
    void Pause() { paused_.store(true, std::memory_order_relaxed); }
    bool Paused() const { return paused_.load(std::memory_order_relaxed); }
    void PostResume();
    // True when the player acknowledged the stop within 1000 ms.
    bool StopAndWait();
    bool IsSoundEnabled(TKAVServiceSound kind) const { return sounds_.SoundEnabled[kind]; }
    bool IsSoundDisabled(TKAVServiceSound kind) const { return !IsSoundEnabled(kind); }
    UnicodeString GetServiceSoundFile(TKAVServiceSound kind) const;
    void SetConnectSoundFile(const UnicodeString& name);
    void SetRogerSoundFile(const UnicodeString& name);

    // Set before the first command; called on the player thread (OnBlocksReady
    // also on the engine's, never with a lock held).
    TNuvEvent<void()> OnExternalSoundStarted;
    TNuvEvent<void()> OnBlocksReady;
    TNuvEvent<void()> OnSoundFinished;
    TNuvEvent<void(const UnicodeString&)> OnError;
    TNuvEvent<void(uint8_t)> OnServiceSoundStarted;
    // How sound files are read (read(2) when empty); set before the first
    // command, for tests whose files must fail.
    TKAVFileStream::TReadFn FileReadFn = nullptr;

protected:
    void Execute() override;

private:
    enum PlayState : uint8_t { ps_Idle = 0, ps_Service = 1, ps_External = 2 };

    bool RunPass();
    void RunCommand(const TKAVSoundReaderCmd& cmd);
    void StartServiceSound(uint8_t kind, bool quiet);
    bool StartNextExternal(bool fromCommand);
    void StopAll();
    void SoundFinished();
    void CloseSound();
    void ReturnRingToPool();
    int32_t FillBuffers(void** buffers, int32_t n, int32_t* units);
    void Error(const UnicodeString& text);
    void SelectDecoder(int32_t tag);
    UnicodeString ResolveSoundPath(const UnicodeString& name) const;

    TNuvPoolBuffers& pool_;
    const TKAVSystemParameters& system_;
    const TKAVSoundParameters& sounds_;
    TWaiter2Socket waiter_{1};
    TWaiter2Socket ackWaiter_{1};
    TKAVSoundReaderQueue queue_;
    TNuvBufferPtr ring_{kRingCapacity, 4};
    TWaveFilePcm pcm_{8000};
    TWaveFileGsm gsm_;
    TKAVFileStream file_;
    std::unique_ptr<TMappedMemoryStream> builtin_[3];
    TStream* stream_ = nullptr;
    TSoundReader* decoder_ = nullptr;
    int32_t unitsPerBlock_ = 320;
    TFifoStringThreadSafeU waiting_{32};
    TFifoStringThreadSafeU started_{32};
    std::atomic<bool> paused_{false};
    std::atomic<bool> ringFull_{false};
    uint8_t state_ = ps_Idle;  // player thread only

    mutable std::mutex namesLock_;  // the fields below
    bool fileInUse_[kKAVServiceSoundCount] = {};
    UnicodeString serviceFile_[kKAVServiceSoundCount];
    UnicodeString connectSoundFile_;
    UnicodeString rogerSoundFile_;
};

}  // namespace nuv
