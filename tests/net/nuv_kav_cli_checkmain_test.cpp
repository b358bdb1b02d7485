// The server availability checker against a scripted server on loopback:
// the anonymous login line on the wire, three successful probes 3000 ms
// apart before the main server is reported available, a failed probe that
// starts the count again after a full period, answers that are not a voice
// server's, a stop during the wait, a stop of the thread during a probe,
// and a host name that cannot be looked up.
// ctest: threaded
#include "net/nuv_kav_cli_checkmain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/nuv_ascii_str.h"
#include "net/nuv_kav_cli_types.h"
#include "tests/support/event_log.h"
#include "tests/support/line_server.h"

namespace nuv {
namespace {

using test::EventLog;
using test::LineAnswer;
using test::LineServer;
using Clock = std::chrono::steady_clock;

// Narrowed copies let the tests build and compare log texts as plain std::string.
std::string N(const UnicodeString& s) { return NarrowU(s); }

// Both lines of an answer that passes a probe: a first line that is just a number, and a second
// that holds an SV tag. The failing answers further down break one of the two.
const char kGood[] = "1234\r\n<AL>0</AL><SV>7</SV>\r\n";

// Shared parts of the threaded tests. The callbacks write to log_ through the captured this, and
// params_ holds raw pointers to server_ and login_, so the thread must be gone before the fixture
// is. Test bodies ensure this by keeping the thread in a local, declared after their LineServer,
// which therefore outlives it too.
class CheckMainTest : public ::testing::Test {
protected:
    TKAVConnectionMaker maker_{u"UTF-8", KAV_PROXY_TYPE_NONE, u"", 0, u"", u"", 10, true, 10, 10, nullptr};
    TKAVServer server_;
    TKAVAccount account_;
    std::unique_ptr<TKAVLoginInfo> login_;
    TKAVCheckMainParameters params_;
    EventLog log_;

    // Fills the records, wires the callbacks and starts the thread, but asks for no check: the
    // tests call StartCheck() themselves. A change to server_ between the two calls still counts,
    // as the test with the non-ASCII host shows.
    std::unique_ptr<TKAVCheckMain> Make(int port, int intervalSec, int retryDelayMs = 3000) {
        server_.Host = u"127.0.0.1";
        server_.Port = port;
        // A callsign and a password are set so that the first test can show that neither reaches
        // the wire.
        account_.Callsign = u"N0CALL";
        account_.Password = u"secret";
        account_.CharsetName = u"UTF-8";
        login_ = std::make_unique<TKAVLoginInfo>(account_);
        params_.Server = &server_;
        params_.LoginInfo = login_.get();
        params_.ClientVersion = 321;
        auto t = std::make_unique<TKAVCheckMain>(intervalSec, maker_);
        t->RetryDelayMs = retryDelayMs;
        t->OnCheckResult = [this](bool backup, const UnicodeString& host, int32_t port, bool ok,
                                  const UnicodeString& text) {
            log_.Add(std::string(ok ? "OK " : "FAIL ") + (backup ? "backup " : "main ") + N(host) + ":" +
                     std::to_string(port) + " " + N(text));
        };
        t->OnServerAvailable = [this](bool backup) { log_.Add(std::string("AVAILABLE ") + (backup ? "backup" : "main")); };
        t->OnThreadError = [this](const UnicodeString& s) { log_.Add("THREAD " + N(s)); };
        t->SetParameters(&params_);
        t->Start();
        return t;
    }

    // Builds the line from a cleared account, not from account_. The 321 has to equal
    // ClientVersion in Make(), or the comparison with the received lines fails.
    static std::string ExpectedLoginLine() {
        TKAVAccount a;
        ClearAccount(a);
        TKAVLoginInfo anonymous(a);
        anonymous.MakeAnonymous();
        TAnsiUnicodeConverter c;
        c.SetCharset(u"UTF-8");
        return BuildLoginLine(321, anonymous, UnicodeString(), 0, c);
    }
};

TEST_F(CheckMainTest, ThreeSuccessesThreeSecondsApartReportTheMainServer) {
    LineServer server({LineAnswer::Text(kGood)});
    auto t = Make(server.Port(), 300);
    EXPECT_EQ(t->RetryDelayMs, 3000);
    t->StartCheck();
    ASSERT_TRUE(log_.WaitCount("AVAILABLE main", 1, 20000));
    const std::string okText = "OK main 127.0.0.1:" + std::to_string(server.Port()) + " OK";
    EXPECT_EQ(log_.Count(okText), 3);
    EXPECT_EQ(log_.Count("FAIL"), 0);
    const auto at = server.AcceptTimes();
    // Three connections and no fourth, because after the report the next probe is a whole 300 s
    // period away.
    ASSERT_EQ(at.size(), 3u);
    // Three connections leave two gaps. The lower bound is the retry delay itself; the upper one
    // is twice that, as slack for a slow machine.
    for (size_t i = 1; i < at.size(); ++i) {
        EXPECT_GE(at[i] - at[i - 1], std::chrono::milliseconds(3000));
        EXPECT_LT(at[i] - at[i - 1], std::chrono::milliseconds(6000));
    }
    const std::string line = ExpectedLoginLine();
    for (const auto& l : server.Lines()) EXPECT_EQ(l, line);
    EXPECT_NE(line.find("<EA>@</EA>"), std::string::npos) << line;
    EXPECT_EQ(line.find("N0CALL"), std::string::npos) << "the probe is anonymous";
    EXPECT_EQ(line.find("secret"), std::string::npos);
    // The period (300 s) follows the report; a stop ends it at once.
    t->StopCheck();
    // The limit of 5 s is far below the 300 s period, so reaching mode 0 in time shows that the
    // wait was cut short and did not run out.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (t->Mode() != 0 && Clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(t->Mode(), 0);
}

// The interval of 1 s is raised to the minimum of 3 s, while the delay between good probes is cut
// to 200 ms, so the two waits are easy to tell apart. Two successes, then a failure: the count
// drops to zero and three new successes are needed, seven events in all before AVAILABLE is the
// eighth.
TEST_F(CheckMainTest, AFailedProbeStartsTheCountAgainAfterAFullPeriod) {
    LineServer server({LineAnswer::Text(kGood), LineAnswer::Text(kGood), LineAnswer::Text("abc\r\n"),
                       LineAnswer::Text(kGood)});
    auto t = Make(server.Port(), 1, 200);  // a period of 3 s
    EXPECT_EQ(t->CheckIntervalMs(), 3000);
    t->StartCheck();
    ASSERT_TRUE(log_.WaitCount("AVAILABLE main", 1, 20000));
    const auto ev = log_.Events();
    const std::vector<std::string> kinds = {"OK", "OK", "FAIL", "OK", "OK", "OK", "AVAILABLE"};
    ASSERT_EQ(ev.size(), kinds.size());
    for (size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(ev[i].rfind(kinds[i], 0), 0u) << ev[i];
    // Index 2 is the third probe, the one answered with "abc".
    EXPECT_EQ(ev[2], "FAIL main 127.0.0.1:" + std::to_string(server.Port()) +
                         " Invalid server response: Invalid last client version: \"abc\"");
    const auto at = server.AcceptTimes();
    ASSERT_GE(at.size(), 4u);
    // Entry 2 is the failed probe and entry 3 the next one. A gap near 200 ms would mean that the
    // retry delay was used where the full period is due.
    EXPECT_GE(at[3] - at[2], std::chrono::milliseconds(3000));
    t.reset();
}

TEST_F(CheckMainTest, AnswersThatAreNotAVoiceServersFail) {
    struct Case {
        const char* name;
        LineAnswer answer;
        std::string text;
    } cases[] = {
        {"first line not a number", LineAnswer::Text("12a\r\n<AL>0</AL><SV>7</SV>\r\n"),
         "Invalid server response: Invalid last client version: \"12a\""},
        {"second line without SV", LineAnswer::Text("12\r\n<AL>0</AL><XX>1</XX>\r\n"),
         "Invalid server response: Could be not KAV server: \"<AL>0</AL><XX>1</XX>\""},
        {"second line without tags", LineAnswer::Text("12\r\nhello\r\n"),
         "Invalid server response: Could be not KAV server: \"hello\""},
        {"closed after the login line", LineAnswer::Close(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineServer server({c.answer});
        auto t = Make(server.Port(), 300);
        t->StartCheck();
        ASSERT_TRUE(log_.WaitCount("FAIL", 1, 20000));
        const auto ev = log_.Events();
        const std::string head = "FAIL main 127.0.0.1:" + std::to_string(server.Port()) + " ";
        // An empty text marks a case whose wording is left open: for a closed connection only the
        // head with the address is compared.
        if (!c.text.empty()) {
            EXPECT_EQ(ev[0], head + c.text);
        } else {
            EXPECT_EQ(ev[0].rfind(head, 0), 0u) << ev[0];
        }
        // The thread ends before the log is counted and cleared, so no late event can slip into
        // the next case.
        t.reset();
        EXPECT_EQ(log_.Count("AVAILABLE") + log_.Count("OK") + log_.Count("THREAD"), 0);
        EXPECT_EQ(server.Accepted(), 1) << "the period of 300 s follows a failure";
        log_.Clear();
    }
}

TEST_F(CheckMainTest, StopDuringTheWaitEndsItAndNoProbeFollows) {
    LineServer server({LineAnswer::Text(kGood)});
    // With a retry delay of 60 s, a second probe inside the time limits below can come only from
    // the second StartCheck().
    auto t = Make(server.Port(), 300, 60000);
    t->StartCheck();
    ASSERT_TRUE(log_.WaitCount("OK", 1, 20000));
    // The thread now waits 60 s before the next probe.
    const auto start = Clock::now();
    t->StopCheck();
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (t->Mode() != 0 && Clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(t->Mode(), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    // A new start probes at once and counts from three again.
    t->StartCheck();
    // The log is not cleared, so the 2 is one success from before the stop and one from after it.
    ASSERT_TRUE(log_.WaitCount("OK", 2, 20000));
    EXPECT_EQ(server.Accepted(), 2);
    EXPECT_EQ(log_.Count("AVAILABLE"), 0);
}

TEST_F(CheckMainTest, TerminateDuringAProbeEndsTheThreadWithoutAReport) {
    LineServer server({LineAnswer::HoldOpen()});
    auto t = Make(server.Port(), 300);
    t->StartCheck();
    // Terminating before the server holds the connection would test an idle thread, not one
    // blocked in a probe.
    ASSERT_TRUE(server.WaitHolding(10000));
    const auto start = Clock::now();
    t->TerminateAndAbort();
    t->WaitFor();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(t->Finished());
    // Neither FAIL nor THREAD is logged: an aborted probe does not count as a failed one.
    EXPECT_EQ(log_.Events().size(), 0u);
}

TEST_F(CheckMainTest, TheServerIsCopiedWhenTheCheckStarts) {
    LineServer server({LineAnswer::Text(kGood)});
    auto t = Make(server.Port(), 300, 200);
    t->StartCheck();
    // The engine's record changes while the check runs: the probes keep the
    // address they started with.
    server_.Host = u"abc\u4E2D.example";
    // Were the record read again for each probe, a later one would go to port 1 and the three
    // successes below would not add up.
    server_.Port = 1;
    ASSERT_TRUE(log_.WaitCount("AVAILABLE main", 1, 20000));
    EXPECT_EQ(log_.Count("OK main 127.0.0.1:" + std::to_string(server.Port())), 3);
}

TEST_F(CheckMainTest, AHostWithoutAnAsciiFormIsAReportedFailure) {
    LineServer server({LineAnswer::Text(kGood)});
    auto t = Make(server.Port(), 300);
    server_.Host = u"abc\u4E2D.example";
    t->StartCheck();
    ASSERT_TRUE(log_.WaitCount("FAIL", 1, 20000));
    // Only the ASCII start of the host is compared, because the rest depends on how the name is
    // narrowed.
    EXPECT_EQ(log_.Events()[0].rfind("FAIL main abc", 0), 0u) << log_.Events()[0];
    EXPECT_EQ(log_.Count("THREAD"), 0);
    // The failure arrives through OnCheckResult, not OnThreadError, and the thread stays alive for
    // the next period.
    EXPECT_TRUE(t->Running());
}

// Zero and negative values select 10 s; positive ones are limited to 3 to 300 s, so 1 gives 3000
// ms, 45 stays 45000 ms and 1000 gives 300000 ms. The thread is not started, as the setter and
// getters work without it.
TEST(CheckMainInterval, ClampedToThreeUpToThreeHundredSeconds) {
    TKAVConnectionMaker maker{u"UTF-8", KAV_PROXY_TYPE_NONE, u"", 0, u"", u"", 10, true, 10, 10, nullptr};
    TKAVCheckMain t(0, maker);
    struct Case {
        int32_t seconds, expectedMs;
    } cases[] = {{0, 10000}, {-5, 10000}, {1, 3000}, {3, 3000}, {45, 45000}, {1000, 300000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        t.SetCheckInterval(c.seconds);
        EXPECT_EQ(t.CheckIntervalMs(), c.expectedMs);
        EXPECT_EQ(t.CheckIntervalSec() * 1000, c.expectedMs);
    }
}

}  // namespace
}  // namespace nuv
