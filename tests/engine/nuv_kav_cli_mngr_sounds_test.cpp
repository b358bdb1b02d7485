// ctest: threaded
// The engine's own sounds: the hour file at its slot, the files an hour,
// informer or connect script names, the informer's turns, the roger sound
// after a reception and the TRANSIT blocks. Real player, real scripts, the
// fake voice server; the engine's tick and local time are the test's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/engine/sounds_fixture.h"
#include "tests/support/arg_script.h"

namespace nuv {
namespace {

using namespace std::chrono_literals;
using test::At;
using test::N;
using test::W;

class SoundModes : public test::SoundsEngineTest {
protected:
    void SetUp() override {
        const std::string tone = test::ToneWav();
        ASSERT_FALSE(tone.empty()) << "tests/data/sounds/tone.wav is missing";
        tone_ = tone;
    }
    void Wav(const std::string& relPath) {
        mkdir(P(relPath.substr(0, relPath.rfind('/'))).c_str(), 0755);
        test::PutFile(P(relPath), tone_);
    }
    // The external sounds that started, as "name mode".
    std::vector<std::string> Started() {
        std::vector<std::string> v;
        for (const std::string& e : log_.Events())
            if (e.rfind("ExtStarted:", 0) == 0) v.push_back(e.substr(11));
        return v;
    }
    // A script must have answered before the file it extends has played:
    // the engine waits in this event while the runner finishes.
    void HoldFirstFileUntilTheScriptEnded() {
        onExternalStarted_ = onServiceStarted_ = [this] {
            const uint32_t start = GetTickMs();
            while (engine_->Executor().Busy() && GetTickMs() - start < uint32_t(kWaitMs))
                std::this_thread::sleep_for(5ms);
            if (engine_->Executor().Busy()) ADD_FAILURE() << "the script still runs after " << kWaitMs << " ms";
        };
    }
    // Where the first event with the prefix stands in the log; -1 if none.
    int IndexOf(const std::string& prefix) {
        const auto events = log_.Events();
        for (size_t i = 0; i < events.size(); ++i)
            if (events[i].rfind(prefix, 0) == 0) return int(i);
        return -1;
    }
    bool BackToNormal() { return Until([&] { return engine_->SoundMode() == msm_Normal; }); }

    std::string tone_;
};

TEST_F(SoundModes, HourFilePlaysOnlyWhenTheSlotStartIsSeenInTime) {
    struct Case {
        const char* name;
        const char* interval;
        bool debug;
        TDateTime startUp, then;
        const char* want;  // "" for nothing
    } cases[] = {
        {"on time", "60", false, At(7, 59, 50, 0), At(8, 0, 0, 100), "08_00.wav HOUR"},
        {"after a stall of 0.4 s", "60", false, At(7, 59, 50, 0), At(8, 0, 0, 500), ""},
        {"interval 30 with Debug", "30", true, At(8, 29, 50, 0), At(8, 30, 0, 100), "08_00.wav HOUR"},
        {"the slot running at start-up", "60", false, At(8, 0, 0, 50), At(8, 0, 0, 150), ""},
    };
    Wav("hours/08_00.wav");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        setup_.Hours.Enabled = true;
        setup_.Hours.Interval = W(c.interval);
        setup_.Hours.Debug = c.debug;
        localTime_ = c.startUp;
        Make();
        Passes();
        localTime_ = c.then;
        Passes();
        if (*c.want) {
            ASSERT_TRUE(WaitEvent("ExtStopped")) << Dump();
            EXPECT_EQ(Started(), std::vector<std::string>{c.want});
            EXPECT_TRUE(BackToNormal());
            EXPECT_EQ(log_.Count("Ptt:1"), 1);
            EXPECT_EQ(log_.Count("Ptt:0"), 1);
        } else {
            Passes();
            EXPECT_TRUE(Started().empty()) << Dump();
        }
        Stop();
    }
}

// The announcements run early by the CTCSS wake time only while the radio is
// on: switching it on moves the engine's clock ahead by the wake time.
class SoundModesWithWakeTime : public SoundModes {
protected:
    void Hook(TKAVManager& e) override {
        SoundModes::Hook(e);
        e.SetCtcssWakeTime(1000);
    }
};

TEST_F(SoundModesWithWakeTime, RadioSwitchedOnIntoANewSlotDoesNotAnnounceIt) {
    Wav("hours/08_00.wav");
    Wav("hours/09_00.wav");
    setup_.Hours.Enabled = true;
    localTime_ = At(7, 59, 59, 0);
    Make();
    Passes();
    // 07:59:59 with the radio off; on, the clock stands at 08:00:00, the
    // start of a slot that was not seen coming.
    engine_->PostSetRadioEnabled(true);
    ASSERT_TRUE(Until([&] { return engine_->RadioEnabled(); }));
    Passes();
    Passes();
    EXPECT_TRUE(Started().empty()) << Dump();
    // The next slot is announced a wake time early.
    localTime_ = At(8, 59, 59, 50);
    ASSERT_TRUE(WaitEvent("ExtStopped")) << Dump();
    EXPECT_EQ(Started(), std::vector<std::string>{"09_00.wav HOUR"});
}

TEST_F(SoundModes, HourScriptNamesTheFilesThatFollow) {
    struct Case {
        const char* name;
        const char* scriptOutput;  // null: the script fails without output
        std::vector<std::string> want;
    } cases[] = {
        {"names with and without the extension",
         "a\nb.WAV\nc.Wav\n",
         {"08_00.wav HOUR", "a.wav HOUR_EXT", "b.WAV HOUR_EXT", "c.Wav HOUR_EXT"}},
        {"a failing script leaves the hour file alone", nullptr, {"08_00.wav HOUR"}},
    };
    Wav("hours/08_00.wav");
    Wav("hours/a.wav");
    Wav("hours/b.WAV");
    Wav("hours/c.Wav");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        unlink(P("args").c_str());
        test::WriteArgsScript(P("hours.sh"), P("args"),
                              c.scriptOutput ? std::string("printf '") + c.scriptOutput + "' > \"$2\"\n"
                                             : std::string("exit 3\n"));
        setup_.Hours.Enabled = true;
        setup_.Hours.ExtEnabled = true;
        setup_.Hours.ExtScript = u"hours.sh";
        localTime_ = At(7, 59, 59, 0);
        Make();
        HoldFirstFileUntilTheScriptEnded();
        Passes();
        localTime_ = At(8, 0, 0, 0);
        ASSERT_TRUE(WaitEvent("ExtStopped")) << Dump();
        ASSERT_TRUE(BackToNormal());
        EXPECT_EQ(Started(), c.want) << Dump();
        // The runner's input and output files, the configuration and pid,
        // then the word and the name.
        const std::vector<std::string> args = test::ReadArgs(P("args"));
        ASSERT_EQ(args.size(), 6u);
        EXPECT_EQ(args[2], P("tressel.conf"));
        EXPECT_EQ(args[3], std::to_string(getpid()));
        EXPECT_EQ(args[4], "HOURS");
        EXPECT_EQ(args[5], "08_00");
        Stop();
    }
}

TEST_F(SoundModes, InformerPlaysTheFolderInSequenceAndItsScriptFiles) {
    for (const char* f : {"informer/1.wav", "informer/2.wav", "informer/3.wav", "extra/more.wav"}) Wav(f);
    test::WriteArgsScript(P("info.sh"), P("args"), "printf 'more\\n' > \"$2\"\n");
    setup_.Informer.Enabled = true;
    setup_.Informer.Interval = 600;  // s
    setup_.Informer.ExtEnabled = true;
    setup_.Informer.ExtScript = u"info.sh";
    setup_.Informer.ExtDir = u"extra/";
    Make();
    HoldFirstFileUntilTheScriptEnded();
    Passes();
    EXPECT_TRUE(Started().empty());
    for (int turn = 1; turn <= 4; ++turn) {
        SCOPED_TRACE(turn);
        Advance(600000);
        ASSERT_TRUE(WaitEvent("ExtStopped", turn)) << Dump();
        ASSERT_TRUE(BackToNormal());
    }
    const std::vector<std::string> want = {"1.wav ANNONCE", "more.wav ANNONCE_EXT", "2.wav ANNONCE",
                                           "more.wav ANNONCE_EXT", "3.wav ANNONCE", "more.wav ANNONCE_EXT",
                                           "1.wav ANNONCE", "more.wav ANNONCE_EXT"};
    EXPECT_EQ(Started(), want);
    const std::vector<std::string> args = test::ReadArgs(P("args"));
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(args[4], "INFORMER");
}

TEST_F(SoundModes, ConnectSoundAndItsScriptFilesComeBeforeReception) {
    Wav("sounds/connect.wav");
    Wav("sounds/welcome.wav");
    test::WriteArgsScript(P("conn.sh"), P("args"), "printf 'welcome\\n' > \"$2\"\n");
    setup_.Sounds.SoundEnabled[csnd_Connect] = true;
    setup_.Sounds.SoundFiles[csnd_Connect] = W(P("sounds/connect.wav"));
    setup_.Sounds.ConnectSoundExtEnabled = true;
    setup_.Sounds.ConnectSoundExtScript = u"conn.sh";
    Make();
    HoldFirstFileUntilTheScriptEnded();
    LogIn();
    ASSERT_TRUE(WaitEvent("ExtStopped")) << Dump();
    ASSERT_TRUE(BackToNormal());
    EXPECT_EQ(log_.Count("SvcStarted:5"), 1);
    EXPECT_EQ(log_.Count("SvcStopped:5"), 1);
    EXPECT_EQ(Started(), std::vector<std::string>{"welcome.wav CONNECT_EXT"});
    EXPECT_EQ(test::ReadArgs(P("args")).at(4), "CONNECT");
    // Reception is enabled once the sounds are over: a transmission plays.
    Passes();
    srv_->Post("send-voice 0 tone:700:400 5 burst\nsend-marker 0");
    ASSERT_TRUE(WaitEvent("RxStopped")) << Dump();
}

TEST_F(SoundModes, ATransmissionArrivingDuringTheHourCutsItAndPlays) {
    Wav("hours/08_00.wav");
    setup_.Hours.Enabled = true;
    localTime_ = At(7, 59, 59, 0);
    Make();
    LogIn();
    // The server talks while the hour file has just started: the engine
    // goes on only once the transmission waits in the received-audio ring.
    // The handler may outlive this body (an early return): it shares the flag.
    auto arrived = std::make_shared<bool>(false);
    onExternalStarted_ = [this, arrived] {
        srv_->Post("send-voice 0 tone:700:400 5 burst\nsend-marker 0");
        const uint32_t start = GetTickMs();
        while (engine_->RxRing().PlayStopCount() == 0 && GetTickMs() - start < uint32_t(kWaitMs))
            std::this_thread::sleep_for(5ms);
        *arrived = engine_->RxRing().PlayStopCount() > 0;
    };
    localTime_ = At(8, 0, 0, 0);
    ASSERT_TRUE(WaitEvent("RxStopped")) << Dump();
    ASSERT_TRUE(Until([&] { return engine_->LinkState() == LS_ONLINE && engine_->SoundMode() == msm_Normal; }))
        << Dump() << int(engine_->LinkState()) << " " << int(engine_->SoundMode());
    EXPECT_EQ(Started(), std::vector<std::string>{"08_00.wav HOUR"});
    EXPECT_TRUE(*arrived) << "the transmission never reached the ring while the hour file started";
    // Cut while it plays, or ended by the transmission waiting behind it;
    // the transmission plays after that.
    EXPECT_EQ(log_.Count("ExtAborted") + log_.Count("ExtStopped"), 1) << Dump();
    const int ended = std::max(IndexOf("ExtAborted"), IndexOf("ExtStopped"));
    EXPECT_LT(IndexOf("ExtStarted:"), ended) << Dump();
    EXPECT_LT(ended, IndexOf("RxStarted")) << Dump();
    EXPECT_EQ(log_.Count("RxStarted"), 1);
}

TEST_F(SoundModes, RogerSoundFollowsAReceptionOrPttDropsAtOnce) {
    struct Case {
        const char* name;
        bool roger;
        std::vector<std::string> want;  // events after the talker was reported
    } cases[] = {
        {"roger on", true, {"RxStopped", "SvcStarted:2", "Ptt:0", "SvcStopped:2"}},
        {"roger off", false, {"Ptt:0", "RxStopped"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        setup_.Sounds.SoundEnabled[csnd_RadioEOT] = c.roger;
        Make();
        LogIn();
        srv_->Post("send-voice 0 tone:700:400 5 burst\nsend-marker 0");
        ASSERT_TRUE(WaitEvent("Ptt:0")) << Dump();
        ASSERT_TRUE(Until([&] { return engine_->LinkState() == LS_ONLINE; }));
        std::vector<std::string> got;
        bool from = false;
        for (const std::string& e : log_.Events()) {
            if (from && (e.rfind("Svc", 0) == 0 || e.rfind("Ptt", 0) == 0 || e == "RxStopped")) got.push_back(e);
            from = from || e.rfind("RxStarted", 0) == 0;
        }
        EXPECT_EQ(got, c.want) << Dump();
        EXPECT_EQ(engine_->SoundMode(), msm_Normal);
        Stop();
        srv_ = std::make_unique<test::FakeVoiceServer>();
        server_.Port = srv_->Port();
    }
}

}  // namespace
}  // namespace nuv
