/*
 * Stores bytes in a fixed block used as a ring, for a single thread or callers that lock by
 * themselves. Write and Read check the whole request before touching anything, then copy in at
 * most two pieces around the end of the block. count_ tells full from empty, since read_ equals
 * write_ in both cases.
 */
#include "foundation/nuv_buffer_tus.h"

#include <cstring>

namespace nuv {

TNuvBufferThreadUnSafe::TNuvBufferThreadUnSafe(int32_t size) {
    if (size < 8) size = 8;
    // Adding 7 and clearing the low three bits rounds up: 13 becomes 20, then 16.
    size_ = static_cast<int32_t>((static_cast<int64_t>(size) + 7) & ~int64_t(7));
    memory_.reset(new uint8_t[static_cast<size_t>(size_)]);
    std::memset(memory_.get(), 0xFF, static_cast<size_t>(size_));
}

void TNuvBufferThreadUnSafe::Write(const void* src, int32_t n) {
    if (n < 1) return;
    if (n > size_ - count_) throw ENuvBufferNotEnoughtFreeSpace("Not enough free space in buffer");
    const uint8_t* s = static_cast<const uint8_t*>(src);
    // Up to the end of the memory first, then the rest from the start.
    int32_t first = size_ - write_;
    // With size 16, write_ 12 and n 10, four bytes fill offsets 12 to 15, six go to the start, and
    // write_ ends at 6.
    if (first > n) first = n;
    std::memcpy(memory_.get() + write_, s, static_cast<size_t>(first));
    write_ += first;
    if (write_ == size_) write_ = 0;
    if (n > first) {
        std::memcpy(memory_.get(), s + first, static_cast<size_t>(n - first));
        write_ = n - first;
    }
    count_ += n;
}

void TNuvBufferThreadUnSafe::Read(void* dst, int32_t n) {
    if (n < 1) return;
    if (n > count_) throw ENuvBufferNotEnoughtData("Not enough data in buffer");
    uint8_t* d = static_cast<uint8_t*>(dst);
    int32_t first = size_ - read_;
    if (first > n) first = n;
    std::memcpy(d, memory_.get() + read_, static_cast<size_t>(first));
    read_ += first;
    if (read_ == size_) read_ = 0;
    if (n > first) {
        std::memcpy(d + first, memory_.get(), static_cast<size_t>(n - first));
        read_ = n - first;
    }
    count_ -= n;
    // Rewinding an empty ring lets the next write run in one piece.
    if (count_ == 0) read_ = write_ = 0;
}

void TNuvBufferThreadUnSafe::Clear() noexcept { count_ = read_ = write_ = 0; }

}  // namespace nuv
