// Unsynchronised chunked FIFO of pointers, for a queue only one thread
// touches, and the chunk store that the locked FIFOs share with it.
#pragma once

#include <cstdint>
#include <exception>

#include "foundation/nuv_rtl.h"

namespace nuv {

namespace fifo_detail {

// One heap block: this header followed by `capacity` item slots. The items
// run from `readIndex` forward, wrapping at the capacity.
struct TFifoChunk {
    TFifoChunk* next;    // the next newer chunk; null for the tail
    int32_t writeIndex;  // slot for the next appended item
    int32_t readIndex;   // slot of the oldest item in this chunk
    int32_t count;       // items held in this chunk
    void** Slots() noexcept { return reinterpret_cast<void**>(this + 1); }
};

// The chunk list without a lock and without item ownership: the FIFO
// classes put their lock and their DeleteData around it. There is always at
// least one chunk; only the tail receives and only the head gives; a chunk
// other than the tail leaves the list as soon as it empties (one is kept as
// a spare for the next chunk the tail needs, the others are freed); an
// emptied sole chunk stays with both indices at 0.
class TFifoChunkList {
public:
    explicit TFifoChunkList(int32_t chunkCapacity);  // raises EOutOfMemory
    ~TFifoChunkList();
    TFifoChunkList(const TFifoChunkList&) = delete;
    TFifoChunkList& operator=(const TFifoChunkList&) = delete;

    int32_t ChunkCapacity() const noexcept { return capacity_; }
    int32_t Count() const noexcept { return count_; }

    // Appends n items in order. All chunks they need are allocated first, so
    // on EOutOfMemory nothing has been appended.
    void PushMany(void* const* items, int32_t n);
    // One item; the common case of room in the tail goes straight in.
    void PushOne(void* item) {
        TFifoChunk* t = tail_;
        if (t->count >= capacity_) {
            PushMany(&item, 1);
            return;
        }
        t->Slots()[t->writeIndex] = item;
        if (++t->writeIndex == capacity_) t->writeIndex = 0;
        ++t->count;
        ++count_;
    }
    // The oldest item; the FIFO must not be empty.
    void* Peek() const noexcept { return head_->Slots()[head_->readIndex]; }
    // Removes the oldest item. An unlinked chunk is chained onto `released`
    // for the caller to free (outside its lock) with FreeChunks.
    void* TakeOne(TFifoChunk*& released) noexcept;
    // Up to n oldest items; returns how many.
    int32_t TakeMany(void** out, int32_t n, TFifoChunk*& released) noexcept;
    // Up to n items from the head chunk only (never crosses into the next).
    int32_t TakeFromHeadChunk(void** out, int32_t n, TFifoChunk*& released) noexcept;

    static void FreeChunks(TFifoChunk* chain) noexcept;

    // For tests: the number of chunks and the head's indices.
    int32_t ChunkCountForTest() const noexcept;
    int32_t HeadReadIndexForTest() const noexcept { return head_->readIndex; }
    int32_t HeadWriteIndexForTest() const noexcept { return head_->writeIndex; }
    // Chunks taken from the heap since construction.
    int64_t AllocatedChunksForTest() const noexcept { return allocated_; }

private:
    // The spare when there is one, else a fresh chunk (EOutOfMemory).
    TFifoChunk* NewChunk();
    void* TakeOneNoUnlink() noexcept;
    void UnlinkEmptyHead(TFifoChunk*& released) noexcept;

    TFifoChunk* head_ = nullptr;
    TFifoChunk* tail_ = nullptr;
    TFifoChunk* spare_ = nullptr;  // one emptied chunk kept for reuse, not linked
    int64_t allocated_ = 0;
    int32_t count_ = 0;
    int32_t capacity_;
};

// Disposes of a batch already out of the list through `dispose`; when one
// raises, the others are still disposed of and the first exception passes on.
template <class Dispose>
void DisposeBatch(void** batch, int32_t n, Dispose&& dispose) {
    std::exception_ptr first;
    for (int32_t i = 0; i < n; ++i) {
        try {
            dispose(batch[i]);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

}  // namespace fifo_detail

// Items are opaque owning pointers: the queue owns what it holds and hands
// ownership to whoever pops it. Items the queue throws away itself (Clear,
// destruction) go through DeleteData.
//
// A descendant that owns its items must call ClearNoThrow() in its own
// destructor: by the time this class's destructor runs, the descendant's
// DeleteData can no longer be reached.
class TFifoThreadUnSafe {
public:
    // The chunk capacity is raised to 16 when smaller; there is no upper bound.
    explicit TFifoThreadUnSafe(int32_t chunkCapacity);
    virtual ~TFifoThreadUnSafe();
    TFifoThreadUnSafe(const TFifoThreadUnSafe&) = delete;
    TFifoThreadUnSafe& operator=(const TFifoThreadUnSafe&) = delete;

    void Push(void* item) { list_.PushOne(item); }
    // The first n items of the array in order; n <= 0 appends nothing.
    void PushMany(void* const* items, int32_t n);
    // Up to n oldest items in queue order; returns how many (0 for n <= 0).
    int32_t PopMany(void** out, int32_t n) noexcept;
    // Throws every item away through DeleteData, in queue order, in batches
    // of up to 64. When DeleteData raises, the rest of the batch is still
    // disposed of and the first exception passes on.
    void Clear();

    int32_t Count() const noexcept { return list_.Count(); }
    int32_t ChunkCapacity() const noexcept { return list_.ChunkCapacity(); }
    const fifo_detail::TFifoChunkList& ChunksForTest() const noexcept { return list_; }

protected:
    // Disposes of one item the queue throws away. The base does nothing.
    virtual void DeleteData(void* item);
    // Clear for destructors: exceptions of DeleteData are swallowed.
    void ClearNoThrow() noexcept;

private:
    fifo_detail::TFifoChunkList list_;
};

}  // namespace nuv
