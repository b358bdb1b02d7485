// Bounded byte ring without a lock: the read-ahead store of a WAV reader.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/nuv_buffer_types.h"

namespace nuv {

class TNuvBufferThreadUnSafe {
public:
    // A size below 8 becomes 8, then it is rounded up to a multiple of 8.
    explicit TNuvBufferThreadUnSafe(int32_t size);

    // Takes exactly n bytes; ENuvBufferNotEnoughtData (ring unchanged) when
    // fewer are held. n < 1 does nothing.
    void Read(void* dst, int32_t n);
    // Adds exactly n bytes; ENuvBufferNotEnoughtFreeSpace (ring unchanged)
    // when they do not fit. n < 1 does nothing.
    void Write(const void* src, int32_t n);
    void Clear() noexcept;

    int32_t Count() const noexcept { return count_; }
    int32_t Size() const noexcept { return size_; }

private:
    std::unique_ptr<uint8_t[]> memory_;
    int32_t size_;
    int32_t read_ = 0;   // offset of the oldest byte
    int32_t write_ = 0;  // offset of the next byte to fill
    int32_t count_ = 0;
};

}  // namespace nuv
