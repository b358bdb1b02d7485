// ctest: threaded
// What the frame and the command channel see of the engine: the server data
// getters, received and sent text messages, and the command port driving the
// station, against the scripted fake voice server with the real workers (no
// audio thread). The main thread serves the engine's synchronised calls
// while a test waits.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>

#include "engine/nuv_kav_cli_cmd_thread.h"
#include "engine/nuv_kav_cli_listener.h"
#include "engine/nuv_kav_cli_mngr.h"
#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_daemon_util.h"
#include "tests/engine/engine_test_support.h"
#include "tests/fakesrv/fake_voice_server.h"
#include "tests/support/descriptors.h"
#include "tests/support/event_log.h"
#include "tests/support/loopback.h"
#include "tests/support/station_account.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

constexpr int kWaitMs = 10000;

using test::N;

// Counts its own destruction, so a test sees who freed a message.
std::atomic<int> freedMessages{0};
class CountedMessage : public TKAVMessage {
public:
    CountedMessage() : TKAVMessage(KAV_MESSAGE_AUTO_REPLY) {}
    ~CountedMessage() override { ++freedMessages; }
};

class EngineIfaceTest : public ::testing::Test {
protected:
    EngineIfaceTest() : dir_("iface"), info_(test::StationAccount(u"pw-static-1", u"UTF-8")) {
        setup_.System.TempDir = WidenA(dir_.Path());
        setup_.System.WriteDir = WidenA(dir_.Path());
        setup_.System.ExeDir = WidenA(dir_.Path());
        setup_.System.LogChannelCommands = true;
        setup_.Internet.ActivityTimeout = 30;
        setup_.Internet.ConnectTimeout = 5;
        setup_.Command.CommandEnabled = true;
        setup_.Command.CommandIPVersion = ipver_4;
        setup_.Command.CommandPort = test::FreeLoopbackPort();
        server_.Host = u"127.0.0.1";
        server_.Port = srv_.Port();
        FillSetupSectionRefs(refs_, setup_);
        engine_ = std::make_unique<TKAVManager>(
            KAV_MNGR_NO_AUDIO | KAV_MNGR_NO_HOURS, refs_, WidenA(dir_.Path() + "/tressel.conf"), "",
            [this](TKAVManager& e) { Hook(e); }, "", nullptr);
        TSection_Manager manager;
        manager.DynamicPasswordMode = dpm_NO;
        engine_->SetLoginInfo(&info_);
        engine_->SetMainServer(&server_);
        engine_->SetManagerSettings(manager);
        engine_->SetNetworkName(u"Main");
        EXPECT_TRUE(Until([this] { return engine_->Listener()->Listening(); })) << Dump();
    }
    ~EngineIfaceTest() override {
        if (client_ >= 0) close(client_);
        test::StopEngineChecked(engine_);
        srv_.Stop();
        EXPECT_EQ(test::OpenDescriptorCount(), fdsBefore_) << "descriptor left open";
    }

    void Hook(TKAVManager& e) {
        UnicodeString err;
        EXPECT_TRUE(e.CreateRadioLine(ist_COS, u"CTRL:CTRL:x:INVERTED", err)) << N(err);
        test::LogLinesTo(e, log_);
        e.OnLoggedIn = [this] { log_.Add("LoggedIn"); };
        e.OnTxRequested = [this] { log_.Add("TxRequested"); };
        e.OnRxPoolUnderflow = [this] { log_.Add("RxPoolUnderflow"); };
        e.OnRxTimeAlignSkipped = [this](int32_t ms) { log_.Add("RxTimeAlignSkipped:" + std::to_string(ms)); };
        e.OnMessageReceived = [this] {
            if (onMessage_) onMessage_();
        };
        e.OnMessageSent = [this](std::unique_ptr<TKAVMessage> m) {
            log_.Add("MessageSent:" + N(m->PeerRecord.Id) + "|" + N(m->PeerRecord.Name) + "|" + N(m->GetLine(0)));
        };
    }

    // Serves the engine's synchronised calls until cond holds.
    bool Until(const std::function<bool()>& cond, int timeoutMs = kWaitMs) {
        return test::ServeUntil(cond, timeoutMs);
    }

    void LogIn(const std::string& answer) {
        srv_.Post("expect-login\nanswer-login newer " + answer + "\nsend-marker networks Main Second\nexpect-line RX0");
        engine_->PostSetNetworkEnabled(true);
        ASSERT_TRUE(Until([&] { return log_.Count("LoggedIn") == 1; })) << Dump();
        ASSERT_TRUE(srv_.WaitDone(kWaitMs)) << Dump();
    }

    // One request line on its own connection to the command port; the
    // answer is read while the engine's calls are served. The slot is free
    // again on return.
    std::string Ask(const std::string& line, size_t answerBytes) {
        client_ = test::ConnectLoopback(setup_.Command.CommandPort, false);
        EXPECT_GE(client_, 0) << Dump();
        EXPECT_EQ(send(client_, line.data(), line.size(), MSG_NOSIGNAL), ssize_t(line.size()));
        std::string got;
        Until([&] {
            char buf[512];
            const ssize_t n = recv(client_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) got.append(buf, size_t(n));
            return got.size() >= answerBytes || n == 0;
        });
        close(client_);
        client_ = -1;
        TKAVCLICommandThread* t = engine_->CommandThread();
        EXPECT_TRUE(Until([t] { return !t->HasCommandConnection(); }));
        return got;
    }

    std::string Dump() {
        return test::DumpEvents(log_, srv_);
    }

    const int fdsBefore_ = test::OpenDescriptorCount();  // before the server opens its listener
    test::TempDir dir_;
    test::FakeVoiceServer srv_;
    TKAVSetupData setup_;
    TKAVSetupSectionRefs refs_;
    TKAVLoginInfo info_;
    TKAVServer server_;
    test::EventLog log_;
    std::function<void()> onMessage_;  // main thread only
    int client_ = -1;
    std::unique_ptr<TKAVManager> engine_;
};

TEST_F(EngineIfaceTest, ServerDataFromTheLogin) {
    // Before any login: the configured network, nothing of a server.
    EXPECT_EQ(N(engine_->GetNetworkName()), "Main");
    EXPECT_EQ(engine_->GetServerFeatures(), 0u);
    uint32_t dropped = 9, refused = 9;
    engine_->TakeSkippedPlayCounts(dropped, refused);
    EXPECT_EQ(dropped + refused, 0u) << "no audio thread, nothing skipped";

    LogIn("ADMIN SEF=8 MTU=Welcome AVR=Family-7 TT=120 EM=N UT=3600 NT=Second");
    struct Case {
        const char* name;
        std::string got;
        std::string want;
    } cases[] = {
        {"network", N(engine_->GetNetworkName()), "Second"},
        {"host", N(engine_->GetServerHost()), "127.0.0.1"},
        {"port", std::to_string(engine_->GetServerPort()), std::to_string(srv_.Port())},
        {"peer address", N(engine_->GetServerPeerAddress()), "127.0.0.1"},
        {"kind", std::to_string(engine_->GetServerKind()), "0"},
        {"features", std::to_string(engine_->GetServerFeatures()), "8"},
        {"speech limit", std::to_string(engine_->GetSpeechLimitTime()), "120"},
        {"manager mode", std::to_string(engine_->GetServerManagerMode()), "1"},
        {"uptime", std::to_string(engine_->GetServerUptime()), "3600"},
        {"version", N(engine_->GetServerFamilyVersion()), "Family-7"},
        {"message", N(engine_->GetServerMessage()), "Welcome"},
        {"access level", std::to_string(engine_->GetAccessLevel()), "1"},
        {"client cache entries", std::to_string(engine_->GetClientCount()), "32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
    std::string names;
    for (const TKAVNetworkRec& n : engine_->GetNetworks())
        if (!n.Name.empty()) names += N(n.Name) + ";";
    EXPECT_EQ(names, "Main;Second;");

    // Offline again: the configured network.
    engine_->PostSetNetworkEnabled(false);
    ASSERT_TRUE(Until([&] { return !engine_->Protocol().IsLoggedIn(); }));
    EXPECT_EQ(N(engine_->GetNetworkName()), "Main");
}

TEST_F(EngineIfaceTest, InternetSettingsReachTheConnectionMaker) {
    TKAVInternetParameters in;
    in.ProxyType = KAV_PROXY_TYPE_SOCKS5;
    in.ProxyAddress = u"127.0.0.1";
    in.ProxyPort = 1080;
    in.ProxyUsername = u"u";
    in.ProxyPassword = u"p";
    in.ConnectTimeout = 99;       // held to 30 s
    in.ProxyConnectTimeout = -1;  // default 5 s
    in.ActivityTimeout = 20;
    in.PreferIPV4 = false;
    engine_->ApplyInternetSettings(in);
    TKAVConnectionParams p;
    engine_->ConnectionMaker().FillConnectionParams(p, 0);
    EXPECT_EQ(p.ConnectTimeoutMs, 30000);
    EXPECT_EQ(p.ProxyConnectTimeoutMs, 5000);
    EXPECT_EQ(p.ReadTimeoutMs, 20000);
    EXPECT_FALSE(p.PreferIPv4);
    EXPECT_EQ(p.ProxyType, KAV_PROXY_TYPE_SOCKS5);
    EXPECT_EQ(p.ProxyPort, 1080);
}

TEST_F(EngineIfaceTest, SendMessageOfflineFreesIt) {
    freedMessages = 0;
    engine_->SendMessage(std::make_unique<CountedMessage>());
    EXPECT_EQ(freedMessages.load(), 1);
    EXPECT_TRUE(srv_.Received().empty());
}

// The frame's part of a received private message: it pops the message in
// its handler and sends the automatic answer through the engine.
TEST_F(EngineIfaceTest, ReceivedMessageIsPoppedAndAnswered) {
    LogIn("OK SEF=8");
    std::string seen;
    onMessage_ = [&] {
        while (std::unique_ptr<TKAVMessage> m = engine_->PopIncomingMessage()) {
            seen += N(m->PeerRecord.Id) + (m->Private ? " P " : " A ") + N(m->GetLine(0)) + ";";
            engine_->SendMessage(CreateTextMessage(KAV_MESSAGE_AUTO_REPLY, m->PeerRecord.Id, u"away"));
        }
    };
    srv_.Post("send-marker message 101 P hello\nexpect-line TME:0310104away04away");
    ASSERT_TRUE(Until([&] { return !seen.empty(); })) << Dump();
    EXPECT_EQ(seen, "101 P hello;");
    EXPECT_TRUE(srv_.WaitDone(kWaitMs)) << Dump();
    EXPECT_TRUE(srv_.Failures().empty()) << Dump();
    EXPECT_EQ(engine_->PopIncomingMessage(), nullptr);
}

// A server that sends text messages faster than the frame takes them: the
// oldest wait for the frame in the order they came, the rest are dropped and
// counted in a summary line instead of growing the queue.
TEST_F(EngineIfaceTest, AMessageFloodKeepsTheOldestAndCountsTheRest) {
    LogIn("OK SEF=8");
    const int kLimit = TKAVProtocol::kMaxReceivedMessages, kSent = kLimit + 200;
    std::string flood;
    for (int i = 0; i < kSent; ++i) flood += "send-marker message 101 P m" + std::to_string(i) + "\n";
    srv_.Post(flood);
    ASSERT_TRUE(srv_.WaitDone(kWaitMs)) << Dump();
    // Nobody takes the messages here; the summary lines add up to the rest.
    const std::string kWhat = " text messages dropped (queue full)";
    auto droppedSoFar = [&] {
        long sum = 0;
        for (const std::string& e : log_.Events())
            if (e.rfind("Log:RX: ", 0) == 0 && e.size() > kWhat.size() &&
                e.compare(e.size() - kWhat.size(), kWhat.size(), kWhat) == 0)
                sum += std::stol(e.substr(8));
        return sum;
    };
    EXPECT_TRUE(Until([&] { return droppedSoFar() == kSent - kLimit; })) << Dump();
    for (int i = 0; i < kLimit; ++i) {
        std::unique_ptr<TKAVMessage> m = engine_->PopIncomingMessage();
        ASSERT_NE(m, nullptr) << i;
        EXPECT_EQ(N(m->GetLine(0)), "m" + std::to_string(i));
    }
    EXPECT_EQ(engine_->PopIncomingMessage(), nullptr);
    // Room again: the next message reaches the frame.
    std::string seen;
    onMessage_ = [&] {
        while (std::unique_ptr<TKAVMessage> m = engine_->PopIncomingMessage()) seen += N(m->GetLine(0)) + ";";
    };
    srv_.Post("send-marker message 101 P after");
    EXPECT_TRUE(Until([&] { return !seen.empty(); })) << Dump();
    EXPECT_EQ(seen, "after;");
    EXPECT_EQ(droppedSoFar(), kSent - kLimit);
}

// A warning a peer repeats, reported twice while the engine is busy (both
// reports then share one record): the first is shown, and what it does not
// name itself comes in the summary, so every block is counted.
TEST_F(EngineIfaceTest, RepeatedWarningsCountEveryBlockFromTheFirst) {
    struct Case {
        const char* name;
        std::function<void()> report;
        std::string warning, summary;
    } cases[] = {
        {"pool underflow: the warning names no count", [&] { engine_->Protocol().OnPoolUnderflow(300); },
         "RxPoolUnderflow", "Log:RX: 600 blocks dropped (buffer pool empty)"},
        {"time align: the warning names the last skip", [&] { engine_->Protocol().OnRxSkip(400); },
         "RxTimeAlignSkipped:400", "Log:RX: 10 blocks skipped (time align)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The engine waits in the log call until this thread serves it;
        // the reports behind it queue up meanwhile.
        engine_->PostLogText(u"held");
        c.report();
        c.report();
        ASSERT_TRUE(Until([&] { return log_.Count(c.summary) == 1; })) << Dump();
        EXPECT_EQ(log_.Count(c.warning), 1) << Dump();
    }
}

// "00U:" through the command port: the line at the server, "+OK" to the
// client, the sent message to the frame with its receiver's record.
TEST_F(EngineIfaceTest, ChannelMessageIsSentAndReported) {
    LogIn("OK SEF=8");
    srv_.Post("send-marker clients <ID>102</ID><ON>Eve</ON>");
    ASSERT_TRUE(Until([&] { return engine_->Protocol().ClientList()->size() == 1; })) << Dump();
    struct Case {
        const char* name;
        std::string request;
        std::string atServer;
        std::string event;
    } cases[] = {
        {"private", "00U:000310205Hello\r\n", "TME:0310205Hello05Hello", "MessageSent:102|Eve|Hello"},
        {"public", "00U:000002hi\r\n", "TME:0002hi02hi", "MessageSent:||hi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        srv_.Post("expect-line " + c.atServer);
        EXPECT_EQ(Ask(c.request, 5), "+OK\r\n");
        EXPECT_TRUE(srv_.WaitDone(kWaitMs)) << Dump();
        EXPECT_TRUE(Until([&] { return log_.Count(c.event) == 1; })) << Dump();
    }
    EXPECT_TRUE(srv_.Failures().empty()) << Dump();
    EXPECT_EQ(log_.Count("Log:Got channel command: Private (send private message), to=102, text=\"Hello\""), 1)
        << Dump();
    EXPECT_EQ(log_.Count("Log:Got channel command: Public (send public message), text=\"hi\""), 1) << Dump();
}

// "00a:01" keys the CTRL carrier: the next level report samples it and the
// engine asks the server for a transmission.
TEST_F(EngineIfaceTest, CarrierCommandLeadsToATransmissionRequest) {
    engine_->PostSetRadioEnabled(true);
    ASSERT_TRUE(Until([&] { return engine_->RadioEnabled(); }));
    LogIn("OK SEF=8");
    srv_.Post("expect TX0\\r\\n");
    EXPECT_EQ(Ask("00a:01\r\n", 5), "+OK\r\n");
    ASSERT_TRUE(Until([&] { return engine_->GetControlFlag() == 1; }));
    engine_->Post(MCMD_AUDIO_CAPTURE_LEVEL, 0, 1000, 2);
    ASSERT_TRUE(Until([&] { return log_.Count("TxRequested") == 1; })) << Dump();
    EXPECT_TRUE(srv_.WaitDone(kWaitMs)) << Dump();
    EXPECT_TRUE(srv_.Failures().empty()) << Dump();
    EXPECT_EQ(log_.Count("Log:Got channel command: CarrierOn"), 1) << Dump();
}

// The request log lines as the real engine writes them ([System]
// LogChannelCommands on), one request per connection.
TEST_F(EngineIfaceTest, RequestLogLines) {
    struct Case {
        const char* request;
        const char* line;
    } cases[] = {
        {"00M:00\r\n", "Got channel command: DReopenLog"},
        {"00R:00\r\n", "Got channel command: Uptime"},
        {"00X:00\r\n", "Got channel command: DPid"},
        {"00C:00\r\n", "Got channel command: List"},
        {"00D:00000412341\r\n", "Got channel command: Mute, clientid=1234"},
        {"00E:0002600412341\r\n", "Got channel command: BlockTemp, clientid=1234, time=60"},
        {"00K:00?\r\n", "Got channel command: ConnStatus"},
        {"00e:01\r\n", "Got channel command: PttStatus"},
        {"00e:82\r\n", "Got channel command: CosDisable"},
        {"00f:00\r\n", "Got channel command: Get active network name"},
        {"00g:00\r\n", "Got channel command: Get last list of networks(rooms)"},
        {"00a:00\r\n", "Got channel command: CarrierOff"},
        {"00T:0000\r\n", "Got channel command: Disconnect"},
        {"00W:05hello\r\n", "Got command: LogText"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_FALSE(Ask(c.request, 1).empty());
        EXPECT_TRUE(Until([&] { return log_.Count(std::string("Log:") + c.line) == 1; })) << Dump();
    }
    // The text of a W request is logged in any case.
    EXPECT_TRUE(Until([&] { return log_.Count("Log:hello") == 1; })) << Dump();
}

}  // namespace
}  // namespace nuv
