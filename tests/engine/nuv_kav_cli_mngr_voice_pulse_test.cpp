// ctest: threaded
// Received speech and the engine's own sounds through the real audio thread
// on a private PulseAudio server: what reaches the playback sink is recorded
// from its monitor with parec. A talker on the ignore list is neither heard
// nor recorded; a connect sound cut by the server's close ends in the log.
#include <signal.h>

#include <cstring>
#include <thread>

#include "tests/audio/sound_library_leaks.h"
#include "tests/engine/voice_pulse_fixture.h"
#include "tests/support/arg_script.h"
#include "tests/support/sine_fit.h"

namespace nuv {
namespace {

using namespace nuv::test;

constexpr int kRate = 48000;
constexpr int kWindow = kRate / 50;  // 20 ms

class VoicePulseEngineTest : public VoicePulseTest {
protected:
    void SetUp() override {
        VoicePulseTest::SetUp();
        flags_ = KAV_MNGR_NO_HOURS | KAV_MNGR_NO_DTMF;
    }
    // Records the playback sink's monitor into the file until StopSink.
    void RecordSink() {
        sinkFile_ = pa_->Dir() + "/sink.raw";
        parec_ = std::make_unique<ChildProgram>(
            std::vector<std::string>{"parec", "--server=" + pa_->Server(), "-d", "tsink.monitor", "--rate=48000",
                                     "--channels=1", "--format=s16le", "--raw", "--latency-msec=40"},
            ChildProgram::Options{"", sinkFile_, false});
        ASSERT_GT(parec_->Pid(), 0);
        ASSERT_TRUE(Until([&] { return GetFile(sinkFile_).size() >= size_t(kRate / 5 * 2); }))
            << "parec records nothing";
    }
    std::vector<int16_t> StopSink() {
        parec_->Signal(SIGINT);
        EXPECT_GE(parec_->Wait(kWaitMs), 0);
        const std::string raw = GetFile(sinkFile_);
        std::vector<int16_t> pcm(raw.size() / 2);
        std::memcpy(pcm.data(), raw.data(), pcm.size() * 2);
        return pcm;
    }
    // 20 ms windows of the recording in which the tone has at least the
    // amplitude.
    static int WindowsWith(const std::vector<int16_t>& pcm, int hz, double amplitude) {
        int n = 0;
        for (size_t at = 0; at + kWindow <= pcm.size(); at += kWindow)
            n += FitSine16(pcm.data() + at, kWindow, double(hz) / kRate).amplitude >= amplitude;
        return n;
    }

    std::string sinkFile_;
    std::unique_ptr<ChildProgram> parec_;
};

TEST_F(VoicePulseEngineTest, ListedTalkerIsNeitherHeardNorRecorded) {
    ignoreList_ = dir_.Path() + "/nosound.txt";
    PutFile(ignoreList_, "# muted on this station\n101\n");
    setup_.System.ConfigDir = W(dir_.Path() + "/");
    setup_.Recorder.Enabled = true;
    setup_.Recorder.Script = W(script_);
    LogIn("\"<ID>101</ID><ON>Bob</ON>\" \"<ID>102</ID><ON>Eve</ON>\"");
    ASSERT_NE(engine_->Audio(), nullptr);
    RecordSink();
    // The listed talker, then the next one, each a transmission of its own.
    srv_->Post("send-voice 1 tone:700:1500:8000 5 paced\nsend-marker 0\n"
               "send-voice 2 tone:1100:1500:8000 5 paced\nsend-marker 0");
    ASSERT_TRUE(WaitEvent("RxStopped", 1, 30000)) << Dump();
    ASSERT_TRUE(srv_->WaitDone(kWaitMs)) << Dump();
    ASSERT_TRUE(Until([&] { return engine_->LinkState() == LS_ONLINE && !Exists(ptt_); })) << Dump();
    // Half a second more of the monitor, so the tone's end is in the file.
    const size_t recorded = GetFile(sinkFile_).size();
    EXPECT_TRUE(Until([&] { return GetFile(sinkFile_).size() >= recorded + kRate; }));
    const std::vector<int16_t> pcm = StopSink();

    EXPECT_EQ(log_.Count("RxStarted"), 1) << Dump();
    EXPECT_EQ(log_.Count("RxStarted:102"), 1) << Dump();
    EXPECT_EQ(log_.Count("Ptt:1"), 1);
    EXPECT_GE(WindowsWith(pcm, 1100, 3000), 50) << "the unlisted talker is heard (1.5 s)";
    EXPECT_EQ(WindowsWith(pcm, 700, 1000), 0) << "the listed talker is not";
    // One recording, the unlisted talker's.
    ASSERT_TRUE(Until([&] { return ScriptLines().size() >= 1; })) << Dump();
    Settle();
    const std::vector<std::string> lines = ScriptLines();
    ASSERT_EQ(lines.size(), 1u) << Dump();
    EXPECT_NE(lines[0].find("S.wav|S| | |Eve| | |102|"), std::string::npos) << lines[0];
}

// Playback of a reception starts with the CTCSS wake time of silence, so
// that the transmitter has keyed before the first word; a transmitter keyed
// already (a sound of the station's own was on the air) needs none.
TEST_F(VoicePulseEngineTest, WakeTimeOnlyWhenPttWasNotKeyed) {
    mkdir((dir_.Path() + "/sounds").c_str(), 0755);
    const std::string longWav = dir_.Path() + "/sounds/long.wav";
    PutToneWav(longWav, 800, 10000);
    std::vector<int32_t> preBuffers;  // main thread
    moreHook_ = [&](TKAVManager& e) {
        e.OnBeforeStart = [](TKAVManager& m) { m.SetCtcssWakeTime(200); };
        e.OnRxStarted = [&](const TKAVClientRec& t) {
            preBuffers.push_back(engine_->Audio()->PreBufferBlocks());
            log_.Add("RxStarted:" + N(t.Id));
        };
        e.OnExternalSoundStarted = [&] {
            UnicodeString name;
            while (engine_->PopStartedExternalSound(name)) log_.Add("ExtStarted");
        };
    };
    LogIn("\"<ID>101</ID><ON>Bob</ON>\" \"<ID>102</ID><ON>Eve</ON>\"");
    ASSERT_NE(engine_->Audio(), nullptr);
    srv_->Post("send-voice 1 tone:700:400 5 burst\nsend-marker 0");
    ASSERT_TRUE(WaitEvent("RxStopped")) << Dump();
    ASSERT_TRUE(Until([&] { return engine_->LinkState() == LS_ONLINE && !engine_->PttKeyed(); })) << Dump();
    // A file of the station's own goes on the air; the next reception cuts it.
    engine_->AddExternalFile(W(longWav));
    engine_->Post(MCMD_PLAY_EXTERNAL_FILES);
    ASSERT_TRUE(WaitEvent("ExtStarted")) << Dump();
    ASSERT_TRUE(engine_->PttKeyed());
    srv_->Post("send-voice 2 tone:700:400 5 burst\nsend-marker 0");
    ASSERT_TRUE(WaitEvent("RxStopped", 2, 30000)) << Dump();
    ASSERT_EQ(preBuffers.size(), 2u) << Dump();
    EXPECT_GT(preBuffers[0], 0) << "from idle: the wake time";
    EXPECT_EQ(preBuffers[1], 0) << "PTT keyed already";
}

TEST_F(VoicePulseEngineTest, ServerClosingDuringTheConnectSoundEndsItInTheLog) {
    struct Case {
        const char* name;
        bool script;       // the connect script names a file that follows
        const char* wait;  // the event of the sound that plays when the server closes
        const char* ended;
    } cases[] = {
        {"connect sound", false, "Sound:5", "SoundStopped:5"},
        {"the connect script's file", true, "ExtStarted", "ExtAborted"},
    };
    mkdir((dir_.Path() + "/sounds").c_str(), 0755);
    PutToneWav(dir_.Path() + "/sounds/long.wav", 800, 10000);
    PutToneWav(dir_.Path() + "/sounds/short.wav", 800, 200);
    WriteArgsScript(dir_.Path() + "/conn.sh", dir_.Path() + "/conn.args", "printf 'long\\n' > \"$2\"\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        setup_.Sounds.SoundEnabled[csnd_Connect] = true;
        setup_.Sounds.SoundFiles[csnd_Connect] = W(dir_.Path() + (c.script ? "/sounds/short.wav" : "/sounds/long.wav"));
        setup_.Sounds.ConnectSoundExtEnabled = c.script;
        setup_.Sounds.ConnectSoundExtScript = u"conn.sh";
        moreHook_ = [&](TKAVManager& e) {
            e.OnServiceSoundStarted = [&](uint8_t kind) {
                log_.Add("Sound:" + std::to_string(kind));
                // The script's answer must be in before the connect sound ends.
                const uint32_t start = GetTickMs();
                while (engine_->Executor().Busy() && GetTickMs() - start < uint32_t(kWaitMs))
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            };
            e.OnServiceSoundStopped = [&](uint8_t kind) { log_.Add("SoundStopped:" + std::to_string(kind)); };
            e.OnExternalSoundStarted = [&] {
                UnicodeString name;
                while (engine_->PopStartedExternalSound(name)) log_.Add("ExtStarted");
            };
            e.OnExternalSoundStopped = [&] { log_.Add("ExtStopped"); };
            e.OnExternalSoundAborted = [&] { log_.Add("ExtAborted"); };
            e.OnPeerDisconnected = [&] { log_.Add("PeerDisconnected"); };
        };
        LogIn();
        ASSERT_TRUE(WaitEvent(c.wait)) << Dump();
        srv_->Post("close");
        ASSERT_TRUE(WaitEvent("PeerDisconnected")) << Dump();
        EXPECT_EQ(log_.Count(c.ended), 1) << Dump();
        EXPECT_EQ(log_.Count("SoundStopped") + log_.Count("ExtStopped") + log_.Count("ExtAborted"),
                  c.script ? 2 : 1)
            << "the connect sound before the script's file ended as it should" << Dump();
        EXPECT_EQ(engine_->SoundMode(), msm_Normal);
        Stop();
        srv_ = std::make_unique<FakeVoiceServer>();
        server_.Port = srv_->Port();
    }
}

}  // namespace
}  // namespace nuv
