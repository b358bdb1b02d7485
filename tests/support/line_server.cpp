/*
 * Runs one thread that accepts a connection, reads its line and plays the scripted answer before
 * it accepts the next. The thread records accepts, lines and the holding state under mu_ and
 * notifies cv_ after each change, which is what the Wait methods sleep on. Two pipes carry
 * commands the other way, so that a blocked poll wakes at once: one byte in stopPipe_ ends the
 * thread, one in releasePipe_ ends a hold.
 */
#include "tests/support/line_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/loopback.h"

namespace nuv::test {

namespace {

// Empties a pipe until read reports nothing left. The descriptor must be non-blocking, or the last
// read would wait for ever.
void Drain(int fd) {
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

}  // namespace

LineServer::LineServer(std::vector<LineAnswer> script) : script_(std::move(script)) {
    listenFd_ = ListenLoopback(port_);
    if (::pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0) stopPipe_[0] = stopPipe_[1] = -1;
    if (::pipe2(releasePipe_, O_CLOEXEC | O_NONBLOCK) != 0) releasePipe_[0] = releasePipe_[1] = -1;
    thread_ = std::thread([this] { Run(); });
}

LineServer::~LineServer() {
    (void)!::write(stopPipe_[1], "x", 1);
    // The thread polls these descriptors until it ends, so the join has to come before the closes.
    thread_.join();
    for (int fd : {listenFd_, stopPipe_[0], stopPipe_[1], releasePipe_[0], releasePipe_[1]})
        if (fd >= 0) ::close(fd);
}

// Returns a copy made under the lock, since the thread may append at any time.
std::vector<std::string> LineServer::Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
}

std::vector<LineServer::Clock::time_point> LineServer::AcceptTimes() {
    std::lock_guard<std::mutex> g(mu_);
    return accepts_;
}

int LineServer::Accepted() {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(accepts_.size());
}

bool LineServer::WaitAccepted(int n, int timeoutMs) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs),
                        [&] { return static_cast<int>(accepts_.size()) >= n; });
}

// The predicate is checked before the first wait, so lines that came in earlier count, and false
// means that the deadline passed with fewer than n.
bool LineServer::WaitLines(int n, int timeoutMs) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return static_cast<int>(lines_.size()) >= n; });
}

bool LineServer::Holding() {
    std::lock_guard<std::mutex> g(mu_);
    return holding_;
}

bool LineServer::WaitHolding(int timeoutMs) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return holding_; });
}

// Only a hold in progress is ended by this: a byte written earlier is drained when the next hold
// begins.
void LineServer::Release() { (void)!::write(releasePipe_[1], "x", 1); }

// Returns true only for a line ended by LF. False means a stop, an error or a client that closed
// early, and line may then hold a partial request.
bool LineServer::ReadLine(int fd, std::string& line) {
    for (;;) {
        pollfd fds[2] = {{stopPipe_[0], POLLIN, 0}, {fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // The stop byte is never read, so every later poll on the pipe sees it as well.
        if (fds[0].revents) return false;
        char c;
        // Reading one byte at a time takes nothing beyond the LF from the socket.
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n <= 0) return false;
        line.push_back(c);
        if (c == '\n') return true;
    }
}

void LineServer::Run() {
    size_t next = 0;
    for (;;) {
        pollfd fds[2] = {{stopPipe_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents) return;
        int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        {
            std::lock_guard<std::mutex> g(mu_);
            accepts_.push_back(Clock::now());
        }
        cv_.notify_all();
        std::string line;
        const bool gotLine = ReadLine(c, line);
        if (gotLine) {
            {
                std::lock_guard<std::mutex> g(mu_);
                lines_.push_back(line);
            }
            cv_.notify_all();
        }
        // Past the end the last entry is used: with two entries, the third connection has next = 2
        // and gets index 1. An empty script closes every connection. The conditional yields a
        // temporary, which the reference keeps alive for this pass.
        const LineAnswer& a = script_.empty() ? LineAnswer{LineAnswer::CloseNow, ""}
                                              : script_[next < script_.size() ? next : script_.size() - 1];
        ++next;
        if (gotLine && (a.kind == LineAnswer::Send || a.kind == LineAnswer::Hold)) {
            size_t off = 0;
            while (off < a.data.size()) {
                // MSG_NOSIGNAL turns a client that has gone into an error return instead of a
                // SIGPIPE that would end the test program.
                ssize_t n = ::send(c, a.data.data() + off, a.data.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
        }
        if (gotLine && a.kind == LineAnswer::Hold) {
            // Old release bytes must go before holding_ is set. A caller that sees the hold and
            // then calls Release can thus not lose its byte to this drain.
            Drain(releasePipe_[0]);
            {
                std::lock_guard<std::mutex> g(mu_);
                holding_ = true;
            }
            cv_.notify_all();
            bool stop = false;
            for (;;) {
                pollfd h[3] = {{stopPipe_[0], POLLIN, 0}, {releasePipe_[0], POLLIN, 0}, {c, POLLIN, 0}};
                if (::poll(h, 3, -1) < 0) continue;
                if (h[0].revents) {
                    stop = true;
                    break;
                }
                if (h[1].revents) {
                    Drain(releasePipe_[0]);
                    break;
                }
                char buf[256];
                // Further bytes from the client are thrown away and the hold goes on.
                if (::recv(c, buf, sizeof buf, 0) <= 0) break;  // the client went
            }
            {
                std::lock_guard<std::mutex> g(mu_);
                holding_ = false;
            }
            cv_.notify_all();
            if (stop) {
                ::close(c);
                return;
            }
        }
        ::close(c);
        // ReadLine fails alike for a stop and for a lost client. A poll that does not wait tells
        // them apart, and after a lost client the server goes on accepting.
        if (!gotLine) {
            pollfd p{stopPipe_[0], POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) return;
        }
    }
}

}  // namespace nuv::test
