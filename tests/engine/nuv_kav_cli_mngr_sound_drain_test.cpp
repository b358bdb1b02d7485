// ctest: threaded
// When a sound of the station's own counts as played: the audio thread's
// drained report ends it, but only one that came after the sound's last
// blocks reached the play queue. The audio thread here has no card (its
// device is not found) and its own reports go nowhere: the test posts the
// reports a card would give, in the order a race between the player and
// the card produces. Real player, real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "audio/nuv_kav_paudio_t.h"
#include "tests/audio/sound_library_leaks.h"
#include "tests/engine/sounds_fixture.h"

namespace nuv {
namespace {

using test::N;
using test::W;

// ALSA reads its configuration once per process, and its PulseAudio plugin
// leaves a folder in the runtime directory: one private HOME for all.
class PrivateHome : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<test::TempDir>("drain_home");
        test::UseAsHome(dir_->Path());
    }
    void TearDown() override { dir_.reset(); }

private:
    std::unique_ptr<test::TempDir> dir_;
};
::testing::Environment* const kHome = ::testing::AddGlobalTestEnvironment(new PrivateHome);

class CardlessSound : public test::SoundsEngineTest {
protected:
    void SetUp() override {
        setup_.Audio.InDevice = u"ALSA:no-such-card";
        setup_.Audio.OutDevice = u"ALSA:no-such-card";
        tone_ = P("tone.wav");
        test::PutFile(tone_, test::ToneWav());
        Make(KAV_MNGR_NO_HOURS | KAV_MNGR_NO_DTMF);
        ASSERT_NE(engine_->Audio(), nullptr);
    }
    void Hook(TKAVManager& e) override {
        SoundsEngineTest::Hook(e);
        e.OnAudioCreated = [](TKAVAudioPA& a) {
            a.OnPlayLevel = nullptr;
            a.OnCaptureLevel = nullptr;
            a.OnStreamOpened = nullptr;
            a.OnStreamClosed = nullptr;
        };
        // The player's end report, seen as it is posted: the card's reports
        // the test posts after it come after it in the engine's queue.
        e.OnBeforeStart = [this](TKAVManager& m) {
            m.SoundReader().OnSoundFinished = [this, posted = m.SoundReader().OnSoundFinished] {
                posted();
                finishPosted_.fetch_add(1);
            };
        };
    }
    // One play-level report as the audio thread posts it per device buffer.
    void CardReports(uint32_t level) { engine_->Post(MCMD_AUDIO_PLAY_LEVEL, 0, int32_t(level), AMODE_PLAY); }
    // Every record posted before has been handled once the reopen request
    // behind them has (a log-line marker is not enough here: log lines
    // share one notice, which a line another thread posted earlier may
    // have queued ahead of the records).
    bool Settled() {
        const int n = log_.Count("Reopen") + 1;
        engine_->PostReopenLog();
        return Until([&] { return log_.Count("Reopen") >= n; });
    }

    std::string tone_;
    std::atomic<int> finishPosted_{0};
};

// The card ran dry before the player had the file's last blocks ready: its
// drained report is handled after them and after the player's end report.
// It must not end the file (which would stop playback and drop what is
// queued); the drain after the card has played them does.
TEST_F(CardlessSound, ADrainedReportFromBeforeTheLastBlocksDoesNotEndTheSound) {
    engine_->AddExternalFile(W(tone_));
    engine_->Post(MCMD_PLAY_EXTERNAL_FILES);
    ASSERT_TRUE(WaitEvent("ExtStarted:tone.wav EXT_FILE")) << Dump();
    ASSERT_TRUE(Until([&] { return finishPosted_.load() == 1; })) << "the player never finished the file";
    ASSERT_TRUE(Settled());  // its blocks and its end report are handled
    ASSERT_TRUE(engine_->PttKeyed());
    ASSERT_EQ(engine_->Audio()->Mode(), AMODE_PLAY);

    struct Step {
        const char* what;
        uint32_t level;
        bool ended;
    } steps[] = {
        {"drained, posted before the last blocks were queued", kLevelDrained, false},
        {"the last blocks playing", 0x1234, false},
        {"drained after them", kLevelDrained, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        CardReports(s.level);
        ASSERT_TRUE(Settled());
        EXPECT_EQ(log_.Count("ExtStopped"), s.ended ? 1 : 0) << Dump();
        EXPECT_EQ(engine_->PttKeyed(), !s.ended);
        EXPECT_EQ(engine_->SoundMode(), s.ended ? msm_Normal : msm_ExtFile);
        EXPECT_EQ(engine_->Audio()->Mode() == AMODE_PLAY, !s.ended);
    }
}

}  // namespace
}  // namespace nuv
