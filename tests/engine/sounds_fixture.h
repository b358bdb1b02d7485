// The engine with its real workers (protocol against the scripted fake
// voice server, sound player, program runner) and no audio thread, for the
// tests of its own sounds, announcements and DTMF commands. The engine's
// tick and local time are the test's: timers and the hour slots move only
// when a test moves them. Without an audio thread a started sound counts as
// played at once, so every sound runs to its end without a sound card.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "engine/nuv_kav_cli_mngr.h"
#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_datetime.h"
#include "tests/engine/engine_test_support.h"
#include "tests/fakesrv/fake_voice_server.h"
#include "tests/support/descriptors.h"
#include "tests/support/event_log.h"
#include "tests/support/station_account.h"
#include "tests/support/temp_dir.h"

namespace nuv::test {


// The sox-made tone of tests/data/sounds (0.2 s).
inline std::string ToneWav() { return GetFile(std::string(TRESSEL_TEST_DATA_DIR) + "/sounds/tone.wav"); }

// A local date-time on an arbitrary day at h:m:s.ms.
inline TDateTime At(int h, int m, int s, int ms) {
    TDateTime t = 0;
    EXPECT_TRUE(TryEncodeDateTime(2026, 12, 17, h, m, s, ms, t));
    return t;
}

class SoundsEngineTest : public ::testing::Test {
protected:
    static constexpr int kWaitMs = 15000;

    SoundsEngineTest() : dir_("sounds"), info_(StationAccount(u"pw-static-1", u"UTF-8")) {
        fdsBefore_ = OpenDescriptorCount();
        srv_ = std::make_unique<FakeVoiceServer>();
        setup_.System.TempDir = W(dir_.Path());
        setup_.System.WriteDir = W(dir_.Path());
        setup_.System.ExeDir = W(dir_.Path());
        setup_.System.BackupServersFileName = W(dir_.Path() + "/backupservers.dat");
        setup_.Server.ServerReconnectInterval = 3000;
        setup_.Internet.ActivityTimeout = 30;
        setup_.Internet.ConnectTimeout = 5;
        server_.Host = u"127.0.0.1";
        server_.Port = srv_->Port();
        manager_.DynamicPasswordMode = dpm_NO;
    }

    ~SoundsEngineTest() override {
        Stop();
        srv_.reset();
        EXPECT_EQ(OpenDescriptorCount(), fdsBefore_) << "descriptor left open";
    }

    std::string P(const std::string& name) const { return dir_.Path() + "/" + name; }

    void Make(uint32_t flags = KAV_MNGR_NO_AUDIO) {
        FillSetupSectionRefs(refs_, setup_);
        engine_ = std::make_unique<TKAVManager>(
            flags, refs_, W(P("tressel.conf")), "", [this](TKAVManager& e) { Hook(e); }, "", nullptr);
        engine_->SetLoginInfo(&info_);
        engine_->SetMainServer(&server_);
        engine_->SetManagerSettings(manager_);
        engine_->SetNetworkName(u"Main");
    }

    virtual void Hook(TKAVManager& e) {
        e.TickSource = [this] { return tick_.load(); };
        e.LocalTimeSource = [this] { return localTime_.load(); };
        auto n = [this](const char* name) { return [this, name] { log_.Add(name); }; };
        test::LogLinesTo(e, log_);
        e.OnLoggedIn = n("LoggedIn");
        e.OnReopenLog = n("Reopen");
        e.OnDisconnected = n("Disconnected");
        e.OnPeerDisconnected = n("PeerDisconnected");
        e.OnExternalSoundStarted = [this] {
            UnicodeString name;
            while (engine_->PopStartedExternalSound(name)) {
                const std::string path = N(name);
                log_.Add("ExtStarted:" + path.substr(path.rfind('/') + 1) + " " +
                         N(SoundModeText(engine_->SoundMode())));
            }
            if (onExternalStarted_) onExternalStarted_();
        };
        e.OnExternalSoundStopped = n("ExtStopped");
        e.OnExternalSoundAborted = n("ExtAborted");
        e.OnServiceSoundStarted = [this](uint8_t s) {
            log_.Add("SvcStarted:" + std::to_string(s));
            if (onServiceStarted_) onServiceStarted_();
        };
        e.OnServiceSoundStopped = [this](uint8_t s) { log_.Add("SvcStopped:" + std::to_string(s)); };
        e.OnRxStarted = [this](const TKAVClientRec& t) { log_.Add("RxStarted:" + N(t.Id)); };
        e.OnRxStopped = [this](int32_t, int32_t, int32_t, int32_t) { log_.Add("RxStopped"); };
        e.OnSwitchServer = [this](const UnicodeString& host, int32_t port, const UnicodeString& network) {
            log_.Add("SwitchServer:" + N(host) + ":" + std::to_string(port) + ":" + N(network));
        };
        e.OnPttChanged = [this] { log_.Add(engine_->PttKeyed() ? "Ptt:1" : "Ptt:0"); };
    }

    // Serves the engine's synchronised calls until cond holds.
    bool Until(const std::function<bool()>& cond, int timeoutMs = kWaitMs) {
        return ServeUntil(cond, timeoutMs);
    }
    bool WaitEvent(const std::string& prefix, int n = 1, int timeoutMs = kWaitMs) {
        return Until([&] { return log_.Count(prefix) >= n; }, timeoutMs);
    }
    // Lets the engine run two whole passes (a pass that dispatches a record
    // and the one after it), so what a moved clock triggers has happened.
    void Passes() {
        for (int i = 0; i < 2; ++i) {
            const int before = log_.Count("Reopen");
            engine_->PostReopenLog();
            ASSERT_TRUE(Until([&] { return log_.Count("Reopen") > before; }));
        }
    }
    // Moves the engine's clock on, once the records posted so far have run.
    void Advance(uint32_t ms) {
        ASSERT_TRUE(Settle(*engine_, log_, kWaitMs));
        tick_ += ms;
        engine_->Wake();
    }
    void LogIn() {
        srv_->Post("expect-login\nanswer-login newer OK\nsend-marker networks Main\nexpect-line RX0");
        engine_->PostSetNetworkEnabled(true);
        ASSERT_TRUE(WaitEvent("LoggedIn")) << Dump();
        // The login's handler (reception enabled, connect sound) has ended
        // once later records ran.
        Passes();
    }

    void Stop() {
        StopEngineChecked(engine_);
    }

    std::string Dump() {
        return DumpEvents(log_, *srv_);
    }

    TempDir dir_;
    std::unique_ptr<FakeVoiceServer> srv_;
    TKAVSetupData setup_;
    TKAVSetupSectionRefs refs_;
    TKAVLoginInfo info_;
    TKAVServer server_;
    TSection_Manager manager_;
    EventLog log_;
    std::atomic<uint32_t> tick_{1000000};
    std::atomic<double> localTime_{At(7, 30, 0, 0)};
    std::function<void()> onExternalStarted_;  // main thread, in OnExternalSoundStarted
    std::function<void()> onServiceStarted_;   // main thread, in OnServiceSoundStarted
    int fdsBefore_ = 0;
    std::unique_ptr<TKAVManager> engine_;
};

}  // namespace nuv::test
