// ctest: threaded
// A radio transmission through the engine's real audio thread in real time:
// a private PulseAudio server, a tone that pacat plays into a null sink
// whose monitor is the capture device, COS as a FILE line, and the fake
// voice server that approves the request and records the TX packets, which
// the test decodes with libgsm.
#include <cstdlib>

#include "tests/audio/sound_library_leaks.h"
#include "tests/engine/voice_pulse_fixture.h"
#include "tests/support/sine_fit.h"

namespace nuv {
namespace {

using namespace nuv::test;

class VoiceTxTest : public VoicePulseTest {
protected:
    void SetUp() override {
        VoicePulseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const std::string tone = pa_->Dir() + "/tone.raw";
        ASSERT_EQ(std::system(("sox -n -r 48000 -c 1 -b 16 -e signed -t raw '" + tone + "' synth 30 sine 600 vol 0.4")
                                  .c_str()),
                  0);
        StartPacat(tone);
        flags_ = KAV_MNGR_NO_HOURS | KAV_MNGR_NO_DTMF;
    }
    // The samples the server received in TX packets, decoded.
    std::vector<int16_t> SentAudio(int& packets) {
        std::string blocks;
        packets = 0;
        for (const ClientItem& item : srv_->Items())
            if (item.kind == ClientItem::Voice) {
                blocks += item.bytes.substr(5);
                ++packets;
            }
        std::vector<int16_t> pcm;
        EXPECT_TRUE(DecodeGsmBlocks(blocks, pcm));
        return pcm;
    }
};

// The share of 20 ms windows past the first and before the last packet
// whose 600 Hz amplitude lies within [low, high].
double WindowsWithin(const std::vector<int16_t>& pcm, double low, double high) {
    int good = 0, windows = 0;
    for (size_t at = 1600; at + 160 + 1600 <= pcm.size(); at += 160, ++windows) {
        const double a = FitSine16(pcm.data() + at, 160, 600.0 / 8000.0).amplitude;
        good += a >= low && a <= high;
    }
    return windows ? double(good) / windows : 0.0;
}

TEST_F(VoiceTxTest, CarrierSendsTheCapturedToneToTheServerUntilItFalls) {
    LogIn();
    ASSERT_NE(engine_->Audio(), nullptr);
    srv_->Post("timeout 30000\nexpect TX0\r\napprove-tx\nexpect-voice 15 TX1");
    PutFile(cos_, "");  // sampled with the next captured buffer's level
    ASSERT_TRUE(WaitEvent("TxApproved")) << Dump();
    EXPECT_TRUE(Exists(light_));
    ASSERT_TRUE(srv_->WaitDone(40000)) << Dump();
    srv_->Post("expect-line RX0");
    unlink(cos_.c_str());
    ASSERT_TRUE(WaitEvent("TxStopped")) << Dump();
    EXPECT_TRUE(srv_->WaitDone(kWaitMs)) << Dump();
    EXPECT_EQ(engine_->LinkState(), LS_ONLINE);
    EXPECT_FALSE(Exists(light_));
    int packets = 0;
    const std::vector<int16_t> pcm = SentAudio(packets);
    ASSERT_GE(packets, 15);
    // The tone at its level (0.4 of full scale) throughout.
    EXPECT_GE(WindowsWithin(pcm, 9000, 16000), 0.9);
}

TEST_F(VoiceTxTest, InputAgcLevelsTheCapturedAudio) {
    TKAVAgcCfg& agc = setup_.Audio.InAGC;
    agc.AGCEnabled = 1;
    agc.AGCLevel = 90;
    agc.AGCMaxGain = 20;
    agc.AGCMode = 0;
    agc.AGCTimeConst = 5;
    setup_.Audio.InHpfEnabled = true;  // 600 Hz passes the 300 Hz high-pass
    LogIn();
    srv_->Post("timeout 30000\nexpect TX0\r\napprove-tx\nexpect-voice 15 TX1");
    PutFile(cos_, "");
    // (Waiting here serves the engine's event calls; WaitDone does not.)
    ASSERT_TRUE(WaitEvent("TxApproved", 1, 40000)) << Dump();
    ASSERT_TRUE(srv_->WaitDone(40000)) << Dump();
    srv_->Post("expect-line RX0");
    unlink(cos_.c_str());
    ASSERT_TRUE(WaitEvent("TxStopped")) << Dump();
    EXPECT_TRUE(srv_->WaitDone(kWaitMs)) << Dump();
    int packets = 0;
    const std::vector<int16_t> pcm = SentAudio(packets);
    // Raised from 0.4 to about 0.9 of full scale.
    EXPECT_GE(WindowsWithin(pcm, 22000, 32767), 0.8);
}

}  // namespace
}  // namespace nuv
