// ctest: threaded
// The client engine with its real workers: the protocol thread against the
// scripted fake voice server, FILE radio lines in a temporary folder, the
// sound player and recorder, no audio thread. The main thread serves the
// engine's synchronised event calls while a test waits; the engine's clock
// is the test's, so timers run without sleeping.
#include "engine/nuv_kav_cli_mngr.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include "tests/support/station_account.h"
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_daemon_util.h"
#include "tests/engine/engine_test_support.h"
#include "tests/fakesrv/fake_voice_server.h"
#include "tests/support/descriptors.h"
#include "tests/support/event_log.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

using namespace std::chrono_literals;
using test::EventLog;

constexpr int kWaitMs = 10000;

using test::N;
using test::W;
using test::OpenDescriptorCount;
using test::Exists;

TKAVAccount TestAccount() { return test::StationAccount(u"pw-static-1", u"UTF-8"); }

// One engine with its fake clock, its events logged, the fake server and a
// temporary folder for the radio lines, the recorder and scripts.
class EngineTest : public ::testing::Test {
protected:
    EngineTest() : dir_("mngr"), info_(TestAccount()) {
        fdsBefore_ = OpenDescriptorCount();
        srv_ = std::make_unique<test::FakeVoiceServer>();
        setup_.System.TempDir = W(dir_.Path());
        setup_.System.WriteDir = W(dir_.Path());
        setup_.System.ExeDir = W(dir_.Path());
        setup_.System.LogReconnectPause = true;
        setup_.Server.ServerReconnectInterval = 3000;
        setup_.Internet.ActivityTimeout = 30;
        setup_.Internet.ConnectTimeout = 5;
        server_.Host = u"127.0.0.1";
        server_.Port = srv_->Port();
        manager_.DynamicPasswordMode = dpm_NO;
    }

    ~EngineTest() override {
        Stop();
        srv_.reset();
        EXPECT_EQ(OpenDescriptorCount(), fdsBefore_) << "descriptor left open";
    }

    void Make(uint32_t flags = KAV_MNGR_NO_AUDIO | KAV_MNGR_NO_HOURS) {
        FillSetupSectionRefs(refs_, setup_);
        engine_ = std::make_unique<TKAVManager>(
            flags, refs_, W(dir_.Path() + "/tressel.conf"), "", [this](TKAVManager& e) { Hook(e); }, "", nullptr);
        engine_->SetLoginInfo(&info_);
        engine_->SetMainServer(&server_);
        engine_->SetManagerSettings(manager_);
        engine_->SetNetworkName(u"Main");
    }

    virtual void Hook(TKAVManager& e) {
        // A ticking clock moves on by 1 ms at every read, so a stamp taken
        // in a pass is later than the tick the pass began with.
        e.TickSource = [this] { return ticking_ ? ++tick_ : tick_.load(); };
        // The signaler is the engine thread's once it runs: lines are made here.
        for (const auto& [kind, path] : lines_) {
            UnicodeString err;
            EXPECT_TRUE(e.CreateRadioLine(kind, W("FILE:" + path), err)) << N(err);
        }
        if (!staticLine_.empty()) {
            TKAVIfcErrorList errors;
            e.CreateStaticLines(W("FILE:" + staticLine_), errors);
            EXPECT_EQ(errors.size(), 1u);
            for (const auto& r : errors) EXPECT_TRUE(r.Error.empty()) << N(r.Error);
        }
        auto n = [this](const char* name) { return [this, name] { log_.Add(name); }; };
        auto t = [this](const char* name) {
            return [this, name](const UnicodeString& s) { log_.Add(std::string(name) + ":" + N(s)); };
        };
        test::LogLinesTo(e, log_);
        if (!logEvents_) return;
        e.OnLoggedIn = n("LoggedIn");
        e.OnServerConnected = n("ServerConnected");
        e.OnServerConnectError = t("ConnectError");
        e.OnServerProtocolError = [this](int32_t, const UnicodeString& a, const UnicodeString&) {
            log_.Add("ProtocolError:" + N(a));
        };
        e.OnLoginWrongPassword = [this](uint8_t usage, const UnicodeString&, const UnicodeString&) {
            log_.Add("LoginWrong:" + std::to_string(usage));
        };
        e.OnLoginBlocked = t("LoginBlocked");
        e.OnLoginDuplicate = t("LoginDuplicate");
        e.OnDisconnected = n("Disconnected");
        e.OnPeerDisconnected = n("PeerDisconnected");
        e.OnNetworkSwitched = [this](bool on) { log_.Add(on ? "NetworkOn" : "NetworkOff"); };
        e.OnConnectLineChanged = n("ConnectLine");
        e.OnReopenLog = [this] {
            if (onReopen_) return onReopen_();
            log_.Add("Reopen:" + std::to_string(engine_->Queue().Count()));
            if (raiseInReopen_) throw Exception("handler failed");
        };
        e.OnServerTimeoutHard = n("TimeoutHard");
        e.OnAudioNotResponding = n("AudioNotResponding");
        e.OnBackupModeChanged = [this](bool b) { log_.Add(b ? "Backup:1" : "Backup:0"); };
        e.OnPttChanged = [this] { log_.Add(engine_->PttKeyed() ? "Ptt:1" : "Ptt:0"); };
        e.OnRxStarted = [this](const TKAVClientRec& talker) { log_.Add("RxStarted:" + N(talker.Id)); };
        e.OnRxStopped = [this](int32_t, int32_t audioMs, int32_t, int32_t) {
            log_.Add("RxStopped:" + std::to_string(audioMs));
        };
        e.OnRxAborted = n("RxAborted");
        e.OnClientList = [this] {
            if (takeClientLists_) {
                const TKAVClientsArrayRef list = engine_->PopLatestClientList();
                log_.Add("ClientList:" + std::to_string(list ? list->size() : 0));
            } else {
                log_.Add("ClientList");
            }
        };
        e.OnKeepAlive = n("KeepAlive");
        e.OnCarrierOn = n("CarrierOn");
        e.OnCarrierOff = n("CarrierOff");
        e.OnTxRequested = n("TxRequested");
        e.OnTxApproved = n("TxApproved");
        e.OnTxRejected = n("TxRejected");
        e.OnTxRequestDiscarded = n("TxRequestDiscarded");
        e.OnTxStopped = [this](int32_t, int32_t, int32_t, int32_t) { log_.Add("TxStopped"); };
        e.OnTxAbortedByServer = [this](int32_t, int32_t, int32_t, int32_t) { log_.Add("TxAbortedByServer"); };
        e.OnLightChanged = [this] { log_.Add(engine_->LightOn() ? "Light:1" : "Light:0"); };
        e.OnSessionExpired = n("SessionExpired");
    }

    // Serves the engine's synchronised calls until cond holds.
    bool Until(const std::function<bool()>& cond, int timeoutMs = kWaitMs) {
        return test::ServeUntil(cond, timeoutMs);
    }
    // The fake server has run every command posted (the engine's events
    // are served meanwhile: a blocking wait would stop the engine).
    bool ServerDone() {
        return Until([&] { return srv_->WaitDone(0); });
    }
    bool WaitEvent(const std::string& prefix, int n = 1, int timeoutMs = kWaitMs) {
        return Until([&] { return log_.Count(prefix) >= n; }, timeoutMs);
    }
    // Moves the engine's clock on, once the records posted so far have run,
    // and lets one pass see it.
    void Advance(uint32_t ms) {
        ASSERT_TRUE(test::Settle(*engine_, log_, kWaitMs));
        tick_ += ms;
        engine_->Wake();
    }

    void RadioOn() {
        engine_->PostSetRadioEnabled(true);
        ASSERT_TRUE(Until([&] { return engine_->RadioEnabled(); }));
    }

    void Stop() {
        test::StopEngineChecked(engine_);
    }

    std::string Dump() {
        return test::DumpEvents(log_, *srv_);
    }

    test::TempDir dir_;
    std::unique_ptr<test::FakeVoiceServer> srv_;
    TKAVSetupData setup_;
    TKAVSetupSectionRefs refs_;
    TKAVLoginInfo info_;
    TKAVServer server_;
    TSection_Manager manager_;
    EventLog log_;
    std::atomic<uint32_t> tick_{1000000};
    bool ticking_ = false;  // set before Make
    bool logEvents_ = true;
    bool takeClientLists_ = false;  // OnClientList takes the newest snapshot
    std::atomic<bool> raiseInReopen_{false};
    std::function<void()> onReopen_;  // main thread only
    std::vector<std::pair<TKAVIfcSignalType, std::string>> lines_;  // FILE lines made at creation
    std::string staticLine_;
    int fdsBefore_ = 0;
    std::unique_ptr<TKAVManager> engine_;
};

// ---- Construction and stop -----------------------------------------------------

TEST_F(EngineTest, StartsAllWorkersAndStopsCleanly) {
    Make();
    EXPECT_NO_THROW(engine_->WaitThreadsStarted());
    EXPECT_EQ(engine_->LinkState(), LS_OFFLINE);
    EXPECT_FALSE(engine_->NetworkEnabled());
    EXPECT_EQ(engine_->Pool().Count(), TKAVManager::kPoolBufferCount);
    EXPECT_GE(engine_->Pool().BufferSize(), TKAVManager::kPoolBufferSize);
    Stop();
    EXPECT_GE(log_.Count("Log:Aborting ..."), 1) << Dump();
}

TEST_F(EngineTest, AbortTextLeftOutWithFlagBit2) {
    Make(KAV_MNGR_NO_AUDIO | KAV_MNGR_NO_HOURS | KAV_MNGR_NO_ABORT_TEXT);
    Stop();
    EXPECT_EQ(log_.Count("Log:Aborting"), 0);
}

// The stop ends the session with the server, and nothing follows it: no
// reconnect pause is started or logged.
TEST_F(EngineTest, StopEndsTheSessionWithoutAReconnectPause) {
    Make();
    srv_->Post("expect-login\nanswer-login newer OK\nsend-marker networks Main\nexpect-line RX0");
    engine_->PostSetNetworkEnabled(true);
    ASSERT_TRUE(WaitEvent("LoggedIn")) << Dump();
    ASSERT_TRUE(srv_->WaitDone(kWaitMs)) << Dump();
    Stop();
    EXPECT_EQ(log_.Count("Disconnected"), 1) << Dump();
    EXPECT_EQ(log_.Count("Log:Reconnect pause"), 0) << Dump();
}

TEST_F(EngineTest, FirstStopReasonWins) {
    Make();
    engine_->RequestStop(u"signal 15");
    engine_->RequestStop(u"command");
    EXPECT_EQ(N(engine_->StopReason()), "signal 15");
}

// ---- Timers --------------------------------------------------------------------

TEST_F(EngineTest, UptimeCountsWholeSecondsAndCarriesTheRest) {
    Make();
    ASSERT_TRUE(Until([&] { return engine_->Running(); }));
    Advance(2500);
    ASSERT_TRUE(Until([&] { return engine_->UptimeSeconds() == 2; }));
    Advance(499);
    // A pass with 999 ms carried adds nothing yet.
    engine_->PostReopenLog();
    ASSERT_TRUE(WaitEvent("Reopen"));
    EXPECT_EQ(engine_->UptimeSeconds(), 2u);
    Advance(1);
    EXPECT_TRUE(Until([&] { return engine_->UptimeSeconds() == 3; }));
}

TEST_F(EngineTest, NoAudioThreadMeansNoWatchdog) {
    Make();
    for (int i = 0; i < 5; ++i) {
        Advance(30000);
        engine_->PostReopenLog();
        ASSERT_TRUE(WaitEvent("Reopen", i + 1));
    }
    EXPECT_EQ(log_.Count("AudioNotResponding"), 0);
    EXPECT_EQ(engine_->Audio(), nullptr);
}

// ---- Dispatch --------------------------------------------------------------------

TEST_F(EngineTest, FortyRecordsRunAsThirtyTwoThenEight) {
    Make();
    ASSERT_TRUE(Until([&] { return engine_->Running(); }));
    // Held back by a handler that blocks the engine until all are queued.
    std::atomic<bool> release{false};
    std::vector<int> seen;
    std::mutex m;
    bool first = true;
    onReopen_ = [&] {
        if (first) {
            first = false;
            while (!release.load()) std::this_thread::sleep_for(1ms);
            return;
        }
        std::lock_guard<std::mutex> g(m);
        seen.push_back(engine_->Queue().Count());
    };
    engine_->PostReopenLog();
    std::thread poster([&] {
        // The engine is inside the first handler now (the main thread runs it).
        for (int i = 0; i < 40; ++i) engine_->PostReopenLog();
        release = true;
    });
    const bool all = Until([&] {
        std::lock_guard<std::mutex> g(m);
        return seen.size() == 40;
    });
    poster.join();
    ASSERT_TRUE(all);
    // One pass takes at most 32 records: those of the first batch still see
    // the rest queued (8, more when a worker's log line came in between),
    // the last ones see none.
    int firstBatch = 0;
    while (firstBatch < 40 && seen[firstBatch] == seen[0]) ++firstBatch;
    EXPECT_GE(seen[0], 8);
    EXPECT_LE(firstBatch, 32);
    EXPECT_EQ(seen[39], 0);
    for (int i = 1; i < 40; ++i) EXPECT_LE(seen[i], seen[i - 1]) << i;
}

TEST_F(EngineTest, FailingRecordDoesNotDropTheRestOfItsBatch) {
    Make();
    engine_->Post(MCMD_REOPEN_LOG);
    engine_->Post(5);
    raiseInReopen_ = false;
    engine_->Post(MCMD_REOPEN_LOG);
    ASSERT_TRUE(WaitEvent("Reopen", 2)) << Dump();
    ASSERT_TRUE(WaitEvent("Log:ERROR: KAV main loop: Unknown manager queue command: 5")) << Dump();
}

TEST_F(EngineTest, RaisingHandlerIsLoggedAndTheLoopGoesOn) {
    Make();
    raiseInReopen_ = true;
    engine_->PostReopenLog();
    ASSERT_TRUE(WaitEvent("Log:ERROR: KAV main loop: handler failed")) << Dump();
    raiseInReopen_ = false;
    engine_->PostReopenLog();
    EXPECT_TRUE(WaitEvent("Reopen", 2));
}

TEST_F(EngineTest, CommandConnectionWithoutCommandThreadGetsBusyAndIsClosed) {
    Make();
    struct Case {
        uint8_t code;
    } cases[] = {{MCMD_LISTENER_COMMAND}, {MCMD_LISTENER_AMPLITUDE}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.code));
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        auto r = std::make_unique<TKAVCLIManagerQueueRecord>();
        r->Code = c.code;
        r->Socket = sv[0];
        engine_->PostRecord(std::move(r));
        ASSERT_TRUE(WaitEvent("Log:ERROR: KAV main loop: Command thread does not exist", ++n)) << Dump();
        char buf[32] = {};
        ASSERT_EQ(read(sv[1], buf, sizeof buf), 7);
        EXPECT_EQ(std::string(buf, 7), "-BUSY\r\n");
        EXPECT_EQ(read(sv[1], buf, sizeof buf), 0) << "the engine's end stays open";
        close(sv[1]);
    }
}

TEST_F(EngineTest, RadioLineSwitchesAsATable) {
    const std::string ptt = dir_.Path() + "/ptt";
    lines_ = {{ist_PTT, ptt}};
    Make();
    RadioOn();
    struct Case {
        uint8_t sub;
        bool pttEnabled, cosDisabled;
    } cases[] = {
        {0x81, false, false}, {0x41, true, false}, {0x82, true, true}, {0x42, true, false},
        {0x83, false, true},  {0x43, true, false}, {0x01, true, false}, {0x7F, true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.sub));
        engine_->PostRadioLineRequest(nullptr, 0, c.sub);
        engine_->PostReopenLog();
        ASSERT_TRUE(WaitEvent("Reopen", ++n));
        EXPECT_EQ(engine_->PttEnabled(), c.pttEnabled);
        EXPECT_EQ(engine_->CosDisabled(), c.cosDisabled);
        EXPECT_FALSE(Exists(ptt)) << "PTT is not keyed";
    }
}

// ---- Events ------------------------------------------------------------------------

TEST_F(EngineTest, NoEventsSetMeansNoCallsAndAnEmptyLogFifo) {
    logEvents_ = false;
    Make();
    engine_->OnLogText = nullptr;
    for (int i = 0; i < 20; ++i) engine_->PostLogText(u"line");
    // The lines are thrown away once the engine handled them.
    ASSERT_TRUE(Until([&] { return engine_->Queue().Count() == 0 && engine_->LogLineCount() == 0; }));
    EXPECT_FALSE(CheckSynchronize(50));
}

TEST_F(EngineTest, LogTextDrainsTheFifoInOrder) {
    Make();
    std::thread a([&] {
        for (int i = 0; i < 50; ++i) engine_->PostLogText(W("a" + std::to_string(i)));
    });
    std::thread b([&] {
        for (int i = 0; i < 50; ++i) engine_->PostLogText(W("b" + std::to_string(i)));
    });
    a.join();
    b.join();
    ASSERT_TRUE(Until([&] { return log_.Count("Log:a") == 50 && log_.Count("Log:b") == 50; })) << Dump();
    int nextA = 0, nextB = 0;
    for (const auto& e : log_.Events()) {
        if (e.rfind("Log:a", 0) == 0) {
            EXPECT_EQ(e, "Log:a" + std::to_string(nextA++));
        } else if (e.rfind("Log:b", 0) == 0) {
            EXPECT_EQ(e, "Log:b" + std::to_string(nextB++));
        }
    }
}

// ---- Public interface ---------------------------------------------------------------

TEST_F(EngineTest, SettersClamp) {
    Make();
    TKAVManager& e = *engine_;
    struct Case {
        const char* what;
        std::function<void(int32_t)> set;
        std::function<int32_t()> get;
        int32_t in, out;
    } cases[] = {
        {"reconnect interval", [&](int32_t v) { e.SetServerReconnectInterval(v); },
         [&] { return e.ServerReconnectInterval(); }, -1, 300000},
        {"reconnect interval", [&](int32_t v) { e.SetServerReconnectInterval(v); },
         [&] { return e.ServerReconnectInterval(); }, 100, 3000},
        {"reconnect count", [&](int32_t v) { e.SetServerReconnectCount(v); },
         [&] { return e.ServerReconnectCount(); }, 50, 10},
        {"skip short", [&](int32_t v) { e.SetSkipShortTime(v); }, [&] { return e.SkipShortTime(); }, 59, 40},
        {"skip short blocks", [&](int32_t v) { e.SetSkipShortTime(v); }, [&] { return e.SkipShortBlocks(); }, 59, 1},
        {"skip short", [&](int32_t v) { e.SetSkipShortTime(v); }, [&] { return e.SkipShortTime(); }, 60, 80},
        {"skip short blocks", [&](int32_t v) { e.SetSkipShortTime(v); }, [&] { return e.SkipShortBlocks(); }, 60, 2},
        {"ctcss", [&](int32_t v) { e.SetCtcssWakeTime(v); }, [&] { return e.CtcssWakeTime(); }, -5, 1000},
        {"courtesy", [&](int32_t v) { e.SetCourtesyDelay(v); }, [&] { return e.CourtesyDelay(); }, -3, 0},
        {"courtesy", [&](int32_t v) { e.SetCourtesyDelay(v); }, [&] { return e.CourtesyDelay(); }, 9000, 2000},
        {"squelch", [&](int32_t v) { e.SetSquelchSettlingTime(v); }, [&] { return e.SquelchSettlingTime(); }, 0, 1},
        {"guard time", [&](int32_t v) { e.SetInvalidPasswordGuardTime(v); },
         [&] { return e.InvalidPasswordGuardTimeMin(); }, 0, 20},
        {"guard time", [&](int32_t v) { e.SetInvalidPasswordGuardTime(v); },
         [&] { return e.InvalidPasswordGuardTimeMin(); }, 1, 2},
        {"dtmf timeout", [&](int32_t v) { e.SetDtmfTimeout(v); }, [&] { return e.DtmfTimeoutSec(); }, 0, 1},
        {"dtmf timeout", [&](int32_t v) { e.SetDtmfTimeout(v); }, [&] { return e.DtmfTimeoutSec(); }, -1, 15},
        {"dtmf reconnect", [&](int32_t v) { e.SetDtmfReconnectInterval(v); },
         [&] { return e.DtmfReconnectInterval(); }, 100, 500},
        {"audio dead timeout", [&](int32_t v) { e.SetAudioDeadTimeout(v); },
         [&] { return e.AudioDeadTimeoutSec(); }, 0, 5},
        {"audio dead interval", [&](int32_t v) { e.SetAudioDeadInterval(v); },
         [&] { return e.AudioDeadIntervalSec(); }, 1000, 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.in));
        c.set(c.in);
        EXPECT_EQ(c.get(), c.out);
    }
}

TEST(EngineFormat, LoopStatistics) {
    struct Case {
        uint32_t period;
        int32_t audio, loops, waits;
        const char* text;
    } cases[] = {
        {0, 0, 5, 5, "LP=INF; WT=INF; PT=0.000; ST=0.00"},
        {2000, 1960, 100, 50, "LP=50.0; WT=25.0; PT=2.000; ST=1.96"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(N(FormatLoopStatistics(c.period, c.audio, c.loops, c.waits)), c.text);
    }
}

TEST_F(EngineTest, RadioEnabledWritesTheStoredLineStates) {
    const std::string light = dir_.Path() + "/light", conn = dir_.Path() + "/connect",
                      stat = dir_.Path() + "/static";
    lines_ = {{ist_LIGHT, light}, {ist_CONNECT, conn}};
    staticLine_ = stat;
    Make();
    RadioOn();
    EXPECT_TRUE(Exists(stat));
    EXPECT_FALSE(Exists(light));
    EXPECT_FALSE(Exists(conn));
    engine_->PostSetRadioEnabled(false);
    ASSERT_TRUE(Until([&] { return !engine_->RadioEnabled(); }));
    EXPECT_FALSE(Exists(stat));
}

TEST_F(EngineTest, LinesAreDrivenAgainEvery500Ms) {
    const std::string stat = dir_.Path() + "/static";
    staticLine_ = stat;
    Make();
    RadioOn();
    ASSERT_TRUE(Exists(stat));
    unlink(stat.c_str());  // someone reset the line behind the station's back
    engine_->PostReopenLog();
    ASSERT_TRUE(WaitEvent("Reopen"));
    EXPECT_FALSE(Exists(stat)) << "driven again before 500 ms";
    Advance(500);
    EXPECT_TRUE(Until([&] { return Exists(stat); }));
}

TEST_F(EngineTest, StopCompletesWhileAScriptHangs) {
    const std::string script = dir_.Path() + "/hang.sh";
    test::PutFile(script, "#!/bin/sh\nwhile true; do sleep 1; done\n");
    chmod(script.c_str(), 0700);
    Make();
    engine_->Executor().Start(W(script), u"x", u"");
    ASSERT_TRUE(Until([&] { return engine_->Executor().Busy(); }));
    Stop();  // returns although the script would run for ever
}

// ---- Link ----------------------------------------------------------------------------

TEST_F(EngineTest, LoginBringsTheLinkOnlineAndTheConnectLineOn) {
    const std::string conn = dir_.Path() + "/connect";
    lines_ = {{ist_CONNECT, conn}};
    Make();
    RadioOn();
    srv_->Post("expect-login\nanswer-login newer OK\nsend-marker networks Main\nexpect-line RX0");
    engine_->PostSetNetworkEnabled(true);
    ASSERT_TRUE(WaitEvent("LoggedIn")) << Dump();
    EXPECT_EQ(engine_->LinkState(), LS_ONLINE);
    EXPECT_TRUE(engine_->ConnectLineOn());
    EXPECT_TRUE(Exists(conn));
    EXPECT_EQ(srv_->LoginTags()["PW"], "pw-static-1");
    // The network off takes the link down and the CONNECT line off.
    engine_->PostSetNetworkEnabled(false);
    ASSERT_TRUE(Until([&] { return engine_->LinkState() == LS_OFFLINE; }));
    EXPECT_FALSE(Exists(conn));
    EXPECT_TRUE(Until([&] { return srv_->ClientClosed(); }));
}

TEST_F(EngineTest, RefusalsAsATable) {
    struct Case {
        const char* answer;
        const char* event;
        const char* text;
        bool attemptsKept;
    } cases[] = {
        {"WRONG", "LoginWrong:0", "ProtocolError:WRONG AUTH DATA OR PASSWORD: Static", true},
        {"BLOCK", "LoginBlocked", "ProtocolError:ACCOUNT IS BLOCKED", true},
        {"ERROR", "ConnectError", "ProtocolError:UNKNOWN SERVER ERROR", false},
    };
    Make();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        ++n;
        srv_->Post(std::string("expect-login\nrefuse ") + c.answer);
        if (n == 1) {
            engine_->PostSetNetworkEnabled(true);
        } else {
            Advance(3000);  // the reconnect pause of the previous case
        }
        const int attempts = engine_->AttemptsLeft();
        ASSERT_TRUE(WaitEvent(c.text)) << Dump();
        EXPECT_EQ(engine_->LinkState(), LS_OFFLINE);
        ASSERT_TRUE(WaitEvent("Log:Reconnect pause (ms): 3000", n)) << Dump();
        EXPECT_EQ(engine_->AttemptsLeft(), c.attemptsKept ? attempts : attempts - 1);
        ASSERT_TRUE(srv_->WaitDone(kWaitMs));
    }
}

TEST_F(EngineTest, InvalidStaticPasswordScriptRunsOncePerGuardTime) {
    const std::string out = dir_.Path() + "/script.out";
    const std::string script = dir_.Path() + "/badpw.sh";
    test::PutFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done >> '" + out + "'\necho >> '" +
                              out + "'\n");
    chmod(script.c_str(), 0700);
    setup_.Server.InvalidStaticPasswordScript = W(script);
    setup_.Server.InvalidStaticPasswordGuardTime = 2;  // minutes
    Make();
    srv_->Post("expect-login\nrefuse WRONG");
    engine_->PostSetNetworkEnabled(true);
    ASSERT_TRUE(WaitEvent("Log:EXEC: ")) << Dump();
    ASSERT_TRUE(Until([&] { return test::GetFile(out).find('\n') != std::string::npos; }));
    const std::string line = test::GetFile(out);
    EXPECT_EQ(line.rfind("C|", 0), 0u) << line;
    EXPECT_NE(line.find("|ann@example.org|127.0.0.1|" + std::to_string(srv_->Port()) + "|"), std::string::npos)
        << line;
    // Refused again within the guard time: the pause, no second run.
    srv_->Post("expect-login\nrefuse WRONG");
    Advance(3000);
    ASSERT_TRUE(WaitEvent("ProtocolError:WRONG AUTH DATA", 2)) << Dump();
    ASSERT_TRUE(WaitEvent("Log:Reconnect pause (ms)", 2));
    EXPECT_EQ(log_.Count("Log:EXEC: "), 1);
    // After the guard time it runs again.
    srv_->Post("expect-login\nrefuse WRONG");
    tick_ += 2 * 60000;
    Advance(3000);
    ASSERT_TRUE(WaitEvent("Log:EXEC: ", 2)) << Dump();
    EXPECT_TRUE(Until([&] {
        const std::string s = test::GetFile(out);
        return std::count(s.begin(), s.end(), '\n') == 2;
    }));
}

// The guard of the script must not read as new once its stamp is older than
// the tick's half range (24.9 days) or its whole range (49.7 days): the
// station may sit with the network off that long. The engine's passes run
// meanwhile, as they do every few milliseconds on a real station.
TEST_F(EngineTest, InvalidStaticPasswordScriptGuardEndsAtAnyAge) {
    struct Case {
        const char* name;
        uint64_t ageMs;
    } cases[] = {
        {"2^31 + 1000 ms", (uint64_t(1) << 31) + 1000},
        {"2^32 + 1000 ms", (uint64_t(1) << 32) + 1000},
    };
    const std::string script = dir_.Path() + "/badpw.sh";
    test::PutFile(script, "#!/bin/sh\nexit 0\n");
    chmod(script.c_str(), 0700);
    setup_.Server.InvalidStaticPasswordScript = W(script);
    setup_.Server.InvalidStaticPasswordGuardTime = 2;  // minutes
    Make();
    int runs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        srv_->Post("expect-login\nrefuse WRONG");
        engine_->PostSetNetworkEnabled(true);
        ASSERT_TRUE(WaitEvent("Log:EXEC: ", ++runs)) << Dump();
        ASSERT_TRUE(srv_->WaitDone(kWaitMs));
        engine_->PostSetNetworkEnabled(false);
        ASSERT_TRUE(WaitEvent("NetworkOff", runs)) << Dump();
        for (uint64_t left = c.ageMs; left > 0;) {
            const uint32_t step = uint32_t(std::min<uint64_t>(left, uint64_t(1) << 30));
            Advance(step);
            left -= step;
        }
        ASSERT_TRUE(test::Settle(*engine_, log_, kWaitMs));
    }
    // The last run, after the second age.
    srv_->Post("expect-login\nrefuse WRONG");
    engine_->PostSetNetworkEnabled(true);
    EXPECT_TRUE(WaitEvent("Log:EXEC: ", runs + 1)) << Dump();
    ASSERT_TRUE(srv_->WaitDone(kWaitMs));
}

TEST_F(EngineTest, PasswordCycleTriesThreeSourcesBackToBack) {
    manager_.DynamicPasswordMode = dpm_YES;
    info_.LatestDynamicPassword = u"dynnew";
    info_.ServerDynamicPassword = u"dynold";
    info_.PasswordServerHost = u"127.0.0.1";
    Make();
    srv_->Post("expect-login\nrefuse WRONG\nexpect-login\nrefuse WRONG\nexpect-login\nrefuse WRONG");
    engine_->PostSetNetworkEnabled(true);
    ASSERT_TRUE(WaitEvent("ProtocolError:WRONG AUTH DATA OR PASSWORD: Static & Dynamic")) << Dump();
    EXPECT_EQ(log_.Count("LoginWrong:"), 3);
    EXPECT_EQ(log_.Count("Log:Reconnect pause"), 0) << "no pause between the three";
    ASSERT_TRUE(srv_->WaitDone(kWaitMs));
    EXPECT_EQ(srv_->LoginTags(1)["PW"], "pw-static-1");
    EXPECT_EQ(srv_->LoginTags(2)["PW"], "dynnew");
    EXPECT_EQ(srv_->LoginTags(3)["PW"], "dynold");
}

// ---- Receive -------------------------------------------------------------------------

TEST_F(EngineTest, ReceivedTransmissionsKeyPttPerTalker) {
    const std::string ptt = dir_.Path() + "/ptt";
    lines_ = {{ist_PTT, ptt}};
    // Without the roger sound PTT drops at the end of each reception.
    setup_.Sounds.SoundEnabled[csnd_RadioEOT] = false;
    Make();
    RadioOn();
    srv_->Post("expect-login\nanswer-login newer OK\nsend-marker networks Main\nexpect-line RX0\n"
               "send-marker clients \"<ID>101</ID><ON>Bob</ON>\" \"<ID>102</ID><ON>Eve</ON>\"");
    engine_->PostSetNetworkEnabled(true);
    ASSERT_TRUE(WaitEvent("LoggedIn")) << Dump();
    ASSERT_TRUE(WaitEvent("ClientList")) << Dump();
    // The login's handler has ended (reception enabled) once a later record ran.
    engine_->PostReopenLog();
    ASSERT_TRUE(WaitEvent("Reopen"));
    struct Case {
        int wire;
        const char* talker;
    } cases[] = {{1, "101"}, {2, "102"}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.talker);
        ++n;
        srv_->Post("send-voice " + std::to_string(c.wire) + " tone:700:400 5 burst\nsend-marker 0");
        ASSERT_TRUE(WaitEvent(std::string("RxStarted:") + c.talker)) << Dump();
        ASSERT_TRUE(WaitEvent("RxStopped:", n)) << Dump();
        ASSERT_TRUE(Until([&] { return engine_->LinkState() == LS_ONLINE; }));
        EXPECT_EQ(log_.Count("Ptt:1"), n);
        EXPECT_EQ(log_.Count("Ptt:0"), n);
        EXPECT_FALSE(Exists(ptt));
    }
    // Ptt keyed before the talker is reported, released before the end.
    const auto ev = log_.Events();
    auto at = [&](const std::string& e) { return std::find(ev.begin(), ev.end(), e) - ev.begin(); };
    EXPECT_LT(at("Ptt:1"), at("RxStarted:101"));
    EXPECT_LT(at("Ptt:0"), at("RxStopped:400"));
}

// Each client list the server sends is a snapshot in the engine's queue;
// the frame takes the newest. Older ones beyond the queue's bound are
// released at once, and going offline drops what waits.
TEST_F(EngineTest, ClientListSnapshotsQueueForTheFrameUntilTheLinkGoesDown) {
    Make();
    srv_->Post("expect-login\nanswer-login newer OK\nsend-marker networks Main\nexpect-line RX0");
    engine_->PostSetNetworkEnabled(true);
    ASSERT_TRUE(WaitEvent("LoggedIn")) << Dump();
    // 20 lists of 1 to 20 clients in one burst, then a keep-alive: once it
    // is reported, every list before it has been taken from the ring.
    constexpr int kLists = 20;
    std::string burst;
    for (int n = 1; n <= kLists; ++n) {
        burst += "send-marker clients";
        for (int i = 1; i <= n; ++i) burst += " \"<ID>" + std::to_string(100 + i) + "</ID><ON>C" + std::to_string(i) + "</ON>\"";
        burst += "\n";
    }
    srv_->Post(burst + "send-marker keepalive");
    ASSERT_TRUE(WaitEvent("KeepAlive")) << Dump();
    ASSERT_TRUE(WaitEvent("ClientList")) << Dump();
    const int32_t queued = engine_->ClientLists().Count();
    EXPECT_GE(queued, 1);
    EXPECT_LE(queued, TKAVManager::kClientListsKept);
    const TKAVClientsArrayRef newest = engine_->PopLatestClientList();
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->size(), size_t(kLists));
    EXPECT_EQ(engine_->ClientLists().Count(), 0);
    EXPECT_FALSE(engine_->PopLatestClientList()) << "nothing queued: an empty snapshot";

    // Taken in the handler, as the frame does: the newest each time.
    takeClientLists_ = true;
    srv_->Post("send-marker clients \"<ID>201</ID><ON>Bob</ON>\" \"<ID>202</ID><ON>Eve</ON>\"\nsend-marker keepalive");
    ASSERT_TRUE(WaitEvent("KeepAlive", 2)) << Dump();
    EXPECT_EQ(log_.Count("ClientList:2"), 1) << Dump();
    EXPECT_EQ(engine_->ClientLists().Count(), 0);

    // A snapshot still waiting when the server closes is dropped.
    takeClientLists_ = false;
    srv_->Post("send-marker clients \"<ID>301</ID><ON>Ann</ON>\"\nsend-marker keepalive");
    ASSERT_TRUE(WaitEvent("KeepAlive", 3)) << Dump();
    EXPECT_EQ(engine_->ClientLists().Count(), 1);
    srv_->Post("close");
    ASSERT_TRUE(WaitEvent("PeerDisconnected")) << Dump();
    EXPECT_EQ(engine_->ClientLists().Count(), 0);
    EXPECT_FALSE(engine_->PopLatestClientList());
}

// ---- Transmit --------------------------------------------------------------------
// The carrier is a FILE line the test creates and removes; level reports,
// which the audio thread posts once per captured buffer, are posted by the
// test (no audio thread here).

class TransmitTest : public EngineTest {
protected:
    void SetUp() override {
        lines_ = {{ist_COS, cos_}, {ist_LIGHT, light_}};
        // The end sounds are the voice relay tests' matter.
        for (bool& on : setup_.Sounds.SoundEnabled) on = false;
        Make();
        RadioOn();
        srv_->Post("expect-login\nanswer-login newer OK\nsend-marker networks Main\nexpect-line RX0");
        engine_->PostSetNetworkEnabled(true);
        ASSERT_TRUE(WaitEvent("LoggedIn")) << Dump();
    }
    void Carrier(bool on) {
        if (on)
            test::PutFile(cos_, "");
        else
            unlink(cos_.c_str());
        // Past the 1 ms squelch guard that follows every end of voice, once
        // the records before have run (the guard starts in one of them).
        const int done = log_.Count("Reopen") + 1;
        engine_->PostReopenLog();
        EXPECT_TRUE(WaitEvent("Reopen", done));
        tick_ += 1;
        engine_->Post(MCMD_AUDIO_CAPTURE_LEVEL, 0, 1000, 2);
    }
    const std::string cos_ = dir_.Path() + "/cos", light_ = dir_.Path() + "/light";
};

TEST_F(TransmitTest, ApprovedTransmissionLightsAndDrainsAtTheCarriersEnd) {
    srv_->Post("expect TX0\r\napprove-tx");
    Carrier(true);
    ASSERT_TRUE(WaitEvent("TxApproved")) << Dump();
    EXPECT_EQ(engine_->LinkState(), LS_TX);
    EXPECT_TRUE(Exists(light_));
    // The carrier's end: the data drains (the protocol reports its end once
    // captured audio went out; without an audio thread none was captured, so
    // at once) and the link is idle again.
    Carrier(false);
    ASSERT_TRUE(WaitEvent("CarrierOff")) << Dump();
    ASSERT_TRUE(WaitEvent("TxStopped")) << Dump();
    EXPECT_TRUE(Until([&] { return engine_->LinkState() == LS_ONLINE; }));
    EXPECT_FALSE(Exists(light_));
    const auto ev = log_.Events();
    auto at = [&](const std::string& e) { return std::find(ev.begin(), ev.end(), e) - ev.begin(); };
    EXPECT_LT(at("CarrierOn"), at("TxRequested"));
    EXPECT_LT(at("TxRequested"), at("TxApproved"));
}

TEST_F(TransmitTest, CarrierGoneBeforeApprovalDiscardsTheRequest) {
    srv_->Post("expect TX0\r\n");
    Carrier(true);
    ASSERT_TRUE(WaitEvent("TxRequested")) << Dump();
    ASSERT_TRUE(srv_->WaitDone(kWaitMs));
    Carrier(false);
    ASSERT_TRUE(WaitEvent("TxRequestDiscarded")) << Dump();
    EXPECT_EQ(engine_->LinkState(), LS_ONLINE);
    EXPECT_FALSE(Exists(light_));
}

TEST_F(TransmitTest, ServerAbortEndsTheTransmissionAndTheNextCarrierAsksAgain) {
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n);
        srv_->Post("expect TX0\r\napprove-tx\nabort-tx");
        Carrier(true);
        ASSERT_TRUE(WaitEvent("TxAbortedByServer", n)) << Dump();
        ASSERT_TRUE(Until([&] { return engine_->LinkState() == LS_ONLINE; })) << Dump();
        EXPECT_FALSE(Exists(light_));
        Carrier(false);
        ASSERT_TRUE(WaitEvent("CarrierOff", n)) << Dump();
        ASSERT_TRUE(srv_->WaitDone(kWaitMs));
    }
}

TEST_F(EngineTest, BlocksOutsideAReceptionGoBackToThePool) {
    Make();
    srv_->Post("expect-login\nanswer-login newer OK\nsend-marker networks Main\nexpect-line RX0");
    engine_->PostSetNetworkEnabled(true);
    ASSERT_TRUE(WaitEvent("LoggedIn")) << Dump();
    // A reception cut by the server's close: the protocol ends it with a
    // PLAY_STOP and reports the abort.
    srv_->Post("send-voice 0 tone:700:2000 5 burst\nclose");
    ASSERT_TRUE(WaitEvent("PeerDisconnected")) << Dump();
    ASSERT_TRUE(Until([&] { return engine_->RxRing().Count() == 0; }));
    Stop();  // checks that every pool buffer came back
}

TEST_F(EngineTest, ServerSilenceGivesTimeoutHardAndAPause) {
    Make();
    srv_->Post("expect-login\nanswer-login newer OK\nsend-marker networks Main\nexpect-line RX0");
    engine_->PostSetNetworkEnabled(true);
    ASSERT_TRUE(WaitEvent("LoggedIn")) << Dump();
    Advance(31000);
    ASSERT_TRUE(WaitEvent("TimeoutHard")) << Dump();
    EXPECT_TRUE(WaitEvent("Log:Reconnect pause (ms): 3000"));
    EXPECT_EQ(engine_->LinkState(), LS_OFFLINE);
}

// The protocol thread's last reports of a session (its login answer, its
// end) may arrive after the engine ended that session and connected again.
// Reports of the old session must leave the new one alone; the same
// reports of the current session still act.
TEST_F(EngineTest, LateReportsOfAnEarlierSessionLeaveTheNextOneUp) {
    Make();
    const char* login = "expect-login\nanswer-login newer OK\nsend-marker networks Main\nexpect-line RX0";
    srv_->Post(login);
    engine_->PostSetNetworkEnabled(true);
    ASSERT_TRUE(WaitEvent("LoggedIn")) << Dump();
    const int32_t first = engine_->Protocol().LatestConnectNumber();
    engine_->PostSetNetworkEnabled(false);
    ASSERT_TRUE(Until([&] { return engine_->LinkState() == LS_OFFLINE; })) << Dump();
    ASSERT_TRUE(Until([&] { return srv_->ClientClosed(); })) << Dump();
    srv_->Post(login);
    engine_->PostSetNetworkEnabled(true);
    ASSERT_TRUE(WaitEvent("LoggedIn", 2)) << Dump();
    ASSERT_TRUE(srv_->WaitDone(kWaitMs)) << Dump();
    const int32_t second = engine_->Protocol().LatestConnectNumber();
    ASSERT_GT(second, first);
    auto report = [&](uint8_t code, int32_t session) {
        auto r = std::make_unique<TKAVCLIManagerQueueRecord>();
        r->Code = code;
        r->Session = session;
        r->Text1 = r->Text2 = u"late";
        engine_->PostRecord(std::move(r));
    };
    const uint8_t late[] = {MCMD_PROTO_DISCONNECTING,   MCMD_PROTO_DISCONNECTED,   MCMD_PROTO_PEER_DISCONNECTED,
                            MCMD_PROTO_TIMED_OUT,       MCMD_PROTO_PROTOCOL_ERROR, MCMD_PROTO_CONNECT_ERROR,
                            MCMD_PROTO_LOGIN_WRONG,     MCMD_PROTO_LOGIN_BLOCKED,  MCMD_PROTO_LOGIN_DUPLICATE,
                            MCMD_PROTO_LOGIN_ERROR};
    for (uint8_t code : late) report(code, first);
    engine_->PostReopenLog();
    ASSERT_TRUE(WaitEvent("Reopen")) << Dump();
    EXPECT_EQ(engine_->LinkState(), LS_ONLINE) << Dump();
    EXPECT_EQ(log_.Count("Log:Reconnect pause"), 0) << Dump();
    EXPECT_EQ(srv_->Connections(), 2);
    EXPECT_FALSE(Until([&] { return srv_->ClientClosed(); }, 300)) << Dump();
    // The same report of the current session ends it.
    report(MCMD_PROTO_PEER_DISCONNECTED, second);
    ASSERT_TRUE(WaitEvent("PeerDisconnected")) << Dump();
    EXPECT_TRUE(WaitEvent("Log:Reconnect pause (ms): 3000")) << Dump();
}

// ---- Session ends ------------------------------------------------------------------

// How a server can end a session, and the line the engine logs for it (the
// reset may reach the client before it read the packet: then the close
// itself is what it sees).
struct BadInput {
    const char* name;
    const char* script;
    const char* reason;  // the first event that says why; null: an error line or the close
};
const BadInput kBadInputs[] = {
    {"unknown marker", "send \\x15", "Log:ERROR: PROTO: Unknown marker: 21"},
    {"0x89 without SoundAck", "send \\x89", "Log:ERROR: PROTO: Unknown marker: 137"},
    {"bad list count", "send \\x05 abc\\r\\n", "Log:ERROR: PROTO: "},
    {"empty networks list", "send-marker networks", "Log:ERROR: PROTO: "},
    {"voice packet cut by a reset", "send \\x02\\x00\\x01 0123456789012345678901234567890123456789\nreset", nullptr},
    {"4 KB of noise", "send-random 4096 7", "Log:ERROR: PROTO: "},
    {"clean close", "close", "PeerDisconnected"},
};

// Every way a server ends a session, in login phase 3 (after RX0, before
// the networks list) and once logged in: the engine learns of it at once
// (on the frozen clock the activity time-out never runs), takes the link
// and the CONNECT line down, starts one reconnect pause, and connects again
// only once the pause has run; the next session logs in.
TEST_F(EngineTest, EverySessionEndReconnectsOnceAfterThePause) {
    const std::string conn = dir_.Path() + "/connect";
    lines_ = {{ist_CONNECT, conn}};
    Make();
    RadioOn();
    int n = 0, logins = 0;
    for (const bool online : {false, true}) {
        for (const BadInput& c : kBadInputs) {
            SCOPED_TRACE(std::string(c.name) + (online ? " once logged in" : " in login phase 3"));
            ++n;
            srv_->Post(online ? "expect-login\nanswer-login newer OK\nsend-marker networks Main\nexpect-line RX0"
                              : "expect-login\nanswer-login newer OK\nexpect-line RX0");
            if (n == 1) {
                engine_->PostSetNetworkEnabled(true);
            } else {
                // Not one pass before the pause has run.
                ASSERT_TRUE(test::Settle(*engine_, log_, kWaitMs));
                EXPECT_EQ(engine_->LinkState(), LS_OFFLINE) << Dump();
                Advance(2999);
                ASSERT_TRUE(test::Settle(*engine_, log_, kWaitMs));
                EXPECT_EQ(engine_->LinkState(), LS_OFFLINE) << Dump();
                Advance(1);
            }
            ASSERT_TRUE(Until([&] { return srv_->Connections() >= n; })) << Dump();
            ASSERT_TRUE(ServerDone()) << Dump();
            if (online) {
                ASSERT_TRUE(WaitEvent("LoggedIn", ++logins)) << Dump();
                ASSERT_TRUE(Until([&] { return Exists(conn); })) << Dump();
            }
            const int errors = log_.Count("Log:ERROR: PROTO: "), closes = log_.Count("PeerDisconnected");
            srv_->Post(c.script);
            ASSERT_TRUE(WaitEvent("Log:Reconnect pause (ms): 3000", n)) << Dump();
            ASSERT_TRUE(test::Settle(*engine_, log_, kWaitMs));
            EXPECT_EQ(engine_->LinkState(), LS_OFFLINE);
            if (c.reason)
                EXPECT_GE(log_.Count(c.reason), 1) << Dump();
            else
                EXPECT_TRUE(log_.Count("Log:ERROR: PROTO: ") > errors || log_.Count("PeerDisconnected") > closes)
                    << Dump();
            EXPECT_FALSE(engine_->ConnectLineOn());
            EXPECT_FALSE(Exists(conn));
            ASSERT_TRUE(ServerDone()) << Dump();
            // The rest of the session's reports start no second pause.
            ASSERT_TRUE(Until([&] { return engine_->Protocol().State() == PROTO_STATE_DISCONNECTED; })) << Dump();
            ASSERT_TRUE(test::Settle(*engine_, log_, kWaitMs));
            EXPECT_EQ(log_.Count("Log:Reconnect pause"), n) << Dump();
            EXPECT_EQ(log_.Count("LoggedIn"), logins);
        }
    }
    srv_->Post("expect-login\nanswer-login newer OK\nsend-marker networks Main\nexpect-line RX0");
    Advance(3000);
    EXPECT_TRUE(WaitEvent("LoggedIn", logins + 1)) << Dump();
    EXPECT_EQ(srv_->Connections(), n + 1);
}

// A stamp taken in a pass is later than the tick the pass began with; the
// reconnect pause compared with that tick must not run out at once. The
// ticking clock makes every stamp such a stamp.
TEST_F(EngineTest, ReconnectPauseHoldsWhenStampedAfterThePassBegan) {
    struct Case {
        const char* name;
        const char* login;
        const char* end;
    } cases[] = {
        {"login refused", "expect-login\nrefuse ERROR", ""},
        {"bad marker", "expect-login\nanswer-login newer OK\nsend-marker networks Main\nexpect-line RX0", "send \\x15"},
        {"server closed", "expect-login\nanswer-login newer OK\nsend-marker networks Main\nexpect-line RX0", "close"},
    };
    ticking_ = true;
    Make();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        const int logins = log_.Count("LoggedIn");
        srv_->Post(c.login);
        if (n == 1)
            engine_->PostSetNetworkEnabled(true);
        else
            Advance(3000);
        ASSERT_TRUE(Until([&] { return srv_->Connections() >= n; })) << Dump();
        ASSERT_TRUE(ServerDone()) << Dump();
        if (*c.end) {
            ASSERT_TRUE(WaitEvent("LoggedIn", logins + 1)) << Dump();
            srv_->Post(c.end);
        }
        ASSERT_TRUE(WaitEvent("Log:Reconnect pause (ms): 3000", n)) << Dump();
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(test::Settle(*engine_, log_, kWaitMs));
            EXPECT_EQ(engine_->LinkState(), LS_OFFLINE) << "connected during the pause, pass " << i << "\n" << Dump();
        }
        ASSERT_TRUE(Until([&] { return engine_->Protocol().State() == PROTO_STATE_DISCONNECTED; })) << Dump();
    }
}

// A system-manager error when no dynamic password is stored takes the link
// offline with a reconnect pause. The login record still holds the static
// password of the last attempt: that must not start a connect at once.
// (The error record is posted as the request thread posts it: no real
// manager brings the engine to this branch with a password in the record.)
TEST_F(EngineTest, SystemManagerErrorWithoutStoredPasswordKeepsItsPause) {
    manager_.DynamicPasswordMode = dpm_YES;
    Make();
    srv_->Post("expect-login\nrefuse ERROR");
    engine_->PostSetNetworkEnabled(true);
    ASSERT_TRUE(WaitEvent("Log:Reconnect pause (ms): 3000")) << Dump();
    ASSERT_TRUE(ServerDone());
    ASSERT_FALSE(info_.LoginPassword.empty());
    auto r = std::make_unique<TKAVCLIManagerQueueRecord>();
    r->Code = MCMD_SM_ERROR;
    r->Int1 = 19;
    r->Text1 = u"CONNECT: Connection refused";
    r->Text2 = u"127.0.0.1:1";
    engine_->PostRecord(std::move(r));
    ASSERT_TRUE(WaitEvent("Log:Reconnect pause (ms): 3000", 2)) << Dump();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(test::Settle(*engine_, log_, kWaitMs));
        EXPECT_EQ(engine_->LinkState(), LS_OFFLINE) << "connected during the pause\n" << Dump();
    }
    srv_->Post("expect-login\nanswer-login newer OK\nsend-marker networks Main\nexpect-line RX0");
    Advance(3000);
    EXPECT_TRUE(WaitEvent("LoggedIn")) << Dump();
}

// A connect that the server never answers (its listen queue is full) ends
// at the connect time-out as a connect error: one attempt counted, one
// pause, and the link offline.
TEST_F(EngineTest, ConnectPendingUntilItsTimeOutIsAConnectError) {
    int port = 0;
    const int listener = test::ListenLoopback(port, 0);
    ASSERT_GE(listener, 0);
    // Connections nobody accepts fill the queue; later SYNs go unanswered.
    std::vector<int> fillers;
    bool pending = false;
    for (int i = 0; i < 8 && !pending; ++i) {
        const int fd = test::ConnectLoopback(port, true);
        ASSERT_GE(fd, 0);
        fillers.push_back(fd);
        pollfd p{fd, POLLOUT, 0};
        pending = ::poll(&p, 1, 300) == 0;
    }
    if (!pending) {
        for (int fd : fillers) ::close(fd);
        ::close(listener);
        GTEST_SKIP() << "this kernel answers every connect of a full listen queue";
    }
    setup_.Internet.ConnectTimeout = 1;
    server_.Port = port;
    Make();
    const uint32_t started = GetTickMs();
    engine_->PostSetNetworkEnabled(true);
    ASSERT_TRUE(WaitEvent("ConnectError")) << Dump();
    const uint32_t took = GetTickMs() - started;
    EXPECT_GE(took, 900u) << "the connect ended before its time-out";
    EXPECT_TRUE(WaitEvent("Log:Reconnect pause (ms): 3000")) << Dump();
    EXPECT_EQ(engine_->LinkState(), LS_OFFLINE);
    EXPECT_EQ(engine_->AttemptsLeft(), 2);
    ASSERT_TRUE(test::Settle(*engine_, log_, kWaitMs));
    EXPECT_EQ(log_.Count("Log:Reconnect pause"), 1) << Dump();
    EXPECT_EQ(log_.Count("ConnectError"), 1) << Dump();
    Stop();
    for (int fd : fillers) ::close(fd);
    ::close(listener);
}

TEST_F(EngineTest, SessionLimitEndsTheSessionAndPauses) {
    setup_.Server.SessionMaxTime = 50;
    Make();
    srv_->Post("expect-login\nanswer-login newer OK\nsend-marker networks Main\nexpect-line RX0");
    engine_->PostSetNetworkEnabled(true);
    ASSERT_TRUE(WaitEvent("LoggedIn")) << Dump();
    // The server stays active (keep-alives), so only the session limit acts.
    for (int i = 1; i <= 3; ++i) {
        srv_->Post("send-marker keepalive");
        ASSERT_TRUE(WaitEvent("KeepAlive", i)) << Dump();
        Advance(20000);
        if (i < 3) {
            engine_->PostReopenLog();
            ASSERT_TRUE(WaitEvent("Reopen", i));
            EXPECT_EQ(log_.Count("SessionExpired"), 0);
        }
    }
    ASSERT_TRUE(WaitEvent("SessionExpired")) << Dump();
    EXPECT_TRUE(WaitEvent("Log:Reconnect pause (ms): 3000"));
    EXPECT_TRUE(Until([&] { return engine_->LinkState() == LS_OFFLINE; }));
    EXPECT_EQ(log_.Count("TimeoutHard"), 0);
    EXPECT_TRUE(Until([&] { return srv_->ClientClosed(); }));
}

TEST_F(EngineTest, DuplicateLoginPausesWithoutCountingAnAttempt) {
    Make();
    srv_->Post("expect-login\nrefuse DUPL");
    engine_->PostSetNetworkEnabled(true);
    ASSERT_TRUE(WaitEvent("LoginDuplicate")) << Dump();
    ASSERT_TRUE(WaitEvent("Log:Reconnect pause (ms): 3000")) << Dump();
    EXPECT_EQ(engine_->AttemptsLeft(), 3);
    EXPECT_EQ(log_.Count("ProtocolError:"), 0);
}

TEST_F(EngineTest, BackupAfterReconnectCountFailures) {
    struct Case {
        TKAVBackupServerMode mode;
        bool backup;
    } cases[] = {{bsm_YES, true}, {bsm_NO, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.mode));
        log_.Clear();
        setup_.Server.BackupServerMode = c.mode;
        setup_.Server.ServerReconnectCount = 2;
        server_.BackupInUse = false;
        server_.Port = 1;  // nothing listens there
        server_.BackupHost = u"127.0.0.1";
        server_.BackupPort = srv_->Port();
        Make();
        srv_->Post("expect-login\nanswer-login newer OK\nsend-marker networks Main\nexpect-line RX0");
        engine_->PostSetNetworkEnabled(true);
        for (int i = 1; i <= 2; ++i) {
            ASSERT_TRUE(WaitEvent("ConnectError", i)) << Dump();
            Advance(3000);
        }
        if (c.backup) {
            ASSERT_TRUE(WaitEvent("LoggedIn")) << Dump();
            EXPECT_EQ(log_.Count("Backup:1"), 1);
            EXPECT_EQ(engine_->GetServerKind(), bm_BACKUP);
        } else {
            ASSERT_TRUE(WaitEvent("ConnectError", 3)) << Dump();
            EXPECT_EQ(log_.Count("Backup:1"), 0);
            EXPECT_EQ(engine_->GetServerKind(), bm_MAIN);
            srv_->Post("close");
        }
        Stop();
        srv_->WaitDone(kWaitMs);
    }
}

}  // namespace
}  // namespace nuv
