/*
 * Wraps opening, closing and the modem-line ioctls of a serial descriptor, handing failures back
 * as errno values. The get and set routines with a Via suffix do the work through an ioctl passed
 * in as a pointer, and the plain ones call them with the system's. A failed call's code can go to
 * SerialErrorText for display.
 */
#include "foundation/nuv_serial.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nuv {

namespace {

// ioctl is variadic and so does not match TModemIoctl; this wrapper gives it the fixed signature
// the pointer needs.
int SystemModemIoctl(int fd, unsigned long request, int* bits) {
    return ::ioctl(fd, request, bits);
}

}  // namespace

int SerialOpen(const char* path, int32_t& fd, int32_t flags) {
    const int h = ::open(path != nullptr ? path : "", flags | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (h < 0) return errno;
    fd = h;
    return 0;
}

int SerialOpen(const AnsiString& path, int32_t& fd, int32_t flags) {
    return SerialOpen(path.c_str(), fd, flags);
}

int SerialGetModemBitsVia(TModemIoctl io, int32_t fd, int32_t& bits) {
    int value = 0;
    if (io(fd, TIOCMGET, &value) < 0) return errno;
    bits = value;
    return 0;
}

int SerialSetModemBitsVia(TModemIoctl io, int32_t fd, int32_t bits) {
    int value = bits;
    if (io(fd, TIOCMSET, &value) < 0) return errno;
    return 0;
}

int SerialGetModemBits(int32_t fd, int32_t& bits) {
    return SerialGetModemBitsVia(SystemModemIoctl, fd, bits);
}

int SerialSetModemBits(int32_t fd, int32_t bits) {
    return SerialSetModemBitsVia(SystemModemIoctl, fd, bits);
}

int SerialClose(int32_t fd) {
    // Not retried on EINTR: on Linux the descriptor is gone either way.
    (void)::close(fd);
    return 0;
}

AnsiString SerialErrorText(int32_t err) {
    char buf[256];
    // GNU strerror_r: returns the message, maybe not in buf.
    const char* msg = ::strerror_r(err, buf, sizeof buf);
    return FormatA("Serial port error [%d]: %s", err, msg);
}

}  // namespace nuv
