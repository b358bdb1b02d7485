// ctest: threaded
// Datagrams over real UDP on loopback, and the bandwidth limiter: its
// arithmetic and steps on a clock the test sets, its effect on TCP
// transfers, and a real wait ended by a stop from another thread.
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/nuv_types.h"
#include "net/nuv_snps_blcksock.h"
#include "net/nuv_snps_ssfpc.h"
#include "tests/net/nuv_snps_blcksock_fixture.h"
#include "tests/support/loopback.h"

namespace nuv {
namespace {

using namespace blcksock_test;

// The blocking socket on a datagram descriptor.
class TUdpSocket : public TBlockSocket {
public:
    int32_t SocketTypeCode() override { return SOCK_DGRAM; }
    int32_t ProtocolCode() override { return IPPROTO_UDP; }
};

// ---- Datagrams ---------------------------------------------------------------------------

TEST(Datagrams, ToTheRemoteAddressAndBackToTheSender) {
    struct Case {
        const char* name;
        UnicodeString host;
    } cases[] = {{"IPv4", u"127.0.0.1"}, {"IPv6", u"::1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.host == u"::1" && !test::MachineHasIPv6()) continue;
        TUdpSocket a, b;
        a.RaiseExcept = b.RaiseExcept = false;
        a.BindTo(c.host, u"0");
        b.BindTo(c.host, u"0");
        ASSERT_EQ(0, a.LastError);
        ASSERT_EQ(0, b.LastError);
        StatusLog logA, logB;
        logA.Attach(a);
        logB.Attach(b);
        std::vector<std::pair<bool, std::string>> monitored;
        b.OnMonitor = [&](TBlockSocket*, bool writing, const void* p, int32_t n) {
            monitored.emplace_back(writing, std::string(static_cast<const char*>(p), static_cast<size_t>(n)));
        };

        a.RemoteAddress = b.LocalAddress;
        EXPECT_EQ(4, a.SendDatagram("ping", 4));
        EXPECT_EQ(5, a.SendDatagram("again", 5));
        EXPECT_EQ((std::vector<UnicodeString>{u"4", u"5"}), logA.Values(HR_WriteCount));

        char buf[64];
        EXPECT_EQ(4, b.ReceiveDatagram(buf, sizeof(buf)));
        EXPECT_EQ("ping", std::string(buf, 4));
        EXPECT_EQ(5, b.ReceiveDatagram(buf, sizeof(buf))) << "each datagram is received whole and alone";
        EXPECT_EQ("again", std::string(buf, 5));
        EXPECT_EQ((std::vector<UnicodeString>{u"4", u"5"}), logB.Values(HR_ReadCount));
        // The sender's address lands in RemoteAddress: answering goes back.
        EXPECT_EQ(a.LocalPortNumber(), b.RemotePortNumber());
        EXPECT_EQ(c.host, b.RemoteAddressText());
        EXPECT_EQ(4, b.SendDatagram("pong", 4));
        EXPECT_EQ(4, a.ReceiveDatagram(buf, sizeof(buf)));
        EXPECT_EQ("pong", std::string(buf, 4));
        EXPECT_EQ((std::vector<std::pair<bool, std::string>>{{false, "ping"}, {false, "again"}, {true, "pong"}}),
                  monitored);
    }
}

TEST(Datagrams, StopFlagEndsTheNextDatagram) {
    TUdpSocket a;
    a.RaiseExcept = false;
    a.BindTo(u"127.0.0.1", u"0");
    a.RemoteAddress = a.LocalAddress;
    a.StopFlag = true;
    EXPECT_EQ(0, a.SendDatagram("x", 1));
    EXPECT_EQ(ECONNABORTED, a.LastError);
    EXPECT_EQ(1, a.SendDatagram("y", 1));
    a.StopFlag = true;
    char c = 0;
    EXPECT_EQ(0, a.ReceiveDatagram(&c, 1));
    EXPECT_EQ(ECONNABORTED, a.LastError);
    EXPECT_EQ(1, a.ReceiveDatagram(&c, 1));
    EXPECT_EQ('y', c);
}

// ---- The limiter on a set clock -----------------------------------------------------------

// Pauses move the clock instead of sleeping; a stop may be asked for
// during the pause the test names.
class TClockSocket : public TTCPBlockSocket {
public:
    using TBlockSocket::ThrottleTransfer;
    uint32_t Tick = 0;
    std::vector<int32_t> Pauses;
    size_t StopAtPause = 0;  // 0: never

protected:
    uint32_t NowTick() override { return Tick; }
    void PauseMs(int32_t ms) override {
        Pauses.push_back(ms);
        Tick += static_cast<uint32_t>(ms);
        if (Pauses.size() == StopAtPause) StopFlag = true;
    }
};

TEST(Limiter, WaitsInQuarterSecondStepsAndSetsTheNextTick) {
    constexpr uint32_t kDay = 24u * 3600u * 1000u;
    constexpr uint32_t kUnchanged = 0xFFFFFFFFu;
    struct Case {
        const char* name;
        uint32_t now;
        uint32_t setAgo;  // the limiter set the next tick this many ms ago
        uint32_t pace;    // ... that many ms after it set it
        int32_t length;
        int32_t limit;
        bool stopBefore;
        size_t stopAtPause;
        std::vector<int32_t> pauses;
        const char16_t* waitReport;  // nullptr: none
        uint32_t nextAfter;          // relative to now, or kUnchanged
        bool stopAfter;
    };
    const Case cases[] = {
        {"no limit", 1000, 0, 600, 100, 0, false, 0, {}, nullptr, kUnchanged, false},
        {"negative limit", 1000, 0, 600, 100, -5, false, 0, {}, nullptr, kUnchanged, false},
        {"a stop asked before: nothing", 1000, 0, 600, 100, 1000, true, 0, {}, nullptr, kUnchanged, true},
        {"600 ms: the rest, then two steps", 1000, 0, 600, 1, 1000, false, 0, {100, 250, 250}, u"600", 601, false},
        {"exactly 500 ms: two steps only", 1000, 100, 600, 1, 1000, false, 0, {250, 250}, u"500", 501, false},
        {"pace used up: no wait", 1000, 600, 600, 500, 1000, false, 0, {}, nullptr, 500, false},
        {"fractions of a ms are cut", 1000, 0, 0, 1, 3, false, 0, {}, nullptr, 333, false},
        {"across the tick wrap", 0x50, 0x150, 600, 10, 100, false, 0, {14, 250}, u"264", 264 + 100, false},
        {"a fresh socket past 2^31 ms of uptime", 0x90000000u, 0x90000000u, 0, 500, 1000, false, 0, {}, nullptr, 500,
         false},
        {"set 30 days ago", 1000, 30 * kDay, 600, 1, 1000, false, 0, {}, nullptr, 1, false},
        {"a huge transfer stays below 2^31 ms", 1000, 0, 0, INT32_MAX, 1, false, 0, {}, nullptr, INT32_MAX, false},
        {"a stop ends the steps", 1000, 0, 1000, 1000, 1000, false, 2, {250, 250}, u"1000", 500 + 1000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TClockSocket s;
        StatusLog log;
        log.Attach(s);
        s.Tick = c.now;
        s.StopAtPause = c.stopAtPause;
        s.StopFlag = c.stopBefore;
        uint32_t setAt = c.now - c.setAgo;
        uint32_t next = setAt + c.pace;
        const uint32_t before = next;
        s.ThrottleTransfer(c.length, c.limit, next, setAt);
        EXPECT_EQ(c.pauses, s.Pauses);
        if (c.waitReport)
            EXPECT_EQ((std::vector<UnicodeString>{c.waitReport}), log.Values(HR_Wait));
        else
            EXPECT_FALSE(log.Has(HR_Wait));
        EXPECT_EQ(c.nextAfter == kUnchanged ? before : c.now + c.nextAfter, next);
        EXPECT_EQ(c.stopAfter, s.StopFlag.load()) << "the limiter leaves the flag to the transfer";
    }
}

// The limits pace each piece of a send and each receive; MaxBandwidth sets both.
TEST(Limiter, PacesTheTransfersOfATcpSocket) {
    TClockSocket s;
    s.RaiseExcept = false;
    TTCPBlockSocket peer;
    peer.AttachHandle(ConnectToLoopbackPeer(s).Release());
    peer.RaiseExcept = false;

    s.SetMaxBandwidth(1000);
    EXPECT_EQ(1000, s.MaxSendBandwidth);
    EXPECT_EQ(1000, s.MaxRecvBandwidth);
    s.Tick = 5000;
    s.NextSendTick = 5000;
    s.SendMaxChunk = 40;
    EXPECT_EQ(100, s.SendText(std::string(100, 's')));
    EXPECT_EQ((std::vector<int32_t>{40, 40}), s.Pauses) << "40 ms after each 40-byte piece";
    EXPECT_EQ(5000u + 80 + 20, s.NextSendTick);
    EXPECT_EQ(std::string(100, 's'), peer.ReceiveExactText(100, 5000));

    s.Pauses.clear();
    s.NextRecvTick = s.Tick + 300;
    peer.SendText("12345");
    while (s.PendingByteCount() < 5) ASSERT_TRUE(s.WaitReadable(5000));
    EXPECT_EQ("12345", s.ReceiveAvailable(5000));
    EXPECT_EQ((std::vector<int32_t>{50, 250}), s.Pauses);
    EXPECT_EQ(s.Tick + 5, s.NextRecvTick);

    // A stop during the wait lets this send go whole (half a message would
    // spoil the stream) and ends the next one.
    s.Pauses.clear();
    s.SendMaxChunk = 65536;
    s.NextSendTick = s.Tick + 1000;
    s.StopAtPause = s.Pauses.size() + 1;
    EXPECT_EQ(3, s.SendText("abc"));
    EXPECT_EQ((std::vector<int32_t>{250}), s.Pauses);
    EXPECT_EQ(0, s.SendText("def"));
    EXPECT_EQ(ECONNABORTED, s.LastError);
    EXPECT_EQ("abc", peer.ReceiveExactText(3, 5000));
}

// ---- A real wait -------------------------------------------------------------------------

// Real pauses, until the test gives up on the wait: then the pauses left
// return at once, so a limiter that misses the stop cannot hold the test.
class TAbandonableSocket : public TTCPBlockSocket {
public:
    std::atomic<bool> abandon{false};

protected:
    void PauseMs(int32_t ms) override {
        if (!abandon) TTCPBlockSocket::PauseMs(ms);
    }
};

// A send held back for a minute by the limit ends soon after another
// thread asks for a stop, whenever in the wait that comes. The send runs
// in a thread of its own, so a limiter that does not wait, or a stop that
// does not end the wait, fails within the deadlines instead of hanging.
TEST(Limiter, AStopFromAnotherThreadEndsARealWait) {
    using namespace std::chrono_literals;
    TAbandonableSocket s;
    s.RaiseExcept = false;
    Fd served = ConnectToLoopbackPeer(s);
    std::mutex m;
    std::condition_variable cv;
    bool waiting = false, sent = false;
    s.OnStatus = [&](TBlockSocket*, THookSocketReason r, const UnicodeString&) {
        if (r != HR_Wait) return;
        std::lock_guard<std::mutex> g(m);
        waiting = true;
        cv.notify_all();
    };
    s.MaxSendBandwidth = 1;
    EXPECT_EQ(60, s.SendText(std::string(60, 'x')));  // the next send may start in 60 s
    int32_t result = -1;
    std::thread sender([&] {
        const int32_t n = s.SendText("y");
        std::lock_guard<std::mutex> g(m);
        result = n;
        sent = true;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> g(m);
        EXPECT_TRUE(cv.wait_for(g, 20s, [&] { return waiting || sent; }));
        EXPECT_TRUE(waiting) << "the limiter did not wait";
    }
    s.StopFlag = true;
    {
        std::unique_lock<std::mutex> g(m);
        EXPECT_TRUE(cv.wait_for(g, 20s, [&] { return sent; })) << "the stop did not end the wait";
    }
    s.abandon = true;
    sender.join();
    EXPECT_EQ(1, result);
    EXPECT_TRUE(s.StopFlag) << "left for the next transfer";
}

}  // namespace
}  // namespace nuv
