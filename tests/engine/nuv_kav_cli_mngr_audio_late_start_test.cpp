// ctest: threaded
// A reception whose playback start timed out, because the sound card hung
// in its open past the start's wait and then let go: the stream the audio
// thread opens late plays the rest of the reception, so the keyed
// transmitter does not send silence, and PTT ends with the reception. ALSA
// file PCMs in a private HOME are the card (what is played lands in a
// file), seen through a stand-in that paces them and holds the open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tests/audio/pa_stream_seam.h"
#include "tests/audio/sound_library_leaks.h"
#include "tests/engine/nuv_kav_cli_mngr_voice_fixture.h"

namespace nuv {
namespace {

using namespace nuv::test;

// ALSA reads its configuration once per process: one private HOME for all.
class AlsaHome : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<TempDir>("late_start_alsa");
        const std::string d = dir_->Path();
        PutFile(d + "/silence.raw", std::string(size_t(80000) * 2, '\0'));  // ten seconds at 8000 Hz
        PutFile(d + "/.asoundrc", "pcm.tcap { type file slave.pcm null file \"/dev/null\" infile \"" + d +
                                      "/silence.raw\" format raw }\n"
                                      "pcm.tplay { type file slave.pcm null file \"" + d +
                                      "/played.raw\" format raw }\n");
        UseAsHome(d);
    }
    void TearDown() override { dir_.reset(); }
    static std::string Played() { return GetFile(dir_->Path() + "/played.raw"); }

private:
    static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> AlsaHome::dir_;
::testing::Environment* const kAlsa = ::testing::AddGlobalTestEnvironment(new AlsaHome);

// 40 ms blocks of 8000 Hz audio that carry sound (peak at least 2000).
int SoundBlocks(const std::string& raw) {
    int n = 0;
    for (size_t at = 0; at + 640 <= raw.size(); at += 640) {
        int peak = 0;
        for (size_t i = at; i < at + 640; i += 2) {
            int16_t v;
            std::memcpy(&v, &raw[i], 2);
            peak = std::max(peak, std::abs(int(v)));
        }
        n += peak >= 2000;
    }
    return n;
}

class AudioLateStartTest : public VoiceTest {
protected:
    AudioLateStartTest() {
        flags_ = KAV_MNGR_NO_HOURS | KAV_MNGR_NO_DTMF;
        TKAVAudioParams& a = setup_.Audio;
        a.InDevice = u"ALSA:tcap";
        a.OutDevice = u"ALSA:tplay";
        a.InSampleRate = a.OutSampleRate = 8000;
        a.InFactor = a.OutFactor = 2;
        setup_.System.LogAudioErrors = true;
        seam_.PaceTransfers(80);  // one device buffer of 2 blocks
        moreHook_ = [this](TKAVManager& e) {
            e.AudioStreamApi = &seam_;
            e.OnAudioNotResponding = [this] { log_.Add("AudioNotResponding"); };
        };
    }
    // The engine and its audio thread end before the stand-in card goes.
    ~AudioLateStartTest() override { Stop(); }

    PaStreamSeam seam_;  // outlives the engine and its audio thread
};

// Lets a held open go however the test ends, so the engine can stop.
struct ReleasesOpen {
    PaStreamSeam& seam;
    ~ReleasesOpen() { seam.Release(PaStreamSeam::Open); }
};

TEST_F(AudioLateStartTest, AReceptionWhosePlaybackStartTimedOutIsPlayedOnceTheCardOpens) {
    LogIn();
    ASSERT_NE(engine_->Audio(), nullptr);
    ASSERT_TRUE(seam_.WaitFor([](const PaStreamSeam& s) { return s.CountLocked(PaStreamSeam::Read) >= 3; }));
    ReleasesOpen releases{seam_};
    seam_.HoldNext(PaStreamSeam::Open);  // the playback stream's

    // Four seconds of tone, paced as a talker sends it.
    srv_->Post("send-voice 1 tone:700:4000:8000 5 paced\nsend-marker 0");
    ASSERT_TRUE(WaitEvent("Ptt:1")) << Dump();
    ASSERT_TRUE(WaitEvent("Log:ERROR: AUDIO: HW_START_PLAY: timeout: 1500", 1, 20000)) << Dump();
    ASSERT_TRUE(seam_.WaitHeld(PaStreamSeam::Open));
    seam_.Release(PaStreamSeam::Open);

    ASSERT_TRUE(WaitEvent("RxStopped", 1, 30000)) << Dump();
    ASSERT_TRUE(srv_->WaitDone(kWaitMs)) << Dump();
    // PTT ends with the reception, once the card has played it out.
    EXPECT_TRUE(Until([&] { return !Exists(ptt_) && !engine_->PttKeyed(); }, 20000)) << Dump();
    EXPECT_EQ(log_.Count("Ptt:1"), 1) << Dump();
    EXPECT_EQ(log_.Count("Ptt:0"), 1) << Dump();
    EXPECT_EQ(log_.Count("AudioNotResponding"), 0) << Dump();
    EXPECT_FALSE(engine_->Audio()->NotResponding());
    // Back to listening: capture again, the playback stream closed.
    ASSERT_TRUE(Until([&] { return engine_->Audio()->Mode() == AMODE_CAPT_BACK; })) << Dump();
    // About 2.5 s of the tone were still to come when the card let go: at
    // least one second of it reached the card (none did while the owed
    // stream's blocks were refused).
    EXPECT_GE(SoundBlocks(AlsaHome::Played()), 25) << Dump();
    EXPECT_EQ(seam_.StaleUses(), 0);
}

}  // namespace
}  // namespace nuv
