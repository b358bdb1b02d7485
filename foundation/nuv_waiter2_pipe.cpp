#include "foundation/nuv_waiter2_pipe.h"

#include <errno.h>
#include <unistd.h>

#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_sock.h"

namespace nuv {

TWaiter2Pipe::TWaiter2Pipe(int32_t capacity) : TWaiter2Base(capacity) {
    int32_t fds[2];
    if (CreatePipe(fds) < 0) throw EWaiterErrorCreatePipe(OsErrorText(errno));
    pipeRead_ = fds[0];
    pipeWrite_ = fds[1];
    try {
        int e = SetFdNonBlocking(pipeRead_);
        if (e == 0) e = SetFdNonBlocking(pipeWrite_);
        if (e != 0) throw EWaiterErrorCreatePipe(OsErrorText(e));
        pipeResource_ = Register(nullptr, pipeRead_);
        ClearSignal();
    } catch (...) {
        // The destructor does not run for a constructor that raised.
        CloseFdAndReset(pipeRead_);
        CloseFdAndReset(pipeWrite_);
        throw;
    }
}

TWaiter2Pipe::~TWaiter2Pipe() {
    CloseFdAndReset(pipeRead_);
    CloseFdAndReset(pipeWrite_);
}

int32_t TWaiter2Pipe::GetResourceSize() const { return static_cast<int32_t>(sizeof(TWaiter2Resource)); }

void TWaiter2Pipe::InitResource(TWaiter2Resource* r) {
    r->ReadPart.Owner = r;
    r->ReadPart.Bits = 0;
    r->WritePart.Owner = r;
    r->WritePart.Bits = 0;
    r->ReadActive = false;
    r->WriteActive = false;
}

bool TWaiter2Pipe::Signal() {
    // A wake-up already pending costs no system call: the flag is set until
    // the owner clears it, and whoever set it writes the byte.
    if (wakePending_.exchange(true, std::memory_order_acq_rel)) return false;
    // May run inside a signal handler: one write, no allocation on the
    // normal paths, and the interrupted code's errno is left as it was.
    const int saved = errno;
    const char c = 'A';
    for (;;) {
        ssize_t n = write(pipeWrite_, &c, 1);
        if (n == 1) {
            errno = saved;
            return true;
        }
        int e = n < 0 ? errno : EAGAIN;
        if (e == EINTR) continue;
        errno = saved;
        if (e == EAGAIN || e == EWOULDBLOCK) return false;  // bytes are there
        wakePending_.store(false, std::memory_order_release);  // none was written
        throw EWaiterErrorWritePipe(OsErrorText(e));
    }
}

void TWaiter2Pipe::ClearSignal() {
    // The flag is cleared before the drain, so a Signal that comes after it
    // writes a byte of its own. When a Signal set the flag again meanwhile,
    // its byte may be among those just drained: clear and drain once more,
    // so a set flag always has a byte behind it and no wake-up is lost.
    do {
        wakePending_.store(false, std::memory_order_release);
        DrainPipe();
    } while (wakePending_.load(std::memory_order_acquire));
}

void TWaiter2Pipe::DrainPipe() {
    char buf[1024];
    for (;;) {
        ssize_t n = read(pipeRead_, buf, sizeof buf);
        if (n >= 0) {
            if (n < static_cast<ssize_t>(sizeof buf)) return;
            continue;
        }
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS) return;
        throw EWaiterErrorWritePipe(OsErrorText(e));
    }
}

}  // namespace nuv
