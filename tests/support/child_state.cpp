/*
 * Gives the test process chosen signal and descriptor states, undone at destruction, and builds
 * the script by which a started program reports what it inherited.
 */
#include "tests/support/child_state.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace nuv::test {

DaemonSignals::DaemonSignals() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &oldPipe_);
    sigaction(SIGCHLD, &ign, &oldChld_);
}

DaemonSignals::~DaemonSignals() {
    sigaction(SIGPIPE, &oldPipe_, nullptr);
    sigaction(SIGCHLD, &oldChld_, nullptr);
}

std::string ChildStateScript(const std::string& outWord) {
    // The first exec redirects the shell itself, so grep and ls write to the same open file, one
    // after the other.
    return "exec > " + outWord + "\ngrep -E '^Sig(Blk|Ign):' /proc/self/status\nexec ls -1 /proc/self/fd";
}

CarelessParent::CarelessParent() {
    const int fd = ::open("/dev/null", O_RDONLY);
    // dup2 leaves close-on-exec off on the copy, so descriptor 200 passes through an exec.
    ok_ = fd >= 0 && ::dup2(fd, 200) == 200;
    if (fd >= 0) ::close(fd);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask_);
}

CarelessParent::~CarelessParent() {
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    ::close(200);
}

}  // namespace nuv::test
