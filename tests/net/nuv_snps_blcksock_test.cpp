// ctest: threaded
#include "net/nuv_snps_blcksock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/nuv_sock.h"
#include "foundation/nuv_types.h"
#include "tests/support/loopback.h"
#include "tests/net/nuv_snps_blcksock_fixture.h"
#include "tests/support/proxy_servers.h"

namespace nuv {
namespace {

// ---- Loopback peers -------------------------------------------------------------

using namespace blcksock_test;
using test::MachineHasIPv6;

// A listener whose accept queue is full: connects to it stay pending,
// because the SYNs are dropped, so they run into their time-out.
struct FullListener {
    Fd listener;
    // Kept open as long as the listener, so that the queue stays as the constructor left it.
    std::vector<Fd> fillers;
    uint16_t port = 0;
    explicit FullListener(bool v6) {
        // Assigned in the body on purpose. In an initialiser list this would run before the
        // default value of port, declared further down, and that 0 would wipe out the number
        // stored here.
        listener = BoundSocket(v6, 0, port);
        for (int i = 0; i < 32; ++i) {
            // Non-blocking, so that connect returns at once and the poll below decides whether the
            // queue still took this one.
            Fd s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            sockaddr_storage ss{};
            socklen_t len = 0;
            if (v6) {
                auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
                a->sin6_family = AF_INET6;
                a->sin6_addr = in6addr_loopback;
                a->sin6_port = htons(port);
                len = sizeof(*a);
            } else {
                auto* a = reinterpret_cast<sockaddr_in*>(&ss);
                a->sin_family = AF_INET;
                a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a->sin_port = htons(port);
                len = sizeof(*a);
            }
            ::connect(s.fd, reinterpret_cast<sockaddr*>(&ss), len);
            pollfd p{s.fd, POLLOUT, 0};
            // A connect that the queue takes completes on loopback well within this time. A result
            // of 0 means the handshake got no answer.
            int r = ::poll(&p, 1, 500);
            // Stored before the check, so that the stuck connect is kept open as well.
            fillers.push_back(std::move(s));
            if (r == 0) return;  // this one is stuck: the queue is full
        }
        ADD_FAILURE() << "accept queue never filled";
    }
};

// The descriptor must be open: fcntl answers -1 for a bad one, and with all its bits set that
// would read as non-blocking.
bool IsNonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// ---- Per-family fixture -------------------------------------------------------------

class SocketFamilyTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the tests need no check of their
        // own.
        if (GetParam() && !MachineHasIPv6()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    bool V6() const { return GetParam(); }
    // Written exactly as the address methods return them, so the tests use one string both to
    // connect and to compare.
    UnicodeString Host() const { return V6() ? u"::1" : u"127.0.0.1"; }
    static UnicodeString Port(uint16_t p) { return U(std::to_string(p)); }
};

INSTANTIATE_TEST_SUITE_P(Loopback, SocketFamilyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

// ---- Blocking and timed connect --------------------------------------------------------

TEST_P(SocketFamilyTest, BlockingConnectReportsItsStepsAndAddresses) {
    uint16_t port = 0;
    Fd l = BoundSocket(V6(), 8, port);
    TTCPBlockSocket s;
    StatusLog log;
    log.Attach(s);
    s.ConnectTo(Host(), Port(port));
    ASSERT_EQ(0, s.LastError);
    EXPECT_NE(-1, s.Handle);
    EXPECT_EQ(Host(), s.RemoteAddressText());
    EXPECT_EQ(port, s.RemotePortNumber());
    EXPECT_EQ(Host(), s.LocalAddressText());
    // Only the first three places and the last are fixed; other reports may stand between them.
    ASSERT_GE(log.entries.size(), 4u);
    EXPECT_EQ(HR_ResolvingBegin, log.entries[0].first);
    // Host and port are joined by a plain colon without brackets, so IPv6 gives a text like
    // "::1:8080".
    EXPECT_EQ(Host() + u":" + Port(port), log.entries[0].second);
    EXPECT_EQ(HR_ResolvingEnd, log.entries[1].first);
    EXPECT_EQ(HR_SocketCreate, log.entries[2].first);
    EXPECT_EQ(V6() ? u"IPv6" : u"IPv4", log.entries[2].second);
    EXPECT_EQ(HR_Connect, log.entries.back().first);
    EXPECT_EQ(Host() + u":" + Port(port), log.entries.back().second);
}

TEST_P(SocketFamilyTest, RefusedConnectSetsTheErrorOrRaises) {
    uint16_t port = 0;
    // Held open through the whole test. While it is bound, no other program can take the port and
    // accept the connect.
    Fd closed = BoundSocket(V6(), -1, port);  // bound, not listening
    // With 0 the connect simply blocks, with 3000 it goes through the timed path, which changes
    // the socket's mode for a while. Both must end the same way.
    for (int32_t timeout : {0, 3000}) {
        SCOPED_TRACE(timeout);
        TTCPBlockSocket s;
        s.RaiseExcept = false;
        s.ConnectionTimeout = timeout;
        StatusLog log;
        log.Attach(s);
        s.ConnectTo(Host(), Port(port));
        EXPECT_EQ(ECONNREFUSED, s.LastError);
        EXPECT_EQ(u"Connection refused", s.LastErrorDesc);
        // Comparing the whole list also shows that the failure is reported once and not at several
        // levels.
        EXPECT_EQ(std::vector<UnicodeString>{FormatSocketError(ECONNREFUSED, U(OsErrorText(ECONNREFUSED)))},
                  log.Values(HR_Error));
        EXPECT_FALSE(log.Has(HR_Connect));
        // The descriptor outlives a refused connect, so its mode can still be read here.
        EXPECT_FALSE(IsNonBlocking(s.Handle)) << "mode restored after a timed connect";
    }
    // RaiseExcept is left alone: raising is the default.
    TTCPBlockSocket raising;
    try {
        raising.ConnectTo(Host(), Port(port));
        FAIL() << "no exception";
    } catch (const ESynapseError& e) {
        // The exception carries the number, the bare system text and the composed message
        // separately, so a handler need not take the message apart.
        EXPECT_EQ(ECONNREFUSED, e.ErrorCode);
        EXPECT_EQ(FormatSocketErrorCodeA(ECONNREFUSED), e.Message());
        EXPECT_EQ(OsErrorText(ECONNREFUSED), e.ErrorMessage);
        EXPECT_STREQ("ESynapseError", e.ClassName());
    }
}

TEST_P(SocketFamilyTest, TimedConnectConnectsOrTimesOut) {
    uint16_t port = 0;
    Fd l = BoundSocket(V6(), 8, port);
    TTCPBlockSocket ok;
    ok.ConnectionTimeout = 5000;
    ok.ConnectTo(Host(), Port(port));
    EXPECT_EQ(0, ok.LastError);
    EXPECT_FALSE(IsNonBlocking(ok.Handle));

    // The connect must neither succeed nor be refused for the time-out to be reached, and a full
    // queue gives just that.
    FullListener full(V6());
    TTCPBlockSocket s;
    s.RaiseExcept = false;
    s.ConnectionTimeout = 300;
    s.SetNonBlocking(true);  // the mode from before the connect comes back
    s.ConnectTo(Host(), Port(full.port));
    EXPECT_EQ(ETIMEDOUT, s.LastError);
    EXPECT_TRUE(IsNonBlocking(s.Handle));
}

TEST_P(SocketFamilyTest, TimedConnectWaitsThroughTheConnectHook) {
    FullListener full(V6());
    TTCPBlockSocket s;
    s.RaiseExcept = false;
    // Long enough that ending through the hook cannot be mistaken for a time-out.
    s.ConnectionTimeout = 60000;
    uint32_t seenTimeout = 0;
    // The owner's waiter was woken: the hook ends the wait with EINTR.
    s.OnExtCanConnect = [&](TBlockSocket*, uint32_t t, int32_t& err) {
        seenTimeout = t;
        // The hook's error becomes LastError unchanged, so the owner can tell its own wake-up from
        // ETIMEDOUT.
        err = EINTR;
        return false;
    };
    s.ConnectTo(Host(), Port(full.port));
    EXPECT_EQ(60000u, seenTimeout);
    EXPECT_EQ(EINTR, s.LastError);
}

// ---- Asynchronous connect ----------------------------------------------------------

// Waits for the socket to become writable, as the owner's waiter would.
bool WaitWritableFd(int fd) {
    pollfd p{fd, POLLOUT, 0};
    // A failed connect wakes the poll as well, since POLLERR and POLLHUP are reported unasked. The
    // connect check afterwards tells the two outcomes apart.
    return ::poll(&p, 1, 10000) > 0;
}

TEST_P(SocketFamilyTest, AsyncConnectConnectedAndRefused) {
    uint16_t port = 0;
    Fd l = BoundSocket(V6(), 8, port);
    TTCPBlockSocket s;
    s.RaiseExcept = false;
    s.SetNonBlocking(true);
    s.ConnectionTimeout = 10000;
    StatusLog log;
    log.Attach(s);
    uint8_t r = s.ConnectAsyncStart(Host(), Port(port));
    // The result is 0 for connected, 1 for failed and 2 for still under way. A loopback connect
    // may finish at once, so the waiting part is optional.
    if (r == 2) {
        EXPECT_EQ(1, s.AsyncState);
        EXPECT_EQ(kAsyncWaitConnect, s.AsyncWaitEvents);
        // No time has been used up yet, so the whole time-out is offered to the waiter.
        EXPECT_EQ(10000, s.AsyncWaitTime);
        ASSERT_TRUE(WaitWritableFd(s.Handle));
        r = s.ConnectAsyncCheck();
    }
    EXPECT_EQ(0, r);
    EXPECT_EQ(0, s.LastError);
    EXPECT_EQ(0, s.AsyncState);
    EXPECT_EQ(port, s.RemotePortNumber());

    uint16_t closedPort = 0;
    Fd closed = BoundSocket(V6(), -1, closedPort);
    TTCPBlockSocket f;
    f.RaiseExcept = false;
    f.SetNonBlocking(true);
    f.ConnectionTimeout = 10000;
    // The refusal may come back directly or only with the check, so both ways lead to the same
    // expectations.
    r = f.ConnectAsyncStart(Host(), Port(closedPort));
    if (r == 2) {
        ASSERT_TRUE(WaitWritableFd(f.Handle));
        r = f.ConnectAsyncCheck();
    }
    EXPECT_EQ(1, r);
    EXPECT_EQ(ECONNREFUSED, f.LastError);
}

TEST_P(SocketFamilyTest, AsyncConnectTimesOutAtExactlyTheTimeoutTick) {
    FullListener full(V6());
    // Start ticks: an ordinary one, and ones just before the 32-bit wrap.
    for (uint32_t start : {1000u, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(start);
        // Time moves only when the test sets Tick, so five seconds pass without waiting and the
        // boundary can be hit to the millisecond.
        TManualTickSocket s;
        s.RaiseExcept = false;
        s.SetNonBlocking(true);
        s.ConnectionTimeout = 5000;
        s.Tick = start;
        ASSERT_EQ(2, s.ConnectAsyncStart(Host(), Port(full.port)));
        EXPECT_EQ(start, s.AsyncStartTick);

        // Starting at 0xFFFFFFF0, the sum wraps to 4983. Unsigned subtraction of the start still
        // gives 4999 elapsed, which leaves 1 ms to wait.
        s.Tick = start + 4999;  // wraps past zero for the late starts
        EXPECT_EQ(2, s.ConnectAsyncWait());
        EXPECT_EQ(1, s.AsyncWaitTime);
        EXPECT_EQ(kAsyncWaitConnect, s.AsyncWaitEvents);
        EXPECT_EQ(0, s.LastError);

        // The limit is inclusive: 5000 elapsed of 5000 is already a time-out.
        s.Tick = start + 5000;
        EXPECT_EQ(1, s.ConnectAsyncWait());
        EXPECT_EQ(ETIMEDOUT, s.LastError);
        EXPECT_EQ(1, s.AsyncState) << "a time-out leaves the attempt for the owner to end";
        // The check applies the same limit as the wait, here with the tick passed in instead of
        // read from the clock.
        EXPECT_EQ(1, s.ConnectAsyncCheckAt(start + 5000));
        EXPECT_EQ(ETIMEDOUT, s.LastError);
        // A tick before the start reads as a huge elapsed time.
        EXPECT_EQ(1, s.ConnectAsyncWaitAt(start - 1));

        // Attached only now, so the one error recorded below must come from the report call, which
        // also ends the attempt by setting the state back to 0.
        StatusLog log;
        log.Attach(s);
        s.ConnectAsyncReportError(s.LastError);
        EXPECT_EQ(0, s.AsyncState);
        EXPECT_EQ(std::vector<UnicodeString>{FormatSocketError(ETIMEDOUT, U(OsErrorText(ETIMEDOUT)))},
                  log.Values(HR_Error));
    }
}

TEST(AsyncConnect, MisuseAndZeroTimeout) {
    uint16_t port = 0;
    Fd l = BoundSocket(false, 8, port);
    TTCPBlockSocket blocking;
    blocking.ConnectionTimeout = 1000;
    try {
        // The socket was never made non-blocking, so the call is refused as misuse before any
        // connect.
        blocking.ConnectAsyncStart(u"127.0.0.1", U(std::to_string(port)));
        FAIL() << "no exception";
    } catch (const ESynapseError&) {
        // Handlers are tried in order. Misuse must not look like a network failure, so the
        // socket's own exception class is ruled out before the general one is accepted.
        FAIL() << "wrong class";
    } catch (const Exception& e) {
        EXPECT_EQ("Async connect not allowed with blocking mode", e.Message());
    }

    TTCPBlockSocket idle;
    // Run 0 tries the check, run 1 the wait. Both need an attempt that has been started, which
    // this socket never did.
    for (int i = 0; i < 2; ++i) {
        try {
            if (i == 0)
                idle.ConnectAsyncCheckAt(0);
            else
                idle.ConnectAsyncWaitAt(0);
            FAIL() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ("Invalid mode for direct async connection", e.Message());
        }
    }

    TTCPBlockSocket zero;
    zero.RaiseExcept = false;
    zero.SetNonBlocking(true);
    // Zero does not mean "no limit" here: the time is up as soon as the attempt begins, so it
    // fails at once.
    zero.ConnectionTimeout = 0;
    EXPECT_EQ(1, zero.ConnectAsyncStart(u"127.0.0.1", U(std::to_string(port))));
    EXPECT_EQ(ETIMEDOUT, zero.LastError);
    // Nothing reached the listener.
    pollfd p{l.fd, POLLIN, 0};
    // A connection in the accept queue would make the listener readable, so a quiet poll proves
    // that none was made.
    EXPECT_EQ(0, ::poll(&p, 1, 200));
}

// ---- Names and ports -------------------------------------------------------------------

// A label longer than 63 bytes cannot be put into a DNS query, so the
// resolver fails at once without asking any server.
const UnicodeString kUnresolvable = u"a" + UnicodeString(63, u'b') + u".invalid";

TEST(ConnectErrors, UnresolvableHostIsHostNotFoundNeverLoopback) {
    uint16_t port = 0;
    Fd l = BoundSocket(false, 8, port);
    const UnicodeString hosts[] = {kUnresolvable, u"abc\u4E2D.example"};
    for (const auto& host : hosts) {
        for (bool async : {false, true}) {
            TTCPBlockSocket s;
            s.RaiseExcept = false;
            // Needed for the asynchronous half, which is refused on a blocking socket; the plain
            // connect fails before the mode matters.
            s.SetNonBlocking(true);
            s.ConnectionTimeout = 1000;
            StatusLog log;
            log.Attach(s);
            if (async)
                EXPECT_EQ(1, s.ConnectAsyncStart(host, U(std::to_string(port))));
            else
                s.ConnectTo(host, U(std::to_string(port)));
            EXPECT_EQ(SockErrHostNotFound, s.LastError);
            EXPECT_EQ(u"Host not found", s.LastErrorDesc);
            // Resolving comes first, so its failure leaves no descriptor behind.
            EXPECT_EQ(-1, s.Handle);
            ASSERT_FALSE(log.Values(HR_Error).empty());
            EXPECT_EQ(u"Socket error: Host not found", log.Values(HR_Error)[0]);
        }
    }
    // The port belongs to a live listener. Had either name been turned into a loopback address,
    // the connect would show up here.
    pollfd p{l.fd, POLLIN, 0};
    EXPECT_EQ(0, ::poll(&p, 1, 200)) << "an unresolvable name reached this machine";
}

TEST(ConnectErrors, PortOutsideTheRangeIsAnErrorNotWrapped) {
    uint16_t port = 0;
    Fd l = BoundSocket(false, 8, port);
    // 65536 + port would wrap onto the listener.
    const std::string wrapped = std::to_string(65536 + port);
    // Zero, just too large, negative, too large for 32 bits, and a name no service has: each must
    // end as EINVAL.
    const char* ports[] = {"0", "70000", "-1", "99999999999", "nosuchservice"};
    std::vector<std::string> all(ports, ports + 5);
    all.push_back(wrapped);
    for (const auto& p : all) {
        TTCPBlockSocket s;
        s.RaiseExcept = false;
        s.ConnectTo(u"127.0.0.1", U(p));
        EXPECT_EQ(EINVAL, s.LastError) << p;
    }
    pollfd pf{l.fd, POLLIN, 0};
    EXPECT_EQ(0, ::poll(&pf, 1, 200));

    TTCPBlockSocket s;
    EXPECT_EQ(80, s.ResolvePortNumber("http"));
    EXPECT_EQ(10022, s.ResolvePortNumber("10022"));
    // Zero is the failure result, as it is no port one can connect to.
    EXPECT_EQ(0, s.ResolvePortNumber("65536"));
    // Starts with an entry, to show that a failed lookup empties the list instead of leaving old
    // names in it.
    std::vector<AnsiString> list{"stale"};
    s.ResolveNameList(kUnresolvable, list);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ("", s.ResolveFirstAddress(kUnresolvable));
    // Host names are compared without regard to case.
    EXPECT_EQ("127.0.0.1", s.ResolveFirstAddress(u"LocalHost"));
}

// ---- Options and the creation hook ---------------------------------------------------------

TEST(SocketOptions, QueuedOptionsApplyInRequestOrderAfterTheCreationHook) {
    uint16_t port = 0;
    Fd l = BoundSocket(false, 8, port);
    for (bool last : {false, true}) {
        TTCPBlockSocket s;
        StatusLog log;
        log.Attach(s);
        // The opposite value is queued first, so only applying the requests in order ends with the
        // wanted mode. Another order, or keeping just the first request, would leave the other
        // one.
        s.SetNonBlocking(!last);
        s.SetReuseAddress(true);
        s.SetNonBlocking(last);
        // Asking for the same option twice makes two entries; nothing is merged, so the later one
        // decides.
        ASSERT_EQ(3u, s.QueuedOptions().size());
        bool hookRan = false;
        s.OnExtSocketCreated = [&](TBlockSocket* sender, int32_t fd) {
            hookRan = true;
            EXPECT_EQ(&s, sender);
            EXPECT_EQ(s.Handle, fd);
            EXPECT_FALSE(IsNonBlocking(fd)) << "an option came before the hook";
            // Starts as 1, so the check passes only if getsockopt really reports the option as
            // off.
            int on = 1;
            socklen_t len = sizeof(on);
            ::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, &len);
            EXPECT_EQ(0, on);
            // The hook sees the descriptor before the status handler hears of it.
            EXPECT_FALSE(log.Has(HR_SocketCreate));
        };
        s.ConnectionTimeout = 0;
        s.ConnectTo(u"127.0.0.1", U(std::to_string(port)));
        ASSERT_TRUE(hookRan);
        if (last) {
            // A non-blocking connect on loopback may still be completing.
            EXPECT_TRUE(s.LastError == 0 || s.LastError == EINPROGRESS);
        } else {
            EXPECT_EQ(0, s.LastError);
        }
        // The mode is checked on the descriptor and in the socket's own field, as the two have to
        // agree.
        EXPECT_EQ(last, IsNonBlocking(s.Handle));
        EXPECT_EQ(last, s.NonBlocking);
        EXPECT_TRUE(s.QueuedOptions().empty());
        // Starts as 0 this time, so that a failed query cannot look like an option that was set.
        int on = 0;
        socklen_t len = sizeof(on);
        ::getsockopt(s.Handle, SOL_SOCKET, SO_REUSEADDR, &on, &len);
        EXPECT_NE(0, on);
    }
    // Closing discards what is still queued.
    TTCPBlockSocket s;
    s.SetNoDelay(true);
    // No descriptor was ever created here; closing clears the queue all the same, so old options
    // cannot reach a later socket.
    s.AbortConnection();
    EXPECT_TRUE(s.QueuedOptions().empty());
}

// ---- Transfer --------------------------------------------------------------------------

TEST_P(SocketFamilyTest, SendLargerThanOneChunkGoesInChunks) {
    ConnectedPair pair(V6());
    StatusLog log;
    log.Attach(pair.client);
    std::string data(200000, '\0');
    // i * 7 alone repeats every 256 bytes and would look the same in every 65536-byte chunk. The
    // shifted term adds 128 from one chunk to the next, so swapped neighbours show.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 9));
    std::string got;
    // The data may be more than the socket buffers hold. Without someone reading at the same time,
    // the blocking send could wait forever.
    std::thread reader([&] {
        char buf[8192];
        while (got.size() < data.size()) {
            ssize_t n = ::recv(pair.server.fd, buf, sizeof(buf), 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
    });
    EXPECT_EQ(200000, pair.client.SendText(data));
    // got belongs to the reader until the join; only afterwards may this thread look at it.
    reader.join();
    EXPECT_EQ(0, pair.client.LastError);
    EXPECT_TRUE(got == data);
    // One report per chunk: three times 65536 is 196608, which leaves 3392 of the 200000 bytes.
    EXPECT_EQ((std::vector<UnicodeString>{u"65536", u"65536", u"65536", u"3392"}), log.Values(HR_WriteCount));

    // entries refers to the same store the status handler writes to, so clearing it here really
    // starts a new record.
    log.entries.clear();
    EXPECT_EQ(0, pair.client.SendBytes("", 0));
    EXPECT_TRUE(log.entries.empty());
}

TEST(Transfer, NonBlockingSendIntoAFullPeerTimesOut) {
    ConnectedPair pair;
    TTCPBlockSocket& s = pair.client;
    s.RaiseExcept = false;
    s.SetNonBlocking(true);
    s.NonblockSendTimeout = 300;
    // A small send buffer, next to data far larger than both ends can hold, brings the send to a
    // standstill soon.
    int small = 4096;
    ::setsockopt(s.Handle, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    std::string data(16 * 1024 * 1024, 'x');
    int32_t sent = s.SendText(data);  // the peer never reads
    EXPECT_EQ(ETIMEDOUT, s.LastError);
    // After a time-out the result is the number of bytes already handed over, so a caller knows
    // where the data broke off.
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int32_t>(data.size()));
}

TEST(Transfer, StopFlagEndsTheNextTransfer) {
    ConnectedPair pair;
    pair.client.RaiseExcept = false;
    // The flag is looked at before anything is sent, hence the result 0. It is cleared when it
    // takes effect, so the same transfer works the second time.
    pair.client.StopFlag = true;
    EXPECT_EQ(0, pair.client.SendText("abc"));
    EXPECT_EQ(ECONNABORTED, pair.client.LastError);
    EXPECT_FALSE(pair.client.StopFlag);
    EXPECT_EQ(3, pair.client.SendText("abc"));
    EXPECT_EQ(0, pair.client.LastError);
}

TEST(ReceiveUntil, LinesAcrossPacketsAndTheRestKept) {
    ConnectedPair pair;
    TTCPBlockSocket& s = pair.client;
    s.RaiseExcept = false;
    pair.Send("abc\r\ndef");
    EXPECT_EQ("abc", s.ReceiveLine(5000));
    EXPECT_EQ(0, s.LastError);
    // One receive may bring more than the line. The rest waits in the buffer and becomes the start
    // of the next line.
    EXPECT_EQ("def", s.LineBuffer);
    // The pause lets the next ReceiveLine begin with only "def" at hand, so the line has to be
    // joined from two packets.
    std::thread later([&] {
        ::usleep(50 * 1000);
        pair.Send("gh\r\nnext|");
    });
    EXPECT_EQ("defgh", s.ReceiveLine(10000));
    later.join();
    // This text came together with the end of the previous line and is served from the buffer. The
    // terminator is removed from the buffer but not returned.
    EXPECT_EQ("next", s.ReceiveUntil(5000, "|"));
    EXPECT_EQ("", s.LineBuffer);
}

TEST(ReceiveUntil, FailuresKeepEverythingReceived) {
    {
        ConnectedPair pair;
        TTCPBlockSocket& s = pair.client;
        s.RaiseExcept = false;
        pair.Send("abc");
        EXPECT_EQ("", s.ReceiveLine(300));
        EXPECT_EQ(ETIMEDOUT, s.LastError);
        EXPECT_EQ("abc", s.LineBuffer);
        // Closes the peer's descriptor. The second failure has another cause than the first, but
        // must keep the same bytes.
        pair.server.reset();  // the peer closes without a line end
        EXPECT_EQ("", s.ReceiveLine(5000));
        EXPECT_EQ(ECONNRESET, s.LastError);
        EXPECT_EQ("abc", s.LineBuffer);
    }
    {
        ConnectedPair pair;
        TTCPBlockSocket& s = pair.client;
        s.RaiseExcept = false;
        // Ten bytes without a line end exceed the limit of 8, so the read gives up instead of
        // collecting more.
        s.MaxLineLength = 8;
        pair.Send("0123456789");
        EXPECT_EQ("", s.ReceiveLine(5000));
        EXPECT_EQ(ENOBUFS, s.LastError);
        EXPECT_EQ("0123456789", s.LineBuffer);
        // Two short lines that arrive together are no over-long line.
        s.LineBuffer.clear();
        // These are 12 bytes, more than the limit, but it applies to a single line and not to
        // everything received.
        pair.Send("ab\r\ncdefgh\r\n");
        EXPECT_EQ("ab", s.ReceiveLine(5000));
        EXPECT_EQ("cdefgh", s.ReceiveLine(5000));
    }
    {
        ConnectedPair pair;
        TTCPBlockSocket& s = pair.client;  // raising
        pair.Send("xyz");
        // The partial text has to survive the exception too, so that a caller who catches it can
        // go on reading.
        EXPECT_THROW(s.ReceiveLine(200), ESynapseError);
        EXPECT_EQ("xyz", s.LineBuffer);
    }
}

TEST(ReceiveUntil, ConvertedLineEnds) {
    ConnectedPair pair;
    TTCPBlockSocket& s = pair.client;
    s.RaiseExcept = false;
    s.ConvertLineEnd = true;
    // CR, LF, LF CR and CR LF each count as one line end. Taking the two characters of a pair
    // separately would put empty lines between c, d and e.
    pair.Send("a\rb\nc\n\rd\r\ne\r");
    for (const char* want : {"a", "b", "c", "d", "e"}) EXPECT_EQ(want, s.ReceiveLine(5000));
    // The last CR may be the first half of a CR LF. The line is returned without waiting for more,
    // and this flag remembers to drop an LF that comes next.
    EXPECT_TRUE(s.LastWasCR);
    pair.Send("\nf\r\n");  // the LF of a CR LF split across packets is dropped
    EXPECT_EQ("f", s.ReceiveLine(5000));
}

TEST(ReceiveUntil, ReadsThroughTheReadHook) {
    ConnectedPair pair;
    TTCPBlockSocket& s = pair.client;
    s.RaiseExcept = false;
    int calls = 0;
    // The hook replaces the socket's own wait. It returns whether data is there and has to set the
    // error itself, as here for a time-out.
    s.OnExtCanRead = [&](TBlockSocket* sender, uint32_t t, int32_t& err) {
        ++calls;
        pollfd p{sender->Handle, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(t));
        if (r == 0) err = ETIMEDOUT;
        return r > 0;
    };
    std::thread later([&] {
        ::usleep(50 * 1000);
        pair.Send("hook\r\n");
    });
    EXPECT_EQ("hook", s.ReceiveLine(10000));
    later.join();
    // How many waits are needed depends on how the data arrives, so only the use of the hook is
    // checked.
    EXPECT_GE(calls, 1);
}

TEST(ReceiveExact, CountsAndLeftovers) {
    ConnectedPair pair;
    TTCPBlockSocket& s = pair.client;
    s.RaiseExcept = false;
    // The second escape ends before the r, which is no hex digit, so two binary bytes and four
    // letters are sent.
    pair.Send("\x05\x01rest");
    EXPECT_EQ(std::string("\x05\x01", 2), s.ReceiveExactText(2, 5000));
    EXPECT_EQ('r', s.ReceiveOneByte(5000));
    EXPECT_EQ("est", s.LineBuffer);
    // Five bytes are asked for and three are buffered, so the read waits, times out and returns
    // nothing instead of a part.
    EXPECT_EQ("", s.ReceiveExactText(5, 300));
    EXPECT_EQ(ETIMEDOUT, s.LastError);
    EXPECT_EQ("est", s.LineBuffer) << "a short read keeps its bytes";
}

// ---- Serving ------------------------------------------------------------------------------

TEST_P(SocketFamilyTest, BindListenAcceptAndIPv6Only) {
    TTCPBlockSocket l;
    l.RaiseExcept = false;
    l.SetReuseAddress(true);
    // Has to be set before binding, as the system does not change this option on a bound socket.
    // It is queued here and applied when BindTo creates the descriptor.
    if (V6()) l.SetIPv6Only(true);
    l.BindTo(Host(), u"0");
    ASSERT_EQ(0, l.LastError);
    l.StartListen(5);
    ASSERT_EQ(0, l.LastError);
    ASSERT_GT(l.LocalPortNumber(), 0);
    if (V6()) {
        int on = 0;
        socklen_t len = sizeof(on);
        ::getsockopt(l.Handle, IPPROTO_IPV6, IPV6_V6ONLY, &on, &len);
        EXPECT_NE(0, on);
    }
    TTCPBlockSocket c;
    // The kernel completes this connect from the listen queue, so it returns before
    // AcceptConnection is called and no second thread is needed.
    c.ConnectTo(Host(), Port(static_cast<uint16_t>(l.LocalPortNumber())));
    int32_t fd = l.AcceptConnection();
    ASSERT_GE(fd, 0);
    // After an accept, the listening object's remote address describes the peer just accepted.
    EXPECT_EQ(c.LocalPortNumber(), l.RemotePortNumber());
    EXPECT_EQ(Host(), l.RemoteAddressText());
    TTCPBlockSocket served;
    // Unlike accepting through SOCKS, this is a new descriptor. Nothing told this object the
    // address family, so UsesIPv6 must come from the descriptor.
    served.AttachHandle(fd);
    EXPECT_EQ(V6(), served.UsesIPv6);
    c.SendText("hi\r\n");
    EXPECT_EQ("hi", served.ReceiveLine(5000));
}

TEST(Serving, AnyAddressWithPortZeroAndNoDescriptorDoesNothing) {
    TTCPBlockSocket s;
    StatusLog log;
    log.Attach(s);
    // This address and port leave everything to the system, so there is nothing to bind. A
    // specific address with port 0 does create a descriptor, as the other tests show.
    s.BindTo(u"0.0.0.0", u"0");
    EXPECT_EQ(-1, s.Handle);
    EXPECT_TRUE(log.entries.empty());
}

// ---- Closing ------------------------------------------------------------------------------

TEST(Closing, PoliteCloseSendsEndOfStreamAndReportsNoError) {
    ConnectedPair pair;
    TTCPBlockSocket& s = pair.client;
    StatusLog log;
    log.Attach(s);
    // Closing with received data still unread makes TCP send a reset, which the peer would see as
    // an error. The close has to avoid that for the recv below to return 0.
    pair.Send("unread");
    s.CloseConnection();
    EXPECT_EQ(-1, s.Handle);
    EXPECT_TRUE(log.Has(HR_SocketClose));
    EXPECT_FALSE(log.Has(HR_Error));
    char c;
    EXPECT_EQ(0, ::recv(pair.server.fd, &c, 1, 0)) << "the peer sees the end of the stream";
}

// ---- Error texts ------------------------------------------------------------------------------

TEST(ErrorTexts, TableAndOtherCodes) {
    struct Case {
        int32_t code;
        const char* text;
    };
    const Case cases[] = {
        {0, ""},
        {-7, "Host not found"},
        {-1, "Too many processes"},
        {-2, "Network subsystem is unusable"},
        {EINTR, "Interrupted system call"},
        {EAGAIN, "Operation would block"},
        {EINPROGRESS, "Operation now in progress"},
        {ECONNABORTED, "Software caused connection abort"},
        {ECONNRESET, "Connection reset by peer"},
        {ENOBUFS, "No Buffer space available"},
        {ETIMEDOUT, "Connection timed out"},
        {ECONNREFUSED, "Connection refused"},
        {EHOSTUNREACH, "No route to host"},
        {-8, "Other socket error (-8)"},
        {9999, "Other socket error (9999)"},
    };
    // A code outside the table gives a text with the number in it, as for -8 and 9999, so it is
    // not lost; 0 gives an empty text.
    for (const auto& c : cases) EXPECT_EQ(c.text, TBlockSocket::GetErrorDesc(c.code)) << c.code;
    TTCPBlockSocket s;
    s.LastError = ETIMEDOUT;
    EXPECT_EQ(u"Connection timed out", s.GetErrorDescEx());
}


// ---- Addresses through a proxy ---------------------------------------------------

using test::PeersRequired;

// Through a proxy the remote end is the server asked for, not the proxy;
// the local end of a SOCKS link is the proxy's bound address. A later
// direct connect of the same socket shows its own addresses again.
TEST(ProxyAddresses, RemoteEndIsTheTargetThroughSocks5AndHttp) {
    test::TargetServer target;
    struct Case {
        const char* name;
        test::ProxyKind kind;
        bool socks;
    } cases[] = {
        {"SOCKS5 (microsocks)", test::ProxyKind::Microsocks, true},
        {"HTTP CONNECT (tinyproxy)", test::ProxyKind::Tinyproxy, false},
    };
    const UnicodeString targetPort = U(std::to_string(target.Port()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        auto proxy = test::ProxyProcess::Start(c.kind, why);
        if (!proxy) {
            // A missing proxy program fails the test only where the peers are required; elsewhere
            // this case is left out and the loop goes on.
            if (PeersRequired()) ADD_FAILURE() << why;
            std::printf("skipped: %s\n", why.c_str());
            continue;
        }
        TTCPBlockSocket s;
        s.RaiseExcept = false;
        // Every owner has a status handler (the proxy filter stands in for it).
        int statuses = 0;
        s.OnStatus = [&](TBlockSocket*, THookSocketReason, const UnicodeString&) { ++statuses; };
        // Setting an address is what selects the way: SocksIP for SOCKS, version 5 being the
        // default, or HTTPTunnelIP for the tunnel.
        if (c.socks) {
            s.SocksIP = u"127.0.0.1";
            s.SocksPort = U(std::to_string(proxy->Port()));
        } else {
            s.HTTPTunnelIP = u"127.0.0.1";
            s.HTTPTunnelPort = U(std::to_string(proxy->Port()));
        }
        s.ConnectTo(u"127.0.0.1", targetPort);
        ASSERT_EQ(s.LastError, 0) << TBlockSocket::GetErrorDesc(s.LastError);
        EXPECT_EQ(s.ReceiveLine(5000), "HELLO");
        EXPECT_EQ(s.RemoteAddressText(), u"127.0.0.1");
        EXPECT_EQ(s.RemotePortNumber(), target.Port());
        // What the socket itself is connected to: the proxy.
        EXPECT_EQ(SocketAddressPort(s.RemoteAddress), proxy->Port());
        if (c.socks) {
            EXPECT_TRUE(s.SocksActive);
            EXPECT_EQ(s.LocalAddressText(), s.SocksLocalHost);
            int32_t bound = -1;
            // The proxy's port is kept as text, so it has to be parsed before it can be compared.
            ASSERT_TRUE(TryStrToIntU(s.SocksLocalPort, bound));
            EXPECT_EQ(s.LocalPortNumber(), bound);
        } else {
            EXPECT_TRUE(s.TunnelOpen);
            // HTTP CONNECT names no local end: the socket's own.
            EXPECT_EQ(s.LocalAddressText(), u"127.0.0.1");
            EXPECT_EQ(s.LocalPortNumber(), SocketAddressPort(s.LocalAddress));
        }
        s.CloseConnection();

        // Empty addresses turn both proxies off, so the next connect goes straight to its target.
        s.SocksIP.clear();
        s.HTTPTunnelIP.clear();
        // A second server, running beside the first, has another port. A remote port left over
        // from the proxied connect would therefore be noticed.
        test::TargetServer direct;
        s.ConnectTo(u"127.0.0.1", U(std::to_string(direct.Port())));
        ASSERT_EQ(s.LastError, 0);
        EXPECT_EQ(s.RemotePortNumber(), direct.Port());
        // The proxy's bound address must no longer be given as the local end; the socket's own one
        // counts again.
        EXPECT_EQ(s.LocalPortNumber(), SocketAddressPort(s.LocalAddress));
        EXPECT_EQ(s.LocalAddressText(), u"127.0.0.1");
        s.CloseConnection();
        EXPECT_GT(statuses, 0);
    }
}

}  // namespace
}  // namespace nuv
