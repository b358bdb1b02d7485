// ctest: threaded
#include "foundation/nuv_collector_socket.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_sock.h"
#include "tests/support/loopback.h"

namespace nuv {
namespace {

// ---- Fixtures ---------------------------------------------------------------

// A connected loopback TCP pair: the test writes on the blocking `peer`,
// the collector reads the non-blocking `own`.
struct Link : test::TcpPair {
    // References rather than copies, so whatever CloseFdAndReset does to peer is done to the
    // descriptor held in the base.
    int& peer = a;
    int& own = b;
    Link() : TcpPair(false, true) {}
    // Sends and waits (generously) until the bytes can be read on `own`, so
    // that one step sees all of them.
    void Send(const std::string& s) {
        size_t done = 0;
        while (done < s.size()) {
            // send may accept only part of the text, hence the loop. MSG_NOSIGNAL turns a broken
            // connection into an error return that the assertion can report, instead of a SIGPIPE
            // that would kill the test program.
            ssize_t n = send(peer, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
        AwaitBytes(static_cast<int>(s.size()));
    }
    void AwaitBytes(int n) {
        uint32_t start = GetTickMs();
        for (;;) {
            char tmp[65536];
            // MSG_PEEK leaves the bytes queued for the collector. The count covers everything
            // unread on own, including leftovers of earlier sends, and n must not exceed the size
            // of tmp or the condition could not be met.
            ssize_t got = recv(own, tmp, sizeof tmp, MSG_PEEK);
            if (got >= n || (got == 0 && n == 0)) return;
            // A failed ASSERT returns from this helper alone; the calling test carries on after
            // it.
            ASSERT_LT(TickElapsed(start, GetTickMs()), 10000u) << "bytes did not arrive";
            pollfd p{own, POLLIN, 0};
            poll(&p, 1, 50);
        }
    }
    void ClosePeer() {
        CloseFdAndReset(peer);
        // When nothing is left unread, POLLIN reports that the close has reached own, so the next
        // step can see the end of the stream.
        pollfd p{own, POLLIN, 0};
        poll(&p, 1, 10000);
    }
};

struct SocketCollector {
    Link link;
    TCollectorSocket c;
    explicit SocketCollector(int32_t size = 4000) : c(size) {
        c.Socket = link.own;
        c.DefaultTimeoutMs = -1;
        // Reset comes after the time-out is set; -1 means that collections started later do not
        // run out of time, so these tests depend on data alone.
        c.Reset();
    }
};

// A source with scripted read results, for results a socket cannot give.
class ScriptedCollector : public TCollectorBase {
public:
    using TCollectorBase::TCollectorBase;
    // Kept as a plain byte so that a test can script a value such as 7 that is no listed read
    // result; the cast in ReadData passes it on.
    uint8_t result = colrr_OK;
    std::string data;
    int reads = 0;

protected:
    TCollectorReadResult ReadData(void* buffer, int32_t length, int32_t& count) override {
        ++reads;
        // Hands out at most length bytes from the front of data and removes them. With data empty
        // it reports 0 bytes together with the scripted result, which for colrr_OK leaves a
        // collection pending.
        count = std::min<int32_t>(length, static_cast<int32_t>(data.size()));
        std::memcpy(buffer, data.data(), static_cast<size_t>(count));
        data.erase(0, static_cast<size_t>(count));
        return static_cast<TCollectorReadResult>(result);
    }
};

// ---- Construction and reset ----------------------------------------------------

TEST(CollectorSetup, BufferSizeRoundsUpToMultiplesOf128) {
    const std::pair<int32_t, int32_t> cases[] = {
        {4000, 4096}, {100, 128}, {0, 128}, {-1, 128}, {128, 128}, {129, 256}, {4096, 4096}};
    // Rounding is to the next multiple of 128 with 128 as the minimum: 4000 becomes 32 * 128 =
    // 4096, 129 becomes 256, and 0 and -1 become 128.
    for (auto [asked, size] : cases) EXPECT_EQ(TCollectorSocket(asked).BufSize(), size) << asked;
}

TEST(CollectorSetup, InitialAndResetState) {
    TCollectorSocket c(4000);
    EXPECT_EQ(c.Mode(), colm_Idle);
    EXPECT_EQ(c.OverlongPolicy, colol_Truncate);
    EXPECT_EQ(c.DefaultTimeoutMs, 0);
    EXPECT_EQ(c.RemainingTimeoutAt(123), 0) << "no time left before the owner arms one";
    // Reset changes the remaining time from 0 to -1 although DefaultTimeoutMs is still 0: it
    // disarms the timer rather than arming one from the default.
    c.Reset();
    EXPECT_EQ(c.RemainingTimeout(), -1);
    EXPECT_EQ(c.ErrorCode(), -1);
    EXPECT_FALSE(c.EofSeen());
}

TEST(CollectorSetup, StartsRefusedWhileCollecting) {
    ScriptedCollector c(128);
    c.DefaultTimeoutMs = -1;
    c.StartLine(0, 10);
    char block[4];
    TStringBldA bld;
    for (int i = 0; i < 4; ++i) {
        // Exactly one call runs per pass, so a single handler covers all four. RestartTimeout
        // belongs to the refused calls, as it would move the limit of the running collection.
        try {
            if (i == 0) c.StartLine(0, 10);
            if (i == 1) c.StartBlock(0, block, 4);
            if (i == 2) c.StartLineBld(0, bld, 10);
            if (i == 3) c.RestartTimeout();
            ADD_FAILURE() << "start " << i << " accepted";
        } catch (const ECollectorBusy& e) {
            EXPECT_STREQ(e.what(), "Collector busy");
        }
    }
    // Reset ends the collection.
    c.Reset();
    EXPECT_NO_THROW(c.StartLine(0, 10));
}

// ---- Lines ------------------------------------------------------------------------

TEST(CollectorLines, LineEndsAreCutOnce) {
    struct Case {
        const char* sent;
        const char* line;
    };
    // Only one carriage return directly before the line feed belongs to the line end. Thus two of
    // them leave one in the text, and one in the middle of the line is kept.
    const Case cases[] = {
        {"abc\r\n", "abc"}, {"abc\r\r\n", "abc\r"}, {"abc\n", "abc"},
        {"\r\n", ""},       {"\n", ""},             {"a\rb\n", "a\rb"},
    };
    for (const Case& k : cases) {
        SocketCollector s;
        s.c.StartLine(GetTickMs(), 4096);
        s.link.Send(k.sent);
        EXPECT_EQ(s.c.Step(), colsr_Done) << k.sent;
        EXPECT_EQ(s.c.Line(), k.line);
        EXPECT_EQ(s.c.Mode(), colm_Idle);
    }
}

TEST(CollectorLines, SeveralLinesOfOneReadComeOneByOne) {
    SocketCollector s;
    s.link.Send("one\r\ntwo\nthr");
    s.c.StartLine(GetTickMs(), 4096);
    ASSERT_EQ(s.c.Step(), colsr_Done);
    EXPECT_EQ(s.c.Line(), "one");
    // One read can bring in more than one line. The second line is served from what the first step
    // left buffered; nothing new has been sent at this point.
    s.c.StartLine(GetTickMs(), 4096);
    ASSERT_EQ(s.c.Step(), colsr_Done);
    EXPECT_EQ(s.c.Line(), "two");
    s.c.StartLine(GetTickMs(), 4096);
    // The unfinished "thr" is kept across the pending step, and the later bytes are joined to it,
    // giving "three".
    EXPECT_EQ(s.c.Step(), colsr_Pending);
    s.link.Send("ee\n");
    ASSERT_EQ(s.c.Step(), colsr_Done);
    EXPECT_EQ(s.c.Line(), "three");
}

TEST(CollectorLines, CarriageReturnAndLineFeedInSeparateReads) {
    SocketCollector s;
    s.c.StartLine(GetTickMs(), 4096);
    s.link.Send("abc\r");
    // A carriage return at the end of the received data cannot be judged yet: it is part of the
    // line end only if a line feed comes next. The step therefore waits instead of delivering it.
    EXPECT_EQ(s.c.Step(), colsr_Pending);
    s.link.Send("\n");
    ASSERT_EQ(s.c.Step(), colsr_Done);
    EXPECT_EQ(s.c.Line(), "abc");
}

TEST(CollectorLines, LongLineAcrossManyReads) {
    SocketCollector s(128);
    std::string text(3000, 'x');
    // The letters repeat every 26 bytes, and the 128-byte buffer is no multiple of 26, so a buffer
    // load lost or taken twice would shift the pattern and fail the comparison.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    s.c.StartLine(GetTickMs(), 4096);
    s.link.Send(text + "\r\nnext\n");
    // A single step has to go on reading until the line is complete: 3000 bytes need more than 23
    // fills of a 128-byte buffer.
    ASSERT_EQ(s.c.Step(), colsr_Done);
    EXPECT_EQ(s.c.Line(), text);
    EXPECT_FALSE(s.c.Truncated());
    s.c.StartLine(GetTickMs(), 4096);
    ASSERT_EQ(s.c.Step(), colsr_Done);
    EXPECT_EQ(s.c.Line(), "next");
}

// ---- Line limits ---------------------------------------------------------------------

TEST(CollectorLimits, OverlongLineUnderEachPolicy) {
    const std::string longLine(5000, 'L');
    struct Case {
        TCollectorOverlong policy;
        TCollectorStepResult result;
    };
    const Case cases[] = {{colol_Report, colsr_TooLong}, {colol_Truncate, colsr_Done}, {colol_Raise, colsr_Done}};
    for (const Case& k : cases) {
        SocketCollector s(4000);
        s.c.OverlongPolicy = k.policy;
        s.c.StartLine(GetTickMs(), 4096);
        s.link.Send(longLine + "\nshort\n");
        if (k.policy == colol_Raise) {
            try {
                s.c.Step();
                ADD_FAILURE() << "no exception";
            } catch (const ECollectorExceededStringLength& e) {
                EXPECT_STREQ(e.what(), "Collector got too long string");
            }
            continue;
        }
        EXPECT_EQ(s.c.Step(), k.result) << int(k.policy);
        if (k.policy == colol_Report) {
            // Under colol_Report the line is neither delivered nor dropped, so repeated steps give
            // the same answer. The owner has to end the collection, for instance with Reset,
            // before it can start another.
            EXPECT_EQ(s.c.Mode(), colm_Line) << "the collection stays active";
            EXPECT_EQ(s.c.Step(), colsr_TooLong) << "nothing was consumed";
            continue;
        }
        // The first 4096 of 5000 characters are delivered. The other 904 and the line feed are
        // skipped, which is why the next collection starts cleanly at "short". Truncated describes
        // the latest line and is false again after it.
        EXPECT_EQ(s.c.Line(), longLine.substr(0, 4096));
        EXPECT_TRUE(s.c.Truncated());
        // The rest of the long line was dropped; the next line is intact.
        s.c.StartLine(GetTickMs(), 4096);
        ASSERT_EQ(s.c.Step(), colsr_Done);
        EXPECT_EQ(s.c.Line(), "short");
        EXPECT_FALSE(s.c.Truncated());
    }
}

TEST(CollectorLimits, LineOfExactlyTheMaximumIsWhole) {
    for (TCollectorOverlong policy : {colol_Truncate, colol_Report, colol_Raise}) {
        SocketCollector s(128);
        s.c.OverlongPolicy = policy;
        // The limit counts text without its line feed, and equality is allowed. At 300 the line is
        // also longer than the 128-byte buffer, so the length has to be summed over several reads.
        s.c.StartLine(GetTickMs(), 300);
        s.link.Send(std::string(300, 'm') + "\n");
        ASSERT_EQ(s.c.Step(), colsr_Done) << int(policy);
        EXPECT_EQ(s.c.Line().size(), 300u);
        EXPECT_FALSE(s.c.Truncated());
    }
}

TEST(CollectorLimits, ReportComesAsSoonAsTheBufferedPartExceeds) {
    // 200 bytes without a line feed against a maximum of 100: reported at
    // once, before any line feed arrives.
    SocketCollector s(4000);
    s.c.OverlongPolicy = colol_Report;
    s.c.StartLine(GetTickMs(), 100);
    s.link.Send(std::string(200, 'r'));
    EXPECT_EQ(s.c.Step(), colsr_TooLong);
}

// ---- End of stream and errors ---------------------------------------------------------

TEST(CollectorEnd, LastLineWithoutLineFeedThenEof) {
    SocketCollector s;
    s.c.StartLine(GetTickMs(), 4096);
    s.link.Send("abc\r");
    s.link.ClosePeer();
    // Data held at the end of the stream is delivered first as a finished line; the end itself is
    // reported by the following step. The carriage return stays because no line feed followed it.
    ASSERT_EQ(s.c.Step(), colsr_Done);
    EXPECT_EQ(s.c.Line(), "abc\r") << "delivered unchanged";
    EXPECT_TRUE(s.c.EofSeen());
    EXPECT_EQ(s.c.Step(), colsr_EOF) << "idle step";
    // The end of the stream is remembered: starting a collection is still allowed, but its step
    // gives colsr_EOF again.
    s.c.StartLine(GetTickMs(), 4096);
    EXPECT_EQ(s.c.Step(), colsr_EOF);
}

TEST(CollectorEnd, EofWithNothingCollected) {
    SocketCollector s;
    s.link.ClosePeer();
    s.c.StartLine(GetTickMs(), 4096);
    EXPECT_EQ(s.c.Step(), colsr_EOF);
    EXPECT_EQ(s.c.Mode(), colm_Idle);
    // An orderly close by the peer also leaves ECONNRESET as the code, so the step result, not
    // ErrorCode, tells an end of stream from a read error.
    EXPECT_EQ(s.c.ErrorCode(), ECONNRESET);
}

TEST(CollectorEnd, ReadErrorGivesCodeAndText) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    TCollectorSocket c(128);
    // A socket read on a pipe descriptor fails at once with ENOTSOCK, which gives a read error
    // that can be repeated without a broken connection.
    c.Socket = p[0];  // not a socket
    c.DefaultTimeoutMs = -1;
    c.Reset();
    c.StartLine(GetTickMs(), 100);
    EXPECT_EQ(c.Step(), colsr_Error);
    EXPECT_EQ(c.ErrorCode(), ENOTSOCK);
    const AnsiString expected = OsErrorText(ENOTSOCK);
    EXPECT_EQ(c.ErrorText(), UnicodeString(expected.begin(), expected.end()));
    EXPECT_EQ(c.Mode(), colm_Idle);
    // After the error no time is left, even though the default of -1 sets no limit.
    EXPECT_EQ(c.RemainingTimeout(), 0);
    close(p[0]);
    close(p[1]);
}

TEST(CollectorEnd, UnknownReadResult) {
    char block[4];
    TStringBldA bld;
    // Modes 0, 1 and 2 stand for line, block and builder. The same unlisted result raises in the
    // first two, with a different number in the message, while the builder collection stays
    // pending.
    for (int mode = 0; mode < 3; ++mode) {
        ScriptedCollector c(128);
        c.DefaultTimeoutMs = -1;
        c.result = 7;
        if (mode == 0) c.StartLine(0, 10);
        if (mode == 1) c.StartBlock(0, block, 4);
        if (mode == 2) c.StartLineBld(0, bld, 10);
        if (mode == 2) {
            EXPECT_EQ(c.StepAt(0), colsr_Pending) << "the builder mode waits";
            continue;
        }
        try {
            c.StepAt(0);
            ADD_FAILURE() << "no exception in mode " << mode;
        } catch (const ECollectorError&) {
            ADD_FAILURE() << "a plain exception is expected";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), mode == 0 ? "Unknown collector read result {1}"
                                             : "Unknown collector read result {2}");
        }
    }
    // With no collection running, the unlisted result is ignored instead of raised.
    ScriptedCollector idle(128);
    idle.DefaultTimeoutMs = -1;
    idle.Reset();
    idle.result = 7;
    EXPECT_EQ(idle.StepAt(0), colsr_Pending);
}

// ---- Time-outs -------------------------------------------------------------------------

TEST(CollectorTimeout, ZeroTimesOutAtTheFirstIncompleteStep) {
    SocketCollector s;
    // A limit of 0 lets a step use what is already there but does not let it wait: "partial" has
    // no line feed, so the first step ends the collection.
    s.c.DefaultTimeoutMs = 0;
    s.c.StartLine(GetTickMs(), 100);
    s.link.Send("partial");
    EXPECT_EQ(s.c.Step(), colsr_Timeout);
    EXPECT_EQ(s.c.Mode(), colm_Idle);
    // A complete line still beats a zero time-out.
    s.c.StartLine(GetTickMs(), 100);
    s.link.Send(" line\n");
    ASSERT_EQ(s.c.Step(), colsr_Done);
    EXPECT_EQ(s.c.Line(), " line") << "bytes of the timed-out collection were taken by it";
}

TEST(CollectorTimeout, RunsOutAtTheLengthAcrossTheTickWrap) {
    struct Case {
        uint32_t start;
        uint32_t after;  // ms after start of the step
        TCollectorStepResult result;
        int32_t remaining;
    };
    // Elapsed time is taken modulo 2^32. Starting at 0xFFFFFF00, 500 ms later the tick reads 244,
    // yet 500 have passed and 500 remain. Reaching the full 1000 ms already counts as timed out.
    const Case cases[] = {
        {1000, 999, colsr_Pending, 1},
        {1000, 1000, colsr_Timeout, 0},
        {0xFFFFFF00u, 500, colsr_Pending, 500},   // now has wrapped past 0
        {0xFFFFFF00u, 1500, colsr_Timeout, 0},
        {0xFFFFFFFFu, 1, colsr_Pending, 999},
    };
    for (const Case& k : cases) {
        ScriptedCollector c(128);
        c.DefaultTimeoutMs = 1000;
        c.StartLine(k.start, 100);
        // Asked before the step, because a step that times out ends the collection.
        EXPECT_EQ(c.RemainingTimeoutAt(k.start + k.after), k.remaining) << k.start << "+" << k.after;
        EXPECT_EQ(c.StepAt(k.start + k.after), k.result) << k.start << "+" << k.after;
    }
}

TEST(CollectorTimeout, MinusOneNeverRunsOut) {
    ScriptedCollector c(128);
    c.DefaultTimeoutMs = -1;
    c.StartLine(0, 100);
    // Ticks far beyond any sensible limit, one at the signed maximum and one with every bit set,
    // show that -1 is treated as no limit and not compared with the elapsed time.
    EXPECT_EQ(c.StepAt(0x7FFFFFFFu), colsr_Pending);
    EXPECT_EQ(c.StepAt(0xFFFFFFFFu), colsr_Pending);
    EXPECT_EQ(c.RemainingTimeoutAt(0xFFFFFFFFu), -1);
}

TEST(CollectorTimeout, TimerWithoutCollection) {
    ScriptedCollector c(128);
    c.DefaultTimeoutMs = 30000;
    // RestartTimeout arms the timer from DefaultTimeoutMs with no collection running. It reads the
    // real clock, so the test can only give bounds for the remaining time.
    c.RestartTimeout();
    int32_t left = c.RemainingTimeout();
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 30000);
    c.DefaultTimeoutMs = 0;
    c.RestartTimeout();
    EXPECT_EQ(c.RemainingTimeout(), 0);
}

// ---- Blocks and builders ---------------------------------------------------------------

TEST(CollectorBlock, GathersAcrossReadsAndLeavesTheRestBuffered) {
    SocketCollector s;
    char block[10] = {};
    // The later steps fill this memory through the pointer handed over here, so the block must
    // outlive the collection.
    s.c.StartBlock(GetTickMs(), block, 10);
    s.link.Send("012");
    EXPECT_EQ(s.c.Step(), colsr_Pending);
    s.link.Send("3456789tail\n");
    // Three bytes from the first read and seven from the second complete the block. The surplus
    // "tail" stays buffered, and the line collection that follows picks it up.
    ASSERT_EQ(s.c.Step(), colsr_Done);
    EXPECT_EQ(std::string(block, 10), "0123456789");
    EXPECT_EQ(s.c.BlockResult(), 10);
    s.c.StartLine(GetTickMs(), 100);
    ASSERT_EQ(s.c.Step(), colsr_Done);
    EXPECT_EQ(s.c.Line(), "tail");
}

TEST(CollectorBlock, ShortBlockAtEndOfStream) {
    SocketCollector s;
    char block[10] = {};
    s.c.StartBlock(GetTickMs(), block, 10);
    s.link.Send("abcd");
    s.link.ClosePeer();
    // The end of the stream finishes a partly filled block as done, not as colsr_EOF. A caller
    // must therefore look at BlockResult, here 4 of 10, to notice the shortfall.
    ASSERT_EQ(s.c.Step(), colsr_Done);
    EXPECT_EQ(s.c.BlockResult(), 4);
    EXPECT_EQ(std::string(block, 4), "abcd");
    s.c.StartBlock(GetTickMs(), block, 10);
    EXPECT_EQ(s.c.Step(), colsr_EOF);
}

TEST(CollectorBuilder, LineIntoBuilderUnderTheSameRules) {
    SocketCollector s;
    TStringBldA bld;
    bld.AppendBuf("old", 3);
    // Starting a line discards what the builder held: "old" does not appear in front of "abc".
    s.c.StartLineBld(GetTickMs(), bld, 5);
    s.link.Send("abc\r");
    EXPECT_EQ(s.c.Step(), colsr_Pending);
    s.link.Send("\nabcdefgh\nxy");
    ASSERT_EQ(s.c.Step(), colsr_Done);
    EXPECT_EQ(std::string(bld.Data, bld.Length), "abc");
    s.c.StartLineBld(GetTickMs(), bld, 5);
    ASSERT_EQ(s.c.Step(), colsr_Done);
    // With a limit of 5, "fgh" is dropped up to the line feed, and "xy" remains buffered until the
    // closed connection delivers it as the last line.
    EXPECT_EQ(std::string(bld.Data, bld.Length), "abcde");
    EXPECT_TRUE(s.c.Truncated());
    s.c.StartLineBld(GetTickMs(), bld, 5);
    s.link.ClosePeer();
    ASSERT_EQ(s.c.Step(), colsr_Done);
    EXPECT_EQ(std::string(bld.Data, bld.Length), "xy");
}

}  // namespace
}  // namespace nuv
