/*
 * Stores pointers in a linked list of fixed-size ring buffers and builds the single-thread queue
 * on it. Items enter the tail chunk and leave from the head; indices wrap within a chunk, so its
 * freed slots are reused before another chunk is linked. Both ways of removal, TakeOne and
 * TakeFromHeadChunk, end in UnlinkEmptyHead, which keeps the head non-empty while the list holds
 * items. Chunks it gives up reach the caller as a chain to be freed.
 */
#include "foundation/nuv_fifo_tus.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

namespace nuv {
namespace fifo_detail {

TFifoChunkList::TFifoChunkList(int32_t chunkCapacity) : capacity_(chunkCapacity) {
    head_ = tail_ = NewChunk();
}

// Frees chunks only; disposing of items still queued is up to the owner beforehand. The spare is
// not linked, so it needs its own call.
TFifoChunkList::~TFifoChunkList() {
    FreeChunks(head_);
    FreeChunks(spare_);
}

TFifoChunk* TFifoChunkList::NewChunk() {
    TFifoChunk* c = spare_;
    if (c != nullptr) {
        spare_ = nullptr;
    } else {
        const size_t bytes = sizeof(TFifoChunk) + static_cast<size_t>(capacity_) * sizeof(void*);
        void* mem = ::operator new(bytes, std::nothrow);
        if (!mem) throw EOutOfMemory("Out of memory");
        c = static_cast<TFifoChunk*>(mem);
        ++allocated_;
    }
    // A reused spare still carries its old indices, so the header is set anew for both sources.
    c->next = nullptr;
    c->writeIndex = 0;
    c->readIndex = 0;
    c->count = 0;
    return c;
}

void TFifoChunkList::FreeChunks(TFifoChunk* chain) noexcept {
    while (chain) {
        TFifoChunk* next = chain->next;
        ::operator delete(static_cast<void*>(chain));
        chain = next;
    }
}

void TFifoChunkList::PushMany(void* const* items, int32_t n) {
    if (n <= 0) return;
    // Get every chunk the items need before touching the list, so a failed
    // allocation leaves the FIFO as it was.
    int64_t overflow = static_cast<int64_t>(tail_->count) + n - capacity_;
    TFifoChunk* fresh = nullptr;
    TFifoChunk* freshTail = nullptr;
    // With capacity 16, 10 items in the tail and n = 30, the overflow is 24, so two chunks are
    // taken (24, 8, -8).
    while (overflow > 0) {
        TFifoChunk* c;
        try {
            c = NewChunk();
        } catch (...) {
            // The spare (taken first) goes back to being the spare.
            if (fresh != nullptr && spare_ == nullptr) {
                // When there was no spare before, the first fresh chunk is kept as one. It is
                // detached so that FreeChunks below does not reach it.
                spare_ = fresh;
                fresh = fresh->next;
                spare_->next = nullptr;
            }
            FreeChunks(fresh);
            throw;
        }
        if (freshTail)
            freshTail->next = c;
        else
            fresh = c;
        freshTail = c;
        overflow -= capacity_;
    }
    // Whole runs: as much as fits before the chunk is full or its slots wrap.
    int32_t i = 0;
    while (i < n) {
        TFifoChunk* t = tail_;
        if (t->count >= capacity_) {
            TFifoChunk* c = fresh;
            fresh = c->next;
            c->next = nullptr;
            t->next = c;
            tail_ = t = c;
        }
        // With capacity 16, count 4, writeIndex 14 and n = 10, 12 slots are free but only 2 lie
        // before the end: the first run is 2 and the next, from slot 0, is 8.
        int32_t run = capacity_ - t->count;
        if (run > capacity_ - t->writeIndex) run = capacity_ - t->writeIndex;
        if (run > n - i) run = n - i;
        std::memcpy(t->Slots() + t->writeIndex, items + i, static_cast<size_t>(run) * sizeof(void*));
        t->writeIndex += run;
        if (t->writeIndex == capacity_) t->writeIndex = 0;
        t->count += run;
        count_ += run;
        i += run;
    }
}

// The list must hold an item: nothing is checked here, and an empty list would give a stale slot
// and a count of -1.
void* TFifoChunkList::TakeOneNoUnlink() noexcept {
    TFifoChunk* h = head_;
    void* item = h->Slots()[h->readIndex];
    if (++h->readIndex == capacity_) h->readIndex = 0;
    --h->count;
    --count_;
    return item;
}

void TFifoChunkList::UnlinkEmptyHead(TFifoChunk*& released) noexcept {
    TFifoChunk* h = head_;
    if (h->count != 0) return;
    if (h != tail_) {
        head_ = h->next;
        // One emptied chunk is kept for the next that the tail needs, so a
        // queue whose depth swings across a chunk boundary stops allocating.
        if (spare_ == nullptr) {
            h->next = nullptr;
            spare_ = h;
        } else {
            h->next = released;
            released = h;
        }
    } else {
        h->readIndex = 0;
        h->writeIndex = 0;
    }
}

void* TFifoChunkList::TakeOne(TFifoChunk*& released) noexcept {
    void* item = TakeOneNoUnlink();
    UnlinkEmptyHead(released);
    return item;
}

// Each pass takes at least one item, since the head is non-empty while count_ is above zero, so
// the loop ends.
int32_t TFifoChunkList::TakeMany(void** out, int32_t n, TFifoChunk*& released) noexcept {
    int32_t taken = 0;
    while (taken < n && count_ > 0) taken += TakeFromHeadChunk(out + taken, n - taken, released);
    return taken;
}

int32_t TFifoChunkList::TakeFromHeadChunk(void** out, int32_t n, TFifoChunk*& released) noexcept {
    TFifoChunk* h = head_;
    const int32_t k = n < h->count ? n : h->count;
    if (k <= 0) return 0;
    // At most two runs: up to the end of the slots, then from the start.
    int32_t first = capacity_ - h->readIndex;
    // With capacity 16, readIndex 12, count 10 and n = 9, four items come from slots 12 to 15 and
    // five from 0 to 4; readIndex becomes 12 + 9 - 16 = 5.
    if (first > k) first = k;
    std::memcpy(out, h->Slots() + h->readIndex, static_cast<size_t>(first) * sizeof(void*));
    if (k > first) std::memcpy(out + first, h->Slots(), static_cast<size_t>(k - first) * sizeof(void*));
    h->readIndex += k;
    if (h->readIndex >= capacity_) h->readIndex -= capacity_;
    h->count -= k;
    count_ -= k;
    UnlinkEmptyHead(released);
    return k;
}

int32_t TFifoChunkList::ChunkCountForTest() const noexcept {
    int32_t n = 0;
    for (TFifoChunk* c = head_; c; c = c->next) ++n;
    return n;
}

}  // namespace fifo_detail

namespace {
int32_t AtLeast16(int32_t v) { return v < 16 ? 16 : v; }
}  // namespace

TFifoThreadUnSafe::TFifoThreadUnSafe(int32_t chunkCapacity) : list_(AtLeast16(chunkCapacity)) {}

TFifoThreadUnSafe::~TFifoThreadUnSafe() { ClearNoThrow(); }

void TFifoThreadUnSafe::DeleteData(void*) {}

void TFifoThreadUnSafe::PushMany(void* const* items, int32_t n) { list_.PushMany(items, n); }

int32_t TFifoThreadUnSafe::PopMany(void** out, int32_t n) noexcept {
    if (n <= 0) return 0;
    fifo_detail::TFifoChunk* released = nullptr;
    int32_t k = list_.TakeMany(out, n, released);
    fifo_detail::TFifoChunkList::FreeChunks(released);
    return k;
}

void TFifoThreadUnSafe::Clear() {
    void* batch[64];
    while (list_.Count() > 0) {
        fifo_detail::TFifoChunk* released = nullptr;
        int32_t k = list_.TakeFromHeadChunk(batch, 64, released);
        // Freed before the disposal, because DisposeBatch may raise and the chain would then be
        // lost.
        fifo_detail::TFifoChunkList::FreeChunks(released);
        fifo_detail::DisposeBatch(batch, k, [this](void* p) { DeleteData(p); });
    }
}

// A Clear that raises has already taken its batch out, so each round shortens the list.
void TFifoThreadUnSafe::ClearNoThrow() noexcept {
    while (list_.Count() > 0) {
        try {
            Clear();
        } catch (...) {
        }
    }
}

}  // namespace nuv
