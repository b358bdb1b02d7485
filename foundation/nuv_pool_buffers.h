// The audio buffer pool: equal buffers carved out of one block, recycled
// through a pointer ring so that the audio path never allocates; and the
// thread-safe FIFO that hands the buffers it throws away back to the pool.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/nuv_buffer_ptr.h"
#include "foundation/nuv_fifo_ts.h"
#include "foundation/nuv_rtl.h"

namespace nuv {

NUV_DECLARE_EXCEPTION(EPoolBufferException, Exception);  // "pool of buffers is overflow"

// A buffer is either in FreeList() or owned by exactly one holder outside
// the pool. Take buffers with FreeList().PopMany; give them back with
// ReturnBuffer or FreeList().PushMany, or let a TNuvPoolFifo throw them away.
class TNuvPoolBuffers {
public:
    // BufferSize is bufferSize rounded up to a multiple of 8; all buffers
    // are filled with 0xFF and free, in address order. Raises Exception for
    // a buffer size below 1 and "Capacity can not be 0" for a count below 1.
    TNuvPoolBuffers(int32_t bufferSize, int32_t count);
    ~TNuvPoolBuffers();  // buffers still held outside become invalid
    TNuvPoolBuffers(const TNuvPoolBuffers&) = delete;
    TNuvPoolBuffers& operator=(const TNuvPoolBuffers&) = delete;

    // Puts one buffer back; EPtrBufferErrorOverflow when the free list is
    // already full (a buffer given back twice). Not checked to be ours.
    void ReturnBuffer(void* buffer) { freeList_->Push(buffer); }
    void SetOnFreeLow(TNuvEvent<void()> ev) { freeList_->OnLow = std::move(ev); }
    void SetOnFreeHigh(TNuvEvent<void()> ev) { freeList_->OnHigh = std::move(ev); }
    TNuvBufferPtr& FreeList() noexcept { return *freeList_; }

    int32_t Count() const noexcept { return count_; }
    int32_t BufferSize() const noexcept { return bufferSize_; }
    // The first buffer; buffer i is at Memory() + i * BufferSize().
    uint8_t* Memory() const noexcept { return memory_.get(); }

private:
    int32_t count_;
    int32_t bufferSize_;
    std::unique_ptr<uint8_t[]> memory_;
    std::unique_ptr<TNuvBufferPtr> freeList_;
};

// Items are buffers of `Pool` (not owned). A buffer thrown away (Clear,
// Drop, TrimTo, destruction) goes back to the pool, inside the FIFO's lock:
// the lock order is always FIFO, then pool. Destroy it before the pool.
class TNuvPoolFifo : public TFifoThreadSafe {
public:
    TNuvPoolFifo(TNuvPoolBuffers& pool, int32_t chunkCapacity)
        : TFifoThreadSafe(chunkCapacity), pool_(pool) {}
    ~TNuvPoolFifo() override;

    TNuvPoolBuffers& Pool() const noexcept { return pool_; }

protected:
    void DeleteData(void* item) override;

private:
    TNuvPoolBuffers& pool_;
};

}  // namespace nuv
