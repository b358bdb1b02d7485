// ctest: threaded
// A sound-card driver that hangs for ever in a close, met by the logged-in
// engine at the start of a reception: the engine thread goes on, answers
// the command channel, and its audio watchdog releases PTT. ALSA file PCMs
// in a private HOME are the card, seen through a stand-in that paces them
// and hangs the close; the engine's clock is the test's.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "engine/nuv_kav_cli_cmd_thread.h"
#include "tests/audio/pa_stream_seam.h"
#include "tests/audio/sound_library_leaks.h"
#include "tests/engine/nuv_kav_cli_mngr_voice_fixture.h"
#include "tests/support/loopback.h"

namespace nuv {
namespace {

using namespace nuv::test;

// ALSA reads its configuration once per process: one private HOME for all.
class AlsaHome : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<TempDir>("hang_alsa");
        const std::string d = dir_->Path();
        std::string raw(size_t(80000) * 2, '\0');  // ten seconds of a 1 kHz tone at 8000 Hz
        for (size_t i = 0; i < 80000; ++i) {
            int16_t v = int16_t(std::lround(8000 * std::sin(2 * M_PI * 1000.0 * double(i) / 8000.0)));
            std::memcpy(&raw[i * 2], &v, 2);
        }
        PutFile(d + "/tone8k.raw", raw);
        PutFile(d + "/.asoundrc", "pcm.tcap { type file slave.pcm null file \"/dev/null\" infile \"" + d +
                                      "/tone8k.raw\" format raw }\n"
                                      "pcm.tplay { type file slave.pcm null file \"/dev/null\" format raw }\n");
        UseAsHome(d);
    }
    void TearDown() override { dir_.reset(); }

private:
    std::unique_ptr<TempDir> dir_;
};
::testing::Environment* const kAlsa = ::testing::AddGlobalTestEnvironment(new AlsaHome);

class AudioHangTest : public VoiceTest {
protected:
    AudioHangTest() {
        flags_ = KAV_MNGR_NO_HOURS | KAV_MNGR_NO_DTMF;
        TKAVAudioParams& a = setup_.Audio;
        a.InDevice = u"ALSA:tcap";
        a.OutDevice = u"ALSA:tplay";
        a.InSampleRate = a.OutSampleRate = 8000;
        a.InFactor = a.OutFactor = 2;
        a.AudioDeadTimeout = 2;    // the shortest: 2000 ms
        a.AudioDeadInterval = 10;  // the shortest: 10000 ms
        setup_.System.LogAudioErrors = true;
        setup_.Command.CommandEnabled = true;
        setup_.Command.CommandIPVersion = ipver_4;
        setup_.Command.CommandPort = FreeLoopbackPort();
        seam_.PaceTransfers(80);  // one device buffer of 2 blocks
        moreHook_ = [this](TKAVManager& e) {
            e.AudioStreamApi = &seam_;
            e.OnAudioNotResponding = [this] { log_.Add("AudioNotResponding"); };
        };
    }
    // The engine and its audio thread end before the stand-in card goes.
    ~AudioHangTest() override { Stop(); }
    // One request line on its own connection to the command port; the
    // answer is read while the engine's calls are served.
    std::string Ask(const std::string& line, size_t answerBytes) {
        const int fd = ConnectLoopback(setup_.Command.CommandPort, false);
        EXPECT_GE(fd, 0);
        if (fd < 0) return "";
        EXPECT_EQ(send(fd, line.data(), line.size(), MSG_NOSIGNAL), ssize_t(line.size()));
        std::string got;
        Until([&] {
            char buf[512];
            const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) got.append(buf, size_t(n));
            return got.size() >= answerBytes || n == 0;
        });
        close(fd);
        TKAVCLICommandThread* t = engine_->CommandThread();
        EXPECT_TRUE(Until([t] { return !t->HasCommandConnection(); }));
        return got;
    }
    // The clock moves once every record posted so far has been handled.
    void Advance(uint32_t ms) {
        Settle();
        tick_ += ms;
        engine_->Wake();
        Settle();
    }

    PaStreamSeam seam_;  // outlives the engine and its audio thread
};

// Lets a held close go however the test ends, so the engine can stop.
struct ReleasesClose {
    PaStreamSeam& seam;
    ~ReleasesClose() { seam.Release(PaStreamSeam::Close); }
};

TEST_F(AudioHangTest, AReceptionWhileTheDriverHangsInACloseReleasesPtt) {
    LogIn();
    ASSERT_NE(engine_->Audio(), nullptr);
    ASSERT_TRUE(seam_.WaitFor([](const PaStreamSeam& s) { return s.CountLocked(PaStreamSeam::Read) >= 5; }));
    EXPECT_EQ(engine_->Audio()->Mode(), AMODE_CAPT_BACK);
    // A read fails; the close that follows hangs in the driver for ever.
    ReleasesClose releases{seam_};
    seam_.HoldNext(PaStreamSeam::Close);
    seam_.Fail(PaStreamSeam::Read, paInternalError);
    ASSERT_TRUE(seam_.WaitHeld(PaStreamSeam::Close));
    Advance(0);  // the levels of the reads before the hang are in

    // A reception: the engine stops capture, keys PTT and starts playback.
    srv_->Post("send-voice 1 tone:700:400:3000 5 burst");
    ASSERT_TRUE(WaitEvent("Ptt:1")) << Dump();
    ASSERT_TRUE(WaitEvent("Log:ERROR: AUDIO: HW_START_PLAY: timeout: 1500", 1, 20000)) << Dump();
    EXPECT_EQ(engine_->Audio()->Mode(), AMODE_PLAY);
    // The engine thread goes on: it answers the command channel.
    EXPECT_EQ(Ask("00e:01\r\n", 18), "+1\r\nPTT: Enabled\r\n") << Dump();
    EXPECT_TRUE(Exists(ptt_));

    // No level since the hang: the watchdog releases PTT after the timeout.
    Advance(1999);
    EXPECT_EQ(log_.Count("AudioNotResponding"), 0) << Dump();
    Advance(1);
    ASSERT_TRUE(WaitEvent("AudioNotResponding")) << Dump();
    EXPECT_TRUE(Until([&] { return !Exists(ptt_); })) << Dump();
    EXPECT_EQ(log_.Count("Ptt:0"), 1) << Dump();
    EXPECT_EQ(engine_->PttKeyed(), false);
    Advance(5000);  // within the interval: once
    EXPECT_EQ(log_.Count("AudioNotResponding"), 1) << Dump();
    EXPECT_EQ(Ask("00e:01\r\n", 18), "+1\r\nPTT: Enabled\r\n") << Dump();

    // The driver lets go: the thread ends its close and answers again; the
    // operator's restart is what clears the mark.
    seam_.Release(PaStreamSeam::Close);
    ASSERT_TRUE(seam_.WaitFor([](const PaStreamSeam& s) { return s.CountLocked(PaStreamSeam::Close) >= 1; }));
    engine_->Audio()->SetNotResponding(false);
    EXPECT_EQ(seam_.StaleUses(), 0);
}

}  // namespace
}  // namespace nuv
