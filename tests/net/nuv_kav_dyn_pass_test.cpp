// The system-manager request thread against a scripted manager on
// loopback: the exact "DP:" and "IG:" lines on the wire, every answer and
// the events it gives, the bounded and paced retries of a manager that
// closes without answering, "busy", cancel, a terminate during a request,
// and no password in any event text.
// ctest: threaded
#include "net/nuv_kav_dyn_pass.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/nuv_ascii_str.h"
#include "net/nuv_kav_conn_mk.h"
#include "tests/support/event_log.h"
#include "tests/support/line_server.h"
#include "tests/support/loopback.h"
#include "tests/support/proxy_servers.h"
#include "tests/support/raised.h"

namespace nuv {
namespace {

using test::EventLog;
using test::LineAnswer;
using test::LineServer;
using Clock = std::chrono::steady_clock;

std::string N(const UnicodeString& s) { return NarrowU(s); }

// An unmistakable text, so that a plain search through the logged events finds any leak.
const char kPassword[] = "s3cretPW";

// The handlers capture the fixture and write to log_, so the request thread has to be gone before
// the fixture is. Each test keeps it in a local variable, which is destroyed first.
class DynPassTest : public ::testing::Test {
protected:
    // Connect 10 s, proxy 10 s, activity 10 s, no proxy.
    TKAVConnectionMaker maker_{u"UTF-8", KAV_PROXY_TYPE_NONE, u"", 0, u"", u"", 10, true, 10, 10, nullptr};
    EventLog log_;

    // Returns a started thread that has no request yet. Handlers are set before Start, so the
    // thread cannot run without them; tests that change a value do so after Make but before they
    // place a request. The server host has a non-ASCII name, which has to appear on the wire as
    // "xn--bcher-kva.example".
    std::unique_ptr<TKAVDynamicPassword> Make(int port) {
        auto t = std::make_unique<TKAVDynamicPassword>(maker_);
        t->ManagerHost = u"127.0.0.1";
        t->ManagerPort = port;
        t->EMail = u"ann@example.org";
        t->Password = WidenA(kPassword);
        t->ServerHost = u"b\u00FCcher.example";
        t->CallsignName = u"N0CALL, Ann";
        t->BandText = u"145.500FM";
        t->Description = u"Repeater";
        t->Country = u"Freedonia";
        t->City = u"Springfield";
        t->SetCharsetName(u"UTF-8");
        // Short pauses keep the retry tests quick: three attempts with 100 ms and then 200 ms
        // between them.
        t->RetryPauseMs = 100;
        t->RetryAttempts = 3;
        t->OnConnecting = [this](const UnicodeString& h, int32_t p) { log_.Add("Connecting " + N(h) + ":" + std::to_string(p)); };
        t->OnConnected = [this] { log_.Add("Connected"); };
        t->OnError = [this](const UnicodeString& s) { log_.Add("Error " + N(s)); };
        t->OnProxyError = [this](uint8_t k, const UnicodeString& s) { log_.Add("ProxyError " + std::to_string(k) + " " + N(s)); };
        t->OnRequestError = [this](int32_t code, const UnicodeString& text, const UnicodeString& answer) {
            // The answer is put between bars, so an empty one shows as "||" and stays distinct
            // from "-".
            log_.Add("RequestError " + std::to_string(code) + " " + N(text) + " |" + N(answer) + "|");
        };
        t->OnThreadError = [this](const UnicodeString& s) { log_.Add("ThreadError " + N(s)); };
        t->OnDynamicPasswordRequest = [this](const UnicodeString& s) { log_.Add("DPRequest " + N(s)); };
        t->OnRegistrationRequest = [this](const UnicodeString& s) { log_.Add("IGRequest " + N(s)); };
        t->OnRegistered = [this] { log_.Add("Registered"); };
        t->OnDynamicPassword = [this](const UnicodeString& s) { log_.Add("DynamicPassword " + N(s)); };
        t->OnStaticPassword = [this](const UnicodeString& s) { log_.Add("StaticPassword " + N(s)); };
        t->Start();
        return t;
    }

    // No event but the static-password hand-over carries the password.
    void ExpectNoPasswordInTexts() {
        for (const auto& e : log_.Events()) {
            // This event is how the password is handed to the caller, so it has to contain it.
            if (e.rfind("StaticPassword ", 0) == 0) continue;
            EXPECT_EQ(e.find(kPassword), std::string::npos) << e;
        }
    }
};

// The line as the manager has to receive it, with the real password, the ASCII form of the server
// name and the closing CR LF. kDpShown is the same line as reported in an event, with the password
// replaced by "***" and without the line end.
const std::string kDpLine =
    std::string("DP:<EA>ann@example.org</EA><PW>") + kPassword + "</PW><Sr>xn--bcher-kva.example</Sr>\r\n";
const std::string kDpShown = "DPRequest DP:<EA>ann@example.org</EA><PW>***</PW><Sr>xn--bcher-kva.example</Sr>";

TEST_F(DynPassTest, DynamicPasswordAnswers) {
    struct Case {
        const char* name;
        std::string answer;
        // An answer made of letters and digits is taken as the password, except "A", which asks
        // for the static one. "ab-c" contains a dash and falls back to the static password as
        // well, while a lone "-" and a blank line count as no answer.
        std::string event;  // the event that ends the request
    } cases[] = {
        {"A: use the static password", "A\r\n", std::string("StaticPassword ") + kPassword},
        {"letters and digits: the dynamic password", "Xy12z9\r\n", "DynamicPassword Xy12z9"},
        {"blanks around it are trimmed", "  Q7 \r\n", "DynamicPassword Q7"},
        {"anything else: the static password", "ab-c\r\n", std::string("StaticPassword ") + kPassword},
        {"a dash: no answer", "-\r\n", "RequestError 11 no answer |-|"},
        {"one blank: no answer", " \r\n", "RequestError 11 no answer ||"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so the line and connection counts start from zero.
        LineServer server({LineAnswer::Text(c.answer)});
        auto t = Make(server.Port());
        t->RequestDynamicPassword();
        ASSERT_TRUE(log_.WaitFor(c.event, 15000));
        ASSERT_TRUE(server.WaitLines(1, 5000));
        EXPECT_EQ(server.Lines()[0], kDpLine);
        EXPECT_TRUE(log_.WaitFor(kDpShown, 1000));
        EXPECT_EQ(log_.Count("Connecting 127.0.0.1:" + std::to_string(server.Port())), 1);
        EXPECT_EQ(log_.Count("Connected"), 1);
        // "RequestError" events do not count here, since the search goes by how an event begins;
        // the two cases without an answer would fail otherwise.
        EXPECT_EQ(log_.Count("Error"), 0);
        // Ends the thread before the final count, so no late event can slip in after it. Exactly
        // one of the three closing events may have been logged.
        t.reset();
        EXPECT_EQ(log_.Count("RequestError") + log_.Count("StaticPassword") + log_.Count("DynamicPassword"), 1);
        ExpectNoPasswordInTexts();
        log_.Clear();
    }
}

TEST_F(DynPassTest, RegistrationAnswers) {
    struct Case {
        const char* name;
        std::string answer;
        std::string event;
    } cases[] = {
        {"OK: registered", "OK\r\n", "Registered"},
        {"NU: callsign in use", "NU\r\n", "RequestError 13 Callsign/User \"N0CALL, Ann\" already in use |NU|"},
        {"NOK: wrong values or online", "NOK\r\n", "RequestError 14 Wrong auth value(s) or user is online |NOK|"},
        {"anything else: unknown", "WHAT?\r\n", "RequestError 12 got unknown answer |WHAT?|"},
        {"closed without answer before any DP: unknown", "", "RequestError 12 got unknown answer ||"},
    };
    // A registration carries no password. The comma and blank in the callsign go out as they are.
    const std::string line =
        "IG:<ON>N0CALL, Ann</ON><EA>ann@example.org</EA><BC>145.500FM</BC><DS>Repeater</DS>"
        "<NN>Freedonia</NN><CT>Springfield</CT>\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty answer in the table stands for a manager that closes the connection without
        // sending anything.
        LineServer server({c.answer.empty() ? LineAnswer::Close() : LineAnswer::Text(c.answer)});
        auto t = Make(server.Port());
        t->RequestStaticPassword();
        ASSERT_TRUE(log_.WaitFor(c.event, 15000));
        ASSERT_TRUE(server.WaitLines(1, 5000));
        EXPECT_EQ(server.Lines()[0], line);
        // The event shows the line without its last two characters, CR and LF.
        EXPECT_TRUE(log_.WaitFor("IGRequest " + line.substr(0, line.size() - 2), 1000));
        EXPECT_EQ(t->State(), DP_STATE_IDLE);
        t.reset();
        // One connection for every case, the closed one included: before a "DP:" request has run,
        // a close counts as an unknown answer and not as a failure to retry.
        EXPECT_EQ(server.Accepted(), 1);
        ExpectNoPasswordInTexts();
        log_.Clear();
    }
}

TEST_F(DynPassTest, RegistrationValuesAreCutToTheirByteLimit) {
    LineServer server({LineAnswer::Text("OK\r\n")});
    auto t = Make(server.Port());
    // 20 two-byte characters (40 bytes) against the limit of 22: 11 stay.
    t->BandText = UnicodeString(20, u'\u00E9');
    t->RequestStaticPassword();
    ASSERT_TRUE(log_.WaitFor("Registered", 15000));
    ASSERT_TRUE(server.WaitLines(1, 5000));
    std::string cut;
    // Builds the expected 22 bytes, 11 times the two bytes of "é". The closing tag directly behind
    // them shows that nothing more was sent.
    for (int i = 0; i < 11; ++i) cut += "\xC3\xA9";
    EXPECT_NE(server.Lines()[0].find("<BC>" + cut + "</BC>"), std::string::npos) << server.Lines()[0];
}

// A manager that accepts and closes without answering is asked again after
// a growing pause, a bounded number of times; every failure is reported and
// the last ends the request.
TEST_F(DynPassTest, SilentManagerIsRetriedWithGrowingPausesThenGivenUp) {
    // The single scripted answer serves each connection of this test, so every attempt meets a
    // close.
    LineServer server({LineAnswer::Close()});
    auto t = Make(server.Port());
    t->RequestDynamicPassword();
    ASSERT_TRUE(log_.WaitFor("RequestError 11 no answer ||", 15000));
    EXPECT_EQ(server.Accepted(), 3);
    // Every attempt reports its own error, the last one too; the "RequestError" comes on top and
    // ends the request.
    EXPECT_EQ(log_.Count("Error "), 3);
    EXPECT_TRUE(log_.WaitFor("Error ", 0));
    const auto events = log_.Events();
    int n = 0;
    for (const auto& e : events) {
        if (e.rfind("Error ", 0) != 0) continue;
        ++n;
        // The attempts are numbered from 1, so the texts read "attempt 1 of 3" up to "attempt 3 of
        // 3" in that order.
        EXPECT_NE(e.find("(attempt " + std::to_string(n) + " of 3)"), std::string::npos) << e;
    }
    const auto at = server.AcceptTimes();
    ASSERT_EQ(at.size(), 3u);
    // The pause grows with the attempt: 100 ms after the first and 200 ms after the second. Only
    // lower bounds are checked, since a loaded machine may take longer.
    EXPECT_GE(at[1] - at[0], std::chrono::milliseconds(100));
    EXPECT_GE(at[2] - at[1], std::chrono::milliseconds(200));
    EXPECT_EQ(t->State(), DP_STATE_IDLE);
    ExpectNoPasswordInTexts();
    // Once a "DP:" request has run, a registration to the same silent
    // manager is retried the same way (a closed peer now raises).
    t->RequestStaticPassword();
    ASSERT_TRUE(log_.WaitFor("RequestError 12 got unknown answer ||", 15000));
    // Three connections from the first request and three from the registration.
    EXPECT_EQ(server.Accepted(), 6);
}

TEST_F(DynPassTest, DefaultRetryPauseIsSecondsAndCancelEndsIt) {
    LineServer server({LineAnswer::Close()});
    // Built by hand because Make would overwrite the default pause that this test is about.
    auto t = std::make_unique<TKAVDynamicPassword>(maker_);
    t->ManagerHost = u"127.0.0.1";
    t->ManagerPort = server.Port();
    t->ServerHost = u"server.example";
    t->OnError = [this](const UnicodeString& s) { log_.Add("Error " + N(s)); };
    t->OnRequestError = [this](int32_t code, const UnicodeString&, const UnicodeString&) {
        log_.Add("RequestError " + std::to_string(code));
    };
    EXPECT_EQ(t->RetryPauseMs, 2000);
    t->Start();
    t->RequestDynamicPassword();
    ASSERT_TRUE(log_.WaitFor("Error ", 15000));
    const auto failed = Clock::now();
    // No second attempt within the first second of the pause.
    EXPECT_FALSE(server.WaitAccepted(2, 1000));
    // The pause between attempts still belongs to the request, so the thread counts as busy during
    // it.
    EXPECT_EQ(test::MessageOf([&] { t->RequestDynamicPassword(); }), "busy");
    t->CancelRequest();
    // A cancel gives no closing event to wait for, so the state is polled, with a limit that keeps
    // a hang from blocking the test run.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (t->State() != DP_STATE_IDLE && Clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(t->State(), DP_STATE_IDLE);
    // The pause would run to about 2000 ms after the failure. Being idle before 1900 ms, of which
    // 1000 went into the check above, shows that the cancel ended it.
    EXPECT_LT(Clock::now() - failed, std::chrono::milliseconds(1900)) << "the cancel did not end the pause";
    EXPECT_EQ(server.Accepted(), 1);
    EXPECT_EQ(log_.Count("RequestError"), 0);
}

TEST_F(DynPassTest, BusyWhileARegistrationRuns) {
    // The answers are used in order of connection: the registration is held open, and the later
    // password request gets "Pw42".
    LineServer server({LineAnswer::HoldOpen(), LineAnswer::Text("Pw42\r\n")});
    auto t = Make(server.Port());
    t->RequestStaticPassword();
    // Waits until the manager holds the connection, so the request is certainly under way when the
    // state and both "busy" refusals are checked.
    ASSERT_TRUE(server.WaitHolding(10000));
    EXPECT_EQ(t->State(), DP_STATE_REGISTRATION);
    EXPECT_EQ(test::MessageOf([&] { t->RequestDynamicPassword(); }), "busy");
    EXPECT_EQ(test::MessageOf([&] { t->RequestStaticPassword(); }), "busy");
    // Lets the held connection go without an answer. No "DP:" request has run yet, so this ends as
    // an unknown answer at once, and the thread is free for the next request.
    server.Release();
    ASSERT_TRUE(log_.WaitFor("RequestError 12 got unknown answer ||", 15000));
    t->RequestDynamicPassword();
    ASSERT_TRUE(log_.WaitFor("DynamicPassword Pw42", 15000));
}

TEST_F(DynPassTest, TerminateDuringARequestEndsAtOnceWithoutAResult) {
    for (bool dp : {true, false}) {
        SCOPED_TRACE(dp ? "DP" : "IG");
        LineServer server({LineAnswer::HoldOpen()});
        auto t = Make(server.Port());
        if (dp)
            t->RequestDynamicPassword();
        else
            t->RequestStaticPassword();
        ASSERT_TRUE(server.WaitHolding(10000));
        const auto start = Clock::now();
        t->TerminateAndAbort();
        // Waits for the thread itself to end; the event count below is only reliable after that.
        t->WaitFor();
        // Five seconds is half the activity time-out of the maker, so passing shows that the abort
        // ended the request and not the time-out.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
        EXPECT_TRUE(t->Finished());
        // A request cut off by terminate is neither a success nor a failure, so none of the result
        // or error events may appear.
        EXPECT_EQ(log_.Count("RequestError") + log_.Count("Error") + log_.Count("ThreadError") +
                      log_.Count("DynamicPassword") + log_.Count("StaticPassword") + log_.Count("Registered"),
                  0);
        log_.Clear();
    }
}

TEST_F(DynPassTest, PasswordDelayAndTerminateDuringIt) {
    {
        LineServer server({LineAnswer::Text("Dly1\r\n")});
        auto t = Make(server.Port());
        t->PasswordDelayMs = 1000;
        t->RequestDynamicPassword();
        ASSERT_TRUE(log_.WaitFor("DynamicPassword Dly1", 15000));
        // The connection was accepted before the answer went out, so measuring from there is
        // slightly generous to the thread, but a missing delay would still show.
        const auto answered = server.AcceptTimes().at(0);
        EXPECT_GE(log_.TimeOf("DynamicPassword") - answered, std::chrono::milliseconds(1000));
    }
    log_.Clear();
    {
        LineServer server({LineAnswer::Text("Dly2\r\n")});
        auto t = Make(server.Port());
        // The delay is four times the 5 s allowed below, so the thread can finish in time only if
        // terminate interrupts it.
        t->PasswordDelayMs = 20000;
        t->RequestDynamicPassword();
        ASSERT_TRUE(server.WaitLines(1, 10000));
        // The answer is on its way; once the connection is gone the thread
        // sits in the delay.
        ASSERT_TRUE(log_.WaitFor("DPRequest", 5000));
        const auto start = Clock::now();
        t->TerminateAndAbort();
        t->WaitFor();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
        // The password had been requested but not yet handed over, and after a terminate it must
        // not be.
        EXPECT_EQ(log_.Count("DynamicPassword"), 0);
    }
}

TEST_F(DynPassTest, ConnectFailuresAreReportedOnceAndEndTheRequest) {
    // Lives for the whole test, so its port goes on refusing connections in every case that uses
    // it.
    const test::RefusingLoopbackPort refusing;
    const int port = refusing.Port();
    struct Case {
        const char* name;
        UnicodeString managerHost;
        UnicodeString serverHost;
        // The case with the bad server name needs a manager that can be reached, so that the name
        // is the only thing left to fail.
        bool live;  // the manager listens
        std::string event;
    } cases[] = {
        {"refused", u"127.0.0.1", u"server.example", false, "Error Socket error"},
        {"manager name without an ASCII form", u"abc\u4E2D.example", u"server.example", false, "Error "},
        {"server name without an ASCII form", u"127.0.0.1", u"abc\u4E2D.example", true, "Error Server host name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineServer server({LineAnswer::Text("A\r\n")});
        auto t = Make(c.live ? server.Port() : port);
        t->ManagerHost = c.managerHost;
        t->ServerHost = c.serverHost;
        t->RequestDynamicPassword();
        ASSERT_TRUE(log_.WaitFor(c.event, 15000)) << (log_.Events().empty() ? "" : log_.Events().back());
        // The error is logged before the thread has gone back to idle, so the state is polled
        // instead of read once.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (t->State() != DP_STATE_IDLE && Clock::now() < deadline) std::this_thread::yield();
        EXPECT_EQ(t->State(), DP_STATE_IDLE);
        t.reset();
        // RetryAttempts is 3, yet one error is expected: only a manager that closes without
        // answering is asked again, not a failed connect or a bad name.
        EXPECT_EQ(log_.Count("Error"), 1);
        EXPECT_EQ(log_.Count("ThreadError"), 0);
        EXPECT_EQ(log_.Count("RequestError") + log_.Count("StaticPassword"), 0);
        log_.Clear();
    }
}

using test::PeersRequired;

// The request goes through the configured proxy: a real HTTP proxy reaches
// the manager (with its progress events), a refusing one ends the request
// with one proxy error.
TEST_F(DynPassTest, ThroughAnHttpProxy) {
    LineServer server({LineAnswer::Text("Px9\r\n")});
    std::string why;
    auto proxy = test::ProxyProcess::Start(test::ProxyKind::Tinyproxy, why);
    // Without the proxy program the test is skipped, unless the run demands its external peers;
    // then it fails, so the gap cannot go unnoticed.
    if (!proxy) {
        if (PeersRequired()) FAIL() << why;
        GTEST_SKIP() << why;
    }
    TKAVConnectionMaker viaProxy{u"UTF-8", KAV_PROXY_TYPE_HTTP, u"127.0.0.1", proxy->Port(), u"", u"", 10, true, 10,
                                 10, nullptr};
    // Make works with the maker that has no proxy, so the thread is built here with its own.
    auto t = std::make_unique<TKAVDynamicPassword>(viaProxy);
    t->ManagerHost = u"127.0.0.1";
    t->ManagerPort = server.Port();
    t->ServerHost = u"server.example";
    t->OnProxyConnecting = [this](uint8_t kind, const UnicodeString& host, int32_t port) {
        log_.Add("ProxyConnecting " + std::to_string(kind) + " " + N(host) + ":" + std::to_string(port));
    };
    t->OnProxyConnected = [this] { log_.Add("ProxyConnected"); };
    t->OnDynamicPassword = [this](const UnicodeString& s) { log_.Add("DynamicPassword " + N(s)); };
    t->Start();
    t->RequestDynamicPassword();
    ASSERT_TRUE(log_.WaitFor("DynamicPassword Px9", 15000));
    // The event has to name the proxy's address, not the manager's. The kind prints as 2 for the
    // HTTP type given to the maker.
    EXPECT_EQ(log_.Count("ProxyConnecting 2 127.0.0.1:" + std::to_string(proxy->Port())), 1);
    EXPECT_EQ(log_.Count("ProxyConnected"), 1);
}

TEST_F(DynPassTest, ARefusingProxyIsOneProxyError) {
    // Plays a proxy that reads the request headers, answers 403 and closes the connection.
    test::FakeProxy refusing({test::FakeStep::Headers(), test::FakeStep::Send("HTTP/1.0 403 Forbidden\r\n\r\n"),
                              test::FakeStep::CloseNow()});
    TKAVConnectionMaker viaProxy{u"UTF-8", KAV_PROXY_TYPE_HTTP, u"127.0.0.1", refusing.Port(), u"", u"", 10, true,
                                 10, 10, nullptr};
    auto t = std::make_unique<TKAVDynamicPassword>(viaProxy);
    t->ManagerHost = u"127.0.0.1";
    // Nothing has to listen on this port, since the proxy refuses before the manager would be
    // contacted.
    t->ManagerPort = 10025;
    t->ServerHost = u"server.example";
    t->OnProxyError = [this](uint8_t k, const UnicodeString& s) { log_.Add("ProxyError " + std::to_string(k) + " " + N(s)); };
    t->OnError = [this](const UnicodeString& s) { log_.Add("Error " + N(s)); };
    t->Start();
    t->RequestDynamicPassword();
    ASSERT_TRUE(log_.WaitFor("ProxyError 2 ", 15000));
    // The proxy's status has to reach the user, as it is the only hint why the request failed.
    EXPECT_NE(log_.Events()[0].find("403"), std::string::npos) << log_.Events()[0];
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (t->State() != DP_STATE_IDLE && Clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(t->State(), DP_STATE_IDLE);
    t.reset();
    // Both error handlers are set, so a refusal reported a second time as a plain "Error" would
    // show up here.
    EXPECT_EQ(log_.Events().size(), 1u);
    // A refusal by the proxy is final, so there must be no second connection.
    EXPECT_EQ(refusing.Accepted(), 1);
}

}  // namespace
}  // namespace nuv
