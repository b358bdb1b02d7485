/*
 * Presents a file descriptor as an unbuffered stream. Open derives the system flags from Mode, and
 * the other calls go to the descriptor directly, so Read and Write may move fewer bytes than asked
 * and the caller has to use the returned count. The descriptor is closed by Close, by a second
 * Open and by the destructor.
 */
#include "audio/nuv_kav_filestream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/nuv_fileutils.h"

namespace nuv {

namespace {

int AccessFlags(int32_t lowByte) {
    // Only the two lowest bits choose the access: kFileStreamModeRead is 32, its low bits are 0,
    // so it opens read-only.
    switch (lowByte & 3) {
    case 1: return O_WRONLY;
    case 2: return O_RDWR;
    default: return O_RDONLY;
    }
}

}  // namespace

TKAVFileStream::~TKAVFileStream() { Close(); }

void TKAVFileStream::Open() {
    Close();
    int fd;
    // Mode 0xFF00 creates the file. Rights is used only on this path, as permission bits that the
    // process umask still narrows.
    if (((Mode >> 8) & 0xFF) == 0xFF) {
        // A created file is always opened for reading and writing.
        fd = ::open(FileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC,
                    static_cast<mode_t>(Rights));
    } else {
        fd = ::open(FileName.c_str(), AccessFlags(Mode & 0xFF) | O_CLOEXEC);
    }
    if (fd < 0) RaiseFileCreateError(errno ? errno : EIO, FileName);
    handle_ = fd;
}

void TKAVFileStream::Close() {
    if (handle_ >= 0) {
        ::close(handle_);
        handle_ = -1;
    }
}

int32_t TKAVFileStream::Read(void* buffer, int32_t count) {
    if (count <= 0) return 0;
    // A signal can interrupt the call before any byte is moved; it is then repeated instead of
    // raised as an error. A result of 0 means the end of the file.
    for (;;) {
        ssize_t n = ReadFn ? ReadFn(handle_, buffer, static_cast<size_t>(count))
                           : ::read(handle_, buffer, static_cast<size_t>(count));
        if (n >= 0) return static_cast<int32_t>(n);
        if (errno == EINTR) continue;
        RaiseFileReadError(errno, FileName);
    }
}

int32_t TKAVFileStream::Write(const void* buffer, int32_t count) {
    if (count <= 0) return 0;
    for (;;) {
        ssize_t n = ::write(handle_, buffer, static_cast<size_t>(count));
        if (n >= 0) return static_cast<int32_t>(n);
        if (errno == EINTR) continue;
        RaiseFileWriteError(errno, FileName);
        return 0;
    }
}

int64_t TKAVFileStream::Seek(int64_t offset, TSeekOrigin origin) {
    int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
                 : origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                    : SEEK_END;
    off_t r = ::lseek(handle_, static_cast<off_t>(offset), whence);
    if (r < 0) {
        RaiseFileSeekError(errno ? errno : EINVAL, FileName);
        return -1;
    }
    return static_cast<int64_t>(r);
}

// Asks the descriptor for the size, so the stream position does not move.
int64_t TKAVFileStream::GetSize() {
    struct stat st;
    if (::fstat(handle_, &st) != 0) {
        RaiseFileSeekError(errno ? errno : EBADF, FileName);
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

}  // namespace nuv
