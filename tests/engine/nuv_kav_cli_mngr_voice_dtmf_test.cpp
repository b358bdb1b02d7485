// ctest: threaded
// DTMF keys from the radio through the whole engine in real time: sox-made
// keys that pacat plays into a private PulseAudio null sink whose monitor is
// the capture device, the audio thread's decoder, the engine's digit entry,
// and the deferred server switch that runs after the user's transmission
// and reaches a second fake voice server.
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tests/audio/sound_library_leaks.h"
#include "tests/engine/voice_pulse_fixture.h"

namespace nuv {
namespace {

using namespace nuv::test;

class VoiceDtmfTest : public VoicePulseTest {
protected:
    void SetUp() override {
        VoicePulseTest::SetUp();
        flags_ = KAV_MNGR_NO_HOURS;
        setup_.Audio.InDtmfEnabled = true;
    }

    // Plays the keys as a radio user sends them (150 ms tones at 0.3 of
    // full scale, 150 ms apart) after half a second of silence, then
    // silence, into the capture sink.
    void PlayKeys(const std::string& keys) {
        static const char* const rows[4] = {"697", "770", "852", "941"};
        static const char* const cols[4] = {"1209", "1336", "1477", "1633"};
        const std::string table = "147*2580369#ABCD";
        const std::string raw = pa_->Dir() + "/keys.raw", key = pa_->Dir() + "/key.raw";
        std::string pcm(48000 / 2 * 2, '\0');
        for (char k : keys) {
            const size_t i = table.find(k);
            ASSERT_NE(i, std::string::npos);
            ASSERT_EQ(std::system(("sox -n -r 48000 -b 16 -c 1 -e signed-integer -L -t raw '" + key +
                                   "' synth 0.15 sine " + rows[i % 4] + " sine " + cols[i / 4] +
                                   " remix 1v0.3,2v0.3")
                                      .c_str()),
                      0);
            std::ifstream in(key, std::ios::binary);
            pcm.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            pcm.append(size_t(48000 * 15 / 100 * 2), '\0');
        }
        pcm.append(size_t(48000 * 30 * 2), '\0');
        std::ofstream(raw, std::ios::binary) << pcm;
        StartPacat(raw);
    }
};

TEST_F(VoiceDtmfTest, KeyedConnectCodeSwitchesServerAfterTheTransmission) {
    FakeVoiceServer second;
    const std::string target = "127.0.0.1:" + std::to_string(second.Port()) + ":Net2";
    moreHook_ = [&](TKAVManager& e) {
        e.SetDtmfCommands(W("#1:CONNECT:" + target));
        e.SetDtmfReconnectInterval(500);
    };
    LogIn();
    ASSERT_NE(engine_->Audio(), nullptr);
    // The user opens the carrier, keys the code while transmitting and lets go.
    srv_->Post("timeout 30000\nexpect TX0\r\napprove-tx");
    PutFile(cos_, "");
    ASSERT_TRUE(WaitEvent("TxApproved", 1, 40000)) << Dump();
    PlayKeys("#1");
    ASSERT_TRUE(WaitEvent("Log:Deffered DTMF command: #1:CONNECT:" + target, 1, 40000)) << Dump();
    EXPECT_EQ(log_.Count("Log:DTMF tone: #"), 1) << Dump();
    EXPECT_EQ(log_.Count("Log:DTMF tone: 1"), 1) << Dump();
    EXPECT_TRUE(srv_->WaitDone(kWaitMs)) << Dump();
    srv_->Post("expect-line RX0");
    unlink(cos_.c_str());
    ASSERT_TRUE(WaitEvent("TxStopped", 1, 40000)) << Dump();
    // No end sound is enabled: the switch runs at the transmission's end.
    ASSERT_TRUE(WaitEvent("Log:Execute deffered DTMF command: #1:CONNECT:" + target)) << Dump();
    EXPECT_TRUE(Until([&] { return srv_->ClientClosed(); })) << Dump();
    second.Post("expect-login\nanswer-login newer OK\nsend-marker networks Net2\nexpect-line RX0");
    // The server sees the close before the engine stamps the switch's
    // reconnect pause: the clock moves only once that handler is done, or
    // the pause would start at the moved time and never end.
    Settle();
    tick_ += 500;
    engine_->Wake();
    ASSERT_TRUE(WaitEvent("LoggedIn", 2, 40000)) << Dump() << DumpEvents(log_, second);
    EXPECT_EQ(second.LoginTags()["NT"], "Net2");
}

}  // namespace
}  // namespace nuv
