// The connection's buffered readers and writer over a real socket pair and
// the event waiter: line splitting, exact reads, whole-call deadlines that a
// wake-up does not restart, the stop request from another thread, and the
// peer closing.
// ctest: threaded
#include "net/nuv_kav_conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/nuv_sock.h"
#include "foundation/nuv_types.h"
#include "foundation/nuv_waiter2_socket.h"
#include "net/nuv_kav_exception.h"
#include "tests/support/raised.h"
#include "tests/support/repeater.h"

namespace nuv {
namespace {

// A connection over one end of a socket pair; the test holds the other end.
class TPairConnection : public TKAVConnection {
public:
    // Both ends are non-blocking, so Receive on an empty socket comes back with EAGAIN instead of
    // hanging, and the waiting is left to the waiter. The failure check comes before fd_ and peer
    // are set, as fds holds nothing usable when socketpair fails.
    explicit TPairConnection(bool raiseOnPeerClose) : TKAVConnection(raiseOnPeerClose), waiter_(1) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) throw Exception("socketpair");
        fd_ = fds[0];
        peer = fds[1];
        // The connection registers itself as the owner. WaitFor passes the same pointer to WaitEx,
        // so the two have to stay equal.
        res_ = waiter_.Register(this, fd_);
    }
    // CloseSocket has to run in this body: it unregisters from waiter_, which as a member is still
    // alive here and is destroyed just afterwards. The check on peer keeps a descriptor that
    // PeerClose already closed from being closed twice.
    ~TPairConnection() override {
        CloseSocket();
        if (peer >= 0) ::close(peer);
    }

    int peer = -1;
    std::atomic<int> sendCalls{0};
    int32_t sendLimit = 0;  // when > 0, at most this many bytes per Send
    std::atomic<int> receiveCalls{0};
    // When set, Receive and Send fail with this code: a socket pair gives no
    // receive or send error on demand.
    int failWith = 0;

    bool IsOpen() override { return fd_ >= 0; }
    bool IsSocketOpen() override { return IsOpen(); }
    // EAGAIN counts as success with count 0, so "nothing there yet" stays apart from an error and
    // the reader can go on to wait. ECONNRESET becomes KAV_IO_PEER_CLOSED, and other codes, such
    // as the EIO set through failWith, become KAV_IO_ERROR. The raw code is kept in lastError_ for
    // the error text.
    uint8_t Receive(void* buffer, int32_t length, int32_t& count) override {
        ++receiveCalls;
        int e = failWith != 0 ? failWith : SockRecv(fd_, buffer, length, 0, count);
        lastError_ = e;
        if (e == 0) return KAV_IO_OK;
        if (e == EAGAIN) {
            count = 0;
            return KAV_IO_OK;
        }
        return e == ECONNRESET ? KAV_IO_PEER_CLOSED : KAV_IO_ERROR;
    }
    // Cutting length before the call imitates a socket that takes part of the data: with sendLimit
    // 3, a request for 8 bytes offers the socket 3, and the caller has to come back with the rest.
    // EPIPE and ECONNRESET both mean that the peer is gone.
    uint8_t Send(const void* buffer, int32_t length, int32_t& count) override {
        ++sendCalls;
        if (sendLimit > 0 && length > sendLimit) length = sendLimit;
        int e = failWith != 0 ? failWith : SockSend(fd_, buffer, length, 0, count);
        lastError_ = e;
        if (e == 0) return KAV_IO_OK;
        return e == EPIPE || e == ECONNRESET ? KAV_IO_PEER_CLOSED : KAV_IO_ERROR;
    }
    // Gives only the code, "code 5" for EIO on Linux. The tests expect the connection to put "Read
    // error: " or "Write error: " in front of it.
    UnicodeString ReadErrorText() override { return u"code " + IntToStrU(lastError_); }
    UnicodeString WriteErrorText() override { return ReadErrorText(); }
    // Unregisters before closing, so the waiter does not keep a descriptor whose number the system
    // may hand out again. Clearing res_ and fd_ makes a second call do nothing, which matters
    // because the destructor calls this even after a test has closed the connection.
    void CloseSocket() override {
        // Only the owner closes here; a stop from another thread uses Shutdown.
        if (res_) {
            waiter_.Unregister(res_);
            res_ = nullptr;
        }
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Meant to be callable while another thread reads. It leaves fd_ and res_ unchanged and the
    // descriptor open, so the reader cannot end up on a reused number. The shutdown ends socket
    // traffic in both directions, and the signal wakes a thread that is sitting in the waiter.
    void AbortSocket() override {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        waiter_.Signal();
    }
    TWaiterResult Wait(int32_t ms) override { return waiter_.WaitForSignal(ms); }
    TWaiterResult WaitReadable(int32_t ms) override { return WaitFor(ms, 1); }
    TWaiterResult WaitWritable(int32_t ms) override { return WaitFor(ms, 3); }
    // Reading and writing waits share one registered resource, so the wanted events are set anew
    // before each wait; otherwise a read could inherit the setting of an earlier write. After
    // CloseSocket there is no resource, and the call returns wr_Error at once.
    TWaiterResult WaitFor(int32_t ms, uint8_t events) override {
        if (!res_) return wr_Error;
        waiter_.SetEvents(res_, events);
        TWaiter2WaitParams p{nullptr, nullptr, this, ms, 1};
        return waiter_.WaitEx(p);
    }
    void Wake() override { waiter_.Signal(); }
    void ClearWake() override { waiter_.ClearSignal(); }
    int32_t LastSocketError() override { return 0; }
    // The socket pair is connected from the start, so there is no connect phase to run. These
    // overrides satisfy the base class and report failure if a test ever reaches them.
    uint8_t ConnectAsyncStart() override { return KAV_CONNECT_FAILED; }
    uint8_t ConnectAsyncPoll(uint32_t) override { return KAV_CONNECT_FAILED; }
    uint8_t ConnectAsyncWaitAt(uint32_t) override { return KAV_CONNECT_FAILED; }
    void ConnectAsyncReset() override {}
    void ConnectAsyncReportError(int32_t) override {}
    int32_t ConnectWaitMs() override { return 0; }
    uint8_t ConnectWaitEvents() override { return 0; }

    // ASSERT_EQ returns only from this helper, so a short write marks the test as failed but the
    // calling test carries on. It uses the peer descriptor alone, which lets a writer thread call
    // it while the test thread reads from fd_.
    void PeerWrite(const std::string& s) {
        ASSERT_EQ(::write(peer, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    void PeerClose() {
        ::close(peer);
        peer = -1;
    }

private:
    TWaiter2Socket waiter_;
    // Non-null exactly while the socket is registered with waiter_; WaitFor and CloseSocket both
    // go by it.
    TWaiter2Resource* res_ = nullptr;
    int fd_ = -1;
    int lastError_ = 0;
};

// Runs fn every 50 ms in a thread until stopped; Stop tells whether it was
// still running (so the call under test ended on its own).
using test::Repeater;

// The number of lines fixes how many ReadLine calls are made, so the chunks have to supply that
// many complete lines or a read runs into its time-out.
struct LineCase {
    const char* name;
    std::vector<std::string> chunks;  // written one after another
    int32_t maxLength;
    std::vector<std::string> lines;   // read by successive ReadLine calls
};

class ReadLineTable : public ::testing::TestWithParam<LineCase> {};

// A second thread sends the chunks 20 ms apart while this one reads, so a line usually arrives
// over several receives. That exercises the path where ReadLine has to keep a partial line and
// wait for more.
TEST_P(ReadLineTable, SplitsLines) {
    const LineCase& c = GetParam();
    TPairConnection conn(true);
    std::string all;
    for (const auto& ch : c.chunks) all += ch;
    std::thread writer([&] {
        for (const auto& ch : c.chunks) {
            conn.PeerWrite(ch);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    for (const auto& expected : c.lines) {
        AnsiString line;
        conn.ReadLine(line, c.maxLength);
        EXPECT_EQ(line, expected) << c.name;
    }
    writer.join();
    // Nothing may stay buffered after the last line: the line ends and the part cut off by
    // maxLength have to be consumed as well.
    EXPECT_EQ(conn.FillEnd - conn.ReadPos, 0) << c.name;
}

// Just one CR directly before the LF is dropped, so "AB\r\r\n" gives "AB\r", also when CR and LF
// arrive in different chunks. A line over the limit is cut and its rest skipped up to the LF: with
// limit 6, "0123", "4567", "89\n" give "012345", "6789" is thrown away, and the next call starts
// cleanly at "x".
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadLineTable,
    ::testing::Values(
        LineCase{"crlf", {"ABC\r\n"}, 100, {"ABC"}},
        LineCase{"lf_only", {"ABC\n"}, 100, {"ABC"}},
        LineCase{"inner_cr_kept", {"A\rB\n"}, 100, {"A\rB"}},
        LineCase{"one_cr_removed", {"AB\r\r\n"}, 100, {"AB\r"}},
        LineCase{"cut_to_max", {"0123456789\nNEXT\n"}, 4, {"0123", "NEXT"}},
        LineCase{"two_in_one_receive", {"one\r\ntwo\r\n"}, 100, {"one", "two"}},
        LineCase{"cr_and_lf_split", {"ABC\r", "\n"}, 100, {"ABC"}},
        LineCase{"long_line_over_chunks", {"0123", "4567", "89\n", "x\n"}, 6, {"012345", "x"}},
        LineCase{"empty_line", {"\r\n"}, 100, {""}}),
    [](const auto& info) { return std::string(info.param.name); });

// The same buffer object is used twice, so the second check also shows that a call replaces the
// old content: "world" with limit 3 gives "wor", not "hellowor".
TEST(ConnectionRead, ReadLineToBufferMatchesReadLine) {
    TPairConnection conn(true);
    conn.PeerWrite("hello\r\nworld\n");
    TStringBldA b;
    conn.ReadLineToBuffer(b, 100);
    EXPECT_EQ(std::string(b.Data, b.Length), "hello");
    conn.ReadLineToBuffer(b, 3);
    EXPECT_EQ(std::string(b.Data, b.Length), "wor");
}

TEST(ConnectionRead, ReadExactGathersPiecesAndLeavesTheRest) {
    TPairConnection conn(true);
    std::thread writer([&] {
        conn.PeerWrite("ab");
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        conn.PeerWrite("cdeXY");
    });
    char buf[5] = {};
    // Takes "ab" from the first piece and "cde" from the second. "XY" came in with the same write
    // but has to stay buffered for the next call.
    EXPECT_EQ(conn.ReadExact(buf, 5), 5);
    writer.join();
    EXPECT_EQ(std::string(buf, 5), "abcde");
    AnsiString rest;
    // Completes the two bytes left behind into a line, which shows that ReadExact and ReadLine
    // share one buffer.
    conn.PeerWrite("\n");
    conn.ReadLine(rest, 10);
    EXPECT_EQ(rest, "XY");
}

TEST(ConnectionRead, TimeOutRaisesOrCallsTheHandler) {
    TPairConnection conn(true);
    conn.Params.ReadTimeoutMs = 300;
    AnsiString line;
    EXPECT_THROW(conn.ReadLine(line, 10), EKAVErrorReadTimedout);
    EXPECT_TRUE(conn.ReadTimedOut);

    int calls = 0;
    // With a handler set, the time-out calls it instead of raising, and the read returns normally
    // with what it has.
    conn.OnReadTimeout = [&] { ++calls; };
    conn.PeerWrite("par");
    conn.ReadLine(line, 10);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(line, "par");  // what was collected stays
    // The time-out stays recorded after the handler has run, so a caller can still turn it into an
    // exception later.
    EXPECT_THROW(conn.RaiseIfReadTimedOut(), EKAVErrorReadTimedout);

    char buf[4];
    conn.PeerWrite("xy");
    // Only 2 of the 4 bytes arrive before the deadline, and the return value says so. It also
    // shows that the earlier "par" was taken out of the buffer, as it would otherwise fill the
    // request.
    EXPECT_EQ(conn.ReadExact(buf, 4), 2);
    EXPECT_EQ(calls, 2);
}

// Wake-ups every 50 ms must neither end the read nor restart its deadline.
TEST(ConnectionRead, WakeKeepsTheWholeCallDeadline) {
    TPairConnection conn(true);
    conn.Params.ReadTimeoutMs = 1000;
    // At one wake-up every 50 ms, about 20 fall into each 1000 ms read. If a wake-up restarted the
    // deadline, it would not pass as long as the waker runs.
    Repeater waker([&] { conn.Wake(); });
    AnsiString line;
    EXPECT_THROW(conn.ReadLine(line, 10), EKAVErrorReadTimedout);
    char buf[2];
    EXPECT_THROW(conn.ReadExact(buf, 2), EKAVErrorReadTimedout);
    EXPECT_TRUE(waker.Stop()) << "the reads outlived the waker: the deadline restarted";
}

TEST(ConnectionRead, WakeThenDataCompletesTheRead) {
    TPairConnection conn(true);
    // Far longer than the 100 ms the thread needs, so only the data can end this read. The wake-up
    // at 50 ms finds nothing to read, and the call has to go back to waiting.
    conn.Params.ReadTimeoutMs = 20000;
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        conn.Wake();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        conn.PeerWrite("done\n");
    });
    AnsiString line;
    conn.ReadLine(line, 10);
    t.join();
    EXPECT_EQ(line, "done");
}

// Runs with both raise settings, because a stop asked for locally must not be reported as a peer
// that closed. The 100 ms pause gives the read time to reach its wait, and the 30 s time-out is
// too long to be what ends it.
TEST(ConnectionStop, ShutdownFromAnotherThreadEndsReadWithoutRaising) {
    for (bool raising : {false, true}) {
        TPairConnection conn(raising);
        conn.Params.ReadTimeoutMs = 30000;
        std::thread t([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            conn.Shutdown();
        });
        AnsiString line;
        EXPECT_NO_THROW(conn.ReadLine(line, 10));
        t.join();
        EXPECT_TRUE(conn.StopFlag);
        // Later operations return at once while the flag stands.
        char c;
        EXPECT_EQ(conn.ReadExact(&c, 1), 0);
        EXPECT_NO_THROW(conn.WriteAll("x", 1));
    }
}

// The flag outlasts the closed socket, so an operation begun after the abort still sees the stop.
// ResetState is the step that clears it.
TEST(ConnectionStop, AbortKeepsTheStopFlagUntilReset) {
    TPairConnection conn(true);
    conn.Abort();
    EXPECT_TRUE(conn.StopFlag);
    EXPECT_FALSE(conn.IsOpen());
    conn.ResetState();
    EXPECT_FALSE(conn.StopFlag);
}

// The same partial line and close, once per setting. With raising on, the read throws; with it
// off, the read returns "partial", LastResult holds the reason, and a further read gives 0 bytes
// instead of waiting.
TEST(ConnectionPeerClose, ReportedByTheRaiseSetting) {
    {
        TPairConnection conn(true);
        conn.PeerWrite("partial");
        conn.PeerClose();
        AnsiString line;
        EXPECT_THROW(conn.ReadLine(line, 100), EKAVErrorPeerDisconnected);
    }
    {
        TPairConnection conn(false);
        conn.PeerWrite("partial");
        conn.PeerClose();
        AnsiString line;
        EXPECT_NO_THROW(conn.ReadLine(line, 100));
        EXPECT_EQ(line, "partial");
        EXPECT_EQ(conn.LastResult, KAV_IO_PEER_CLOSED);
        char buf[3];
        EXPECT_EQ(conn.ReadExact(buf, 3), 0);
    }
}

// A complete last line sent just before the close is still delivered.
TEST(ConnectionPeerClose, FinalCompleteLineIsNotLost) {
    TPairConnection conn(true);
    conn.PeerWrite("bye\r\n");
    conn.PeerClose();
    conn.FillBuffer();  // sees the data
    AnsiString line;
    conn.ReadLine(line, 100);
    EXPECT_EQ(line, "bye");
    // The close may surface only here, once the buffered line has been handed out. Raising in the
    // first ReadLine would lose "bye".
    EXPECT_THROW(conn.ReadLine(line, 100), EKAVErrorPeerDisconnected);
}

// A receive or send error closes the socket and raises with the
// connection's error text.
TEST(ConnectionErrors, ReceiveAndSendErrorsCloseAndRaise) {
    struct Case {
        const char* name;
        bool send;
        const char* cls;
        const char* message;
    } cases[] = {
        {"receive", false, "EKAVErrorRead", "Read error: code 5"},
        {"send", true, "EKAVErrorWrite", "Write error: code 5"},
    };
    // Each case needs a fresh connection, since the failure under test closes the socket.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TPairConnection conn(true);
        conn.PeerWrite("x");  // readable, so the read reaches Receive
        // EIO is none of the codes that Receive and Send treat as "try again" or "peer closed", so
        // both paths end in KAV_IO_ERROR.
        conn.failWith = EIO;
        test::Raised r = test::Catch([&] {
            AnsiString line;
            if (k.send)
                conn.WriteAll("abc", 3);
            else
                conn.ReadLine(line, 100);
        });
        EXPECT_EQ(r.className, k.cls);
        EXPECT_EQ(r.message, k.message);
        EXPECT_FALSE(conn.IsOpen());
    }
}

// Available receives once without waiting and counts what the buffer holds.
TEST(ConnectionRead, AvailableCountsBufferedBytesWithoutBlocking) {
    TPairConnection conn(true);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(conn.Available(), 0);  // nothing sent: no wait
    // The bound lies well under the default read time-out of 8 s, so an Available that waited for
    // data would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    conn.PeerWrite("hello\nrest");
    // "hello\n" is 6 bytes and "rest" 4, which makes 10. ReadLine then uses up 6 including the LF
    // and leaves 4, and "++" raises that to 6.
    EXPECT_EQ(conn.Available(), 10);
    AnsiString line;
    conn.ReadLine(line, 100);
    EXPECT_EQ(line, "hello");
    EXPECT_EQ(conn.Available(), 4);  // what the line left behind
    conn.PeerWrite("++");
    EXPECT_EQ(conn.Available(), 6);  // topped up behind it
    char buf[6];
    EXPECT_EQ(conn.ReadExact(buf, 6), 6);
    EXPECT_EQ(std::string(buf, 6), "rest++");
    EXPECT_EQ(conn.Available(), 0);
}

TEST(ConnectionWrite, ZeroBytesNeverCallsSend) {
    TPairConnection conn(true);
    conn.WriteAll("", 0);
    EXPECT_EQ(conn.sendCalls, 0);
}

TEST(ConnectionWrite, PartialSendsAreCompleted) {
    TPairConnection conn(true);
    conn.sendLimit = 3;
    conn.WriteAll("abcdefgh", 8);
    char buf[16] = {};
    // One read is enough, because WriteAll returns only after the whole text has been handed to
    // the socket.
    ASSERT_EQ(::read(conn.peer, buf, sizeof buf), 8);
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");
    // Eight bytes at 3 per call need at least three sends: 3, 3 and 2.
    EXPECT_GE(conn.sendCalls, 3);
}

TEST(ConnectionWrite, BlockedPeerTimesOutDespiteWakes) {
    TPairConnection conn(true);
    conn.Params.WriteTimeoutMs = 1000;
    // 8 MiB is far more than a socket pair buffers by default. Nobody reads the other end, so the
    // write gets stuck part way and has to wait until its own deadline.
    std::vector<char> big(8 << 20, 'z');
    Repeater waker([&] { conn.Wake(); });
    EXPECT_THROW(conn.WriteAll(big.data(), static_cast<int32_t>(big.size())), EKAVErrorWriteTimedout);
    EXPECT_TRUE(conn.WriteTimedOut);
    EXPECT_TRUE(waker.Stop()) << "the write outlived the waker: the deadline restarted";
}

TEST(ConnectionWrite, PeerGoneRaisesPeerDisconnected) {
    // Raising on peer close is switched off here, yet the write still has to raise: the setting
    // covers reads, while unsent data cannot pass silently.
    TPairConnection conn(false);
    conn.PeerClose();
    EXPECT_THROW(conn.WriteAll("abc", 3), EKAVErrorPeerDisconnected);
}

TEST(ConnectionParams, CharsetIsSelectedAndRejectedNamesRaise) {
    TPairConnection conn(true);
    TKAVConnectionParams p;
    p.ProxyCharset = u"ISO-8859-1";
    p.ReadTimeoutMs = 1234;
    conn.SetConnectionParams(p);
    EXPECT_EQ(conn.Params.ReadTimeoutMs, 1234);
    // The byte E9 is "é" in ISO-8859-1 but incomplete on its own in UTF-8, so the result shows
    // that the converter really follows ProxyCharset.
    EXPECT_EQ(conn.Converter->AnsiToUnicode("\xe9"), u"\u00e9");
    p.ProxyCharset = u"NO-SUCH-CHARSET-XYZ";
    EXPECT_THROW(conn.SetConnectionParams(p), EAnsiUnicodeConverterError);
}

TEST(ConnectionParams, FreshConnectionHasEightSecondTimeouts) {
    TPairConnection conn(true);
    EXPECT_EQ(conn.Params.ReadTimeoutMs, 8000);
    EXPECT_EQ(conn.Params.WriteTimeoutMs, 8000);
    EXPECT_FALSE(conn.StopFlag);
    EXPECT_EQ(conn.PeerAddressText(), "not detected");
}

}  // namespace
}  // namespace nuv
