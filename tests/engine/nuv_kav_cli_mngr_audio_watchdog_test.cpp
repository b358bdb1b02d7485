// ctest: threaded
// The engine's audio watchdog with its real audio thread: ALSA file PCMs in
// a private HOME are the sound card, seen through a stand-in that paces
// them like a clocked device and, on request, hangs a read as a dead card
// does. The engine's clock is the test's.
#include "engine/nuv_kav_cli_mngr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tests/audio/pa_stream_seam.h"
#include "tests/audio/sound_library_leaks.h"
#include "tests/engine/engine_test_support.h"
#include "tests/support/descriptors.h"
#include "tests/support/event_log.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

using test::N;
using test::W;

constexpr int kWaitMs = 15000;

// One private ALSA configuration for the whole program: ALSA reads it once.
class AlsaHome : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<test::TempDir>("watchdog_alsa");
        const std::string d = dir_->Path();
        std::string raw(size_t(80000) * 2, '\0');  // ten seconds of a 1 kHz tone at 8000 Hz
        for (size_t i = 0; i < 80000; ++i) {
            int16_t v = int16_t(std::lround(8000 * std::sin(2 * M_PI * 1000.0 * double(i) / 8000.0)));
            std::memcpy(&raw[i * 2], &v, 2);
        }
        test::PutFile(d + "/tone8k.raw", raw);
        test::PutFile(d + "/.asoundrc", "pcm.tcap { type file slave.pcm null file \"/dev/null\" infile \"" + d +
                                            "/tone8k.raw\" format raw }\n"
                                            "pcm.tplay { type file slave.pcm null file \"/dev/null\" format raw }\n");
        test::UseAsHome(d);
    }
    void TearDown() override { dir_.reset(); }

private:
    std::unique_ptr<test::TempDir> dir_;
};
::testing::Environment* const kAlsa = ::testing::AddGlobalTestEnvironment(new AlsaHome);

class AudioWatchdog : public ::testing::Test {
protected:
    AudioWatchdog() : dir_("watchdog") {
        fdsBefore_ = test::OpenDescriptorCount();
        setup_.System.TempDir = setup_.System.WriteDir = setup_.System.ExeDir = W(dir_.Path());
        setup_.System.LogAudioErrors = true;
        TKAVAudioParams& a = setup_.Audio;
        a.InDevice = u"ALSA:tcap";
        a.OutDevice = u"ALSA:tplay";
        a.InSampleRate = a.OutSampleRate = 8000;
        a.InFactor = a.OutFactor = 2;
        a.AudioDeadTimeout = 2;    // the shortest: 2000 ms
        a.AudioDeadInterval = 10;  // the shortest: 10000 ms
        seam_.PaceTransfers(80);   // one device buffer of 2 blocks
    }
    ~AudioWatchdog() override {
        test::StopEngineChecked(engine_);
        EXPECT_EQ(test::OpenDescriptorCount(), fdsBefore_) << "descriptor left open";
    }

    void Make() {
        FillSetupSectionRefs(refs_, setup_);
        engine_ = std::make_unique<TKAVManager>(
            KAV_MNGR_NO_HOURS, refs_, W(dir_.Path() + "/tressel.conf"), "",
            [this](TKAVManager& e) {
                e.TickSource = [this] { return tick_.load(); };
                e.AudioStreamApi = &seam_;
                test::LogLinesTo(e, log_);
                e.OnAudioNotResponding = [this] { log_.Add("AudioNotResponding"); };
            },
            "", nullptr);
    }
    // Every record posted so far has been handled; then the clock moves on
    // and one pass sees it.
    void Advance(uint32_t ms) {
        ASSERT_TRUE(test::Settle(*engine_, log_, kWaitMs));
        tick_ += ms;
        engine_->Wake();
        ASSERT_TRUE(test::Settle(*engine_, log_, kWaitMs));
    }
    bool Until(const std::function<bool()>& cond) { return test::ServeUntil(cond, kWaitMs); }
    std::string Dump() {
        std::string s;
        for (auto& e : log_.Events()) s += e + "\n";
        return s;
    }

    test::TempDir dir_;
    TKAVSetupData setup_;
    TKAVSetupSectionRefs refs_;
    test::EventLog log_;
    test::PaStreamSeam seam_;  // outlives the engine and its audio thread
    std::atomic<uint32_t> tick_{1000000};
    int fdsBefore_ = 0;
    std::unique_ptr<TKAVManager> engine_;
};

// A card that stops answering: after AudioDeadTimeout without a level the
// watchdog fires once, marks the audio thread not responding and aborts the
// stream its read hangs on; it fires again only after AudioDeadInterval.
TEST_F(AudioWatchdog, ASilentAudioThreadIsDeclaredDeadOncePerInterval) {
    Make();
    // Background capture runs: levels reach the engine.
    ASSERT_TRUE(seam_.WaitFor([](const test::PaStreamSeam& s) { return s.CountLocked(test::PaStreamSeam::Read) >= 5; }));
    TKAVAudioPA* audio = engine_->Audio();
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->Mode(), AMODE_CAPT_BACK);
    // A running card keeps the watchdog quiet, whatever the clock does.
    Advance(1500);
    ASSERT_TRUE(seam_.WaitFor([](const test::PaStreamSeam& s) { return s.CountLocked(test::PaStreamSeam::Read) >= 10; }));
    Advance(1500);
    EXPECT_EQ(log_.Count("AudioNotResponding"), 0) << Dump();

    // The card hangs in a read: the thread falls silent.
    seam_.HoldNext(test::PaStreamSeam::Read);
    ASSERT_TRUE(seam_.WaitHeld(test::PaStreamSeam::Read));
    Advance(0);  // the levels of the reads before the hang are in
    Advance(1999);
    EXPECT_EQ(log_.Count("AudioNotResponding"), 0) << Dump();
    EXPECT_FALSE(audio->NotResponding());
    Advance(1);
    ASSERT_TRUE(Until([&] { return log_.Count("AudioNotResponding") == 1; })) << Dump();
    EXPECT_TRUE(audio->NotResponding());
    EXPECT_EQ(seam_.AbortsDuringHeldTransfer(), 1);  // the hung read's stream, under the stream lock
    EXPECT_EQ(seam_.StaleUses(), 0);

    // Not again within the interval, counted from the last level; re-armed
    // after it, and the thread still silent.
    Advance(7999);
    EXPECT_EQ(log_.Count("AudioNotResponding"), 1) << Dump();
    Advance(1);  // re-armed: the timeout counts from here
    Advance(1999);
    EXPECT_EQ(log_.Count("AudioNotResponding"), 1) << Dump();
    Advance(1);
    ASSERT_TRUE(Until([&] { return log_.Count("AudioNotResponding") == 2; })) << Dump();
    // Already marked, the stream still stuck: the abort is tried again.
    EXPECT_EQ(seam_.Count(test::PaStreamSeam::Abort), 2);

    // The card comes back: the aborted read fails, capture reopens.
    seam_.Release(test::PaStreamSeam::Read);
    ASSERT_TRUE(Until([&] { return log_.Count("Log:ERROR: AUDIO: Pa_ReadStream: ") >= 1; })) << Dump();
    ASSERT_TRUE(seam_.WaitFor([](const test::PaStreamSeam& s) { return s.CountLocked(test::PaStreamSeam::Open) >= 2; }));
    // The operator's restart is what clears the mark; this thread is
    // answering again, so the engine may end it.
    audio->SetNotResponding(false);
}

}  // namespace
}  // namespace nuv
