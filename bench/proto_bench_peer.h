// The server's side of a session for the protocol benchmarks: a loopback
// listener, a login answered with the newer variant, a one-network list,
// and plain blocking reads and writes on the accepted socket. Header-only;
// each benchmark program includes it once.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/speech_signal.h"
#include "foundation/nuv_daemon_util.h"
#include "net/nuv_kav_cli_proto.h"
#include "net/nuv_kav_logininfo.h"
#include "net/nuv_kav_server.h"

namespace protobench {

// Listener and accepted socket of one session. fd_ stays -1 until Accept has run, so Login must
// come before the calls that read or write.
class Peer {
public:
    Peer() {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves the port at 0, which asks the kernel for a free one.
        // getsockname then reads back the chosen port, so benchmarks running side by side don't
        // collide.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listenFd_, 4) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("benchmark listener on 127.0.0.1 failed");
        port_ = ntohs(a.sin_port);
    }
    ~Peer() {
        if (fd_ >= 0) ::close(fd_);
        ::close(listenFd_);
    }
    int Port() const { return port_; }

    void Accept() {
        pollfd p{listenFd_, POLLIN, 0};
        // accept on its own would block for good if the client never came. poll returns 1 when a
        // connection waits, 0 on timeout and -1 on error.
        if (::poll(&p, 1, 10000) != 1) throw std::runtime_error("the client did not connect");
        fd_ = ::accept(listenFd_, nullptr, nullptr);
    }
    // Reads until the text has come; throws after 10 s.
    void ReadUntil(const std::string& text) {
        std::string got;
        while (got.find(text) == std::string::npos) {
            // The 10 s limit is per wait, so each chunk that arrives starts it again.
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1) throw std::runtime_error("the client did not send " + text);
            char buf[4096];
            const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
            if (r <= 0) throw std::runtime_error("the client closed");
            // The text may be split over several reads, so the search runs over all that has been
            // collected. Bytes that arrive behind the text in the same read are dropped with got.
            got.append(buf, size_t(r));
        }
    }
    void Write(const std::string& bytes) { Write(bytes.data(), bytes.size()); }
    void Write(const char* p, size_t n) {
        while (n > 0) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
            // connection into an error return instead of a SIGPIPE that would end the program.
            const ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
            if (r <= 0) throw std::runtime_error("write to the client failed");
            p += r;
            n -= size_t(r);
        }
    }
    // Bytes the client sent since the last call, without waiting.
    size_t Discard() {
        size_t total = 0;
        char buf[4096];
        for (;;) {
            const ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            // An empty socket, a closed connection and an error all end the loop alike; the caller
            // gets just the count so far.
            if (r <= 0) return total;
            total += size_t(r);
        }
    }
    int Fd() const { return fd_; }

    // The newer login, up to the end of the networks list.
    void Login(uint32_t features) {
        Accept();
        ReadUntil("\r\n");
        // The feature bits go out in decimal: 0x8 becomes <SEF>8</SEF>.
        Write("2014004\r\n<SV>2014000</SV><AL>OK</AL><SEF>" + std::to_string(features) + "</SEF>\r\n");
        ReadUntil("RX0\r\n");
        // The literal is split because a hex escape takes all the hex digits that follow: "\x051"
        // would be the single byte 0x51.
        Write("\x05" "1\r\nMain\r\n");
    }

private:
    int listenFd_ = -1;
    int fd_ = -1;
    int port_ = 0;
};

// The engine's side: pool, TX input, ring, maker, records and a protocol
// logged in to a Peer.
struct Station {
    // pool is declared first because txInput and ring are constructed with it, and members are
    // initialised in this order.
    nuv::TNuvPoolBuffers pool;
    nuv::TNuvPoolFifo txInput;
    nuv::TKAVQueueFlat ring;
    nuv::TKAVConnectionMaker maker;
    nuv::TKAVServer server;
    nuv::TKAVLoginInfo info;
    nuv::TKAVLinkAttr attr;
    std::unique_ptr<nuv::TKAVProtocol> proto;
    std::atomic<bool> loggedIn{false};

    static nuv::TKAVAccount Account() {
        nuv::TKAVAccount a;
        a.Callsign = u"BENCH";
        a.EMailAddress = u"bench@example.org";
        a.Password = u"bench";
        a.CharsetName = u"UTF-8";
        return a;
    }

    // One thread plays both sides here: Connect has to return before the login is answered, since
    // peer.Login runs next on the same thread.
    Station(int poolCount, Peer& peer, uint32_t features)
        : pool(1288, poolCount),
          txInput(pool, 64),
          ring(1500, pool),
          maker(u"", nuv::KAV_PROXY_TYPE_NONE, u"", 0, u"", u"", 5, true, 5, 30, nullptr),
          info(Account()) {
        attr.Server = &server;
        attr.LoginInfo = &info;
        attr.SetUnicode(true);
        proto = std::make_unique<nuv::TKAVProtocol>(nuv::TKAVProtocolSettings{}, txInput, pool, ring, nullptr, maker);
        // The protocol gets a plain pointer to attr, which in turn points at server and info, so
        // these members must outlive proto.
        proto->LinkAttr = &attr;
        proto->ServerHost = u"127.0.0.1";
        proto->ServerPort = peer.Port();
        proto->UseProxy = 1;
        // Set before Connect so that the login cannot complete unnoticed.
        proto->OnLoggedIn = [this] { loggedIn = true; };
        proto->Connect();
        peer.Login(features);
        const uint32_t start = nuv::GetTickMs();
        while (!loggedIn) {
            if (nuv::GetTickMs() - start > 10000) throw std::runtime_error("no login");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        proto->EnableReceive();
    }
    // The protocol was given both queues, so it must be gone before they are emptied. Resetting it
    // here also ends it before loggedIn, which is declared later and would otherwise be destroyed
    // first while the callback still refers to it.
    ~Station() {
        proto->Shutdown();
        proto.reset();
        ring.Clear();
        txInput.Clear();
    }
};

}  // namespace protobench
