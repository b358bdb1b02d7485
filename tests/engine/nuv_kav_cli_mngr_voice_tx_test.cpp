// ctest: threaded
// A radio transmission through the engine's real audio thread in real time:
// a private PulseAudio server, a tone that pacat plays into a null sink
// whose monitor is the capture device, COS as a FILE line, and the fake
// voice server that approves the request and records the TX packets, which
// the test decodes with libgsm.
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>

#include "tests/audio/sound_library_leaks.h"
#include "tests/engine/nuv_kav_cli_mngr_voice_fixture.h"
#include "tests/support/peers.h"
#include "tests/support/pulse_server.h"
#include "tests/support/sine_fit.h"

namespace nuv {
namespace {

using namespace nuv::test;

class VoiceTxTest : public VoiceTest {
protected:
    void SetUp() override {
        TRESSEL_NEED_PEER(PulseAudioInstalled(), "pulseaudio is missing");
        TRESSEL_NEED_PEER(std::system("command -v sox >/dev/null 2>&1") == 0, "sox is missing");
        pa_ = std::make_unique<PulseServer>(std::vector<std::string>{"tsrc"});
        TRESSEL_NEED_PEER(pa_->Ok(), "the private PulseAudio server did not start");
        pa_->UseFromThisProcess({"tplay=tsink", "tcap=tsrc.monitor"});
        const std::string tone = pa_->Dir() + "/tone.raw";
        ASSERT_EQ(std::system(("sox -n -r 48000 -c 1 -b 16 -e signed -t raw '" + tone + "' synth 30 sine 600 vol 0.4")
                                  .c_str()),
                  0);
        pacat_ = fork();
        if (pacat_ == 0) {
            setenv("PULSE_SERVER", pa_->Server().c_str(), 1);
            execlp("pacat", "pacat", "-d", "tsrc", "--rate=48000", "--channels=1", "--format=s16le", "--raw",
                   tone.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pacat_, 0);
        flags_ = KAV_MNGR_NO_HOURS | KAV_MNGR_NO_DTMF;
        TKAVAudioParams& a = setup_.Audio;
        a.InDevice = u"ALSA:tcap";
        a.OutDevice = u"ALSA:tplay";
        a.InSampleRate = a.OutSampleRate = 48000;
        a.InQuality = a.OutQuality = acq_SUPER;
        a.InFactor = a.OutFactor = 2;
    }
    void TearDown() override {
        Stop();  // the audio thread ends before its server
        if (pacat_ > 0) {
            kill(pacat_, SIGTERM);
            int st;
            waitpid(pacat_, &st, 0);
        }
        pa_.reset();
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

    std::unique_ptr<PulseServer> pa_;
    pid_t pacat_ = -1;
};

TEST_F(VoiceTxTest, CarrierSendsTheCapturedToneToTheServerUntilItFalls) {
    LogIn();
    ASSERT_NE(engine_->Audio(), nullptr);
    srv_->Post("expect TX0\r\napprove-tx\nexpect-voice 15 TX1");
    PutFile(cos_, "");  // sampled with the next captured buffer's level
    ASSERT_TRUE(WaitEvent("TxApproved")) << Dump();
    EXPECT_TRUE(Exists(light_));
    ASSERT_TRUE(srv_->WaitDone(15000)) << Dump();
    srv_->Post("expect-line RX0");
    unlink(cos_.c_str());
    ASSERT_TRUE(WaitEvent("TxStopped")) << Dump();
    EXPECT_TRUE(srv_->WaitDone(kWaitMs)) << Dump();
    EXPECT_EQ(engine_->LinkState(), LS_ONLINE);
    EXPECT_FALSE(Exists(light_));
    int packets = 0;
    const std::vector<int16_t> pcm = SentAudio(packets);
    ASSERT_GE(packets, 15);
    // Past the first packet, every 20 ms holds the tone at its level.
    int good = 0, windows = 0;
    for (size_t at = 1600; at + 160 <= pcm.size() - 1600; at += 160, ++windows)
        good += FitSine16(pcm.data() + at, 160, 600.0 / 8000.0).amplitude > 9000;
    EXPECT_GE(good, windows * 9 / 10) << good << " of " << windows;
}

}  // namespace
}  // namespace nuv
