// What a started program finds when it starts: its ignored and blocked
// signals and its open descriptors. One check serves every way the daemon
// starts a program (the process routines and the engine's script runner).
#pragma once

#include <signal.h>

#include <string>

namespace nuv::test {

// The daemon's own signal setting: SIGPIPE and SIGCHLD ignored (with SIGCHLD
// ignored the kernel reaps every child, so started programs leave nothing
// behind); restored at destruction.
class DaemonSignals {
public:
    DaemonSignals();
    ~DaemonSignals();
    DaemonSignals(const DaemonSignals&) = delete;
    DaemonSignals& operator=(const DaemonSignals&) = delete;

private:
    struct sigaction oldPipe_ {};
    struct sigaction oldChld_ {};
};

// Shell text that writes the program's state into the file named by
// outWord (a shell word: a quoted path, or "$2"): its SigBlk and SigIgn
// lines, then its descriptors, one per line, listed by an ls that the shell
// becomes, so that none of the shell's own is among them.
std::string ChildStateScript(const std::string& outWord);

// The state of a program started clean: nothing blocked, nothing ignored,
// descriptors 0, 1 and 2 (and 3, the listing's own).
inline constexpr const char* kCleanChildState =
    "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n0\n1\n2\n3\n";

// A descriptor of the test process without close-on-exec at number 200,
// as a careless library might leave one, and SIGUSR1 blocked in the calling
// thread (threads created meanwhile inherit the mask); both undone at
// destruction.
class CarelessParent {
public:
    CarelessParent();
    ~CarelessParent();
    CarelessParent(const CarelessParent&) = delete;
    CarelessParent& operator=(const CarelessParent&) = delete;
    bool Ok() const { return ok_; }

private:
    sigset_t oldMask_ {};
    bool ok_ = false;
};

}  // namespace nuv::test
