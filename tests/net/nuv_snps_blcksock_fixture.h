// Loopback peers and recorders shared by the blocking socket's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/nuv_snps_blcksock.h"

namespace nuv::blcksock_test {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    int Release() {
        const int f = fd;
        fd = -1;
        return f;
    }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// A socket bound to the loopback address of a family on a free port;
// listening when backlog >= 0. Without listening, connects are refused.
inline Fd BoundSocket(bool v6, int backlog, uint16_t& port) {
    int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(s, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof(*a);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(*a);
    }
    EXPECT_EQ(0, ::bind(s, reinterpret_cast<sockaddr*>(&ss), len));
    if (backlog >= 0) {
        EXPECT_EQ(0, ::listen(s, backlog));
    }
    EXPECT_EQ(0, ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len));
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return Fd(s);
}

// Records status reports. The records outlive the log object, since a
// socket reports its close from its destructor.
struct StatusLog {
    using Entries = std::vector<std::pair<THookSocketReason, UnicodeString>>;
    std::shared_ptr<Entries> store = std::make_shared<Entries>();
    Entries& entries = *store;
    void Attach(TBlockSocket& s) {
        auto st = store;
        s.OnStatus = [st](TBlockSocket*, THookSocketReason r, const UnicodeString& v) { st->emplace_back(r, v); };
    }
    std::vector<UnicodeString> Values(THookSocketReason r) const {
        std::vector<UnicodeString> out;
        for (const auto& e : entries)
            if (e.first == r) out.push_back(e.second);
        return out;
    }
    bool Has(THookSocketReason r) const { return !Values(r).empty(); }
};

inline UnicodeString U(const std::string& s) {
    UnicodeString r;
    for (char c : s) r.push_back(static_cast<unsigned char>(c));
    return r;
}

// A socket whose clock the test sets.
class TManualTickSocket : public TTCPBlockSocket {
public:
    uint32_t Tick = 0;

protected:
    uint32_t NowTick() override { return Tick; }
};

// Connects s to a loopback listener; the accepted end.
inline Fd ConnectToLoopbackPeer(TBlockSocket& s, bool v6 = false) {
    uint16_t port = 0;
    Fd listener = BoundSocket(v6, 8, port);
    s.ConnectTo(v6 ? u"::1" : u"127.0.0.1", U(std::to_string(port)));
    EXPECT_EQ(0, s.LastError);
    return Fd(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
}

struct ConnectedPair {
    TTCPBlockSocket client;
    Fd server;
    explicit ConnectedPair(bool v6 = false) : server(ConnectToLoopbackPeer(client, v6)) {}
    void Send(const std::string& s) { ASSERT_EQ(static_cast<ssize_t>(s.size()), ::send(server.fd, s.data(), s.size(), 0)); }
};

}  // namespace nuv::blcksock_test
