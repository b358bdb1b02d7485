// A block of memory presented as a read-only seekable stream, so that the
// sound readers can read the sounds built into the program exactly like
// sound files. The block belongs to the caller and must outlive the stream.
#pragma once

#include <cstdint>

#include "foundation/nuv_rtl.h"

namespace nuv {

enum class TSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

// The byte stream the readers take.
class TStream {
public:
    virtual ~TStream() = default;
    // Bytes actually read or written.
    virtual int32_t Read(void* buffer, int32_t count) = 0;
    virtual int32_t Write(const void* buffer, int32_t count) = 0;
    // The new position.
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
    virtual int64_t GetSize() = 0;
    int64_t GetPosition() { return Seek(0, TSeekOrigin::soCurrent); }
    void SetPosition(int64_t position) { Seek(position, TSeekOrigin::soBeginning); }
};

// A seekable stream over a memory block with a size and a position. A read
// copies up to the count from the position, never past the block's end; the
// position may be set past the end, where reads give nothing.
class TCustomMemoryStream : public TStream {
public:
    int32_t Read(void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t GetSize() override { return Size_; }
    const void* Memory() const { return Memory_; }

protected:
    void SetPointer(const void* memory, int64_t size);

private:
    const char* Memory_ = nullptr;
    int64_t Size_ = 0;
    int64_t Position_ = 0;
};

class TMappedMemoryStream : public TCustomMemoryStream {
public:
    TMappedMemoryStream(const void* memory, int64_t size);
    // Read-only: writes nothing and returns 0.
    int32_t Write(const void* buffer, int32_t count) override;
};

}  // namespace nuv
