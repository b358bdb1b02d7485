/*
 * Starts a child program and talks to it over two channels: a socket pair leads to its standard
 * input and a pipe comes back from its standard output. The constructor forks, then waits for a
 * first line of the form "port N"; after that Post writes script text, and NextEvent cuts the
 * returned bytes into lines through buffer_. EventStartingWith builds on NextEvent and discards
 * the lines it passes over. Wait collects the exit status and notes in reaped_ that the process id
 * is used up, which the destructor checks before it kills.
 */
#include "tests/fakesrv/fake_voice_server_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace nuv::test {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds and stops at 0, because poll takes a negative timeout as "wait
// without limit".
int MsLeft(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

FakeVoiceServerProcess::FakeVoiceServerProcess(const std::string& program, const std::vector<std::string>& args,
                                               int timeoutMs) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    // The pointers lead into the strings of argv, so argv must not change before the child has
    // called execv; the null pointer ends the list.
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // The input is a socket pair rather than a pipe, so that a write to a
    // program that died fails with EPIPE (MSG_NOSIGNAL) instead of a signal.
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        why_ = std::string("cannot make pipes for \"") + program + "\": " + std::strerror(errno);
        for (int fd : {in[0], in[1], out[0], out[1]})
            if (fd >= 0) ::close(fd);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        // dup2 clears close-on-exec on the copies, so only these two cross.
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toProgram_ = in[1];
    fromProgram_ = out[0];
    if (pid_ < 0) {
        why_ = std::string("cannot start \"") + program + "\": " + std::strerror(errno);
        return;
    }
    // When execv fails, the child exits with 127 and its end of the pipe closes, so this returns
    // "" at once instead of using up timeoutMs.
    const std::string line = NextEvent(timeoutMs);
    if (line.compare(0, 5, "port ") == 0) {
        port_ = std::atoi(line.c_str() + 5);
    } else {
        why_ = "\"" + program + "\" told no port" + (line.empty() ? std::string() : ", but: " + line);
    }
}

FakeVoiceServerProcess::~FakeVoiceServerProcess() {
    CloseInput();
    if (fromProgram_ >= 0) ::close(fromProgram_);
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool FakeVoiceServerProcess::Post(const std::string& script) {
    if (toProgram_ < 0) return false;
    std::string text = script;
    if (text.empty() || text.back() != '\n') text += '\n';
    size_t off = 0;
    while (off < text.size()) {
        // send may take fewer bytes than offered; off keeps the place, so a long script goes out
        // whole and in order.
        const ssize_t n = ::send(toProgram_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

void FakeVoiceServerProcess::CloseInput() {
    if (toProgram_ >= 0) ::close(toProgram_);
    toProgram_ = -1;
}

std::string FakeVoiceServerProcess::NextEvent(int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const size_t lf = buffer_.find('\n');
        if (lf != std::string::npos) {
            std::string line = buffer_.substr(0, lf);
            buffer_.erase(0, lf + 1);
            return line;
        }
        // Checked after the buffer, so lines that were read earlier can still be fetched once Wait
        // has closed the output.
        if (fromProgram_ < 0) return "";
        pollfd p{fromProgram_, POLLIN, 0};
        const int r = ::poll(&p, 1, MsLeft(end));
        if (r == 0) return "";
        if (r < 0) {
            if (errno == EINTR) continue;
            return "";
        }
        char buf[4096];
        const ssize_t n = ::read(fromProgram_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "";
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

std::string FakeVoiceServerProcess::EventStartingWith(const std::string& prefix, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The time left shrinks with each skipped line, so timeoutMs bounds the whole search and
        // not a single line.
        std::string line = NextEvent(MsLeft(end));
        if (line.empty() || line.compare(0, prefix.size(), prefix) == 0) return line;
    }
}

int FakeVoiceServerProcess::Wait(int timeoutMs) {
    if (pid_ <= 0) return -1;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (reaped_) return status_;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            // A normal exit gives its own code; a program killed by SIGKILL (9) gives 128 + 9 =
            // 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            continue;
        }
        if (Clock::now() >= end) return -1;
        // Drain the output so a chatty program never blocks on a full pipe;
        // the poll also paces this loop.
        pollfd p{fromProgram_, POLLIN, 0};
        if (fromProgram_ >= 0 && ::poll(&p, 1, std::min(MsLeft(end), 20)) > 0) {
            char buf[4096];
            if (::read(fromProgram_, buf, sizeof buf) <= 0) {
                ::close(fromProgram_);
                fromProgram_ = -1;
            }
        } else if (fromProgram_ < 0) {
            ::usleep(5000);
        }
    }
}

}  // namespace nuv::test
