// ctest: threaded
// The voice relay of the engine without an audio thread: the level reports
// that sample the carrier are posted by the test, and the engine's clock is
// the test's, so the carrier timers run without sleeping.
#include <map>
#include <set>

#include "tests/engine/nuv_kav_cli_mngr_voice_fixture.h"
#include "tests/support/any_order.h"
#include "tests/support/child_program.h"
#include "tests/support/sine_fit.h"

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

TEST_F(VoiceTest, SquelchSettlingGuardHoldsFromTheStart) {
    // The receiver's squelch may still be settling when the station starts:
    // carrier samples within the settling time after the loop's start are
    // not taken. The setting goes over before the loop runs, as the run
    // object hands it over.
    moreHook_ = [](TKAVManager& e) { e.SetSquelchSettlingTime(300); };
    Make();
    engine_->PostSetRadioEnabled(true);
    ASSERT_TRUE(Until([&] { return engine_->RadioEnabled(); }));
    Sample(true);
    EXPECT_EQ(log_.Count("CarrierOn"), 0) << "sampled at the start";
    Sample(true, 299);
    EXPECT_EQ(log_.Count("CarrierOn"), 0) << "sampled within the guard";
    Sample(true, 1);
    EXPECT_EQ(log_.Count("CarrierOn"), 1) << Dump();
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

TEST_F(VoiceTest, SquelchGuardCountsFromTheCaptureStreamsOpening) {
    LogIn();
    engine_->SetSquelchSettlingTime(300);
    srv_->Post("send-voice 1 tone:700:200 5 burst\nsend-marker 0");
    ASSERT_TRUE(WaitEvent("RxStopped")) << Dump();
    ASSERT_TRUE(Until([&] { return engine_->LinkState() == LS_ONLINE; }));
    // The capture stream opens late, past the settling time: the receiver's
    // squelch may still answer the playback's end in its first buffers.
    Settle();
    tick_ += 400;
    engine_->Post(MCMD_AUDIO_STREAM_OPENED, 0, 0, AMODE_CAPT_BACK);
    Sample(true, 100);
    EXPECT_EQ(log_.Count("CarrierOn"), 0) << "sampled within the guard";
    Sample(true, 250);
    EXPECT_EQ(log_.Count("CarrierOn"), 1) << Dump();
}

// ---- Talkers -----------------------------------------------------------------

TEST_F(VoiceTest, SpeakerRecordNamesTheTalkerWithoutLists) {
    // List format NOLIST with speaker information: no client list, the
    // server names each speaker before its voice.
    setup_.Server.RxTxHookScript = W(script_);
    setup_.System.ConfigDir = W(dir_.Path() + "/");
    setup_.Recorder.Enabled = true;
    setup_.Recorder.Script = W(script_);
    setup_.Sounds.SoundEnabled[csnd_RadioEOT] = true;
    setup_.Sounds.RogerSoundCfgEnabled = true;
    setup_.Sounds.RogerSoundCfgFileName = W(dir_.Path() + "/roger.cfg");
    PutToneWav(dir_.Path() + "/ann.wav", 900, 200);
    PutToneWav(dir_.Path() + "/ben.wav", 1200, 200);
    PutFile(dir_.Path() + "/roger.cfg", "a1 " + dir_.Path() + "/ann.wav\nb2 " + dir_.Path() + "/ben.wav\n");
    std::vector<std::string> rogerFiles;
    moreHook_ = [&](TKAVManager& e) {
        e.OnServiceSoundStarted = [&](uint8_t kind) {
            if (kind == csnd_RadioEOT) rogerFiles.push_back(N(engine_->GetServiceSoundFile(csnd_RadioEOT)));
        };
    };
    LogIn("", "SEF=" + std::to_string(0x1 | 0x8 | 0x80));
    for (const char* who : {"a1|Ann", "b2|Ben"}) {
        const std::string id(who, 2), name(who + 3);
        srv_->Post("send-marker speaker 008" + std::string("02") + id + "203" + name +
                   "\nsend-voice 0 tone:700:400 5 burst\nsend-marker 0");
        ASSERT_TRUE(WaitEvent("RxStarted:" + id)) << Dump();
        ASSERT_TRUE(Until([&] { return rogerFiles.size() == size_t(id == "a1" ? 1 : 2); })) << Dump();
        ASSERT_TRUE(Until([&] { return engine_->LinkState() == LS_ONLINE && engine_->SoundMode() == msm_Normal; }));
    }
    EXPECT_EQ(log_.Count("RxStarted:-"), 0) << Dump();
    EXPECT_EQ(log_.Count("RxStopped"), 2);
    EXPECT_EQ(rogerFiles, (std::vector<std::string>{dir_.Path() + "/ann.wav", dir_.Path() + "/ben.wav"}));
    // The hook script and the recorder's script name each talker.
    ASSERT_TRUE(Until([&] { return ScriptLines().size() == 6; })) << Dump();
    // Hook lines: word, configuration, pid, name, city, country, band,
    // description, id, number; recorder lines: file, letter, band,
    // description, name, city, country, talker, ... (an empty one is a blank)
    // The scripts run unwaited for, so their lines come in any order: one
    // line per event and talker.
    const std::vector<std::string> lines = ScriptLines();
    for (const std::string& line : lines) {
        if (line.rfind("RX", 0) == 0) continue;
        EXPECT_TRUE(line.find("S.wav|S| | |Ann| | |a1|") != std::string::npos ||
                    line.find("S.wav|S| | |Ben| | |b2|") != std::string::npos)
            << line;
    }
    EXPECT_EQ(AnyOrder(lines,
                       [](const std::string& line) {
                           const std::string talker = line.find("|Ann|") != std::string::npos   ? "Ann"
                                                      : line.find("|Ben|") != std::string::npos ? "Ben"
                                                                                                : "?";
                           return (line.rfind("RX", 0) == 0 ? line.substr(0, line.find('|')) : "recording") + " " +
                                  talker;
                       }),
              (std::multiset<std::string>{"RXSTART Ann", "RXSTOP Ann", "RXSTART Ben", "RXSTOP Ben", "recording Ann",
                                          "recording Ben"}))
        << GetFile(scriptOut_);
}

TEST_F(VoiceTest, SameTalkerAfterALinkDropStartsAgain) {
    struct Case {
        const char* name;
        bool byServer;  // the server closes, else the engine reconnects
    } cases[] = {{"the server closes", true}, {"a reconnect command", false}};
    setup_.Server.RxTxHookScript = W(script_);
    const std::string clients = "\"<ID>101</ID><ON>Bob</ON>\"";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        unlink(scriptOut_.c_str());
        LogIn(clients);
        // A reception cut by the link's end: one start, one stop.
        srv_->Post("send-voice 1 tone:700:2000 5 burst");
        ASSERT_TRUE(WaitEvent("RxStarted:101")) << Dump();
        ASSERT_TRUE(srv_->WaitDone(kWaitMs)) << Dump();
        if (!c.byServer) {
            engine_->Post(MCMD_RECONNECT);
            srv_->Post("expect-close");
        }
        Reconnect(clients, "", c.byServer);
        srv_->Post("send-voice 1 tone:700:400 5 burst\nsend-marker 0");
        ASSERT_TRUE(Until([&] { return log_.Count("RxStarted:101") == 2 && engine_->LinkState() == LS_ONLINE; }))
            << Dump();
        ASSERT_TRUE(Until([&] { return ScriptLines().size() == 4; })) << Dump();
        Settle();
        // The scripts run unwaited for: their lines come in any order.
        EXPECT_EQ(AnyOrder(ScriptLines(), [](const std::string& line) { return line.substr(0, line.find('|')); }),
                  (std::multiset<std::string>{"RXSTART", "RXSTART", "RXSTOP", "RXSTOP"}))
            << GetFile(scriptOut_);
        Stop();
        srv_ = std::make_unique<FakeVoiceServer>();
        server_.Port = srv_->Port();
    }
}

TEST_F(VoiceTest, ServerCacheReportsAreLoggedWithTheirTextsVisible) {
    setup_.System.LogCache = true;
    setup_.System.LogClientListDelimiter = u'|';
    LogIn("", "SEF=" + std::to_string(0x1 | 0x8 | 0x80 | 0x800));
    srv_->Post("send-marker speaker 00802a1204A\\rnn\n"
               "send-marker messenger 10802m1\n"
               "send-marker cache-element 0100802c5203Cat604Town\n"
               "send-marker cache-speaker 01\n"
               "send-marker cache-messenger 01");
    ASSERT_TRUE(WaitEvent("Log:PROTO: messenger is cache element")) << Dump();
    const std::vector<std::string> want = {
        "Log:PROTO: speaker: A\\x000Dnn|||||a1",
        "Log:PROTO: messenger: |||||m1",
        "Log:PROTO: got cache element [1]: Cat|Town||||c5",
        "Log:PROTO: speaker is cache element [1]: Cat|Town||||c5",
        "Log:PROTO: messenger is cache element [1]: Cat|Town||||c5",
    };
    std::vector<std::string> got;
    for (const std::string& e : log_.Events())
        if (e.rfind("Log:PROTO: ", 0) == 0) got.push_back(e);
    EXPECT_EQ(got, want) << Dump();
}

TEST_F(VoiceTest, CourtesyAfterAReconnectCountsTheNewSessionsClients) {
    setup_.Sounds.SoundEnabled[csnd_Courtesy] = true;
    setup_.Sounds.SoundEnabled[csnd_CourtesyEmptyNet] = true;
    LogIn("\"<ID>1</ID>\" \"<ID>2</ID>\" \"<ID>3</ID>\"");
    // The new session sends no list before the transmission: nobody is
    // known to listen.
    Reconnect();
    srv_->Post("expect TX0\r\napprove-tx\nexpect-line RX0");
    Sample(true);
    ASSERT_TRUE(WaitEvent("TxApproved")) << Dump();
    Sample(false);
    ASSERT_TRUE(WaitEvent("Sound:")) << Dump();
    EXPECT_EQ(log_.Count("Sound:" + std::to_string(csnd_CourtesyEmptyNet)), 1) << Dump();
    EXPECT_TRUE(srv_->WaitDone(kWaitMs)) << Dump();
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

TEST_F(VoiceTest, ServerStartAndEndSoundsGoInsideTheTransmission) {
    // The start sound is longer than the 125 blocks (5 s) a TRANSIT sound
    // may send; the end sound is 3 s, more than the player decodes ahead
    // while the engine does not take its blocks. No audio is captured: what
    // the server gets is the two sounds.
    setup_.System.LogTx = true;
    setup_.Sounds.SoundEnabled[csnd_ServerBOT] = setup_.Sounds.SoundEnabled[csnd_ServerEOT] = true;
    setup_.Sounds.SoundFiles[csnd_ServerBOT] = W(dir_.Path() + "/bot.wav");
    setup_.Sounds.SoundFiles[csnd_ServerEOT] = W(dir_.Path() + "/eot.wav");
    PutToneWav(dir_.Path() + "/bot.wav", 600, 6000);
    PutToneWav(dir_.Path() + "/eot.wav", 1000, 3000);
    // The end of the data is reported as soon as the protocol's input runs
    // dry; while the end sound starts, the engine is held until a report
    // that came too early would have been made.
    moreHook_ = [&](TKAVManager& e) {
        e.OnServiceSoundStarted = [&](uint8_t kind) {
            log_.Add("Sound:" + std::to_string(kind));
            TKAVTxStats st{};
            if (kind == csnd_ServerEOT)
                Until([&] {
                    engine_->Protocol().GetTxStats(st);
                    return st.DurationMs > 0;
                }, 1000);
        };
    };
    LogIn();
    srv_->Post("timeout 30000\nexpect TX0\r\napprove-tx");
    Sample(true);
    ASSERT_TRUE(WaitEvent("TxApproved")) << Dump();
    ASSERT_TRUE(WaitEvent("Sound:" + std::to_string(csnd_ServerBOT))) << Dump();
    // The start sound has all been sent before the carrier ends: nothing
    // is left in the protocol's input when the end sound starts.
    ASSERT_TRUE(srv_->WaitForItems(ClientItem::Voice, 25, 30000)) << Dump();
    ASSERT_TRUE(Until([&] { return engine_->SoundMode() == msm_Normal; })) << Dump();
    srv_->Post("expect-line RX0");
    Sample(false);
    // The end sound goes out whole, then the data ends and the stop follows.
    ASSERT_TRUE(WaitEvent("TxStopped", 1, 30000)) << Dump() << " link state " << int(engine_->LinkState());
    EXPECT_EQ(engine_->LinkState(), LS_ONLINE);
    EXPECT_EQ(log_.Count("Sound:" + std::to_string(csnd_ServerEOT)), 1);
    EXPECT_TRUE(srv_->WaitDone(kWaitMs)) << Dump();
    std::string blocks;
    for (const ClientItem& item : srv_->Items())
        if (item.kind == ClientItem::Voice) blocks += item.bytes.substr(5);
    ASSERT_EQ(blocks.size(), size_t(200 * 65)) << "125 blocks of the start sound, 75 of the end sound";
    std::vector<int16_t> pcm;
    ASSERT_TRUE(DecodeGsmBlocks(blocks, pcm));
    auto amplitude = [&](int block, int hz) {
        return FitSine16(pcm.data() + block * 320 + 80, 160, hz / 8000.0).amplitude;
    };
    EXPECT_GT(amplitude(10, 600), 4000);
    EXPECT_GT(amplitude(124, 600), 4000);
    EXPECT_GT(amplitude(125 + 10, 1000), 4000);
    EXPECT_GT(amplitude(199, 1000), 4000);
}

TEST_F(VoiceTest, RefusalDuringTheStartSoundLeavesReceptionFree) {
    // The server refuses while the start sound still goes to it: the sound
    // stops, and nothing of it may hold the received speech back later.
    setup_.Sounds.SoundEnabled[csnd_ServerBOT] = true;
    setup_.Sounds.SoundFiles[csnd_ServerBOT] = W(dir_.Path() + "/bot.wav");
    PutToneWav(dir_.Path() + "/bot.wav", 600, 6000);
    moreHook_ = [&](TKAVManager& e) {
        e.OnServiceSoundStarted = [&](uint8_t kind) {
            log_.Add("Sound:" + std::to_string(kind));
            if (kind == csnd_ServerBOT) engine_->Post(MCMD_PROTO_TX_REQUEST_REFUSED);
        };
    };
    LogIn();
    srv_->Post("expect TX0\r\nexpect-line RX0");
    Sample(true);
    ASSERT_TRUE(WaitEvent("Sound:" + std::to_string(csnd_ServerBOT))) << Dump();
    Settle();
    Sample(false);
    ASSERT_TRUE(srv_->WaitDone(kWaitMs)) << Dump();
    EXPECT_EQ(engine_->LinkState(), LS_ONLINE);
    EXPECT_EQ(engine_->SoundMode(), msm_Normal);
    srv_->Post("send-voice 1 tone:700:400 5 burst\nsend-marker 0");
    EXPECT_TRUE(WaitEvent("RxStopped")) << Dump();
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
    // The scripts run unwaited for, so their lines come in any order: one of each event.
    const std::string conf = dir_.Path() + "/tressel.conf", pid = std::to_string(getpid());
    std::map<std::string, std::string> byEvent;
    for (const std::string& line : ScriptLines())
        EXPECT_TRUE(byEvent.emplace(line.substr(0, line.find('|')), line).second) << line;
    ASSERT_EQ(byEvent.size(), 4u) << GetFile(scriptOut_);
    const std::string talker = "-rf \"x\" $HOME|Old Town|Land|145.500|a\x07" "b|101|";
    EXPECT_EQ(byEvent["RXSTART"], "RXSTART|" + conf + "|" + pid + "|" + talker + "0|");
    EXPECT_EQ(byEvent["RXSTOP"], "RXSTOP|" + conf + "|" + pid + "|" + talker + "400|");
    const std::string& txStart = byEvent["TXSTART"];
    ASSERT_EQ(txStart.rfind("TXSTART|" + conf + "|" + pid + "|R1ABC", 0), 0u) << txStart;
    EXPECT_NE(txStart.find("|Town|Land|"), std::string::npos) << txStart;
    EXPECT_EQ(txStart.substr(txStart.size() - 2), "0|");
    EXPECT_EQ(byEvent.count("TXSTOP"), 1u) << GetFile(scriptOut_);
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
