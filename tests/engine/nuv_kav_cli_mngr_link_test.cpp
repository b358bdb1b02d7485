// ctest: threaded
// Link states with the real audio thread: a session that ends while the
// station still plays a reception.
#include <gtest/gtest.h>

#include "tests/audio/sound_library_leaks.h"
#include "tests/engine/voice_pulse_fixture.h"

namespace nuv::test {
namespace {

class LinkPulseTest : public VoicePulseTest {
protected:
    void SetUp() override {
        VoicePulseTest::SetUp();
        flags_ = KAV_MNGR_NO_HOURS | KAV_MNGR_NO_DTMF;
        // The server's silence ends the session after 3 s; the audio
        // watchdog would need 10 s on the engine's frozen clock.
        setup_.Internet.ActivityTimeout = 3;
        setup_.Audio.AudioDeadTimeout = 10;
        setup_.System.LogReconnectPause = true;
        moreHook_ = [this](TKAVManager& e) {
            e.OnServerTimedOut = [this] { log_.Add("ServerTimedOut"); };
            e.OnAudioNotResponding = [this] { log_.Add("AudioNotResponding"); };
        };
    }
};

// The server falls silent in the middle of a reception, the disconnect
// sound is off: the reception is cut there (PTT released), the link stays
// offline while the rest of the session's reports come in, and the next
// session comes after the reconnect pause. Before, playback ran on and its
// end took the link from offline back to online with no session.
TEST_F(LinkPulseTest, ServerTimeOutDuringAReceptionCutsItAndStaysOffline) {
    LogIn();
    // 8 s of speech at once; then nothing.
    srv_->Post("send-voice 1 tone:700:8000 5 burst");
    ASSERT_TRUE(WaitEvent("RxStarted")) << Dump();
    ASSERT_TRUE(WaitEvent("Ptt:1")) << Dump();
    ASSERT_TRUE(WaitEvent("ServerTimedOut", 1, 20000)) << Dump();
    Settle();
    EXPECT_FALSE(engine_->PttKeyed()) << "the reception plays on after the time-out\n" << Dump();
    EXPECT_EQ(engine_->LinkState(), LS_OFFLINE);
    // What the protocol thread still reports of the session (the end of the
    // reception, the disconnect) leaves the link offline.
    ASSERT_TRUE(Until([&] { return engine_->Protocol().State() == PROTO_STATE_DISCONNECTED; })) << Dump();
    ASSERT_TRUE(Until([&] { return engine_->Audio()->QueueDrained(); }, 15000));
    for (int i = 0; i < 3; ++i) {
        Settle();
        EXPECT_EQ(engine_->LinkState(), LS_OFFLINE) << Dump();
    }
    EXPECT_EQ(log_.Count("Log:Reconnect pause (ms): 3000"), 1) << Dump();
    EXPECT_EQ(log_.Count("AudioNotResponding"), 0);
    srv_->Post("expect-login\nanswer-login newer OK\nsend-marker networks Main\nexpect-line RX0");
    Settle();
    tick_ += 3000;
    engine_->Wake();
    EXPECT_TRUE(WaitEvent("LoggedIn", 2)) << Dump();
}

}  // namespace
}  // namespace nuv::test
