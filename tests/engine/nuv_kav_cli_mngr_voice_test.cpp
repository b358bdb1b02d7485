// ctest: threaded
// The voice relay of the engine without an audio thread: the level reports
// that sample the carrier are posted by the test, and the engine's clock is
// the test's, so the carrier timers run without sleeping.
#include "tests/engine/nuv_kav_cli_mngr_voice_fixture.h"
#include "tests/support/child_program.h"

namespace nuv {
namespace {

using namespace nuv::test;

// ---- Carrier detector --------------------------------------------------------

TEST_F(VoiceTest, CatchTimeDecidesWhenTheCarrierAsksForTheFloor) {
    struct Case {
        const char* name;
        int32_t catchMs;
        uint32_t heldMs;  // the carrier's second sample, this long after the edge
        bool asks;
    } cases[] = {
        {"catch time 0: at the edge", 0, 0, true},
        {"held through the catch time", 300, 300, true},
        {"held less than the catch time", 300, 290, false},
    };
    catchMs_ = 300;
    LogIn();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine_->SetCarrierTimes(c.catchMs, 0);  // the engine thread reads it at the next sample
        const int before = log_.Count("TxRequested");
        Sample(true);
        Sample(true, c.heldMs);
        EXPECT_EQ(log_.Count("TxRequested") - before, c.asks ? 1 : 0) << Dump();
        EXPECT_EQ(engine_->LinkState(), c.asks ? LS_TX_REQUESTED : LS_ONLINE);
        Sample(false, 10);
        EXPECT_EQ(engine_->LinkState(), LS_ONLINE);
    }
    // Only the two carriers that asked sent a request.
    ASSERT_TRUE(Until([&] { return Tx0Count() == 2; })) << Dump();
    EXPECT_EQ(log_.Count("CarrierOn"), 2);
}

TEST_F(VoiceTest, LostTimeKeepsTheTransmissionThroughShortDrops) {
    lostMs_ = 500;
    LogIn();
    srv_->Post("expect TX0\r\napprove-tx");
    Sample(true);
    ASSERT_TRUE(WaitEvent("TxApproved")) << Dump();
    Sample(true);
    // A drop shorter than the lost time, then the carrier is back.
    Sample(false, 40);
    Sample(false, 400);
    Sample(true, 40);
    EXPECT_EQ(engine_->LinkState(), LS_TX);
    EXPECT_EQ(log_.Count("CarrierOff"), 0);
    // A drop that outlasts it ends the transmission at the first sample past.
    Sample(false, 40);
    Sample(false, 499);
    EXPECT_EQ(log_.Count("CarrierOff"), 0);
    Sample(false, 1);
    EXPECT_EQ(log_.Count("CarrierOff"), 1);
}

TEST_F(VoiceTest, RejectionWithDetectorResetAsksAgainAfterTheDelay) {
    resetOnReject_ = true;
    LogIn();
    srv_->Post("expect TX0\r\n");
    Sample(true);
    ASSERT_TRUE(srv_->WaitDone(kWaitMs)) << Dump();
    // The server's rejection as the protocol reports it.
    engine_->Post(MCMD_PROTO_TX_REJECTED);
    ASSERT_TRUE(WaitEvent("TxRejected"));
    EXPECT_EQ(engine_->LinkState(), LS_ONLINE);
    Sample(true, 499);
    EXPECT_EQ(log_.Count("TxRequested"), 1);
    Sample(true, 1);
    EXPECT_EQ(log_.Count("TxRequested"), 2) << Dump();
    EXPECT_EQ(engine_->LinkState(), LS_TX_REQUESTED);
    EXPECT_TRUE(Until([&] { return Tx0Count() == 2; })) << Dump();
}

TEST_F(VoiceTest, SquelchSettlingGuardIgnoresTheCarrierAfterPlayback) {
    LogIn();
    engine_->SetSquelchSettlingTime(300);
    // A reception ends: the guard starts when its playback stops.
    srv_->Post("send-voice 1 tone:700:200 5 burst\nsend-marker 0");
    ASSERT_TRUE(WaitEvent("RxStopped")) << Dump();
    ASSERT_TRUE(Until([&] { return engine_->LinkState() == LS_ONLINE; }));
    Sample(true, 100);
    Sample(true, 100);
    EXPECT_EQ(log_.Count("CarrierOn"), 0) << "sampled within the guard";
    Sample(true, 100);
    EXPECT_EQ(log_.Count("CarrierOn"), 1) << Dump();
}

// ---- Transmission ------------------------------------------------------------

TEST_F(VoiceTest, CarrierEndWithoutCapturedAudioEndsTheTransmission) {
    setup_.System.LogTx = true;
    LogIn();
    srv_->Post("expect TX0\r\napprove-tx\nexpect-line RX0");
    Sample(true);
    ASSERT_TRUE(WaitEvent("TxApproved")) << Dump();
    EXPECT_TRUE(Exists(light_));
    Sample(false);
    // No block was captured: the data ends at once and the stop goes out.
    ASSERT_TRUE(WaitEvent("TxStopped")) << Dump();
    EXPECT_EQ(engine_->LinkState(), LS_ONLINE);
    EXPECT_FALSE(Exists(light_));
    EXPECT_TRUE(srv_->WaitDone(kWaitMs)) << Dump();
}

TEST_F(VoiceTest, ApprovedTransmissionEndsWithTheCourtesySound) {
    setup_.Sounds.SoundEnabled[csnd_Courtesy] = true;
    LogIn();
    srv_->Post("expect TX0\r\napprove-tx\nexpect-line RX0");
    Sample(true);
    ASSERT_TRUE(WaitEvent("TxApproved")) << Dump();
    Sample(false);
    ASSERT_TRUE(WaitEvent("Sound:" + std::to_string(csnd_Courtesy))) << Dump();
    EXPECT_TRUE(srv_->WaitDone(kWaitMs)) << Dump();
}

TEST_F(VoiceTest, RefusedRequestEndsWithTheRejectSoundAtTheCarriersEnd) {
    setup_.Sounds.SoundEnabled[csnd_Reject] = true;
    LogIn();
    srv_->Post("expect TX0\r\nexpect-line RX0");
    Sample(true);
    ASSERT_TRUE(WaitEvent("TxRequested"));
    // The server refused the request (the protocol's report of it).
    engine_->Post(MCMD_PROTO_TX_REQUEST_REFUSED);
    Sample(false);
    ASSERT_TRUE(WaitEvent("Sound:" + std::to_string(csnd_Reject))) << Dump();
    EXPECT_EQ(log_.Count("TxRequestDiscarded"), 0);
    EXPECT_TRUE(srv_->WaitDone(kWaitMs)) << Dump();
}

TEST_F(VoiceTest, CarrierGoneBeforeApprovalEndsWithoutASound) {
    setup_.Sounds.SoundEnabled[csnd_Reject] = true;
    LogIn();
    srv_->Post("expect TX0\r\nexpect-line RX0");
    Sample(true);
    ASSERT_TRUE(WaitEvent("TxRequested"));
    Sample(false);
    ASSERT_TRUE(WaitEvent("TxRequestDiscarded")) << Dump();
    EXPECT_TRUE(srv_->WaitDone(kWaitMs)) << Dump();
    Settle();
    EXPECT_EQ(log_.Count("Sound:"), 0);
}

// A server that answers a waiting request with a stream of 0x00 bytes, each
// one a refusal. While the engine is busy (here: held in a call the main
// thread does not serve yet) the refusals fold into the one waiting record
// instead of one record per byte; the grant behind them still opens the
// transmission.
TEST_F(VoiceTest, AStreamOfRefusalsWaitsAsOneRecord) {
    LogIn();
    srv_->Post("expect TX0\r\n");
    Sample(true);
    ASSERT_TRUE(srv_->WaitDone(kWaitMs)) << Dump();
    ASSERT_EQ(engine_->LinkState(), LS_TX_REQUESTED);
    // The engine stops at this line's report until the main thread serves it.
    engine_->PostLogText(u"hold");
    constexpr int kRefusals = 2000;
    srv_->PostSend(std::string(kRefusals, '\0'));
    srv_->Post("approve-tx");
    ASSERT_TRUE(srv_->WaitDone(kWaitMs)) << Dump();
    // The protocol is transmitting once it has read every byte before the grant.
    ASSERT_TRUE(test::WaitUntil([&] { return engine_->Protocol().State() == PROTO_STATE_TX; }, kWaitMs));
    EXPECT_LE(engine_->Queue().Count(), 4);  // the refusals, the grant, a notice or two
    ASSERT_TRUE(WaitEvent("TxApproved")) << Dump();
    EXPECT_EQ(engine_->LinkState(), LS_TX);
    EXPECT_EQ(log_.Count("Log:hold"), 1);
    EXPECT_EQ(log_.Count("TxRequested"), 1);
    EXPECT_EQ(Tx0Count(), 1);
}

// ---- Hook scripts --------------------------------------------------------------

TEST_F(VoiceTest, HookScriptGetsServerTextsUnchangedAsOneArgumentEach) {
    setup_.Server.RxTxHookScript = W(script_);
    setup_.System.LogExec = true;
    LogIn("\"<ID>101</ID><ON>-rf \\\"x\\\" $HOME</ON><CT>Old Town</CT><NN>Land</NN><BC>145.500</BC>"
          "<DS>a\\x07b</DS>\"");
    srv_->Post("send-voice 1 tone:700:400 5 burst\nsend-marker 0");
    ASSERT_TRUE(WaitEvent("RxStopped")) << Dump();
    ASSERT_TRUE(Until([&] { return engine_->LinkState() == LS_ONLINE; }));
    srv_->Post("expect TX0\r\napprove-tx\nexpect-line RX0");
    Sample(true, 1);  // past the squelch guard of the playback's end
    ASSERT_TRUE(WaitEvent("TxApproved")) << Dump();
    Sample(false);
    ASSERT_TRUE(Until([&] { return ScriptLines().size() == 4; })) << Dump();
    const std::string conf = dir_.Path() + "/tressel.conf", pid = std::to_string(getpid());
    // The scripts run without waiting for each other: those started close
    // together (the end of a transmission right after its start) may write
    // their lines in either order.
    std::vector<std::string> lines = ScriptLines();
    std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
        const auto rank = [](const std::string& l) {
            int r = 0;
            for (const char* word : {"RXSTART|", "RXSTOP|", "TXSTART|", "TXSTOP|"}) {
                if (l.rfind(word, 0) == 0) return r;
                ++r;
            }
            return r;
        };
        return rank(a) < rank(b);
    });
    const std::string talker = "-rf \"x\" $HOME|Old Town|Land|145.500|a\x07" "b|101|";
    EXPECT_EQ(lines[0], "RXSTART|" + conf + "|" + pid + "|" + talker + "0|");
    EXPECT_EQ(lines[1], "RXSTOP|" + conf + "|" + pid + "|" + talker + "400|");
    ASSERT_EQ(lines[2].rfind("TXSTART|" + conf + "|" + pid + "|R1ABC", 0), 0u) << lines[2];
    EXPECT_NE(lines[2].find("|Town|Land|"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[2].substr(lines[2].size() - 2), "0|");
    EXPECT_EQ(lines[3].rfind("TXSTOP|", 0), 0u) << lines[3];
    // The log shows the command line with the control character visible.
    ASSERT_TRUE(WaitEvent("Log:EXEC: ", 4));
    bool seen = false;
    for (const std::string& e : log_.Events())
        if (e.rfind("Log:EXEC: ", 0) == 0 && e.find("RXSTART") != std::string::npos) {
            seen = true;
            EXPECT_EQ(e, "Log:EXEC: " + script_ + " RXSTART " + conf + " " + pid +
                             " \"-rf \"x\" $HOME\" \"Old Town\" Land 145.500 a\\x0007b 101 0");
        }
    EXPECT_TRUE(seen) << Dump();
}

TEST_F(VoiceTest, HookScriptThatDoesNotStartIsLogged) {
    setup_.Server.RxTxHookScript = W(dir_.Path() + "/missing.sh");
    LogIn();
    srv_->Post("send-voice 1 tone:700:200 5 burst\nsend-marker 0");
    ASSERT_TRUE(WaitEvent("RxStopped")) << Dump();
    ASSERT_TRUE(WaitEvent("Log:ERROR: EXEC: ", 2)) << Dump();
    EXPECT_TRUE(Until([&] { return engine_->LinkState() == LS_ONLINE; }));
}

}  // namespace
}  // namespace nuv

// ---- Peer texts in the log -----------------------------------------------------

namespace nuv {
namespace {

using namespace nuv::test;

// A server line that breaks the session is quoted in its error line; a CR
// or LF in it must not start a line of its own in the log.
struct PeerTextCase {
    const char* name;
    const char* script;  // sent once logged in (with the net-change bit)
    const char* quoted;  // what the error line shows of the bad line
};

class PeerTextTest : public VoiceTest, public ::testing::WithParamInterface<PeerTextCase> {};

TEST_P(PeerTextTest, AServerLineQuotedInAnErrorHasItsControlCharactersEscaped) {
    Make();
    srv_->Post("expect-login\nanswer-login newer OK SEF=512\nsend-marker networks Main\nexpect-line RX0");
    engine_->PostSetNetworkEnabled(true);
    ASSERT_TRUE(WaitEvent("LoggedIn")) << Dump();
    srv_->Post(GetParam().script);
    ASSERT_TRUE(WaitEvent("Log:ERROR: PROTO: ")) << Dump();
    Settle();
    for (const std::string& e : log_.Events()) {
        if (e.rfind("Log:", 0) != 0) continue;
        EXPECT_EQ(e.find_first_of("\r\n"), std::string::npos) << e;
        if (e.rfind("Log:ERROR: PROTO: ", 0) == 0) {
            EXPECT_NE(e.find(GetParam().quoted), std::string::npos) << e;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, PeerTextTest,
    ::testing::Values(PeerTextCase{"NetChange", "send-marker netchange \"<NT>N\\rFORGED-NET</NT>\"",
                                   "No access level tag: \"<NT>N\\x000DFORGED-NET</NT>\""},
                      PeerTextCase{"ClientChange", "send-marker clients-change \"<ID>7\\rFORGED</ID>\"", "\\x000D"},
                      PeerTextCase{"NetworksCount", "send \"\\x05\" \"1\\rFORGED\\r\\n\"", "\\x000D"},
                      PeerTextCase{"NoticesCount", "send \"\\x0B\" \"1\\rFORGED\\r\\n\"", "\\x000D"}),
    [](const ::testing::TestParamInfo<PeerTextCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace nuv
