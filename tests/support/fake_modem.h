// A stand-in for the modem-line ioctl of a serial port (TIOCMGET/TIOCMSET),
// for tests of code that reads and drives the lines through the serial
// routines' ioctl seam. One set of lines per test program.
#pragma once

namespace nuv::test {

struct FakeModem {
    static inline int lines = 0;    // the bits TIOCMGET reports
    static inline int fail = 0;     // errno for every call when not 0
    static inline int getCalls = 0;
    static inline int setCalls = 0;
    static void Reset() { lines = fail = getCalls = setCalls = 0; }
    static int Ioctl(int fd, unsigned long request, int* bits);
};

}  // namespace nuv::test
