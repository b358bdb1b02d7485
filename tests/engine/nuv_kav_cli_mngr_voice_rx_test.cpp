// ctest: threaded
// Received speech through the engine's real audio thread: the fake voice
// server sends GSM speech, the engine plays it into an ALSA file PCM (a
// private HOME holds its configuration) with PTT keyed, and the test reads
// what reached the "device".
#include <cstdlib>
#include <cstring>

#include "tests/audio/sound_library_leaks.h"
#include "tests/engine/nuv_kav_cli_mngr_voice_fixture.h"
#include "tests/support/sine_fit.h"

namespace nuv {
namespace {

using namespace nuv::test;

// ALSA reads its configuration once per process: one private HOME for all.
class AlsaHome : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<TempDir>("voice_alsa");
        PutFile(dir_->Path() + "/.asoundrc", "pcm.tplay { type file slave.pcm null file \"" + Played() +
                                                  "\" format raw hint { show on description \"playback\" } }\n");
        UseAsHome(dir_->Path());
    }
    void TearDown() override { dir_.reset(); }
    static std::string Played() { return dir_->Path() + "/played.raw"; }

private:
    static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> AlsaHome::dir_;
::testing::Environment* const kAlsa = ::testing::AddGlobalTestEnvironment(new AlsaHome);

class VoiceRxTest : public VoiceTest {
protected:
    VoiceRxTest() {
        flags_ = KAV_MNGR_NO_HOURS | KAV_MNGR_NO_DTMF;
        TKAVAudioParams& a = setup_.Audio;
        a.OutDevice = u"ALSA:tplay";
        a.InDevice = u"ALSA:no-capture-here";  // no capture: a clock-free one would flood the engine
        a.InSampleRate = a.OutSampleRate = 8000;
        a.InFactor = a.OutFactor = 2;
        a.OutDelayLatency = false;
        a.OutDelayConst = 120;
        a.OutBufferLimitTime = 3000;  // the burst below is 2 s: nothing dropped
    }
    // The tone's amplitude over the last half second of speech played: this
    // device has no clock, so silence may stand between the blocks.
    double PlayedAmplitude(int hz) {
        const std::string raw = GetFile(AlsaHome::Played());
        std::vector<int16_t> x(raw.size() / 2);
        std::memcpy(x.data(), raw.data(), x.size() * 2);
        std::vector<double> voiced;
        for (size_t at = 0; at + 160 <= x.size(); at += 160) {
            const double a = FitSine16(x.data() + at, 160, double(hz) / 8000.0).amplitude;
            if (a > 500) voiced.push_back(a);
        }
        if (voiced.size() < 60) return 0;
        std::vector<double> last(voiced.end() - 25, voiced.end());
        std::nth_element(last.begin(), last.begin() + 12, last.end());
        return last[12];  // the median
    }
};

TEST_F(VoiceRxTest, SpeechIsPlayedWithPttKeyedAndTheOutputAgcLevelsIt) {
    struct Case {
        const char* name;
        bool agc;
        double low, high;  // the played amplitude of a tone sent at 3000
    } cases[] = {
        {"AGC off: as received", false, 2400, 3600},
        {"AGC on: raised to 50 % of full scale", true, 13000, 18000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKAVAgcCfg& agc = setup_.Audio.OutAGC;
        agc.AGCEnabled = c.agc ? 1 : 0;
        agc.AGCLevel = 50;
        agc.AGCMaxGain = 20;
        agc.AGCMode = 0;
        agc.AGCTimeConst = 5;
        log_.Clear();
        // The PTT line when the talker is reported. (No play-level event:
        // this clock-free device reports thousands of buffers a second.)
        bool keyedAtStart = false;
        moreHook_ = [&](TKAVManager& e) {
            e.OnRxStarted = [&](const TKAVClientRec&) {
                keyedAtStart = Exists(ptt_);
                log_.Add("RxStarted");
            };
        };
        LogIn();
        ASSERT_NE(engine_->Audio(), nullptr);
        srv_->Post("send-voice 1 tone:700:2000:3000 5 burst\nsend-marker 0");
        ASSERT_TRUE(WaitEvent("RxStopped", 1, 120000)) << Dump();
        ASSERT_TRUE(Until([&] { return engine_->LinkState() == LS_ONLINE; }));
        EXPECT_TRUE(Until([&] { return !Exists(ptt_); }));
        // This device has no clock: while it played it reported buffers as
        // fast as it wrote them, and the engine works through them now.
        Settle(120000);
        EXPECT_TRUE(keyedAtStart);
        EXPECT_EQ(log_.Count("Ptt:1"), 1);
        EXPECT_EQ(log_.Count("Ptt:0"), 1);
        const double amp = PlayedAmplitude(700);
        EXPECT_GE(amp, c.low) << Dump();
        EXPECT_LE(amp, c.high) << Dump();
        Stop();
        srv_->Post("expect-close");
        ASSERT_TRUE(srv_->WaitDone(kWaitMs)) << Dump();
    }
}

}  // namespace
}  // namespace nuv
