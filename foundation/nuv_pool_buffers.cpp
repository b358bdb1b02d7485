/*
 * Carves one block into equal buffers and queues their addresses in the free list, where
 * TNuvPoolFifo returns the items it discards.
 */
#include "foundation/nuv_pool_buffers.h"

#include <cstring>
#include <new>

namespace nuv {

TNuvPoolBuffers::TNuvPoolBuffers(int32_t bufferSize, int32_t count) : count_(count) {
    if (bufferSize < 1) throw Exception(FormatA("Invalid pool buffer size %d", bufferSize));
    // Rounds up to a multiple of 8: 100 becomes 104, 104 stays.
    bufferSize_ = static_cast<int32_t>((static_cast<int64_t>(bufferSize) + 7) & ~int64_t(7));
    freeList_ = std::make_unique<TNuvBufferPtr>(count, 4);
    const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(bufferSize_);
    memory_.reset(new (std::nothrow) uint8_t[bytes]);
    if (!memory_) throw EOutOfMemory("Out of memory");
    std::memset(memory_.get(), 0xFF, bytes);
    freeList_->Clear();
    // Pushed in groups of up to 128: a count of 300 goes in as 128, 128 and 44.
    void* batch[128];
    for (int32_t i = 0; i < count;) {
        int32_t k = count - i < 128 ? count - i : 128;
        for (int32_t j = 0; j < k; ++j)
            batch[j] = memory_.get() + static_cast<size_t>(i + j) * static_cast<size_t>(bufferSize_);
        if (freeList_->PushMany(batch, k) != k) throw EPoolBufferException("pool of buffers is overflow");
        i += k;
    }
}

TNuvPoolBuffers::~TNuvPoolBuffers() = default;

// Must clear here: once the base destructor runs, a virtual call no longer reaches this class's
// DeleteData.
TNuvPoolFifo::~TNuvPoolFifo() { ClearNoThrow(); }

void TNuvPoolFifo::DeleteData(void* item) { pool_.ReturnBuffer(item); }

}  // namespace nuv
