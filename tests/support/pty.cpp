/*
 * Opens a pseudo-terminal pair in raw mode and lets a test play the device on its master end. The
 * constructor stores the descriptor and path only after every setup step has succeeded, so a
 * failure leaves the object empty and Ok() false. Send, Receive and Quiet then work on that one
 * descriptor, the last two by way of WaitReadable.
 */
#include "tests/support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace nuv::test {

Pty::Pty() {
    const int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0) return;
    char name[128];
    termios tio{};
    if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0 ||
        tcgetattr(m, &tio) != 0) {
        close(m);
        return;
    }
    // The pair shares one set of attributes: raw on the master is raw on
    // the terminal side.
    cfmakeraw(&tio);
    if (tcsetattr(m, TCSANOW, &tio) != 0) {
        close(m);
        return;
    }
    master_ = m;
    path_ = name;
}

Pty::~Pty() { CloseMaster(); }

void Pty::CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
}

bool Pty::Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The timeout starts afresh for each wait, so bytes that trickle in can stretch the whole call
// beyond timeoutMs.
std::string Pty::Receive(size_t n, int timeoutMs) {
    std::string out;
    while (out.size() < n && WaitReadable(master_, timeoutMs)) {
        char buf[256];
        // Asks for no more than is still missing, so surplus bytes stay queued for the next call:
        // n = 300 reads up to 256, then 44.
        const size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
        const ssize_t got = read(master_, buf, want);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

bool Pty::Quiet(int waitMs) { return !WaitReadable(master_, waitMs); }

bool WaitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int r = poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        return r > 0 && (p.revents & POLLIN) != 0;
    }
}

}  // namespace nuv::test
