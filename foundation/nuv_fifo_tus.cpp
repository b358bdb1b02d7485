#include "foundation/nuv_fifo_tus.h"

#include <cstdlib>
#include <exception>
#include <new>

namespace nuv {
namespace fifo_detail {

TFifoChunkList::TFifoChunkList(int32_t chunkCapacity) : capacity_(chunkCapacity) {
    head_ = tail_ = NewChunk();
}

TFifoChunkList::~TFifoChunkList() { FreeChunks(head_); }

TFifoChunk* TFifoChunkList::NewChunk() const {
    const size_t bytes = sizeof(TFifoChunk) + static_cast<size_t>(capacity_) * sizeof(void*);
    void* mem = ::operator new(bytes, std::nothrow);
    if (!mem) throw EOutOfMemory("Out of memory");
    TFifoChunk* c = static_cast<TFifoChunk*>(mem);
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
    while (overflow > 0) {
        TFifoChunk* c;
        try {
            c = NewChunk();
        } catch (...) {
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
    for (int32_t i = 0; i < n; ++i) {
        TFifoChunk* t = tail_;
        if (t->count >= capacity_) {
            TFifoChunk* c = fresh;
            fresh = c->next;
            c->next = nullptr;
            t->next = c;
            tail_ = t = c;
        }
        t->Slots()[t->writeIndex] = items[i];
        if (++t->writeIndex == capacity_) t->writeIndex = 0;
        ++t->count;
        ++count_;
    }
}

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
        h->next = released;
        released = h;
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

int32_t TFifoChunkList::TakeMany(void** out, int32_t n, TFifoChunk*& released) noexcept {
    int32_t taken = 0;
    while (taken < n && count_ > 0) taken += TakeFromHeadChunk(out + taken, n - taken, released);
    return taken;
}

int32_t TFifoChunkList::TakeFromHeadChunk(void** out, int32_t n, TFifoChunk*& released) noexcept {
    TFifoChunk* h = head_;
    int32_t k = n < h->count ? n : h->count;
    for (int32_t i = 0; i < k; ++i) out[i] = TakeOneNoUnlink();
    if (k > 0) UnlinkEmptyHead(released);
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
        fifo_detail::TFifoChunkList::FreeChunks(released);
        fifo_detail::DisposeBatch(batch, k, [this](void* p) { DeleteData(p); });
    }
}

void TFifoThreadUnSafe::ClearNoThrow() noexcept {
    while (list_.Count() > 0) {
        try {
            Clear();
        } catch (...) {
        }
    }
}

}  // namespace nuv
