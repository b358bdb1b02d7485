// Numbers, length blocks, streams, peeks, the data hooks and the heartbeat
// steps of the blocking socket, over real TCP on loopback.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "bench/alloc_counter.h"  // gLargestRequest: the largest heap request
#include "foundation/nuv_mapped_memory_stream.h"
#include "net/nuv_snps_blcksock.h"
#include "tests/net/nuv_snps_blcksock_fixture.h"

namespace nuv {
namespace {

using namespace blcksock_test;

// Two blocking sockets of this class joined on loopback.
struct SocketPair {
    // Must stay ahead of a, which is bound to the client inside it; members are initialised in the
    // order they are declared.
    ConnectedPair pair;
    TTCPBlockSocket& a = pair.client;
    TTCPBlockSocket b;
    SocketPair() {
        // Release empties the Fd, so that its destructor does not close a descriptor that b now
        // works with.
        b.AttachHandle(pair.server.Release());
        a.RaiseExcept = false;
        b.RaiseExcept = false;
    }
};

// A growing, seekable stream in memory.
class TStringStream : public TStream {
public:
    explicit TStringStream(std::string d = {}) : data(std::move(d)) {}
    // Gives what is left when that is less than count, and 0 at the end. The subtraction is
    // signed, so a position past the end also yields 0 and not a huge length.
    int32_t Read(void* buffer, int32_t count) override {
        const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(data.size()) - pos);
        if (n <= 0) return 0;
        std::memcpy(buffer, data.data() + pos, static_cast<size_t>(n));
        pos += n;
        return static_cast<int32_t>(n);
    }
    int32_t Write(const void* buffer, int32_t count) override {
        // Overwrites from the position on and grows the string for the rest. With "abcdef" at
        // position 4, writing "XYZ" replaces the two bytes "ef" and leaves "abcdXYZ". The position
        // must not lie past the end, where replace throws.
        data.replace(static_cast<size_t>(pos), std::min<size_t>(static_cast<size_t>(count), data.size() - pos),
                     static_cast<const char*>(buffer), static_cast<size_t>(count));
        pos += count;
        return count;
    }
    // Turns the offset into an absolute position; any origin other than current or end takes it as
    // it is. The result is not clamped, so callers have to stay within the data.
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
        if (origin == TSeekOrigin::soCurrent) offset += pos;
        if (origin == TSeekOrigin::soEnd) offset += static_cast<int64_t>(data.size());
        pos = offset;
        return pos;
    }
    int64_t GetSize() override { return static_cast<int64_t>(data.size()); }
    std::string data;
    int64_t pos = 0;
};

std::string Bytes(std::initializer_list<int> b) {
    std::string r;
    for (int v : b) r.push_back(static_cast<char>(v));
    return r;
}

// ---- Numbers and length blocks -------------------------------------------------------

TEST(Numbers, Int32IsFourBytesLittleEndianBothWays) {
    struct Case {
        int32_t value;
        std::string wire;
    } cases[] = {
        {0, Bytes({0, 0, 0, 0})},
        {1, Bytes({1, 0, 0, 0})},
        {-1, Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
        {0x12345678, Bytes({0x78, 0x56, 0x34, 0x12})},
        {INT32_MIN, Bytes({0, 0, 0, 0x80})},
        {INT32_MAX, Bytes({0xFF, 0xFF, 0xFF, 0x7F})},
    };
    SocketPair p;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(4, p.a.SendInt32(c.value));
        // Each direction is checked against raw bytes. Sending with one number method and reading
        // with the other would also pass if both used the same wrong byte order.
        EXPECT_EQ(c.wire, p.b.ReceiveExactText(4, 5000));
        p.b.SendText(c.wire);
        EXPECT_EQ(c.value, p.a.ReceiveInt32(5000));
        EXPECT_EQ(0, p.a.LastError);
    }
    // A value above 0x7F shows that the byte is not sign-extended on the way: read as signed, 0xA5
    // would come back as -91 and not as 165.
    EXPECT_EQ(1, p.a.SendOneByte(0xA5));
    EXPECT_EQ(0xA5, p.b.ReceiveOneByte(5000));
}

TEST(Numbers, LengthBlocksCarryAnyBytes) {
    SocketPair p;
    p.a.SendMaxChunk = 1000;  // a block across several sends
    std::string big(3000, '\0');
    // The pattern runs through all 256 values before it repeats, and 1000 is no multiple of 256,
    // so swapped or doubled chunks would not match.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
    for (const std::string& block : {std::string(), std::string("abc"), std::string("\0\r\n\0", 4), big}) {
        SCOPED_TRACE(block.size());
        // The returned count includes the four length bytes: 4 for the empty block, 7 for "abc",
        // 3004 for the big one.
        EXPECT_EQ(static_cast<int32_t>(block.size() + 4), p.a.SendLengthBlock(block));
        EXPECT_TRUE(block == p.b.ReceiveLengthBlock(5000));
        EXPECT_EQ(0, p.b.LastError);
    }
    // Each receive took exactly its own block, so no byte is left over for a later read.
    EXPECT_TRUE(p.b.LineBuffer.empty());
}

// A short number or block ends with the peer's close, keeps what came, and
// a count the peer announced costs no more memory than what it sent.
TEST(Numbers, ShortReadsEndWithTheCloseAndKeepTheBytes) {
    {
        SocketPair p;
        p.b.SendText("\x01\x02");
        p.b.CloseConnection();
        // Zero is a valid number too, so LastError is what tells a failed read from a received 0.
        EXPECT_EQ(0, p.a.ReceiveInt32(5000));
        EXPECT_EQ(ECONNRESET, p.a.LastError);
        // Two of the four bytes came. They stay in the buffer, where a later read would find them.
        EXPECT_EQ("\x01\x02", p.a.LineBuffer);
    }
    {
        SocketPair p;
        // The length is little-endian, so these four bytes announce 0x7FFFFFFF, or 2147483647
        // bytes, of which only five follow.
        p.b.SendText(Bytes({0xFF, 0xFF, 0xFF, 0x7F}) + "hello");
        p.b.CloseConnection();
        // Reset right before the call, so that only heap requests made from here on count. The
        // limit below is 1 MiB.
        gLargestRequest = 0;
        EXPECT_EQ("", p.a.ReceiveLengthBlock(5000));
        EXPECT_LT(gLargestRequest.load(), size_t(1) << 20) << "the announced 2 GB were reserved";
        EXPECT_EQ(ECONNRESET, p.a.LastError);
        // The length itself has been consumed; only the bytes of the unfinished block are kept.
        EXPECT_EQ("hello", p.a.LineBuffer);
    }
}

// ---- Streams -------------------------------------------------------------------------------

TEST(Streams, SendFromThePositionWithOrWithoutSize) {
    struct Case {
        const char* name;
        void (TBlockSocket::*send)(TStream&);
        std::vector<std::string> sends;  // one send per piece, the size with the first
    } cases[] = {
        {"bare", &TBlockSocket::SendStreamBare, {"defg", "hij"}},
        {"sized LE", &TBlockSocket::SendStreamSizedLE, {Bytes({7, 0, 0, 0}) + "defg", "hij"}},
        {"sized BE", &TBlockSocket::SendStreamSizedBE, {Bytes({0, 0, 0, 7}) + "defg", "hij"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair p;
        // With the position at 3, seven of ten bytes remain and go out as four and three. In the
        // sized forms the first send is eight bytes, as the size travels in front of the first
        // piece.
        p.a.SendMaxChunk = 4;
        std::vector<std::string> sends;
        p.a.OnMonitor = [&](TBlockSocket*, bool, const void* buf, int32_t len) {
            sends.emplace_back(static_cast<const char*>(buf), static_cast<size_t>(len));
        };
        TStringStream s("abcdefghij");
        // The size announces what is left from here, 10 - 3 = 7, and not the length of the whole
        // stream.
        s.SetPosition(3);
        (p.a.*c.send)(s);
        EXPECT_EQ(0, p.a.LastError);
        EXPECT_EQ(c.sends, sends);
        const std::string wire = c.sends[0] + c.sends[1];
        EXPECT_EQ(wire, p.b.ReceiveExactText(static_cast<int32_t>(wire.size()), 5000));
        EXPECT_EQ(10, s.GetPosition());

        // An exhausted stream sends nothing, not even a size.
        sends.clear();
        (p.a.*c.send)(s);
        EXPECT_TRUE(sends.empty());
        // A marker: if the exhausted stream had sent a size after all, its first byte would arrive
        // here instead of the X.
        p.a.SendText("X");
        EXPECT_EQ('X', p.b.ReceiveOneByte(5000));
    }
}

TEST(Streams, SizedReceivesTakeTheCountAndLeaveTheRest) {
    struct Case {
        const char* name;
        void (TBlockSocket::*send)(TStream&);
        void (TBlockSocket::*receive)(TStream&, int32_t);
    } cases[] = {
        {"LE", &TBlockSocket::SendStreamSizedLE, &TBlockSocket::ReceiveStreamSizedLE},
        {"BE", &TBlockSocket::SendStreamSizedBE, &TBlockSocket::ReceiveStreamSizedBE},
    };
    std::string data(2500, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair p;
        // 2500 bytes then leave in three pieces of 1000, 1000 and 500, so the receiver has to put
        // the stream together again.
        p.a.SendMaxChunk = 1000;
        p.b.SendMaxChunk = 1000;
        TStringStream out(data);
        (p.a.*c.send)(out);
        p.a.SendText("next");
        TStringStream in("old:");
        // The receive writes at the stream's position. From position 0 it would overwrite "old:"
        // instead of adding to it.
        in.Seek(0, TSeekOrigin::soEnd);
        (p.b.*c.receive)(in, 5000);
        EXPECT_EQ(0, p.b.LastError);
        EXPECT_TRUE("old:" + data == in.data);
        // Sent right behind the stream on the same connection. It must still be readable, which
        // shows that the receive stopped at the announced count.
        EXPECT_EQ("next", p.b.ReceiveExactText(4, 5000));
    }
}

TEST(Streams, ReceiveAllTakesEverythingUntilTheClose) {
    SocketPair p;
    p.b.SendText("abc");
    p.b.SendText("def");
    p.b.CloseConnection();
    TStringStream in;
    p.a.ReceiveStreamAll(in, 5000);
    // Without a size the close is the only end mark, so this error is the normal outcome here and
    // the data is complete.
    EXPECT_EQ(ECONNRESET, p.a.LastError);
    EXPECT_EQ("abcdef", in.data);
}

// ---- Peeks ---------------------------------------------------------------------------------

TEST(Peek, LooksWithoutTaking) {
    SocketPair p;
    p.b.SendText("xyz");
    EXPECT_EQ('x', p.a.PeekOneByte(5000));
    EXPECT_EQ(0, p.a.LastError);
    char buf[8] = {};
    // A peek returns what is there and does not wait to fill the buffer: three bytes for a buffer
    // of eight.
    EXPECT_EQ(3, p.a.PeekBytes(buf, sizeof(buf)));
    EXPECT_EQ("xyz", std::string(buf, 3));
    EXPECT_EQ("xyz", p.a.ReceiveExactText(3, 5000));

    // A time-out also returns 0, so only LastError tells it from a byte of value 0.
    EXPECT_EQ(0, p.a.PeekOneByte(50));
    EXPECT_EQ(ETIMEDOUT, p.a.LastError);

    p.b.CloseConnection();
    EXPECT_EQ(0, p.a.PeekOneByte(5000));
    EXPECT_EQ(ECONNRESET, p.a.LastError) << "a closed peer is no byte 0";
}

// ---- Hooks ---------------------------------------------------------------------------------

TEST(Hooks, MonitorSeesBothDirectionsAndTheFilterChangesWhatIsRead) {
    SocketPair p;
    std::vector<std::pair<bool, std::string>> seen;
    p.a.OnMonitor = [&](TBlockSocket*, bool writing, const void* buf, int32_t len) {
        seen.emplace_back(writing, std::string(static_cast<const char*>(buf), static_cast<size_t>(len)));
    };
    struct Case {
        const char* name;
        std::string sent;
        // The filter edits the received bytes in place and the caller gets the result, but never
        // more than was received: "abc" grown to "abcappended" is read as "abc".
        std::function<void(AnsiString&)> filter;  // empty: no filter
        std::string read;
    } cases[] = {
        {"no filter", "plain", nullptr, "plain"},
        {"upper case", "shout", [](AnsiString& v) { for (auto& ch : v) ch = static_cast<char>(std::toupper(ch)); },
         "SHOUT"},
        {"shorter", "trimmed", [](AnsiString& v) { v.resize(4); }, "trim"},
        {"longer is cut back", "abc", [](AnsiString& v) { v += "appended"; }, "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        if (c.filter)
            p.a.OnReadFilter = [&c](TBlockSocket*, AnsiString& v) { c.filter(v); };
        else
            p.a.OnReadFilter = nullptr;
        p.a.SendText("out");
        EXPECT_EQ("out", p.b.ReceiveExactText(3, 5000));
        p.b.SendText(c.sent);
        // Wait until all of it is there, so that one receive takes it.
        while (p.a.PendingByteCount() < static_cast<int32_t>(c.sent.size())) ASSERT_TRUE(p.a.WaitReadable(5000));
        EXPECT_EQ(c.read, p.a.ReceiveAvailable(5000));
        // One entry for the send and one for the receive. A second receive would add a third,
        // which is why the loop above waits for all the bytes.
        ASSERT_EQ(2u, seen.size());
        EXPECT_EQ(std::make_pair(true, std::string("out")), seen[0]);
        EXPECT_EQ(std::make_pair(false, c.sent), seen[1]) << "the monitor sees the bytes before the filter";
    }
}

TEST(Hooks, CreateSocketComesAfterTheQueuedOptions) {
    uint16_t port = 0;
    Fd listener = BoundSocket(false, 4, port);
    TTCPBlockSocket s;
    std::vector<std::string> order;
    int noDelay = -1;
    s.OnExtSocketCreated = [&](TBlockSocket*, int32_t) { order.push_back("created"); };
    s.OnCreateSocket = [&](TBlockSocket* sender) {
        order.push_back("create hook");
        socklen_t len = sizeof(noDelay);
        ::getsockopt(sender->Handle, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len);
    };
    // There is no descriptor yet, so the option is queued and applied once ConnectTo has created
    // one.
    s.SetNoDelay(true);
    s.ConnectTo(u"127.0.0.1", U(std::to_string(port)));
    EXPECT_EQ(0, s.LastError);
    // The two hooks enclose the queued options: the first runs on the bare descriptor, the second
    // when the options are set, which lets it read TCP_NODELAY as on.
    EXPECT_EQ((std::vector<std::string>{"created", "create hook"}), order);
    EXPECT_NE(0, noDelay);
}

// ---- Heartbeats ----------------------------------------------------------------------------

// The readiness hook stands in for the waits: it records what each step
// asks for and is ready at the call the case names.
TEST(Heartbeat, WaitReadableStepsAndBeats) {
    // A time-out of -1 reaches the hook as this unsigned value.
    constexpr uint32_t kForever = 0xFFFFFFFFu;
    struct Case {
        const char* name;
        int32_t rate;
        int32_t timeout;
        int readyAtCall;  // 0: never
        bool stopAtFirstBeat;
        // The first wait is timeout % rate, then come timeout / rate + 1 steps of one rate each.
        // For 2500 at 1000 that is 500 and three times 1000; for 999 it is 999 and one step.
        std::vector<uint32_t> waits;
        // A beat comes before each step but not before the first wait. Being ready at the third
        // call therefore means two beats, and a stop at the first beat leaves a single wait.
        int beats;
        bool ready;
    } cases[] = {
        {"rate 1000, 2500 ms: the rest first, then three steps", 1000, 2500, 0, false, {500, 1000, 1000, 1000}, 3, false},
        {"rate 1000, 3000 ms", 1000, 3000, 0, false, {0, 1000, 1000, 1000, 1000}, 4, false},
        {"rate 1000, 999 ms", 1000, 999, 0, false, {999, 1000}, 1, false},
        {"no rate: one more look without waiting", 0, 2500, 0, false, {2500, 0}, 0, false},
        {"no limit", 1000, -1, 0, false, {kForever, 1000}, 1, false},
        {"ready in the second step", 1000, 2500, 3, false, {500, 1000, 1000}, 2, true},
        {"ready at once", 1000, 2500, 1, false, {500}, 0, true},
        {"a stop at the first beat ends the wait", 1000, 2500, 0, true, {500}, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TTCPBlockSocket s;
        s.RaiseExcept = false;
        StatusLog log;
        log.Attach(s);
        s.HeartbeatRate = c.rate;
        std::vector<uint32_t> waits;
        int beats = 0;
        s.OnExtCanRead = [&](TBlockSocket*, uint32_t t, int32_t&) {
            // Recorded before the comparison, so the size is the number of this call counted from
            // 1 and a readyAtCall of 0 never matches.
            waits.push_back(t);
            return static_cast<int>(waits.size()) == c.readyAtCall;
        };
        s.OnHeartbeat = [&](TBlockSocket* sender) {
            ++beats;
            if (c.stopAtFirstBeat) sender->StopFlag = true;
        };
        EXPECT_EQ(c.ready, s.WaitReadable(c.timeout));
        EXPECT_EQ(c.waits, waits);
        EXPECT_EQ(c.beats, beats);
        // The status is reported only when the wait ends with something to read, not on a time-out
        // or a stop.
        EXPECT_EQ(c.ready, log.Has(HR_CanRead));
        EXPECT_FALSE(s.StopFlag) << "a stop that ended the wait is taken";
    }
}

TEST(Heartbeat, EveryTransferBeatsWhileARateIsSet) {
    SocketPair p;
    int beats = 0;
    p.a.OnHeartbeat = [&](TBlockSocket*) { ++beats; };
    p.a.SendText("a");
    EXPECT_EQ(0, beats) << "no rate, no heartbeat";
    p.a.HeartbeatRate = 1000;
    p.a.SendText("b");
    EXPECT_EQ(1, beats);
    p.b.SendText("c");
    char ch = 0;
    ASSERT_TRUE(p.a.WaitReadable(5000));
    // The wait above can beat by itself: 5000 % 1000 makes its first look one of 0 ms, and a byte
    // that is not there yet leads to a step with a beat. Only the receive is to be counted.
    beats = 0;
    EXPECT_EQ(1, p.a.ReceiveBytes(&ch, 1));
    EXPECT_EQ(1, beats);
    EXPECT_EQ('c', ch);
}

}  // namespace
}  // namespace nuv
