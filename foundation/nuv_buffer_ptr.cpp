/*
 * Keeps pointers in a fixed array used as a ring, guarded by one mutex. The adding and removing
 * methods note the count under the lock, move pointers through PutLocked or TakeLocked, and after
 * unlocking pass the old and new count to FireHigh or FireLow. These call back only when the
 * change crosses a mark.
 */
#include "foundation/nuv_buffer_ptr.h"

#include <cmath>

namespace nuv {

namespace {
// Single precision, ties to the even neighbour (the default rounding mode).
int32_t RoundMark(float v) { return static_cast<int32_t>(std::nearbyintf(v)); }
}  // namespace

TNuvBufferPtr::TNuvBufferPtr(int32_t capacity, int32_t divisor) : capacity_(capacity) {
    if (capacity < 1) throw Exception("Capacity can not be 0");
    if (divisor < 1) divisor = 1;
    slots_.assign(static_cast<size_t>(capacity), nullptr);
    const float c = static_cast<float>(capacity);
    const float d = static_cast<float>(divisor);
    // Capacity 10 and divisor 4 give 2.5 and 7.5, rounded to marks 2 and 8. Divisor 1 gives low =
    // capacity and high = 0, which no change can cross, so neither event fires.
    lowMark_ = RoundMark(c / d);
    highMark_ = RoundMark(static_cast<float>(divisor - 1) * c / d);
}

int32_t TNuvBufferPtr::PutLocked(void* const* items, int32_t n) noexcept {
    const int32_t count = count_.load(std::memory_order_relaxed);
    int32_t k = capacity_ - count;
    if (n < k) k = n;
    // Covers a full ring and also n of zero or below.
    if (k <= 0) return 0;
    for (int32_t i = 0; i < k; ++i) {
        // Wraps at the end: with capacity 4 and write_ 3, two items go to slots 3 and 0, and
        // write_ ends at 1.
        slots_[static_cast<size_t>(write_)] = items[i];
        if (++write_ == capacity_) write_ = 0;
    }
    // Released for Count(), which reads without the lock; the relaxed loads elsewhere are enough
    // because the mutex already orders them.
    count_.store(count + k, std::memory_order_release);
    return k;
}

int32_t TNuvBufferPtr::TakeLocked(void** out, int32_t n) noexcept {
    const int32_t count = count_.load(std::memory_order_relaxed);
    int32_t k = count < n ? count : n;
    if (k <= 0) return 0;
    for (int32_t i = 0; i < k; ++i) {
        out[i] = slots_[static_cast<size_t>(read_)];
        if (++read_ == capacity_) read_ = 0;
    }
    count_.store(count - k, std::memory_order_release);
    return k;
}

void TNuvBufferPtr::FireHigh(int32_t oldCount, int32_t newCount) const {
    // With a mark of 8, going from 7 to 9 fires, but 9 to 10 does not until the count has dropped
    // below 8 again.
    if (oldCount < highMark_ && newCount >= highMark_ && OnHigh) OnHigh();
}

void TNuvBufferPtr::FireLow(int32_t oldCount, int32_t newCount) const {
    if (oldCount > lowMark_ && newCount <= lowMark_ && OnLow) OnLow();
}

void TNuvBufferPtr::Push(void* p) {
    int32_t before;
    {
        std::lock_guard<std::mutex> g(lock_);
        before = count_.load(std::memory_order_relaxed);
        if (before >= capacity_) throw EPtrBufferErrorOverflow("pointer buffer overflow");
        PutLocked(&p, 1);
    }
    FireHigh(before, before + 1);
}

int32_t TNuvBufferPtr::PushMany(void* const* items, int32_t n) {
    int32_t before, k;
    {
        std::lock_guard<std::mutex> g(lock_);
        before = count_.load(std::memory_order_relaxed);
        k = PutLocked(items, n);
    }
    if (k > 0) FireHigh(before, before + k);
    return k;
}

int32_t TNuvBufferPtr::PopMany(void** out, int32_t n) {
    int32_t before, k;
    {
        std::lock_guard<std::mutex> g(lock_);
        before = count_.load(std::memory_order_relaxed);
        k = TakeLocked(out, n);
    }
    if (k > 0) FireLow(before, before - k);
    return k;
}

int32_t TNuvBufferPtr::MoveFrom(TNuvBufferPtr& other) {
    // Moving into itself would lock the same non-recursive mutex twice.
    if (&other == this) return 0;
    void* batch[512];
    int32_t before, moved = 0;
    {
        std::lock_guard<std::mutex> g(lock_);
        before = count_.load(std::memory_order_relaxed);
        for (;;) {
            // Room is measured before popping, so every pointer taken from the other ring fits
            // here and none is lost. A move of 1300 runs as 512, 512 and 276.
            int32_t room = capacity_ - count_.load(std::memory_order_relaxed);
            if (room <= 0) break;
            int32_t got = other.PopMany(batch, room < 512 ? room : 512);
            if (got <= 0) break;
            PutLocked(batch, got);
            moved += got;
        }
    }
    if (moved > 0) FireHigh(before, before + moved);
    return moved;
}

void TNuvBufferPtr::Clear() noexcept {
    std::lock_guard<std::mutex> g(lock_);
    // Only the counters are reset; old pointers stay in the slots until overwritten.
    count_.store(0, std::memory_order_release);
    read_ = write_ = 0;
}

}  // namespace nuv
