/*
 * Starts a program with fork and exec and follows it until it is reaped. Running does the reaping
 * and stores the status, and Wait polls it through WaitUntil. Signal and the destructor send
 * nothing once the child is reaped, because its pid may then belong to another process.
 */
#include "tests/support/child_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace nuv::test {

ChildProgram::ChildProgram(const std::vector<std::string>& argv, const Options& options) {
    // Everything the child needs is prepared before the fork: the test
    // process may run threads, so the child only makes system calls.
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    // The pointers lead into the strings of copy, which must stay unchanged until the exec.
    for (std::string& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string in = options.input.empty() ? "/dev/null" : options.input;
    const std::string out = options.output.empty() ? "/dev/null" : options.output;
    pid_ = ::fork();
    // The parent leaves here, and so does a failed fork with pid_ at -1.
    if (pid_ != 0) return;
    const int inFd = ::open(in.c_str(), O_RDONLY);
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int nullFd = ::open("/dev/null", O_WRONLY);
    // _exit skips the exit handlers and stream buffers inherited from the test process, which
    // would otherwise run or be written twice.
    if (inFd < 0 || outFd < 0 || nullFd < 0) ::_exit(127);
    ::dup2(inFd, 0);
    ::dup2(outFd, 1);
    ::dup2(options.errorsToOutput ? outFd : nullFd, 2);
    ::close_range(3, ~0U, 0);
    if (args[0] != nullptr) ::execvp(args[0], args.data());
    ::_exit(127);
}

ChildProgram::~ChildProgram() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool ChildProgram::Running() {
    if (pid_ <= 0 || reaped_) return false;
    int status = 0;
    // With WNOHANG the call returns 0 at once while the child runs, so polling does not block.
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    reaped_ = true;
    // A child killed by SIGKILL (9) gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

void ChildProgram::Signal(int sig) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

int ChildProgram::Wait(int timeoutMs) {
    if (pid_ <= 0) return -1;
    if (WaitUntil([this] { return !Running(); }, timeoutMs)) return status_;
    return -1;
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (condition()) return true;
        // The condition gets one last look at the deadline, so a change since the previous check
        // still counts.
        if (std::chrono::steady_clock::now() >= end) return condition();
        ::usleep(10000);
    }
}

}  // namespace nuv::test
