/*
 * Serves reads from a memory block through one position, which Seek sets without any bounds check
 * and Read tests before it copies and advances.
 */
#include "foundation/nuv_mapped_memory_stream.h"

#include <algorithm>
#include <cstring>

namespace nuv {

void TCustomMemoryStream::SetPointer(const void* memory, int64_t size) {
    Memory_ = static_cast<const char*>(memory);
    Size_ = size < 0 ? 0 : size;
}

int32_t TCustomMemoryStream::Read(void* buffer, int32_t count) {
    if (count <= 0 || Position_ < 0 || Position_ >= Size_) return 0;
    // With Size_ 10 and Position_ 8, a count of 5 gives n = 2 and the next read returns 0. As n
    // never exceeds count, the cast back to 32 bits loses nothing.
    int64_t n = std::min<int64_t>(count, Size_ - Position_);
    std::memcpy(buffer, Memory_ + Position_, static_cast<size_t>(n));
    Position_ += n;
    return static_cast<int32_t>(n);
}

int64_t TCustomMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
    switch (origin) {
        case TSeekOrigin::soBeginning: Position_ = offset; break;
        case TSeekOrigin::soCurrent: Position_ += offset; break;
        case TSeekOrigin::soEnd: Position_ = Size_ + offset; break;
    }
    return Position_;
}

TMappedMemoryStream::TMappedMemoryStream(const void* memory, int64_t size) {
    SetPointer(memory, size);
}

int32_t TMappedMemoryStream::Write(const void*, int32_t) { return 0; }

}  // namespace nuv
