// The recorder's work items and the two FIFOs that carry them.
//
// TKAVSoundWriterQueue takes the items from the callers (protocol and engine
// threads) to the recorder thread; TKAVSoundWriterDempher holds the audio of
// a recording on the recorder thread alone until it reaches the file.
//
// Data items are recycled through TKAVSoundWriterDataPool, so feeding a
// running recording allocates nothing once the pool holds a few items. Lock
// order: a FIFO's lock, then the pool's (a FIFO returns the data items it
// drops while it holds its own lock).
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "foundation/nuv_fifo_ts.h"
#include "foundation/nuv_fifo_tus.h"
#include "foundation/nuv_rtl.h"

namespace nuv {

enum : uint8_t {
    SoundWriterCmdPrepare = 0,
    SoundWriterCmdApprove = 1,
    SoundWriterCmdData = 2,
    SoundWriterCmdDiscard = 3,
    SoundWriterCmdStop = 4,
};

// Every item begins with its command byte; a FIFO holds items as
// TKAVSoundWriterCommand* converted to void*.
struct TKAVSoundWriterCommand {
    uint8_t Command = 0;
};

struct TKAVSoundWriterCommandPrepare : TKAVSoundWriterCommand {
    uint8_t Direction = 0;  // 0 server, 1 radio
    UnicodeString T1, T2, T3, T4, T5;
    // The talker when the recording was prepared: by the time its file is
    // closed the caller may already have named the next one.
    UnicodeString Talker;
};

inline constexpr int32_t SoundWriterDataCapacity = 3200;

struct TKAVSoundWriterCommandData : TKAVSoundWriterCommand {
    int32_t Length = 0;
    uint8_t Data[SoundWriterDataCapacity];
};

// Data items kept for reuse. Get and Put may be called from any thread;
// the lock is held only to move a pointer.
class TKAVSoundWriterDataPool {
public:
    // At most `keep` idle items are kept; more are freed.
    explicit TKAVSoundWriterDataPool(int32_t keep);
    ~TKAVSoundWriterDataPool();
    TKAVSoundWriterDataPool(const TKAVSoundWriterDataPool&) = delete;
    TKAVSoundWriterDataPool& operator=(const TKAVSoundWriterDataPool&) = delete;

    // An item with Command = 2 and Length = 0. Raises std::bad_alloc.
    TKAVSoundWriterCommandData* Get();
    void Put(TKAVSoundWriterCommandData* item) noexcept;

    // Items handed out and not yet put back (for leak checks).
    int32_t Outstanding();
    int32_t Idle();

private:
    std::mutex lock_;
    std::vector<TKAVSoundWriterCommandData*> idle_;
    int32_t keep_;
    int32_t outstanding_ = 0;
};

// Frees any item; data items go back to the pool. Any other command byte
// raises "SoundWriter: Dispose: Unknown command".
void DisposeSoundWriterItem(TKAVSoundWriterCommand* item, TKAVSoundWriterDataPool& pool);

// Callers -> recorder thread. Chunks of 128.
class TKAVSoundWriterQueue : public TFifoThreadSafe {
public:
    explicit TKAVSoundWriterQueue(TKAVSoundWriterDataPool& pool);
    ~TKAVSoundWriterQueue() override;

protected:
    void DeleteData(void* item) override;

private:
    TKAVSoundWriterDataPool& pool_;
};

// Audio of the recording in progress, recorder thread only. Chunks of 250.
// Holds data items only; anything else raises
// "TKAVSoundWriterDempher.DeleteData: Unknown command" when it is dropped.
class TKAVSoundWriterDempher : public TFifoThreadUnSafe {
public:
    explicit TKAVSoundWriterDempher(TKAVSoundWriterDataPool& pool);
    ~TKAVSoundWriterDempher() override;

protected:
    void DeleteData(void* item) override;

private:
    TKAVSoundWriterDataPool& pool_;
};

}  // namespace nuv
