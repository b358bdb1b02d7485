// ctest: threaded
// Listening through a SOCKS proxy: the proxy binds a port for us (BIND),
// names it in its first reply, and names the peer that connected in its
// second one; the data then flows through the socket that asked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "foundation/nuv_str_base.h"
#include "foundation/nuv_types.h"
#include "net/nuv_snps_blcksock.h"
#include "tests/net/nuv_snps_blcksock_fixture.h"
#include "tests/support/peers.h"
#include "tests/support/proxy_servers.h"

namespace nuv {
namespace {

using namespace blcksock_test;

// SOCKS5 method reply: no authentication.
const std::string kNoAuth("\x05\x00", 2);

// A plain TCP connect to 127.0.0.1:port; the local port lands in localPort.
Fd ConnectPeer(int port, uint16_t& localPort) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(0, ::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    // The same variable is reused: getsockname overwrites the target address with the local one,
    // so sin_port below is the port the kernel chose for this end, not the one connected to.
    socklen_t len = sizeof(a);
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
    localPort = ntohs(a.sin_port);
    return s;
}

// Collects at least n bytes unless the stream ends or fails first. A result shorter than n
// therefore tells the caller that nothing more comes. It can also hold more than n, since each
// recv takes up to 256 bytes.
std::string ReadSome(int fd, size_t n) {
    std::string r;
    char buf[256];
    while (r.size() < n) {
        ssize_t got = ::recv(fd, buf, sizeof(buf), 0);
        if (got <= 0) break;
        r.append(buf, static_cast<size_t>(got));
    }
    return r;
}

// Against dante, both protocol versions. The proxy takes the request's
// address as the one the peer will come from, so the socket is bound to
// the loopback address first.
TEST(SocksListen, DanteBindsAcceptsAndCarriesData) {
    std::string why;
    auto proxy = test::ProxyProcess::Start(test::ProxyKind::Dante, why);
    TRESSEL_NEED_PEER(proxy != nullptr, why);
    struct Case {
        const char* name;
        TSocksType type;
    } cases[] = {
        {"SOCKS5", ST_Socks5},
        {"SOCKS4", ST_Socks4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TTCPBlockSocket l;
        // Failures must land in LastError for the checks below to print them; otherwise they would
        // leave the test as exceptions.
        l.RaiseExcept = false;
        l.SocksIP = u"127.0.0.1";
        l.SocksPort = U(std::to_string(proxy->Port()));
        l.SocksType = c.type;
        l.SocksTimeout = 20000;
        StatusLog log;
        log.Attach(l);
        // Port 0 lets the kernel choose. This has to come before StartListen, because the request
        // sent there names the address bound here.
        l.BindTo(u"127.0.0.1", u"0");
        ASSERT_EQ(0, l.LastError);
        l.StartListen(1);
        ASSERT_EQ(0, l.LastError) << TBlockSocket::GetErrorDesc(l.LastError);
        EXPECT_TRUE(l.SocksActive);
        EXPECT_TRUE(log.Has(HR_Listen));
        // The proxy's external address is 127.0.0.1; its port is new.
        EXPECT_EQ(u"127.0.0.1", l.SocksLocalHost);
        EXPECT_EQ(u"127.0.0.1", l.LocalAddressText());
        // After StartListen this is the port the proxy opened for us, no longer the one the socket
        // got from BindTo.
        const int listenPort = l.LocalPortNumber();
        ASSERT_GT(listenPort, 0);
        EXPECT_NE(listenPort, proxy->Port());
        // The peer is named only in the second reply, which AcceptConnection reads, so nothing is
        // known of it yet.
        EXPECT_TRUE(l.SocksRemoteHost.empty());

        uint16_t peerPort = 0;
        // The peer can connect before anyone accepts, as the proxy is already listening. That is
        // why one thread is enough for both ends.
        Fd peer = ConnectPeer(listenPort, peerPort);
        // No new descriptor appears here. The data flows over the connection that carried the
        // request, so accept returns the listening socket's own handle, and closing that handle
        // ends the transfer.
        ASSERT_EQ(l.Handle, l.AcceptConnection()) << TBlockSocket::GetErrorDesc(l.LastError);
        ASSERT_EQ(0, l.LastError) << TBlockSocket::GetErrorDesc(l.LastError);
        EXPECT_TRUE(log.Has(HR_Accept));
        EXPECT_EQ(u"127.0.0.1", l.RemoteAddressText());
        EXPECT_EQ(peerPort, l.RemotePortNumber());

        ASSERT_EQ(5, ::send(peer.fd, "hello", 5, 0));
        EXPECT_EQ("hello", l.ReceiveExactText(5, 10000));
        l.SendText("back\r\n");
        EXPECT_EQ("back\r\n", ReadSome(peer.fd, 6));
        l.CloseConnection();
        // ReadSome gives an empty string when recv finds the stream ended, so the close has to
        // travel through the proxy to the peer.
        EXPECT_EQ("", ReadSome(peer.fd, 1)) << "closing ends the peer's stream";
    }
}

// The request names where the socket is bound; the proxy's answers that
// refuse, or end before the second reply, fail with an error.
TEST(SocksListen, RequestBytesAndRefusals) {
    using test::FakeStep;
    // The length is given because the bytes hold zeros; without it the string would stop after the
    // first byte. The last two bytes are the port, high byte first: 0x30 * 256 + 0x39 = 12288 + 57
    // = 12345. In the reply below, 0x01 and 0xBB give 256 + 187 = 443.
    const std::string firstReply = std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x30\x39", 10);  // 127.0.0.1:12345
    const std::string peerReply = std::string("\x05\x00\x00\x01\x0a\x01\x02\x03\x01\xbb", 10);   // 10.1.2.3:443
    struct Case {
        const char* name;
        // The steps run in order. Read(3) takes the greeting: version, method count, one method.
        // Read(10) takes an IPv4 request: four header bytes, four of address, two of port.
        std::vector<FakeStep> script;
        int32_t listenError;
        int32_t acceptError;  // -1: accept not tried
    } cases[] = {
        {"bound and accepted",
         {FakeStep::Read(3), FakeStep::Send(kNoAuth), FakeStep::Read(10), FakeStep::Send(firstReply),
          FakeStep::Send(peerReply), FakeStep::HoldOpen()},
         0, 0},
        {"BIND refused (code 7)",
         {FakeStep::Read(3), FakeStep::Send(kNoAuth), FakeStep::Read(10),
          FakeStep::Send(std::string("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10)), FakeStep::HoldOpen()},
         ESRCH, -1},
        {"no acceptable method",
         {FakeStep::Read(3), FakeStep::Send("\x05\xff"), FakeStep::HoldOpen()}, ESRCH, -1},
        {"second reply refuses (code 5)",
         {FakeStep::Read(3), FakeStep::Send(kNoAuth), FakeStep::Read(10), FakeStep::Send(firstReply),
          FakeStep::Send(std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10)), FakeStep::HoldOpen()},
         0, ESRCH},
        {"closed before the second reply",
         {FakeStep::Read(3), FakeStep::Send(kNoAuth), FakeStep::Read(10), FakeStep::Send(firstReply),
          FakeStep::CloseNow()},
         0, ECONNRESET},
    };
    // Each case gets a fresh proxy and socket, so a refused or half-finished exchange cannot leak
    // into the next one.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeProxy fake(c.script);
        TTCPBlockSocket l;
        l.RaiseExcept = false;
        l.SocksIP = u"127.0.0.1";
        l.SocksPort = U(std::to_string(fake.Port()));
        l.SocksTimeout = 10000;
        StatusLog log;
        log.Attach(l);
        l.BindTo(u"127.0.0.1", u"0");
        ASSERT_EQ(0, l.LastError);
        // Must be read before StartListen. From then on LocalPortNumber answers with the proxy's
        // port, 12345, while the request carried this one.
        const uint16_t boundPort = static_cast<uint16_t>(l.LocalPortNumber());
        l.StartListen(1);
        EXPECT_EQ(c.listenError, l.LastError);
        EXPECT_EQ(c.listenError != 0, log.Has(HR_Error));
        if (c.listenError == 0) {
            EXPECT_EQ(u"127.0.0.1", l.LocalAddressText());
            EXPECT_EQ(12345, l.LocalPortNumber());
            // Drops the three greeting bytes, leaving the request. All of it has arrived by now,
            // since the script sends its first reply only after reading those ten bytes.
            const std::string request = fake.Received().substr(3);
            // Version 5, command 2 for BIND, a reserved zero, address type 1 for IPv4, then
            // 127.0.0.1. The port follows high byte first: 40000, which is 0x9C40, would be sent
            // as 9C 40.
            std::string want("\x05\x02\x00\x01\x7f\x00\x00\x01", 8);
            want.push_back(static_cast<char>(boundPort >> 8));
            want.push_back(static_cast<char>(boundPort & 0xFF));
            EXPECT_EQ(want, request) << "BIND names the bound address and port";
        }
        if (c.acceptError < 0) continue;
        const int32_t fd = l.AcceptConnection();
        EXPECT_EQ(c.acceptError, l.LastError);
        if (c.acceptError == 0) {
            // As with a real proxy, success returns the handle already in use; the script's second
            // reply alone stands for the peer.
            EXPECT_EQ(l.Handle, fd);
            EXPECT_EQ(u"10.1.2.3", l.RemoteAddressText());
            EXPECT_EQ(443, l.RemotePortNumber());
        } else {
            EXPECT_EQ(-1, fd) << "a failed accept gives no descriptor";
        }
    }
}

// A proxy that names its any address in the first reply is reached at its
// own address.
TEST(SocksListen, AnyAddressInTheReplyBecomesTheProxyAddress) {
    using test::FakeStep;
    test::FakeProxy fake({FakeStep::Read(3), FakeStep::Send(kNoAuth), FakeStep::Read(10),
                          FakeStep::Send(std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x04\xd2", 10)),
                          FakeStep::HoldOpen()});
    TTCPBlockSocket l;
    l.RaiseExcept = false;
    l.SocksIP = u"127.0.0.1";
    l.SocksPort = U(std::to_string(fake.Port()));
    l.SocksTimeout = 10000;
    l.BindTo(u"127.0.0.1", u"0");
    l.StartListen(1);
    ASSERT_EQ(0, l.LastError);
    EXPECT_EQ(u"127.0.0.1", l.SocksLocalHost);
    // Only the address is replaced. The port is taken as sent: 0x04 * 256 + 0xD2 = 1024 + 210 =
    // 1234.
    EXPECT_EQ(1234, l.LocalPortNumber());
}

// A socket bound to no address names this machine, by name, and port 0.
TEST(SocksListen, UnboundSocketNamesThisMachine) {
    using test::FakeStep;
    // The socket comes before the proxy here, because the script has to know the length of this
    // machine's name to read the whole request.
    TTCPBlockSocket l;
    const AnsiString name = DefaultUnicodeToAnsi(l.LocalHostName());
    ASSERT_FALSE(name.empty());
    // The request gives the length of the name in a single byte, so 255 is the longest that fits.
    ASSERT_LT(name.size(), 256u);
    // The 7 is four header bytes, one length byte and two port bytes. A name of 6 characters makes
    // a request of 13.
    test::FakeProxy fake({FakeStep::Read(3), FakeStep::Send(kNoAuth), FakeStep::Read(static_cast<int>(7 + name.size())),
                          FakeStep::Send(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\xd2", 10)),
                          FakeStep::HoldOpen()});
    l.RaiseExcept = false;
    l.SocksIP = u"127.0.0.1";
    l.SocksPort = U(std::to_string(fake.Port()));
    l.SocksTimeout = 10000;
    l.StartListen(1);
    ASSERT_EQ(0, l.LastError);
    std::string want("\x05\x02\x00\x03", 4);
    want.push_back(static_cast<char>(name.size()));
    want += name;
    // The explicit length keeps both zero bytes of the port; as a plain C string they would append
    // nothing.
    want.append("\x00\x00", 2);
    EXPECT_EQ(want, fake.Received().substr(3));
    EXPECT_EQ(1234, l.LocalPortNumber());
}

}  // namespace
}  // namespace nuv
