// Bounded, lock-protected ring of pointers with a low and a high mark: the
// buffer pool's free list and the sound player's ring.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "foundation/nuv_rtl.h"

namespace nuv {

NUV_DECLARE_EXCEPTION(EPtrBufferError, Exception);
NUV_DECLARE_EXCEPTION(EPtrBufferErrorOverflow, EPtrBufferError);  // "pointer buffer overflow"

// The ring does not own what its pointers point to.
//
// OnLow fires when Count falls to LowMark or below, OnHigh when it rises to
// HighMark or above; both run after the lock has been left, in the thread
// that made the change. Set them before the ring is shared.
class TNuvBufferPtr {
public:
    // capacity >= 1 (else Exception "Capacity can not be 0"). The marks are
    // capacity / divisor and (divisor - 1) * capacity / divisor, in single
    // precision, rounded half to even. A divisor below 1 counts as 1.
    TNuvBufferPtr(int32_t capacity, int32_t divisor);
    TNuvBufferPtr(const TNuvBufferPtr&) = delete;
    TNuvBufferPtr& operator=(const TNuvBufferPtr&) = delete;

    // EPtrBufferErrorOverflow (ring unchanged, no callback) when full.
    void Push(void* p);
    // As many of the first n as fit; returns how many.
    int32_t PushMany(void* const* items, int32_t n);
    // Up to n oldest into out; returns how many.
    int32_t PopMany(void** out, int32_t n);
    // Moves pointers out of `other` until this ring is full or `other` is
    // empty; returns how many. Locks this ring, then the other (inside the
    // other's PopMany), so the other's OnLow runs while this one is locked.
    int32_t MoveFrom(TNuvBufferPtr& other);
    // Empties the ring; fires no callback.
    void Clear() noexcept;

    int32_t Count() const noexcept { return count_.load(std::memory_order_acquire); }
    int32_t Capacity() const noexcept { return capacity_; }
    int32_t LowMark() const noexcept { return lowMark_; }
    int32_t HighMark() const noexcept { return highMark_; }

    TNuvEvent<void()> OnLow;
    TNuvEvent<void()> OnHigh;

private:
    // Both run with the lock held; return how many were moved.
    int32_t PutLocked(void* const* items, int32_t n) noexcept;
    int32_t TakeLocked(void** out, int32_t n) noexcept;
    void FireHigh(int32_t oldCount, int32_t newCount) const;
    void FireLow(int32_t oldCount, int32_t newCount) const;

    std::vector<void*> slots_;
    int32_t capacity_;
    std::atomic<int32_t> count_{0};
    int32_t write_ = 0;  // next slot to fill
    int32_t read_ = 0;   // oldest held pointer
    std::mutex lock_;
    int32_t lowMark_;
    int32_t highMark_;
};

}  // namespace nuv
