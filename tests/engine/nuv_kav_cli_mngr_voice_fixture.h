// The voice relay's test fixture: one engine with its real protocol thread
// against the scripted fake voice server, COS, PTT and LIGHT as FILE lines
// in a temporary folder, a hook script that records its arguments, and the
// engine's clock in the test's hand. The main thread serves the engine's
// synchronised calls while a test waits.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/nuv_kav_cli_mngr.h"
#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_daemon_util.h"
#include "tests/engine/engine_test_support.h"
#include "tests/fakesrv/fake_voice_server.h"
#include "tests/support/descriptors.h"
#include "tests/support/event_log.h"
#include "tests/support/station_account.h"
#include "tests/support/temp_dir.h"

namespace nuv::test {

inline constexpr int kWaitMs = 10000;

// One logged-in engine with COS, PTT and LIGHT as FILE lines, a hook script
// that appends its arguments ('|' after each) as one line to a file, and no
// service sounds unless a test enables one.
class VoiceTest : public ::testing::Test {
protected:
    VoiceTest() : dir_("voice"), info_(StationAccount(u"pw", u"UTF-8")) {
        fdsBefore_ = OpenDescriptorCount();
        srv_ = std::make_unique<FakeVoiceServer>();
        setup_.System.TempDir = setup_.System.WriteDir = setup_.System.ExeDir = W(dir_.Path());
        setup_.Server.ServerReconnectInterval = 3000;
        setup_.Internet.ActivityTimeout = 60;
        for (bool& on : setup_.Sounds.SoundEnabled) on = false;
        server_.Host = u"127.0.0.1";
        server_.Port = srv_->Port();
        manager_.DynamicPasswordMode = dpm_NO;
        // One write per run: the engine starts scripts without waiting, so two may run at once.
        PutFile(script_, "#!/bin/sh\nline=\nfor a in \"$@\"; do line=\"$line$a|\"; done\nprintf '%s\\n' \"$line\" >> '" +
                             scriptOut_ + "'\n");
        chmod(script_.c_str(), 0700);
    }
    ~VoiceTest() override {
        Stop();
        srv_.reset();
        EXPECT_EQ(OpenDescriptorCount(), fdsBefore_) << "descriptor left open";
    }

    void Make() {
        FillSetupSectionRefs(refs_, setup_);
        engine_ = std::make_unique<TKAVManager>(
            flags_, refs_, W(dir_.Path() + "/tressel.conf"), ignoreList_,
            [this](TKAVManager& e) { Hook(e); }, "", nullptr);
        engine_->SetLoginInfo(&info_);
        engine_->SetMainServer(&server_);
        engine_->SetManagerSettings(manager_);
        engine_->SetNetworkName(u"Main");
    }
    void Hook(TKAVManager& e) {
        e.TickSource = [this] { return tick_.load(); };
        for (const auto& [kind, path] : {std::pair{ist_COS, cos_}, {ist_PTT, ptt_}, {ist_LIGHT, light_}}) {
            UnicodeString err;
            EXPECT_TRUE(e.CreateRadioLine(kind, W("FILE:" + path), err)) << N(err);
        }
        e.SetCarrierTimes(catchMs_, lostMs_);
        e.SetResetCosDetectorOnTxReject(resetOnReject_, 500);
        auto n = [this](const char* name) { return [this, name] { log_.Add(name); }; };
        auto stats = [this](const char* name) {
            return [this, name](int32_t, int32_t, int32_t, int32_t) { log_.Add(name); };
        };
        test::LogLinesTo(e, log_);
        e.OnLoggedIn = n("LoggedIn");
        e.OnCarrierOn = n("CarrierOn");
        e.OnCarrierOff = n("CarrierOff");
        e.OnTxRequested = n("TxRequested");
        e.OnTxApproved = n("TxApproved");
        e.OnTxRejected = n("TxRejected");
        e.OnTxRequestDiscarded = n("TxRequestDiscarded");
        e.OnTxStopped = stats("TxStopped");
        e.OnTxAbortedByServer = stats("TxAbortedByServer");
        e.OnRxStarted = [this](const TKAVClientRec& t) { log_.Add("RxStarted:" + N(t.Id)); };
        e.OnRxStopped = stats("RxStopped");
        e.OnServiceSoundStarted = [this](uint8_t kind) { log_.Add("Sound:" + std::to_string(kind)); };
        e.OnPttChanged = [this] { log_.Add(engine_->PttKeyed() ? "Ptt:1" : "Ptt:0"); };
        e.OnLightChanged = [this] { log_.Add(engine_->LightOn() ? "Light:1" : "Light:0"); };
        if (moreHook_) moreHook_(e);
    }

    bool Until(const std::function<bool()>& cond, int timeoutMs = kWaitMs) {
        return ServeUntil(cond, timeoutMs);
    }
    bool WaitEvent(const std::string& prefix, int n = 1, int timeoutMs = kWaitMs) {
        return Until([&] { return log_.Count(prefix) >= n; }, timeoutMs);
    }
    // Every record posted before this one has been handled once it returns.
    void Settle(int timeoutMs = kWaitMs) { ASSERT_TRUE(test::Settle(*engine_, log_, timeoutMs)); }

    // answer: the tags after "answer-login newer OK" (SEF=...).
    void LogIn(const std::string& clients = "", const std::string& answer = "") {
        Make();
        engine_->PostSetRadioEnabled(true);
        ASSERT_TRUE(Until([&] { return engine_->RadioEnabled(); }));
        srv_->Post(LoginScript(clients, answer));
        engine_->PostSetNetworkEnabled(true);
        ASSERT_TRUE(WaitEvent("LoggedIn")) << Dump();
        ASSERT_TRUE(srv_->WaitDone(kWaitMs)) << Dump();
        Settle();
        // The squelch-settling guard runs from the loop's start: the clock
        // moves past it, so the first carrier sample counts.
        tick_ += uint32_t(engine_->SquelchSettlingTime());
    }
    static std::string LoginScript(const std::string& clients = "", const std::string& answer = "") {
        return "expect-login\nanswer-login newer OK " + answer + "\nsend-marker networks Main\nexpect-line RX0" +
               (clients.empty() ? "" : "\nsend-marker clients " + clients);
    }
    // The server drops the link; the engine logs in again once its
    // reconnect pause has passed on its clock.
    void Reconnect(const std::string& clients = "", const std::string& answer = "", bool serverCloses = true) {
        const int logins = log_.Count("LoggedIn");
        if (serverCloses) srv_->Post("close");
        ASSERT_TRUE(Until([&] { return engine_->LinkState() == LS_OFFLINE; })) << Dump();
        Settle();
        srv_->Post(LoginScript(clients, answer));
        tick_ += uint32_t(setup_.Server.ServerReconnectInterval);
        engine_->Wake();
        ASSERT_TRUE(WaitEvent("LoggedIn", logins + 1)) << Dump();
        ASSERT_TRUE(srv_->WaitDone(kWaitMs)) << Dump();
        Settle();
    }
    // One level report as the audio thread posts it per captured buffer,
    // with the carrier line as given, after ms of the engine's clock.
    void Sample(bool carrier, uint32_t ms = 0) {
        if (carrier)
            PutFile(cos_, "");
        else
            unlink(cos_.c_str());
        if (ms > 0) {
            Settle();  // the clock moves only once the handlers under way are done
            tick_ += ms;
        }
        engine_->Post(MCMD_AUDIO_CAPTURE_LEVEL, 0, 1000, 2);
        Settle();
    }

    void Stop() {
        StopEngineChecked(engine_);
    }
    std::string Dump() {
        return DumpEvents(log_, *srv_);
    }
    int Tx0Count() {
        int n = 0;
        for (const auto& item : srv_->Items()) n += item.bytes == "TX0\r\n";
        return n;
    }
    std::vector<std::string> ScriptLines() {
        std::vector<std::string> lines;
        std::string s = GetFile(scriptOut_), line;
        for (char c : s) {
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return lines;
    }

    // A WAV file of a tone: 8000 Hz, 16-bit mono.
    static void PutToneWav(const std::string& path, int hz, int ms, int amplitude = 8000) {
        const std::vector<int16_t> pcm = TonePcm(hz, ms, amplitude);
        const uint32_t bytes = uint32_t(pcm.size() * 2);
        auto le = [](uint32_t v, int n) {
            std::string b;
            for (int i = 0; i < n; ++i) b += char((v >> (8 * i)) & 0xFF);
            return b;
        };
        std::string wav = "RIFF" + le(36 + bytes, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(8000, 4) +
                          le(16000, 4) + le(2, 2) + le(16, 2) + "data" + le(bytes, 4);
        wav.append(reinterpret_cast<const char*>(pcm.data()), bytes);
        PutFile(path, wav);
    }

    TempDir dir_;
    std::string ignoreList_;  // the engine's [Radio] IdNoSoundListFileName
    const std::string cos_ = dir_.Path() + "/cos", ptt_ = dir_.Path() + "/ptt", light_ = dir_.Path() + "/light";
    const std::string script_ = dir_.Path() + "/hook.sh", scriptOut_ = dir_.Path() + "/hook.out";
    std::unique_ptr<FakeVoiceServer> srv_;
    TKAVSetupData setup_;
    TKAVSetupSectionRefs refs_;
    TKAVLoginInfo info_;
    TKAVServer server_;
    TSection_Manager manager_;
    EventLog log_;
    std::atomic<uint32_t> tick_{1000000};
    std::function<void(TKAVManager&)> moreHook_;  // a test's own events
    uint32_t flags_ = KAV_MNGR_NO_AUDIO | KAV_MNGR_NO_HOURS | KAV_MNGR_NO_DTMF;
    int32_t catchMs_ = 0, lostMs_ = 0;
    bool resetOnReject_ = false;
    int fdsBefore_ = 0;
    std::unique_ptr<TKAVManager> engine_;
};

}  // namespace nuv::test
