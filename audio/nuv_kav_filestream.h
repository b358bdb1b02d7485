// A stream over an OS file descriptor, owned by one thread (the sound
// player opens its sound files through it). Failures raise the file errors
// of the foundation with the system's error code and the file name.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "foundation/nuv_mapped_memory_stream.h"
#include "foundation/nuv_rtl.h"

namespace nuv {

// The open mode the player uses: read only (the historical deny-write share
// flag has no meaning here).
inline constexpr int32_t kFileStreamModeRead = 32;

class TKAVFileStream : public TStream {
public:
    TKAVFileStream() = default;
    ~TKAVFileStream() override;
    TKAVFileStream(const TKAVFileStream&) = delete;
    TKAVFileStream& operator=(const TKAVFileStream&) = delete;

    AnsiString FileName;
    // Low byte: access (0 read, 1 write, 2 read-write) plus share flags,
    // which are ignored. All ones in bits 8..15: create (truncate) instead
    // of open.
    int32_t Mode = 0;
    int32_t Rights = 0;
    // Reads from the descriptor as read(2) does; tests hand in a stand-in
    // that fails, since no real file fails a read at will.
    using TReadFn = ssize_t (*)(int fd, void* buffer, size_t count);
    TReadFn ReadFn = nullptr;  // nullptr: read(2)

    // Opens FileName by Mode; raises the file-create error on failure.
    void Open();
    // Closes the descriptor; nothing when it is closed already.
    void Close();
    int32_t Handle() const { return handle_; }

    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t GetSize() override;

private:
    int32_t handle_ = -1;
};

}  // namespace nuv
