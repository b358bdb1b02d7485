// A forked child that drops to the user "nobody" and runs a function: for
// tests of what another local account may do (connect to a port, squat
// one). Only root can drop to another user; CanRun says whether this run
// can. The child uses only simple system calls (it is forked from a
// process that may run threads).
#pragma once

#include <sys/types.h>

#include <functional>

namespace nuv::test {

class NobodyChild {
public:
    // True when running as root and the user "nobody" exists.
    static bool CanRun();
    // The uid of "nobody" (valid when CanRun).
    static uid_t Uid();

    // fn runs in the child; it may write one byte to readyFd to say it is
    // ready; its result (0..255) is the child's exit status.
    explicit NobodyChild(std::function<int(int readyFd)> fn);
    ~NobodyChild();  // kills and reaps a child still running
    NobodyChild(const NobodyChild&) = delete;
    NobodyChild& operator=(const NobodyChild&) = delete;

    bool WaitReady(int timeoutMs);
    // The child's exit status, -1 when it did not end in time (it is then
    // killed) or did not exit normally.
    int Wait(int timeoutMs);

private:
    pid_t pid_ = -1;
    int readyFd_ = -1;
};

}  // namespace nuv::test
