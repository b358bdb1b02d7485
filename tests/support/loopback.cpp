/*
 * Builds the loopback sockets and port numbers that tests use, with descriptors that are closed on
 * exec so that spawned programs do not inherit them. Listeners, free ports and the refusing port
 * all go through BindLoopback and differ in SO_REUSEADDR and in whether they listen. The pair and
 * the stuck listener are made from ListenLoopback and ConnectLoopback, and the port probe connects
 * in the same way. Failures come back as -1, 0 or false rather than as test failures.
 */
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>

namespace nuv::test {

namespace {

sockaddr_in LoopbackAddress(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Address and port both go into the structure in network byte order.
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

void SetNonBlocking(int fd) {
    // The present flags are read first so that O_NONBLOCK is added to them and does not replace
    // them.
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The lowest port the system hands out by itself; 0 when unknown.
int EphemeralLow() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    // The file holds two numbers, low then high, and only the first is read.
    return range >> low ? low : 0;
}

// Binds a TCP socket to 127.0.0.1:port (0: a port the system picks),
// listening when backlog >= 0; -1 on failure.
int BindLoopback(int& port, bool reuse, int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    // SO_REUSEADDR lets a bind succeed on a port that still has old connections in TIME_WAIT.
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = LoopbackAddress(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (backlog >= 0 && ::listen(fd, backlog) != 0)) {
        ::close(fd);
        return -1;
    }
    // For port 0 the number is known only after the bind, so it is read back from the socket. On
    // failure port keeps the caller's value.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

int ListenLoopback(int& port, int backlog) {
    port = 0;
    return BindLoopback(port, true, backlog);
}

int ConnectLoopback(int port, bool nonBlocking) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    sockaddr_in a = LoopbackAddress(port);
    // A non-blocking connect normally reports EINPROGRESS, which counts as success here. The
    // caller has to poll for the outcome.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && !(nonBlocking && errno == EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Tries random ports from 10000 up to just below the ephemeral range and returns the first that
// can be bound and listened on. With a range that starts at 32768 the picks are 10000 to 32767.
// The socket is closed again before the return, so the port is not reserved.
int FreeLoopbackPort() {
    constexpr int kLowest = 10000;
    const int high = EphemeralLow() - 1;
    if (high > kLowest + 1000) {
        std::random_device seed;
        std::uniform_int_distribution<int> pick(kLowest, high);
        for (int tries = 0; tries < 200; ++tries) {
            int port = pick(seed);
            const int fd = BindLoopback(port, true, 1);
            if (fd >= 0) {
                ::close(fd);
                return port;
            }
        }
    }
    // Reached when the range is unknown or too low (high must exceed 11000), or when 200 picks
    // failed. The system then chooses, and 0 comes back if even that fails.
    int port = 0;
    const int fd = BindLoopback(port, true, 1);
    if (fd >= 0) ::close(fd);
    return port;
}

// Without SO_REUSEADDR no other socket may bind the port, listening or not.
RefusingLoopbackPort::RefusingLoopbackPort() {
    // A backlog of -1 skips listen, so connects to the bound port are refused.
    fd_ = BindLoopback(port_, false, -1);
    if (fd_ < 0) port_ = 0;
}

RefusingLoopbackPort::~RefusingLoopbackPort() {
    if (fd_ >= 0) ::close(fd_);
}

bool WaitPortAccepts(int port, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        // A blocking connect to a loopback port without a listener fails at once, so the pause
        // between tries sets the pace.
        int fd = ConnectLoopback(port, false);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        ::usleep(50 * 1000);
    }
    return false;
}

TcpPair::TcpPair(bool nonBlockingA, bool nonBlockingB) {
    int port = 0;
    int l = ListenLoopback(port, 1);
    if (l < 0) return;
    a = ConnectLoopback(port, false);
    // The kernel completes the connect from the listen queue before accept is called, which lets
    // one thread make both ends.
    b = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(l);
    if (nonBlockingA) SetNonBlocking(a);
    if (nonBlockingB) SetNonBlocking(b);
}

TcpPair::~TcpPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
}

StuckListener::StuckListener() {
    int p = 0;
    // A backlog of 0 keeps the queue as short as the system allows, so few fillers are needed.
    listenFd_ = ListenLoopback(p, 0);
    if (listenFd_ < 0) return;
    // Connect until one stays pending: the queue is then full.
    for (int i = 0; i < 64; ++i) {
        int fd = ConnectLoopback(p, true);
        if (fd < 0) return;
        fillers_.push_back(fd);
        pollfd w{fd, POLLOUT, 0};
        // No event within 500 ms means that this connect is still pending. The fillers stay open,
        // because closing them could make room in the queue, and port is set only now that it is
        // full.
        if (::poll(&w, 1, 500) == 0) {
            port = p;
            return;
        }
    }
}

StuckListener::~StuckListener() {
    for (int fd : fillers_) ::close(fd);
    if (listenFd_ >= 0) ::close(listenFd_);
}

bool MachineHasIPv6() {
    int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // The port is 0 here, so the bind tests the address alone and cannot clash with a port in use.
    bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(s);
    return ok;
}

}  // namespace nuv::test
