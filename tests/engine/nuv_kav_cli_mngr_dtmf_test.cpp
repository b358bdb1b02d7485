// ctest: threaded
// DTMF commands through the engine: digits arrive as the audio thread's
// code 51 records; an EXECUTE code starts a real script, a NETWORK or
// CONNECT code stops received audio at once and switches server after the
// end sound of the transmission, at the fake voice servers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/engine/sounds_fixture.h"
#include "tests/support/arg_script.h"

namespace nuv {
namespace {

using test::N;
using test::W;

class DtmfEngine : public test::SoundsEngineTest {
protected:
    void Key(const std::string& digits) {
        for (char d : digits) engine_->Post(MCMD_DTMF_DIGIT, 0, uint8_t(d));
    }
};

TEST_F(DtmfEngine, ExecuteCodeRunsItsScriptWithCodeConfigAndPid) {
    struct Case {
        const char* name;
        std::vector<std::string> keys;  // entries keyed with the entry time-out between them
        bool runs;
    } cases[] = {
        {"the end of the keyed digits matches", {"5*9"}, true},
        {"a pause past the time-out starts a new entry", {"*", "9"}, false},
        {"the new entry matches again", {"*", "*9"}, true},
    };
    const std::string script = P("run me.sh");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        unlink(P("args").c_str());
        test::WriteArgsScript(script, P("args"));
        Make();
        engine_->SetDtmfCommands(W("*9:EXECUTE:" + script + ";12:RESET"));
        for (size_t i = 0; i < c.keys.size(); ++i) {
            if (i > 0) Advance(15000);
            Key(c.keys[i]);
            Passes();
        }
        if (c.runs) {
            ASSERT_TRUE(test::WaitForFile(P("args")));
            const std::vector<std::string> want = {"*9", P("tressel.conf"), std::to_string(getpid())};
            EXPECT_EQ(test::ReadArgs(P("args")), want);
            EXPECT_EQ(log_.Count("Log:Detected DTMF command: *9:EXECUTE:" + script), 1) << Dump();
            // The path with a blank is quoted in the logged command line.
            EXPECT_EQ(log_.Count("Log:EXEC: \"" + script + "\" *9 "), 1) << Dump();
        } else {
            EXPECT_EQ(log_.Count("Log:Detected DTMF command"), 0) << Dump();
        }
        Stop();
    }
}

TEST_F(DtmfEngine, ConnectCodeStopsReceptionAndSwitchesAfterTheRogerSound) {
    test::FakeVoiceServer second;
    const std::string target = "127.0.0.1:" + std::to_string(second.Port()) + ":Net2";
    Make();
    engine_->SetDtmfCommands(W("#2:NETWORK:Other;#1:CONNECT:" + target));
    engine_->SetDtmfReconnectInterval(500);
    LogIn();
    srv_->Post("send-voice 0 tone:700:400 5 burst");
    ASSERT_TRUE(WaitEvent("RxStarted")) << Dump();
    // A second match replaces the pending switch.
    Key("#2#1");
    ASSERT_TRUE(WaitEvent("Log:Deffered DTMF command: #1:CONNECT:" + target)) << Dump();
    EXPECT_EQ(log_.Count("Log:Deffered DTMF command: #2:NETWORK:Other"), 1);
    EXPECT_EQ(log_.Count("SwitchServer"), 0);
    // Received audio is dropped from now on: this one never plays.
    srv_->Post("send-marker 0\nsend-voice 0 tone:900:400 5 burst\nsend-marker 0");
    ASSERT_TRUE(WaitEvent("SvcStopped:2")) << Dump();  // the roger sound is the end sound
    ASSERT_TRUE(WaitEvent("SwitchServer:" + target)) << Dump();
    EXPECT_EQ(log_.Count("RxStarted"), 1);
    EXPECT_EQ(log_.Count("Log:Execute deffered DTMF command: #1:CONNECT:" + target), 1);
    EXPECT_TRUE(Until([&] { return srv_->ClientClosed(); })) << Dump();
    // The target is connected after the switch's reconnect pause.
    second.Post("expect-login\nanswer-login newer OK\nsend-marker networks Net2\nexpect-line RX0");
    Passes();
    EXPECT_EQ(second.Connections(), 0);
    Advance(500);
    ASSERT_TRUE(WaitEvent("LoggedIn", 2)) << Dump();
    EXPECT_EQ(second.LoginTags()["NT"], "Net2");
    // A host the backup-server file does not know is its own backup.
    EXPECT_EQ(N(server_.Host), "127.0.0.1");
    EXPECT_EQ(server_.Port, second.Port());
    EXPECT_EQ(N(server_.BackupHost), "127.0.0.1");
    EXPECT_EQ(server_.BackupPort, second.Port());
    // Reception is enabled again at the new server (by the login's handler,
    // which has ended once later records ran).
    Passes();
    second.Post("send-voice 0 tone:700:400 5 burst\nsend-marker 0");
    ASSERT_TRUE(WaitEvent("RxStarted", 2)) << Dump();
    Stop();
}

}  // namespace
}  // namespace nuv
