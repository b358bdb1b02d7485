/*
 * Forks a child that gives up root for good, runs the given function and exits with its result. A
 * pipe links the two: the child reports ready through it, and its end of file tells the parent
 * that the child has gone. pid_ stays positive only while there is a child to reap, so Wait and
 * the destructor do not reap it twice.
 */
#include "nobody_child.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace nuv::test {

bool NobodyChild::CanRun() { return geteuid() == 0 && getpwnam("nobody") != nullptr; }

uid_t NobodyChild::Uid() {
    const passwd* pw = getpwnam("nobody");
    return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

NobodyChild::NobodyChild(std::function<int(int readyFd)> fn) {
    // The lookup is done before the fork, since getpwnam may take locks that another thread holds
    // at that moment.
    const passwd* pw = getpwnam("nobody");
    if (!pw) return;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        close(p[0]);
        // The order matters: once setuid has dropped root, the process may no longer change its
        // groups.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(254);
        // _exit skips the exit handlers and stdio buffers copied from the test program. The mask
        // keeps the low byte, so a result of 256 becomes 0.
        _exit(fn(p[1]) & 0xFF);
    }
    // With the parent's write end closed, a child that dies before it reports gives end of file,
    // and WaitReady returns false without using up its time-out.
    close(p[1]);
    if (pid_ < 0) {
        close(p[0]);
        return;
    }
    readyFd_ = p[0];
}

NobodyChild::~NobodyChild() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (readyFd_ >= 0) close(readyFd_);
}

bool NobodyChild::WaitReady(int timeoutMs) {
    if (readyFd_ < 0) return false;
    pollfd pf{readyFd_, POLLIN, 0};
    if (poll(&pf, 1, timeoutMs) <= 0) return false;
    char c;
    return read(readyFd_, &c, 1) == 1;
}

int NobodyChild::Wait(int timeoutMs) {
    if (pid_ <= 0) return -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Once reaped, the pid may be given to another process, so it is forgotten before the
            // destructor could signal it.
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() >= end) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace nuv::test
