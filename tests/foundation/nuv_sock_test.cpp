// ctest: threaded
#include "foundation/nuv_sock.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/support/loopback.h"

namespace nuv {
namespace {

// A connected loopback TCP pair, both ends non-blocking.
using test::TcpPair;

// Waits up to 10 seconds for data or for the close of the peer, since even loopback traffic may
// arrive late. A failed assertion leaves only this helper, and the calling test goes on.
void AwaitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
}

std::string Num(int v) { return std::to_string(v); }

// ---- Error texts -------------------------------------------------------------

TEST(SockErrorText, BothFormsOfEveryCode) {
    struct Case {
        int32_t code;
        const char* text;
        std::string expected;
    };
    // The code -7 has a fixed text of its own, without a number, and the text passed in is
    // dropped. The others show number and text as given, even when the text is empty.
    const Case cases[] = {
        {-7, "ignored", "Socket error: Host not found"},
        {61, "Connection refused", "Socket error (61): Connection refused"},
        {0, "Success", "Socket error (0): Success"},
        {-2, "", "Socket error (-2): "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatSocketErrorA(c.code, c.text), c.expected);
        const std::string t = c.text;
        EXPECT_EQ(FormatSocketError(c.code, UnicodeString(t.begin(), t.end())),
                  UnicodeString(c.expected.begin(), c.expected.end()));
    }
    EXPECT_EQ(OsErrorText(ENOENT), std::string(strerror(ENOENT)));
    // This form takes only the code and looks up the system text itself.
    EXPECT_EQ(FormatSocketErrorCodeA(ECONNREFUSED),
              "Socket error (" + Num(ECONNREFUSED) + "): " + strerror(ECONNREFUSED));
    EXPECT_EQ(FormatSocketErrorCodeA(-7), "Socket error: Host not found");
}

// A host with colons gets brackets, so that the port stays separable: ::1 becomes [::1]:10022. An
// empty host or a negative port is written as it stands.
TEST(SockErrorText, HostAndPort) {
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        {u"::1", u"[::1]:10022"},
        {u"localhost", u"localhost:10022"},
        {u"192.0.2.7", u"192.0.2.7:10022"},
        {u"", u":10022"},
    };
    for (auto [host, text] : cases) EXPECT_EQ(FormatHostPort(host, 10022), text);
    EXPECT_EQ(FormatHostPort(u"h", -1), u"h:-1");
}

// ---- Receive and send ---------------------------------------------------------

TEST(SockTransfer, ReceiveFoldsWouldBlockAndCloseIntoCodes) {
    // Code and count must be read together: 0 with count 0 means nothing has arrived yet, while a
    // closed peer gives ECONNRESET with count 0.
    TcpPair p;
    char buf[16];
    int32_t count = 99;
    EXPECT_EQ(SockRecv(p.b, buf, sizeof buf, 0, count), 0) << "nothing there yet";
    EXPECT_EQ(count, 0);

    ASSERT_EQ(write(p.a, "hello", 5), 5);
    AwaitReadable(p.b);
    EXPECT_EQ(SockRecv(p.b, buf, sizeof buf, 0, count), 0);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    // The connection is still open here. A receive of 0 bytes returns 0 just like the end of the
    // stream, so callers must not pass an empty buffer.
    EXPECT_EQ(SockRecv(p.b, buf, 0, 0, count), ECONNRESET) << "a probe of 0 bytes reads as closed";
    EXPECT_EQ(count, 0);

    CloseFdAndReset(p.a);
    AwaitReadable(p.b);
    count = 99;
    EXPECT_EQ(SockRecv(p.b, buf, sizeof buf, 0, count), ECONNRESET);
    EXPECT_EQ(count, 0);

    int32_t bad = -1;
    // Other errors come back as their errno, and the count is cleared here too.
    EXPECT_EQ(SockRecv(bad, buf, sizeof buf, 0, count), EBADF);
    EXPECT_EQ(count, 0);
}

TEST(SockTransfer, SendOnFullSocketMovesNothingAndDeadPeerGivesErrorNotSignal) {
    TcpPair p;
    std::string chunk(65536, 'z');
    int32_t count = 0;
    int rounds = 0;
    // Nobody reads the other end, so the buffers fill up until a send moves nothing. That is
    // reported as code 0 with count 0, not as an error.
    for (;;) {
        ASSERT_EQ(SockSend(p.a, chunk.data(), static_cast<int32_t>(chunk.size()), 0, count), 0);
        if (count == 0) break;
        ASSERT_LT(++rounds, 100000) << "the socket never filled";
    }
    EXPECT_EQ(count, 0);

    // Peer gone: the error comes back as a code; SIGPIPE must not kill us.
    TcpPair q;
    CloseFdAndReset(q.b);
    int code = 0;
    // The first send may still be accepted, because the reset comes only in answer to it; hence
    // the repetition.
    for (int i = 0; i < 1000 && code == 0; ++i) {
        code = SockSend(q.a, "x", 1, 0, count);
        if (code == 0) {
            pollfd pf{q.a, POLLIN, 0};
            poll(&pf, 1, 10);
        }
    }
    // Which of the two comes depends on whether the reset has already been reported when the send
    // is made.
    EXPECT_TRUE(code == EPIPE || code == ECONNRESET) << code;
    EXPECT_EQ(count, 0);
}

TEST(SockTransfer, PendingErrorOfRefusedConnect) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 lets the kernel choose a free port; getsockname then tells which one it was.
    bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
    close(l);  // nobody listens on that port now
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int r = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int32_t err = -1;
    // A refusal may also come at once from connect itself. Then there is nothing left to wait for,
    // and the later check for a pending 0 still holds.
    if (r != 0 && errno == EINPROGRESS) {
        pollfd pf{s, POLLOUT, 0};
        ASSERT_EQ(poll(&pf, 1, 10000), 1);
        // Two results: the return value says whether the query worked, err holds the error of the
        // connect. Here the query succeeds and the connect has failed.
        EXPECT_EQ(SockPendingError(s, err), 0);
        EXPECT_EQ(err, ECONNREFUSED);
    }
    EXPECT_EQ(SockPendingError(s, err), 0);
    EXPECT_EQ(err, 0) << "reading clears it";
    close(s);

    int pf[2];
    ASSERT_EQ(pipe(pf), 0);
    err = 1234;
    // A pipe has no socket options, so the query itself fails.
    EXPECT_EQ(SockPendingError(pf[0], err), ENOTSOCK);
    EXPECT_EQ(err, 1234) << "untouched on failure";
    close(pf[0]);
    close(pf[1]);
}

// ---- Descriptors ----------------------------------------------------------------

TEST(SockDescriptors, CloseAndResetOnlyOnce) {
    int32_t fd = -1;
    EXPECT_EQ(SockCloseAndReset(fd), 0);
    EXPECT_EQ(fd, -1);

    TcpPair p;
    int32_t s = p.a;
    // Takes the descriptor out of the pair, so that s alone stands for it.
    p.a = -1;
    EXPECT_EQ(SockCloseAndReset(s), 0);
    EXPECT_EQ(s, -1);
    EXPECT_EQ(SockCloseAndReset(s), 0);
    int32_t again = p.b;  // the other end, to check that a second call changes nothing
    EXPECT_NE(fcntl(again, F_GETFD), -1);

    int32_t plain = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Keeps the number after plain has been set to -1, to ask the system whether it was really
    // closed.
    int32_t copy = plain;
    CloseFdAndReset(plain);
    EXPECT_EQ(plain, -1);
    EXPECT_EQ(fcntl(copy, F_GETFD), -1) << "closed";
    // With -1 this does nothing, so a repeated call cannot hit a descriptor opened in the
    // meantime.
    CloseFdAndReset(plain);

    // A descriptor that is no longer open: the close error is reported.
    EXPECT_EQ(SockClose(copy), EBADF);
}

TEST(SockDescriptors, NonBlockingMode) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(fcntl(p[0], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(SetFdNonBlocking(p[0]), 0);
    EXPECT_NE(fcntl(p[0], F_GETFL) & O_NONBLOCK, 0);
    char c;
    // The pipe is empty and its write end open: without the flag this read would block forever.
    EXPECT_EQ(read(p[0], &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(SetFdNonBlocking(p[0]), EBADF);
}

// ---- Host lookup -------------------------------------------------------------------

TEST(SockHostLookup, ResolvesNamesAndAddressTextsToIPv4) {
    // Addresses are held in network byte order, so the constant has to be converted before it is
    // compared.
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    for (const char* name : {"localhost", "127.0.0.1"}) {
        auto e = LookupHostEntry(name);
        ASSERT_NE(e, nullptr) << name;
        EXPECT_FALSE(e->HostName.empty());
        ASSERT_FALSE(e->Addresses.empty());
        EXPECT_EQ(e->Addresses.front(), loopback) << name;
        for (uint32_t a : e->Addresses) EXPECT_NE(a, 0u);
    }
}

TEST(SockHostLookup, UnknownOrEmptyNameGivesNothing) {
    // Never a stand-in address such as 127.0.0.1.
    for (const char* name : {"", "no-such-host.invalid", "::1", "256.1.1.1x"})
        EXPECT_EQ(LookupHostEntry(name), nullptr) << name;
}

TEST(SockHostLookup, CopiesTheSystemRecord) {
    // A failed lookup yields a null record, which is passed on as null.
    EXPECT_EQ(HostEntryFromHostent(nullptr), nullptr);
    char name[] = "gw.example.org";
    char alias1[] = "gw";
    char alias2[] = "xn--bcher-kva.example";
    // Both lists end with a null pointer and carry no count.
    char* aliases[] = {alias1, alias2, nullptr};
    unsigned char a1[4] = {192, 0, 2, 1};
    unsigned char a2[4] = {198, 51, 100, 7};
    char* addrs[] = {reinterpret_cast<char*>(a1), reinterpret_cast<char*>(a2), nullptr};
    hostent he{};
    he.h_name = name;
    he.h_aliases = aliases;
    he.h_addrtype = AF_INET;
    he.h_length = 4;
    he.h_addr_list = addrs;
    auto e = HostEntryFromHostent(&he);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->HostName, u"gw.example.org");
    ASSERT_EQ(e->Aliases.size(), 2u);
    EXPECT_EQ(e->Aliases[0], u"gw");
    EXPECT_EQ(e->Aliases[1], u"b\u00fccher.example");  // "xn--" labels come back decoded
    ASSERT_EQ(e->Addresses.size(), 2u);
    uint32_t v1, v2;
    // Copying the bytes keeps their network order, whatever the byte order of the machine.
    std::memcpy(&v1, a1, 4);
    std::memcpy(&v2, a2, 4);
    EXPECT_EQ(e->Addresses[0], v1);
    EXPECT_EQ(e->Addresses[1], v2);
    // The copy is independent of the system's record.
    name[0] = 'X';
    // Together with the changed name above, this would show through if the entry still pointed
    // into the record.
    a1[0] = 0;
    EXPECT_EQ(e->HostName, u"gw.example.org");
    EXPECT_EQ(e->Addresses[0], v1);
}

}  // namespace
}  // namespace nuv
