/*
 * Serves TIOCMGET by copying lines out and TIOCMSET by storing into it, and fails any other
 * request with EINVAL.
 */
#include "tests/support/fake_modem.h"

#include <sys/ioctl.h>

#include <cerrno>

namespace nuv::test {

int FakeModem::Ioctl(int, unsigned long request, int* bits) {
    // Counting comes before the fail check, so refused calls are counted too.
    if (request == TIOCMGET) ++getCalls;
    if (request == TIOCMSET) ++setCalls;
    if (fail != 0) {
        errno = fail;
        return -1;
    }
    if (request == TIOCMGET)
        *bits = lines;
    else if (request == TIOCMSET)
        lines = *bits;
    else {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

}  // namespace nuv::test
