/*
 * Checks the helpers that raise the KAV exceptions: which class comes out, which text it carries
 * and which base class can catch it. A table drives the simple helpers through one loop, while the
 * proxy and refused-login helpers are tested apart because their exceptions also carry data
 * fields. Since message texts are compared as bytes, the tests run on a fixture that fixes the
 * system charset first.
 */
#include "net/nuv_kav_exception.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "foundation/nuv_fileutils.h"

namespace nuv {
namespace {

// SystemCharsetName is a global shared by the whole process, so the old value is kept here and put
// back in TearDown. TearDown also runs when a fatal check ends a test early, so later tests don't
// inherit UTF-8.
class KavExceptionTest : public ::testing::Test {
protected:
    // Messages go through the system charset; pin it to UTF-8.
    void SetUp() override {
        saved_ = SystemCharsetName;
        SystemCharsetName = "UTF-8";
    }
    void TearDown() override { SystemCharsetName = saved_; }
    AnsiString saved_;
};

struct RaiseCase {
    const char* what;
    std::function<void()> raise;
    const char* className;
    std::string message;
    // True when the raised class derives from EKAVErrorConnection, so that a handler of that base
    // would catch it.
    bool isConnection;
};

TEST_F(KavExceptionTest, EachRaiseGivesItsClassAndText) {
    // Two pairs of rows cover text building. A version byte 0xE9 is taken as U+00E9 and comes out
    // as the two UTF-8 bytes C3 A9, and an empty response line drops the colon and the quoted part
    // instead of giving empty quotes.
    const RaiseCase cases[] = {
        {"connect", [] { RaiseConnectError(u"Socket error (111): Connection refused"); },
         "EKAVErrorConnectError", "Socket error (111): Connection refused", true},
        {"peer", [] { RaisePeerDisconnected(); }, "EKAVErrorPeerDisconnected", "Peer disconnected", true},
        {"peer text", [] { RaisePeerDisconnectedText(u"gone"); }, "EKAVErrorPeerDisconnected", "gone", true},
        {"read to", [] { RaiseReadTimedout(); }, "EKAVErrorReadTimedout", "Read timed out", true},
        {"write to", [] { RaiseWriteTimedout(); }, "EKAVErrorWriteTimedout", "Write timed out", true},
        {"read", [] { RaiseReadError(u"x"); }, "EKAVErrorRead", "Read error: x", true},
        {"write", [] { RaiseWriteError(u"y"); }, "EKAVErrorWrite", "Write error: y", true},
        {"proxy", [] { RaiseProxyConnectError(2, u"HTTP Proxy error 407: auth"); },
         "EKAVErrorProxyConnectError", "HTTP Proxy error 407: auth", true},
        {"version", [] { RaiseInvalidServerVersion("1.x"); }, "EKAVErrorInvalidServerVersion",
         "Invalid server version: \"1.x\"", false},
        {"version high bytes", [] { RaiseInvalidServerVersion("v\xE9"); }, "EKAVErrorInvalidServerVersion",
         "Invalid server version: \"v\xC3\xA9\"", false},
        {"response no line", [] { RaiseInvalidServerResponse(u"No access level tag", ""); },
         "EKAVErrorInvalidServerResponse", "Invalid server response: No access level tag", false},
        {"response line", [] { RaiseInvalidServerResponse(u"No server version tag", "HELLO"); },
         "EKAVErrorInvalidServerResponse", "Invalid server response: No server version tag: \"HELLO\"", false},
        {"default proxy", [] { RaiseInvalidDefaultProxy(); }, "EKAVErrorInvalidDefaultProxy",
         "Invalid default proxy", false},
        {"proxy type", [] { RaiseInvalidProxyType(); }, "EKAVErrorInvalidProxyType", "Invalid proxy type", false},
        {"unicode text", [] { RaiseConnectError(u"b\u00FCcher"); }, "EKAVErrorConnectError", "b\xC3\xBC" "cher",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool caughtAsConnection = false;
        // The inner handler just notes that the connection base matched. The outer one then checks
        // class and text for both kinds of error, so those checks are written once.
        try {
            try {
                c.raise();
                // FAIL returns from the test function, so a helper that raises nothing also ends
                // the remaining rows.
                FAIL() << "nothing raised";
            } catch (const EKAVErrorConnection& e) {
                caughtAsConnection = true;
                // A bare throw passes on the same object with its real class; throwing e would
                // copy it down to EKAVErrorConnection and ClassName could no longer be checked.
                throw;
            }
        } catch (const EKAVError& e) {
            EXPECT_STREQ(c.className, e.ClassName());
            EXPECT_EQ(c.message, e.Message());
            // The event text is class name, colon, message: the "read" row gives "EKAVErrorRead:
            // Read error: x".
            EXPECT_EQ(std::string(c.className) + ": " + c.message, ExceptionEventText(e));
        }
        EXPECT_EQ(c.isConnection, caughtAsConnection);
    }
}

TEST_F(KavExceptionTest, ProxyErrorsCarryTheKindAndAreConnectionErrors) {
    for (uint8_t kind : {uint8_t{2}, uint8_t{3}, uint8_t{4}}) {
        try {
            RaiseProxyConnectError(kind, u"refused");
        } catch (const EKAVErrorConnectionProxy& e) {
            EXPECT_EQ(kind, e.ProxyType);
            // Skips the failure below, which is reached when the helper returns without raising.
            continue;
        }
        ADD_FAILURE() << "not caught as a proxy error";
    }
    // A handler of the connection base catches a proxy error too.
    bool caught = false;
    try {
        RaiseProxyConnectError(4, u"x");
    } catch (const EKAVErrorConnection&) {
        caught = true;
    }
    EXPECT_TRUE(caught);
}

TEST_F(KavExceptionTest, RefusedLoginsCarryTheirData) {
    try {
        RaiseAnswerWrong(u"WRONG AUTH DATA OR PASSWORD", u"s3cret", u"bad pass");
    } catch (const EKAVErrorProtocolAnswerWrong& e) {
        EXPECT_EQ(u"s3cret", e.Password);
        EXPECT_EQ(u"bad pass", e.ServerMessage);
        EXPECT_EQ("EKAVErrorProtocolAnswerWrong: WRONG AUTH DATA OR PASSWORD", ExceptionEventText(e));
        // The password travels in its own field for the handler's use and must stay out of what(),
        // which tends to end up in logs.
        EXPECT_EQ(std::string::npos, std::string(e.what()).find("s3cret"));
    }
    struct Case {
        std::function<void()> raise;
        const char* className;
    };
    const Case cases[] = {
        {[] { RaiseAnswerBlocked(u"ACCOUNT IS BLOCKED", u"srv"); }, "EKAVErrorProtocolAnswerBlocked"},
        {[] { RaiseAnswerDupl(u"ACCOUNT IS ALREADY CONNECTED", u"srv"); }, "EKAVErrorProtocolAnswerDupl"},
        {[] { RaiseAnswerError(u"UNKNOWN SERVER ERROR", u"srv"); }, "EKAVErrorProtocolAnswerError"},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
        } catch (const EKAVErrorKAVProtocol& e) {
            EXPECT_STREQ(c.className, e.ClassName());
            // The three classes are caught through their common protocol base but are read through
            // their own ServerMessage fields, so the cast that matches the real class supplies the
            // pointer.
            const UnicodeString* sm = nullptr;
            if (auto* b = dynamic_cast<const EKAVErrorProtocolAnswerBlocked*>(&e)) sm = &b->ServerMessage;
            if (auto* d = dynamic_cast<const EKAVErrorProtocolAnswerDupl*>(&e)) sm = &d->ServerMessage;
            if (auto* r = dynamic_cast<const EKAVErrorProtocolAnswerError*>(&e)) sm = &r->ServerMessage;
            // Has to be the fatal form: with EXPECT_NE the next line would dereference a null
            // pointer if no cast matched.
            ASSERT_NE(nullptr, sm);
            EXPECT_EQ(u"srv", *sm);
        }
    }
}

}  // namespace
}  // namespace nuv
