/*
 * Puts a mutex around the unlocked chunk list and mirrors its length in an atomic count. Each
 * change of the list is followed by SyncCount while lock_ is still held, so Pop and PopMany can
 * turn away on zero without locking. The pops free emptied chunks after unlocking, whereas Clear,
 * Drop and TrimTo hold the lock throughout, DeleteData included.
 */
#include "foundation/nuv_fifo_ts.h"

namespace nuv {

using fifo_detail::TFifoChunk;
using fifo_detail::TFifoChunkList;

namespace {
// A request for 5 becomes 16, and one for 10000 becomes 4096.
int32_t HoldCapacity(int32_t v) { return v < 16 ? 16 : (v > 4096 ? 4096 : v); }
}  // namespace

TFifoThreadSafe::TFifoThreadSafe(int32_t chunkCapacity) : list_(HoldCapacity(chunkCapacity)) {}

TFifoThreadSafe::~TFifoThreadSafe() { ClearNoThrow(); }

void TFifoThreadSafe::DeleteData(void*) {}

void TFifoThreadSafe::Push(void* item) {
    std::lock_guard<std::mutex> g(lock_);
    list_.PushOne(item);
    SyncCount();
}

void TFifoThreadSafe::PushMany(void* const* items, int32_t n) {
    if (n <= 0) return;
    std::lock_guard<std::mutex> g(lock_);
    list_.PushMany(items, n);
    SyncCount();
}

// An empty queue is seen without the lock: a consumer polling an idle queue
// never makes the producer wait.
bool TFifoThreadSafe::Pop(void*& item) noexcept {
    if (Count() == 0) return false;
    TFifoChunk* released = nullptr;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Looked at again under the lock, because another consumer may have taken the last item
        // since the check above.
        if (list_.Count() == 0) return false;
        item = list_.TakeOne(released);
        SyncCount();
    }
    TFifoChunkList::FreeChunks(released);
    return true;
}

int32_t TFifoThreadSafe::PopMany(void** out, int32_t n) noexcept {
    if (n <= 0 || Count() == 0) return 0;
    TFifoChunk* released = nullptr;
    int32_t k;
    {
        std::lock_guard<std::mutex> g(lock_);
        k = list_.TakeMany(out, n, released);
        SyncCount();
    }
    TFifoChunkList::FreeChunks(released);
    return k;
}

void TFifoThreadSafe::Clear() {
    void* batch[64];
    std::lock_guard<std::mutex> g(lock_);
    while (list_.Count() > 0) {
        TFifoChunk* released = nullptr;
        int32_t k = list_.TakeFromHeadChunk(batch, 64, released);
        // Published before the disposal, so the count is right even when DeleteData raises and
        // ends the loop.
        SyncCount();
        TFifoChunkList::FreeChunks(released);
        fifo_detail::DisposeBatch(batch, k, [this](void* p) { DeleteData(p); });
    }
}

void TFifoThreadSafe::Drop(int32_t n) {
    std::lock_guard<std::mutex> g(lock_);
    for (int32_t i = 0; i < n && list_.Count() > 0; ++i) {
        // Disposed of while still queued: when that raises, it stays.
        DeleteData(list_.Peek());
        TFifoChunk* released = nullptr;
        list_.TakeOne(released);
        SyncCount();
        TFifoChunkList::FreeChunks(released);
    }
}

void TFifoThreadSafe::TrimTo(int32_t n) {
    std::lock_guard<std::mutex> g(lock_);
    // The test against zero ends the loop for a negative n, where Count() > n would still hold on
    // an empty queue.
    while (list_.Count() > 0 && list_.Count() > n) {
        DeleteData(list_.Peek());
        TFifoChunk* released = nullptr;
        list_.TakeOne(released);
        SyncCount();
        TFifoChunkList::FreeChunks(released);
    }
}

void TFifoThreadSafe::ClearNoThrow() noexcept {
    // Ends even when Clear raises each time, since at least one item has left the queue before its
    // disposal.
    while (Count() > 0) {
        try {
            Clear();
        } catch (...) {
        }
    }
}

int32_t TFifoThreadSafe::ChunkCountForTest() {
    std::lock_guard<std::mutex> g(lock_);
    return list_.ChunkCountForTest();
}

int32_t TFifoThreadSafe::HeadReadIndexForTest() {
    std::lock_guard<std::mutex> g(lock_);
    return list_.HeadReadIndexForTest();
}

int32_t TFifoThreadSafe::HeadWriteIndexForTest() {
    std::lock_guard<std::mutex> g(lock_);
    return list_.HeadWriteIndexForTest();
}

}  // namespace nuv
