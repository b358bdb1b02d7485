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
        flags_ = KAV_MNGR_NO_HOURS | KAV_MNGR_NO_DTMF;
    }
    // Plays the tone into the capture once the engine is logged in: played
    // from the start, it could end before a slow log-in is over. It lasts
    // longer than the test waits.
    void StartTone() {
        const std::string tone = pa_->Dir() + "/tone.raw";
        ASSERT_EQ(std::system(("sox -n -r 48000 -c 1 -b 16 -e signed -t raw '" + tone + "' synth 90 sine " +
                               std::to_string(kToneHz) + " vol 0.4")
                                  .c_str()),
                  0);
        StartPacat(tone);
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
    // 12.2 cycles per 20 ms block: a block lost or repeated between the
    // capture and the server shifts the tone's phase by 72 degrees.
    static constexpr int kToneHz = 610;
};

// What the server received, in 20 ms windows past the first and before the
// last packet. The capture may deliver silence wherever the scheduler held
// back the player that feeds it, so the windows are judged on the tone that
// arrived: each one holds the tone, silence, or neither (noise, a partly
// silent window). A tone window is good when the tone fitted over it and
// the window before it lies within [low, high] and leaves little beside it,
// which fails where a block was lost, repeated or corrupted between them.
struct ToneWindows {
    int windows = 0, tone = 0, good = 0, silent = 0;
    std::string Text() const {
        return std::to_string(windows) + " windows: " + std::to_string(tone) + " with the tone, " +
               std::to_string(good) + " of them good, " + std::to_string(silent) + " silent";
    }
};

ToneWindows JudgeWindows(const std::vector<int16_t>& pcm, double low, double high, int hz) {
    constexpr size_t kWindow = 160, kEdge = 1600;
    const double cycles = hz / 8000.0;
    ToneWindows w;
    bool lastTone = false;
    for (size_t at = kEdge; at + kWindow + kEdge <= pcm.size(); at += kWindow) {
        ++w.windows;
        const SineFit one = FitSine16(pcm.data() + at, kWindow, cycles);
        const bool tone = one.amplitude >= low / 2;
        w.silent += one.amplitude < 300 && one.rmsResidual < 300;
        if (tone && lastTone) {
            ++w.tone;
            const SineFit two = FitSine16(pcm.data() + at - kWindow, 2 * kWindow, cycles);
            w.good += two.amplitude >= low && two.amplitude <= high && two.rmsResidual <= 0.2 * two.amplitude;
        }
        lastTone = tone;
    }
    return w;
}

// A second of the tone at least, from 2.5 s sent, with the share of its
// windows given good, and nothing but silence beside it.
void ExpectTheTone(const std::vector<int16_t>& pcm, double low, double high, int hz, double goodShare) {
    const ToneWindows w = JudgeWindows(pcm, low, high, hz);
    SCOPED_TRACE("within " + std::to_string(int(low)) + ".." + std::to_string(int(high)) + ": " + w.Text());
    EXPECT_GE(w.tone, 50);
    EXPECT_GE(w.good, goodShare * w.tone);
    EXPECT_GE(w.tone + w.silent, 0.9 * w.windows);
}

TEST_F(VoiceTxTest, CarrierSendsTheCapturedToneToTheServerUntilItFalls) {
    LogIn();
    ASSERT_NE(engine_->Audio(), nullptr);
    StartTone();
    srv_->Post("timeout 30000\nexpect TX0\r\napprove-tx\nexpect-voice 25 TX1");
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
    ASSERT_GE(packets, 25);
    // The tone at its level (0.4 of full scale); one block lost in twenty fails.
    ExpectTheTone(pcm, 9000, 16000, kToneHz, 0.95);
}

TEST_F(VoiceTxTest, InputAgcLevelsTheCapturedAudio) {
    TKAVAgcCfg& agc = setup_.Audio.InAGC;
    agc.AGCEnabled = 1;
    agc.AGCLevel = 90;
    agc.AGCMaxGain = 20;
    agc.AGCMode = 0;
    agc.AGCTimeConst = 5;
    setup_.Audio.InHpfEnabled = true;  // the tone passes the 300 Hz high-pass
    LogIn();
    StartTone();
    srv_->Post("timeout 30000\nexpect TX0\r\napprove-tx\nexpect-voice 25 TX1");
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
    ASSERT_GE(packets, 25);
    // Raised from 0.4 to about 0.9 of full scale, once the gain has risen.
    ExpectTheTone(pcm, 22000, 32767, kToneHz, 0.8);
}

}  // namespace
}  // namespace nuv
