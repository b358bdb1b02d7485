// The lock-protected chunked FIFO of pointers: the queue of every hand-over
// of work between threads. Unbounded; the chunk capacity bounds only the
// size of one allocation.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "foundation/nuv_fifo_tus.h"
#include "foundation/nuv_rtl.h"

namespace nuv {

// Items are opaque owning pointers: the queue owns what it holds and hands
// ownership to whoever pops it. Items the queue throws away itself (Clear,
// Drop, TrimTo, destruction) go through the virtual DeleteData, which runs
// inside the FIFO's lock: it may take other components' locks only in a
// fixed order (FIFO, then pool) and must never call back into the same FIFO.
//
// A descendant that owns its items must call ClearNoThrow() in its own
// destructor: by the time this class's destructor runs, the descendant's
// DeleteData can no longer be reached.
class TFifoThreadSafe {
public:
    // The chunk capacity is held within 16..4096; the first chunk is
    // allocated at once.
    explicit TFifoThreadSafe(int32_t chunkCapacity);
    virtual ~TFifoThreadSafe();
    TFifoThreadSafe(const TFifoThreadSafe&) = delete;
    TFifoThreadSafe& operator=(const TFifoThreadSafe&) = delete;

    // Raises EOutOfMemory (nothing appended) when a chunk cannot be had.
    void Push(void* item);
    // The first n items of the array in array order; n <= 0 appends nothing.
    void PushMany(void* const* items, int32_t n);
    // False when empty (item untouched).
    bool Pop(void*& item) noexcept;
    // Up to n oldest items in queue order; returns how many (0 for n <= 0).
    int32_t PopMany(void** out, int32_t n) noexcept;

    // Throw items away through DeleteData. When DeleteData raises, the lock
    // is released and the exception passes on; in Drop and TrimTo the item
    // whose disposal failed stays queued with all newer ones. Clear disposes
    // of the rest of its current batch before passing the first exception on.
    void Clear();
    void Drop(int32_t n);    // up to n oldest items
    void TrimTo(int32_t n);  // the oldest until at most n remain

    // A snapshot, readable without the lock; a lone consumer can size a
    // following PopMany or Drop with it.
    int32_t Count() const noexcept { return count_.load(std::memory_order_acquire); }
    int32_t ChunkCapacity() const noexcept { return list_.ChunkCapacity(); }

    // For tests (takes the lock): the number of chunks and head indices.
    int32_t ChunkCountForTest();
    int32_t HeadReadIndexForTest();
    int32_t HeadWriteIndexForTest();

protected:
    // Disposes of one item the queue throws away. The base does nothing.
    virtual void DeleteData(void* item);
    // Clear for destructors: exceptions of DeleteData are swallowed.
    void ClearNoThrow() noexcept;

private:
    void SyncCount() noexcept { count_.store(list_.Count(), std::memory_order_release); }

    std::mutex lock_;
    fifo_detail::TFifoChunkList list_;
    std::atomic<int32_t> count_{0};
};

}  // namespace nuv
