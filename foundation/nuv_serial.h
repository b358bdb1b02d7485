// Thin routines over a serial port's modem-control lines (DTR, RTS out; CTS,
// CD, RI, DSR in), used by radio interfaces to key PTT and sense carrier.
// Every routine returns the system error number (0 = success) and never
// raises. Bits are the platform's TIOCM_* values from <sys/ioctl.h>.
#pragma once

#include <sys/ioctl.h>

#include <cstdint>

#include "foundation/nuv_rtl.h"

namespace nuv {

// Opens the device ("/dev/ttyUSB0", "/dev/ttyS0", ...) with the caller's
// flags plus O_NOCTTY, O_NONBLOCK and O_CLOEXEC: the port never becomes the
// controlling terminal, a port without carrier cannot block the open, and
// the descriptor does not leak into started programs. A null path counts as
// empty. On failure `fd` is not written.
int SerialOpen(const char* path, int32_t& fd, int32_t flags);
int SerialOpen(const AnsiString& path, int32_t& fd, int32_t flags);

// Reads all modem-line bits (TIOCMGET); on failure `bits` is not written.
int SerialGetModemBits(int32_t fd, int32_t& bits);
// Sets all modem-line bits at once (TIOCMSET).
int SerialSetModemBits(int32_t fd, int32_t bits);
// Closes the descriptor; always 0, the close result is ignored.
int SerialClose(int32_t fd);
// "Serial port error [<err>]: <system message>".
AnsiString SerialErrorText(int32_t err);

// The ioctl seam: the two routines above are these with the system's ioctl.
// `request` is TIOCMGET or TIOCMSET; returns -1 with errno set on failure.
using TModemIoctl = int (*)(int fd, unsigned long request, int* bits);
int SerialGetModemBitsVia(TModemIoctl io, int32_t fd, int32_t& bits);
int SerialSetModemBitsVia(TModemIoctl io, int32_t fd, int32_t bits);

}  // namespace nuv
