// The audio thread over PortAudio's ALSA host API: file PCMs in a private
// HOME give exact, clock-free devices; a device name that does not exist
// gives the no-device paths.
#include "audio/nuv_kav_paudio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_daemon_util.h"
#include "tests/audio/sound_library_leaks.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

using namespace std::chrono_literals;

std::string Narrow(const UnicodeString& s) { return std::string(s.begin(), s.end()); }

// One private ALSA configuration for the whole program: ALSA reads it once.
class AlsaHome : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<test::TempDir>("audio_thread");
        const std::string d = dir_->Path();
        // Ten seconds of a 1 kHz sine at 44100 Hz for capture.
        std::string raw(size_t(441000) * 2, '\0');
        for (size_t i = 0; i < 441000; ++i) {
            int16_t v = int16_t(std::lround(16000 * std::sin(2 * M_PI * 1000.0 * double(i) / 44100.0)));
            std::memcpy(&raw[i * 2], &v, 2);
        }
        test::PutFile(d + "/sine44k.raw", raw);
        test::PutFile(d + "/.asoundrc",
                      "pcm.tcap { type file slave.pcm null file \"/dev/null\" infile \"" + d +
                          "/sine44k.raw\" format raw hint { show on description \"capture\" } }\n"
                          "pcm.tplay { type file slave.pcm null file \"" + d +
                          "/played.raw\" format raw hint { show on description \"playback\" } }\n");
        setenv("HOME", d.c_str(), 1);
    }
    void TearDown() override { dir_.reset(); }
    static std::string Path(const std::string& name) { return dir_->Path() + "/" + name; }

private:
    static std::unique_ptr<test::TempDir> dir_;
};
std::unique_ptr<test::TempDir> AlsaHome::dir_;
::testing::Environment* const kAlsa = ::testing::AddGlobalTestEnvironment(new AlsaHome);

struct Recorded {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> errors, warnings;
    std::vector<uint32_t> playLevels, captureLevels;
    int idleTicks = 0, opened = 0, closed = 0, notFinished = 0;

    template <class Pred>
    bool WaitFor(Pred pred, std::chrono::milliseconds limit = 15s) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, limit, pred);
    }
};

class AudioThread : public ::testing::Test {
protected:
    void TearDown() override {
        audio_.reset();
        EXPECT_EQ(pool_.FreeList().Count(), 750) << "pool buffers lost";
    }

    void Make(const TKAVAudioParams& p, const std::function<void(TKAVAudioPA&)>& more = nullptr) {
        audio_ = TKAVAudioPA::Create(kAudioFlagNoDtmf, "", pool_, p, [&](TKAVAudioPA& a) {
            a.OnErrorText = [this](const UnicodeString& t) { Add(rec_.errors, Narrow(t)); };
            a.OnWarningText = [this](const UnicodeString& t) { Add(rec_.warnings, Narrow(t)); };
            a.OnPlayLevel = [this](uint32_t l, TKAVAudioMode) { Add(rec_.playLevels, l); };
            a.OnCaptureLevel = [this](uint32_t l, TKAVAudioMode) { Add(rec_.captureLevels, l); };
            a.OnStreamOpened = [this](bool, TKAVAudioMode) { Bump(rec_.opened); };
            a.OnStreamClosed = [this](TKAVAudioMode) { Bump(rec_.closed); };
            a.OnIdleTick = [this] { Bump(rec_.idleTicks); };
            a.OnThreadNotFinished = [this] { Bump(rec_.notFinished); };
            if (more) more(a);
        });
    }
    template <class V, class T>
    void Add(V& v, const T& x) {
        std::lock_guard<std::mutex> g(rec_.m);
        v.push_back(x);
        rec_.cv.notify_all();
    }
    void Bump(int& n) {
        std::lock_guard<std::mutex> g(rec_.m);
        ++n;
        rec_.cv.notify_all();
    }
    std::vector<void*> Blocks(int n, int16_t value = 0) {
        std::vector<void*> v(static_cast<size_t>(n));
        EXPECT_EQ(pool_.FreeList().PopMany(v.data(), n), n);
        for (void* b : v)
            for (int i = 0; i < 320; ++i) static_cast<int16_t*>(b)[i] = value;
        return v;
    }
    static TKAVAudioParams Params() {
        TKAVAudioParams p;
        p.InDevice = u"ALSA:tcap";
        p.OutDevice = u"ALSA:tplay";
        p.InSampleRate = p.OutSampleRate = 8000;
        p.InFactor = p.OutFactor = 2;
        p.OutDelayLatency = false;
        p.OutDelayConst = 120;
        return p;
    }

    TNuvPoolBuffers pool_{640, 750};
    Recorded rec_;
    TKAVAudioPAPtr audio_;
};

TEST(PlayLimiter, DropsComeInRunsOfFive) {
    struct Case {
        const char* name;
        int32_t queued, n, limit, preBuffer, pending;
        int32_t dropPending, dropOver, newPending;
    } cases[] = {
        {"34 queued plus 1", 34, 1, 30, 2, 0, 0, 1, 4},
        {"pending dropped first", 30, 6, 30, 2, 4, 4, 0, 0},
        {"within the limit", 10, 5, 30, 2, 0, 0, 0, 0},
        {"a burst over the limit", 0, 40, 30, 2, 0, 0, 10, 0},
        {"pending larger than the call", 0, 2, 30, 2, 7, 2, 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKAVPlayLimiterStep s = PlayLimiterStep(c.queued, c.n, c.limit, c.preBuffer, c.pending);
        EXPECT_EQ(s.DropPending, c.dropPending);
        EXPECT_EQ(s.DropOverLimit, c.dropOver);
        EXPECT_EQ(s.Pending, c.newPending);
    }
}

TEST_F(AudioThread, SettingsAreHeldToWhatTheBuffersTake) {
    struct Case {
        int32_t factor, expected;
    } cases[] = {{0, 1}, {6, 5}, {-1, 2}, {3, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.factor);
        TKAVAudioParams p = Params();
        p.InFactor = p.OutFactor = c.factor;
        Make(p);
        EXPECT_EQ(audio_->InFactor(), c.expected);
        EXPECT_EQ(audio_->OutFactor(), c.expected);
        audio_.reset();
    }
    Make(Params());
    audio_->SetPlayLatencyLimit(0);
    EXPECT_EQ(audio_->LatencyLimitBlocks(), 0);
    audio_->SetPlayLatencyLimit(19);
    EXPECT_EQ(audio_->LatencyLimitBlocks(), 0);
    audio_->SetPlayLatencyLimit(20);
    EXPECT_EQ(audio_->LatencyLimitBlocks(), 1);
    EXPECT_EQ(audio_->PlayBuffersForMs(100), 1);
    EXPECT_EQ(audio_->PlayBuffersForMs(120), 2);
    EXPECT_EQ(audio_->RoundToPlayBufferMs(119), 80u);
    EXPECT_EQ(audio_->RoundToPlayBufferMs(120), 160u);
}

TEST_F(AudioThread, WrongModesAreRefusedAndTheModeStays) {
    TKAVAudioParams p = Params();
    p.OutDevice = u"ALSA:missing";
    Make(p);
    audio_->PlayStart(0, 0, 0);
    EXPECT_EQ(audio_->Mode(), AMODE_PLAY);
    std::vector<void*> b = Blocks(3);
    audio_->PlayPCMArray(b.data(), 3);
    audio_->CaptStart();
    audio_->CaptStartBack();  // empties the play queue before refusing
    EXPECT_EQ(audio_->Queue().Count(), 0);
    audio_->CaptStop();
    audio_->PlayStart(0, 0, 0);
    EXPECT_EQ(audio_->Mode(), AMODE_PLAY);
    audio_->PlayStop();
    EXPECT_EQ(audio_->Mode(), AMODE_STOP);
    std::vector<void*> late = Blocks(2);
    audio_->PlayPCMArray(late.data(), 2);  // not PLAY: straight back to the pool
    std::lock_guard<std::mutex> g(rec_.m);
    EXPECT_EQ(rec_.errors, (std::vector<std::string>{
                               "Output (playback) audio device not found: ALSA:missing",
                               "CaptStart: mode is PLAY; must be STOP or CAPT_BACK",
                               "CaptStartBack: mode is PLAY; must be STOP or CAPT",
                               "CaptStop: mode is PLAY; must be CAPT or CAPT_BACK",
                               "PlayStart: mode is PLAY; must be STOP",
                               "PlayPCMArray: mode is STOP; must be PLAY",
                           }));
}

TEST_F(AudioThread, CaptureAt44kGivesTwoBlocksOfAn8kSinePerRead) {
    TKAVAudioParams p = Params();
    p.InSampleRate = 44100;
    p.InQuality = acq_HIGH;
    Make(p);
    audio_->CaptStart();
    ASSERT_EQ(audio_->Mode(), AMODE_CAPT);
    // Each pass trims the queue to 25 blocks before it reads.
    ASSERT_TRUE(rec_.WaitFor([&] { return rec_.captureLevels.size() >= 20; }));
    EXPECT_LE(audio_->Queue().Count(), 27);
    audio_->CaptStop();
    {
        // CaptStop emptied the queue; what was captured reached the levels.
        std::lock_guard<std::mutex> g(rec_.m);
        ASSERT_GE(rec_.captureLevels.size(), 20u);
        for (size_t i = 2; i < rec_.captureLevels.size(); ++i) {
            // Queued for transmission, and the peak of a 16000 sine.
            EXPECT_GE(rec_.captureLevels[i], kLevelCaptQueued + 15000) << i;
            EXPECT_LE(rec_.captureLevels[i], kLevelCaptQueued + 16500) << i;
        }
        EXPECT_TRUE(rec_.errors.empty());
    }
}

TEST_F(AudioThread, CapturedBlocksCarryTheSourceTone) {
    TKAVAudioParams p = Params();
    p.InSampleRate = 44100;
    p.InQuality = acq_HIGH;
    p.InFactor = 2;
    Make(p);
    audio_->CaptStart();
    std::vector<int16_t> pcm;
    // The engine takes blocks as they come; here the test does.
    void* blocks[30];
    int32_t got = 0;
    ASSERT_TRUE(rec_.WaitFor([&] {
        got += audio_->Queue().PopMany(blocks + got, 30 - got);
        return got == 30;
    }));
    for (void* b : blocks) {
        const int16_t* s = static_cast<const int16_t*>(b);
        pcm.insert(pcm.end(), s, s + 320);
        pool_.ReturnBuffer(b);
    }
    audio_->CaptStop();
    // Past the converter's start-up, a clean 1 kHz sine at 8000 Hz:
    // samples two apart (90 degrees) give a constant amplitude.
    for (size_t i = 800; i + 2 < pcm.size(); ++i) {
        double a = std::hypot(pcm[i], pcm[i + 2]);
        ASSERT_NEAR(a, 16000.0, 900.0) << i;
    }
}

TEST_F(AudioThread, BackgroundCaptureKeepsTheNewest25Blocks) {
    Make(Params());
    audio_->CaptStartBack();
    ASSERT_EQ(audio_->Mode(), AMODE_CAPT_BACK);
    // The file device has no clock: it reads as fast as it can.
    ASSERT_TRUE(rec_.WaitFor([&] { return rec_.captureLevels.size() >= 60; }));
    EXPECT_LE(audio_->Queue().Count(), 25);
    {
        std::lock_guard<std::mutex> g(rec_.m);
        for (uint32_t l : rec_.captureLevels) EXPECT_LT(l, kLevelCaptQueued);
    }
    audio_->CaptStart();  // the running stream goes on, now for transmission
    ASSERT_TRUE(rec_.WaitFor([&] { return audio_->Queue().Count() > 25; }));
    audio_->TrimToPreCaptured();
    audio_->CaptStop();
    EXPECT_EQ(audio_->Mode(), AMODE_STOP);
}

TEST_F(AudioThread, PlaybackPreBufferThenAudioThenHoldAndDrain) {
    Make(Params());
    audio_->PlayStart(160, 0, 0);  // two device buffers of 80 ms
    ASSERT_EQ(audio_->Mode(), AMODE_PLAY);
    EXPECT_EQ(audio_->PreBufferBuffers(), 2);
    EXPECT_EQ(audio_->PreBufferBlocks(), 4);
    std::vector<void*> b = Blocks(4, 1000);
    audio_->PlayPCMArray(b.data(), 4);
    ASSERT_TRUE(rec_.WaitFor([&] {
        for (uint32_t l : rec_.playLevels)
            if (l == kLevelDrained) return true;
        return false;
    }));
    audio_->PlayStop();
    std::lock_guard<std::mutex> g(rec_.m);
    // Two silence buffers first; the file device has no clock, so silence
    // may be written (held, not yet drained) before the blocks arrive.
    std::vector<uint32_t> l = rec_.playLevels;
    ASSERT_GE(l.size(), 5u);
    EXPECT_EQ(l[0], kLevelNoAudio);
    EXPECT_EQ(l[1], kLevelNoAudio);
    size_t i = 2;
    while (i < l.size() && l[i] == kLevelHolding) ++i;
    ASSERT_LT(i + 1, l.size());
    EXPECT_EQ(l[i], 1000u);
    EXPECT_EQ(l[i + 1], 1000u);
    EXPECT_TRUE(audio_->QueueDrained());
}

TEST_F(AudioThread, PlaybackWithoutADeviceDrainsInRealTime) {
    TKAVAudioParams p = Params();
    p.OutDevice = u"ALSA:missing";
    Make(p);
    audio_->PlayStart(0, 0, 0);
    uint32_t start = GetTickMs();
    std::vector<void*> b = Blocks(10);
    audio_->PlayPCMArray(b.data(), 10);
    ASSERT_TRUE(rec_.WaitFor([&] { return audio_->Queue().Count() == 0 && audio_->QueueDrained(); }));
    // Ten blocks of 40 ms cannot go faster than real time.
    EXPECT_GE(TickElapsed(start, GetTickMs()), 320u);
    audio_->PlayStop();
    std::lock_guard<std::mutex> g(rec_.m);
    int zeros = 0;
    for (uint32_t l : rec_.playLevels) zeros += l == 0;
    EXPECT_EQ(zeros, 5);  // one per OutFactor blocks
}

// Holds the audio thread inside its idle-tick handler until released.
struct StuckTick {
    std::mutex gate;
    std::unique_lock<std::mutex> hold{gate};
    std::atomic<bool> block{true};
    std::atomic<bool> entered{false};
    void Handler(Recorded& rec) {
        if (!block.load()) return;
        {
            std::lock_guard<std::mutex> g(rec.m);
            entered.store(true);
            rec.cv.notify_all();
        }
        std::lock_guard<std::mutex> g(gate);
    }
    void Release() {
        block.store(false);
        hold.unlock();
    }
};

TEST_F(AudioThread, AHandOverThatTimesOutMarksTheThreadUntilAnAnswerComesInTime) {
    StuckTick stuck;
    Make(Params(), [&](TKAVAudioPA& a) { a.OnIdleTick = [&] { stuck.Handler(rec_); }; });
    ASSERT_TRUE(rec_.WaitFor([&] { return stuck.entered.load(); }));
    audio_->CaptStart();  // its request is not served while the tick hangs
    EXPECT_TRUE(audio_->NotResponding());
    {
        std::lock_guard<std::mutex> g(rec_.m);
        ASSERT_FALSE(rec_.errors.empty());
        EXPECT_EQ(rec_.errors.back(), "HW_START_CAPT: timeout: 1500");
    }
    stuck.Release();
    // The late start still opens the stream; the stop is then answered in
    // time and the thread counts as responding again.
    ASSERT_TRUE(rec_.WaitFor([&] { return rec_.opened == 1; }));
    audio_->CaptStop();
    EXPECT_FALSE(audio_->NotResponding());
    EXPECT_EQ(audio_->Mode(), AMODE_STOP);
}

TEST_F(AudioThread, DestroyLeavesAStuckThreadWithoutWaiting) {
    StuckTick stuck;
    Make(Params(), [&](TKAVAudioPA& a) { a.OnIdleTick = [&] { stuck.Handler(rec_); }; });
    ASSERT_TRUE(rec_.WaitFor([&] { return stuck.entered.load(); }));
    audio_->CaptStart();  // times out: not responding
    ASSERT_TRUE(audio_->NotResponding());
    TKAVAudioPA* raw = audio_.release();
    uint32_t start = GetTickMs();
    TKAVAudioPA::Destroy(raw);
    EXPECT_LT(TickElapsed(start, GetTickMs()), 1500u);  // no 2000 ms wait
    EXPECT_EQ(rec_.notFinished, 1);
    // Let the thread go; it ends on its own, and the object it used is
    // still there. Free it now so nothing leaks.
    stuck.Release();
    for (int i = 0; i < 1500 && !raw->Finished(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(raw->Finished());
    delete raw;
}

}  // namespace
}  // namespace nuv
