// The audio thread over PortAudio's ALSA host API: file PCMs in a private
// HOME give exact, clock-free devices; a device name that does not exist
// gives the no-device paths.
// ctest: threaded
#include "audio/nuv_kav_paudio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_daemon_util.h"
#include "tests/audio/pa_stream_seam.h"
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
        test::UseAsHome(d);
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
    // What the thread reported so far, for a case that starts afresh.
    void Forget() {
        std::lock_guard<std::mutex> g(rec_.m);
        rec_.errors.clear();
        rec_.warnings.clear();
        rec_.captureLevels.clear();
        rec_.playLevels.clear();
        rec_.idleTicks = rec_.opened = rec_.closed = 0;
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

// Ends the audio thread when a test (or one case of it) leaves, before the
// stand-in card and the handlers it uses go.
struct EndsAudio {
    TKAVAudioPAPtr& audio;
    ~EndsAudio() { audio.reset(); }
};

// A start whose wait ran out is given up for good: whether the thread had
// not taken it yet (held in an idle tick) or had it in hand (held in the
// card's open), it never leaves a stream running after the caller's stop,
// and the next start of the other direction is served.
TEST_F(AudioThread, AStartThatTimedOutIsNeverServedLater) {
    struct Case {
        const char* name;
        bool capture;
        bool inHand;
        const char* timeout;
    } cases[] = {
        {"capture, not yet taken", true, false, "HW_START_CAPT: timeout: 1500"},
        {"capture, in hand", true, true, "HW_START_CAPT: timeout: 1500"},
        {"playback, not yet taken", false, false, "HW_START_PLAY: timeout: 1500"},
        {"playback, in hand", false, true, "HW_START_PLAY: timeout: 1500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::PaStreamSeam seam;
        StuckTick stuck;
        EndsAudio ends{audio_};
        if (c.inHand) {
            stuck.Release();
            seam.HoldNext(test::PaStreamSeam::Open);
        }
        Make(Params(), [&](TKAVAudioPA& a) {
            a.StreamApi = &seam;
            a.OnIdleTick = [&] {
                stuck.Handler(rec_);
                Bump(rec_.idleTicks);
            };
        });
        if (!c.inHand) {
            ASSERT_TRUE(rec_.WaitFor([&] { return stuck.entered.load(); }));
        }
        if (c.capture) audio_->CaptStart();
        else audio_->PlayStart(0, 0, 0);
        EXPECT_TRUE(audio_->NotResponding());
        {
            std::lock_guard<std::mutex> g(rec_.m);
            ASSERT_FALSE(rec_.errors.empty());
            EXPECT_EQ(rec_.errors.front(), c.timeout);
        }
        if (c.inHand) {
            ASSERT_TRUE(seam.WaitHeld(test::PaStreamSeam::Open));
        }
        // The engine gives up on the device: stop (the playback stop times
        // out too while the card still hangs in its open).
        if (c.capture) audio_->CaptStop();
        else audio_->PlayStop();
        ASSERT_EQ(audio_->Mode(), AMODE_STOP);
        int ticks;
        {
            std::lock_guard<std::mutex> g(rec_.m);
            ticks = rec_.idleTicks;
        }
        if (c.inHand) seam.Release(test::PaStreamSeam::Open);
        else stuck.Release();
        // Two idle ticks: the thread has been round its loop since.
        ASSERT_TRUE(rec_.WaitFor([&] { return rec_.idleTicks >= ticks + 2; }));
        EXPECT_EQ(audio_->Mode(), AMODE_STOP);
        EXPECT_FALSE(audio_->StreamOpen());
        EXPECT_EQ(seam.OpenStreams(), 0);
        EXPECT_EQ(audio_->Queue().Count(), 0);
        if (!c.inHand) {
            EXPECT_EQ(seam.Count(test::PaStreamSeam::Open), 0);
        }
        size_t errorsBefore;
        {
            std::lock_guard<std::mutex> g(rec_.m);
            errorsBefore = rec_.errors.size();
        }
        // The other direction starts and is answered in time.
        if (c.capture) audio_->PlayStart(0, 0, 0);
        else audio_->CaptStart();
        EXPECT_EQ(audio_->Mode(), c.capture ? AMODE_PLAY : AMODE_CAPT);
        EXPECT_FALSE(audio_->NotResponding());
        EXPECT_TRUE(audio_->StreamOpen());
        audio_->Stop();
        {
            std::lock_guard<std::mutex> g(rec_.m);
            EXPECT_EQ(rec_.errors.size(), errorsBefore) << rec_.errors.back();
        }
        audio_.reset();
        EXPECT_EQ(seam.OpenStreams(), 0);
        std::lock_guard<std::mutex> g(rec_.m);
        rec_.errors.clear();
        rec_.idleTicks = rec_.opened = rec_.closed = 0;
    }
}

// A read error is reported, the stream reopened, and capture goes on.
TEST_F(AudioThread, ACaptureReadErrorReopensTheStream) {
    test::PaStreamSeam seam;
    EndsAudio ends{audio_};
    seam.Fail(test::PaStreamSeam::Read, paInternalError);
    Make(Params(), [&](TKAVAudioPA& a) { a.StreamApi = &seam; });
    audio_->CaptStart();
    ASSERT_TRUE(rec_.WaitFor([&] { return rec_.captureLevels.size() >= 10; }));
    EXPECT_EQ(audio_->Mode(), AMODE_CAPT);
    EXPECT_TRUE(audio_->StreamOpen());
    audio_->CaptStop();
    std::lock_guard<std::mutex> g(rec_.m);
    EXPECT_EQ(rec_.errors, std::vector<std::string>{"Pa_ReadStream: Internal PortAudio error"});
    EXPECT_EQ(rec_.opened, 2);
    EXPECT_EQ(rec_.closed, 2);
    EXPECT_EQ(seam.Count(test::PaStreamSeam::Open), 2);
    EXPECT_EQ(seam.OpenStreams(), 0);
}

// Overflows and underflows are normal operation: every second one since
// the stream was opened is a warning, nothing is an error.
TEST_F(AudioThread, OverflowsAndUnderflowsWarnAtEverySecondOne) {
    struct Case {
        bool capture;
        test::PaStreamSeam::Call call;
        PaError code;
        const char* warning;
    } cases[] = {
        {true, test::PaStreamSeam::Read, paInputOverflowed, "read overflowed (system too slow?)"},
        {false, test::PaStreamSeam::Write, paOutputUnderflowed, "write underflowed (system too slow?)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        test::PaStreamSeam seam;
        EndsAudio ends{audio_};
        seam.Fail(c.call, c.code, 5);
        Make(Params(), [&](TKAVAudioPA& a) { a.StreamApi = &seam; });
        if (c.capture) audio_->CaptStart();
        else audio_->PlayStart(0, 0, 0);
        ASSERT_TRUE(seam.WaitFor([&](const test::PaStreamSeam& s) { return s.CountLocked(c.call) >= 8; }));
        audio_.reset();
        std::lock_guard<std::mutex> g(rec_.m);
        EXPECT_EQ(rec_.warnings, (std::vector<std::string>{c.warning, c.warning}));
        EXPECT_TRUE(rec_.errors.empty()) << rec_.errors[0];
        rec_.warnings.clear();
    }
}

// A stream that cannot be opened or started is reported with the
// direction; no stream stays, the device counts as missing, the mode stays.
TEST_F(AudioThread, StreamOpenFailuresAreReportedWithTheirTexts) {
    struct Case {
        const char* name;
        bool capture;
        test::PaStreamSeam::Call call;
        PaError code;
        int32_t rate;
        const char* error;
    } cases[] = {
        {"capture open refused", true, test::PaStreamSeam::Open, paDeviceUnavailable, 8000,
         "CAPT: Device unavailable"},
        {"playback rate refused", false, test::PaStreamSeam::Open, paInvalidSampleRate, 8000,
         "PLAY: Invalid sample rate: 8000"},
        {"capture start refused", true, test::PaStreamSeam::Start, paInternalError, 8000,
         "CAPT: Internal PortAudio error"},
        {"playback start refused", false, test::PaStreamSeam::Start, paDeviceUnavailable, 8000,
         "PLAY: Device unavailable"},
        {"rate not listed", true, test::PaStreamSeam::Open, paNoError, 11000, "CAPT: Invalid sample rate: 11000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::PaStreamSeam seam;
        EndsAudio ends{audio_};
        if (c.code != paNoError) seam.Fail(c.call, c.code);
        TKAVAudioParams p = Params();
        p.InSampleRate = p.OutSampleRate = c.rate;
        Make(p, [&](TKAVAudioPA& a) { a.StreamApi = &seam; });
        if (c.capture) audio_->CaptStart();
        else audio_->PlayStart(0, 0, 0);
        EXPECT_EQ(audio_->Mode(), c.capture ? AMODE_CAPT : AMODE_PLAY);
        EXPECT_FALSE(audio_->StreamOpen());
        EXPECT_EQ(audio_->DeviceIndex(), -1);
        EXPECT_EQ(seam.OpenStreams(), 0);
        // Without a stream the thread keeps time: a level 0 per buffer.
        if (c.capture) {
            ASSERT_TRUE(rec_.WaitFor([&] { return !rec_.captureLevels.empty(); }));
        } else {
            ASSERT_TRUE(rec_.WaitFor([&] { return !rec_.playLevels.empty(); }));
        }
        audio_->Stop();
        audio_.reset();
        std::lock_guard<std::mutex> g(rec_.m);
        EXPECT_EQ(rec_.errors, std::vector<std::string>{c.error});
        EXPECT_EQ(rec_.opened, 0);
        if (c.capture) {
            EXPECT_EQ(rec_.captureLevels.front(), 0u);
        }
        rec_.errors.clear();
        rec_.captureLevels.clear();
        rec_.playLevels.clear();
    }
}

// The watchdog's abort ends a read the card hangs in.
TEST_F(AudioThread, NotRespondingAbortsTheStreamABlockedReadWaitsOn) {
    test::PaStreamSeam seam;
    EndsAudio ends{audio_};
    seam.HoldNext(test::PaStreamSeam::Read);
    Make(Params(), [&](TKAVAudioPA& a) { a.StreamApi = &seam; });
    audio_->CaptStart();
    ASSERT_FALSE(audio_->NotResponding());
    ASSERT_TRUE(seam.WaitHeld(test::PaStreamSeam::Read));
    audio_->SetNotResponding(true);
    EXPECT_TRUE(audio_->NotResponding());
    EXPECT_EQ(seam.AbortsDuringHeldTransfer(), 1);
    audio_->SetNotResponding(true);  // already marked: the abort is tried again
    EXPECT_EQ(seam.Count(test::PaStreamSeam::Abort), 2);
    seam.Release(test::PaStreamSeam::Read);
    // The aborted stream fails its read: reported, and capture reopens.
    ASSERT_TRUE(rec_.WaitFor([&] { return rec_.opened == 2; }));
    audio_->CaptStop();
    EXPECT_FALSE(audio_->NotResponding());  // answered in time again
    EXPECT_EQ(seam.StaleUses(), 0);
    std::lock_guard<std::mutex> g(rec_.m);
    ASSERT_EQ(rec_.errors.size(), 1u);
    EXPECT_EQ(rec_.errors[0].rfind("Pa_ReadStream: ", 0), 0u) << rec_.errors[0];
}

// The abort never touches a stream the thread is closing (it waits under
// the stream lock), and a close that hangs does not hang the caller.
TEST_F(AudioThread, NotRespondingNeverAbortsAStreamBeingClosed) {
    test::PaStreamSeam seam;
    EndsAudio ends{audio_};
    seam.Fail(test::PaStreamSeam::Read, paInternalError);
    seam.HoldNext(test::PaStreamSeam::Close);
    Make(Params(), [&](TKAVAudioPA& a) { a.StreamApi = &seam; });
    audio_->CaptStart();
    // The failed read closes the stream; the close hangs in the card.
    ASSERT_TRUE(seam.WaitHeld(test::PaStreamSeam::Close));
    auto call = std::async(std::launch::async, [&] { audio_->SetNotResponding(true); });
    if (call.wait_for(10s) != std::future_status::ready) {
        seam.Release(test::PaStreamSeam::Close);
        call.wait();
        FAIL() << "SetNotResponding hung while the stream was being closed";
    }
    EXPECT_TRUE(audio_->NotResponding());
    seam.Release(test::PaStreamSeam::Close);
    ASSERT_TRUE(rec_.WaitFor([&] { return rec_.opened == 2; }));  // reopened after the error
    audio_->CaptStop();
    EXPECT_EQ(seam.StaleUses(), 0);
    EXPECT_EQ(seam.Count(test::PaStreamSeam::Abort), 1);  // the thread's own, before its close
}

// An abort left out because the stream was being closed is tried again by
// the next call, once a read hangs in the reopened stream.
TEST_F(AudioThread, NotRespondingTriesASkippedAbortAgain) {
    test::PaStreamSeam seam;
    EndsAudio ends{audio_};
    seam.Fail(test::PaStreamSeam::Read, paInternalError);
    seam.HoldNext(test::PaStreamSeam::Close);
    Make(Params(), [&](TKAVAudioPA& a) { a.StreamApi = &seam; });
    audio_->CaptStart();
    ASSERT_TRUE(seam.WaitHeld(test::PaStreamSeam::Close));
    audio_->SetNotResponding(true);  // the close holds the stream lock: no abort
    EXPECT_EQ(seam.Count(test::PaStreamSeam::Abort), 1);  // the thread's own, before its close
    seam.HoldNext(test::PaStreamSeam::Read);
    seam.Release(test::PaStreamSeam::Close);
    ASSERT_TRUE(seam.WaitHeld(test::PaStreamSeam::Read));  // in the reopened stream
    audio_->SetNotResponding(true);
    EXPECT_EQ(seam.AbortsDuringHeldTransfer(), 1);
    seam.Release(test::PaStreamSeam::Read);
    ASSERT_TRUE(rec_.WaitFor([&] { return rec_.opened == 3; }));  // the aborted read failed: reopened
    audio_->CaptStop();
    EXPECT_EQ(seam.StaleUses(), 0);
}

// A driver that hangs in its close holds the stream lock: every start
// still returns within its time-out, reported as one, and the stream the
// mode wants is opened once the driver lets go.
TEST_F(AudioThread, StartsReturnInTimeWhileTheDriverHangsInAClose) {
    struct Case {
        const char* name;
        int call;  // 0 PlayStart, 1 CaptStart, 2 CaptStartBack
        TKAVAudioMode mode;
        const char* timeout;
    } cases[] = {
        {"playback", 0, AMODE_PLAY, "HW_START_PLAY: timeout: 1500"},
        {"capture", 1, AMODE_CAPT, "HW_START_CAPT: timeout: 1500"},
        {"background capture", 2, AMODE_CAPT_BACK, "HW_START_CAPT_BACK: timeout: 1500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::PaStreamSeam seam;
        EndsAudio ends{audio_};
        seam.Fail(test::PaStreamSeam::Read, paInternalError);
        seam.HoldNext(test::PaStreamSeam::Close);
        Make(Params(), [&](TKAVAudioPA& a) { a.StreamApi = &seam; });
        audio_->CaptStart();
        ASSERT_TRUE(seam.WaitHeld(test::PaStreamSeam::Close));
        audio_->Stop();  // times out: the thread is in the close
        ASSERT_EQ(audio_->Mode(), AMODE_STOP);
        Forget();
        const uint32_t start = GetTickMs();
        auto call = std::async(std::launch::async, [&] {
            if (c.call == 0) audio_->PlayStart(80, 1200, 0);
            else if (c.call == 1) audio_->CaptStart();
            else audio_->CaptStartBack();
        });
        if (call.wait_for(10s) != std::future_status::ready) {
            seam.Release(test::PaStreamSeam::Close);
            call.wait();
            FAIL() << "the start hung while the driver hung in its close";
        }
        EXPECT_LT(TickElapsed(start, GetTickMs()), 5000u);
        EXPECT_EQ(audio_->Mode(), c.mode);
        EXPECT_TRUE(audio_->NotResponding());
        {
            std::lock_guard<std::mutex> g(rec_.m);
            EXPECT_EQ(rec_.errors, std::vector<std::string>{c.timeout});
        }
        seam.Release(test::PaStreamSeam::Close);
        ASSERT_TRUE(rec_.WaitFor([&] { return audio_->StreamOpen(); }));
        EXPECT_EQ(audio_->Mode(), c.mode);
        audio_->Stop();
        audio_.reset();
        EXPECT_EQ(seam.OpenStreams(), 0);
        EXPECT_EQ(seam.StaleUses(), 0);
        Forget();
    }
}

// A start that timed out while the card hung in its open leaves the mode
// wanting a stream: the thread opens it once the card lets go, and capture
// carries audio again after the engine's next start.
TEST_F(AudioThread, AStartThatTimedOutStillGetsItsStream) {
    struct Case {
        const char* name;
        bool capture;
    } cases[] = {{"capture", true}, {"playback", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::PaStreamSeam seam;
        EndsAudio ends{audio_};
        seam.HoldNext(test::PaStreamSeam::Open);
        Make(Params(), [&](TKAVAudioPA& a) { a.StreamApi = &seam; });
        if (c.capture) audio_->CaptStartBack();
        else audio_->PlayStart(0, 1200, 0);
        EXPECT_TRUE(audio_->NotResponding());
        ASSERT_TRUE(seam.WaitHeld(test::PaStreamSeam::Open));
        seam.Release(test::PaStreamSeam::Open);
        if (c.capture) {
            audio_->CaptStart();
            EXPECT_EQ(audio_->Mode(), AMODE_CAPT);
            // Captured blocks of the tone, queued for transmission.
            ASSERT_TRUE(rec_.WaitFor([&] {
                for (uint32_t l : rec_.captureLevels)
                    if (l > kLevelCaptQueued) return true;
                return false;
            })) << "nothing captured";
        } else {
            ASSERT_TRUE(rec_.WaitFor([&] { return rec_.opened >= 2; }));
            EXPECT_EQ(audio_->Mode(), AMODE_PLAY);
        }
        EXPECT_TRUE(audio_->StreamOpen());
        audio_->Stop();
        audio_.reset();
        EXPECT_EQ(seam.OpenStreams(), 0);
        Forget();
    }
}

// A playback device that stops taking writes: every write fails and the
// card says it has no room. The drain still ends (the engine then ends the
// reception and releases PTT) rather than waiting for audio that cannot be
// played.
TEST_F(AudioThread, ADeviceThatStopsTakingWritesEndsTheDrain) {
    test::PaStreamSeam seam;
    EndsAudio ends{audio_};
    seam.PaceTransfers(80);
    Make(Params(), [&](TKAVAudioPA& a) { a.StreamApi = &seam; });
    audio_->PlayStart(160, 1200, 0);  // two buffers of pre-buffer
    ASSERT_TRUE(audio_->StreamOpen());
    EXPECT_GE(seam.Count(test::PaStreamSeam::WriteAvailable), 1);  // asked through the card's calls
    std::vector<void*> b = Blocks(10, 1000);
    audio_->PlayPCMArray(b.data(), 10);
    seam.ReportWriteAvailable(0);
    seam.Fail(test::PaStreamSeam::Write, paDeviceUnavailable, 1000000);
    ASSERT_TRUE(seam.WaitFor([](const test::PaStreamSeam& s) { return s.CountLocked(test::PaStreamSeam::Open) >= 4; }));
    // The drain ends while the card keeps refusing. Each reopen starts a new
    // pre-buffer, so the flag may read false for a moment between two
    // failed writes; the engine ends the reception at a report that finds
    // it true, so what matters is that it comes.
    bool drained = false;
    for (int i = 0; i < 500 && !drained; ++i) {
        drained = audio_->QueueDrained();
        if (!drained) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(drained);
    EXPECT_EQ(audio_->Mode(), AMODE_PLAY);
    audio_->PlayStop();
    audio_.reset();
    EXPECT_EQ(seam.OpenStreams(), 0);
}

// A stop the card does not let the thread answer times out after three
// device buffers, the stream's latency and 1500 ms; the stream is closed
// once the card lets go.
TEST_F(AudioThread, StopsThatTimeOutNameTheirStepAndWait) {
    struct Case {
        bool capture;
        test::PaStreamSeam::Call call;
        const char* step;
    } cases[] = {
        {true, test::PaStreamSeam::Read, "HW_STOP_CAPT"},
        {false, test::PaStreamSeam::Write, "HW_STOP_PLAY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        test::PaStreamSeam seam;
        EndsAudio ends{audio_};
        seam.HoldNext(c.call);
        Make(Params(), [&](TKAVAudioPA& a) { a.StreamApi = &seam; });
        if (c.capture) audio_->CaptStart();
        else audio_->PlayStart(0, 0, 0);
        ASSERT_TRUE(seam.WaitHeld(c.call));
        const int32_t latency = audio_->StreamLatencyMs();
        const uint32_t start = GetTickMs();
        audio_->Stop();
        EXPECT_GE(TickElapsed(start, GetTickMs()), uint32_t(3 * 2 * 40 + latency + 1500));
        EXPECT_EQ(audio_->Mode(), AMODE_STOP);
        EXPECT_TRUE(audio_->NotResponding());
        {
            std::lock_guard<std::mutex> g(rec_.m);
            ASSERT_FALSE(rec_.errors.empty());
            EXPECT_EQ(rec_.errors.back(), FormatA("%s: timeout: %d", c.step, 3 * 2 * 40 + latency + 1500));
        }
        seam.Release(c.call);
        ASSERT_TRUE(seam.WaitFor([](const test::PaStreamSeam& s) { return s.CountLocked(test::PaStreamSeam::Close) >= 1; }));
        ASSERT_TRUE(rec_.WaitFor([&] { return !audio_->StreamOpen(); }));
        EXPECT_EQ(seam.OpenStreams(), 0);
        // A start answered in time: the thread counts as responding again.
        if (c.capture) audio_->CaptStart();
        else audio_->PlayStart(0, 0, 0);
        EXPECT_FALSE(audio_->NotResponding());
        EXPECT_TRUE(audio_->StreamOpen());
        audio_->Stop();
        audio_.reset();
        std::lock_guard<std::mutex> g(rec_.m);
        rec_.errors.clear();
    }
}

// The limiter drops real blocks: they go back to the pool at once, in runs
// of five, the excess of one call carried to the next.
TEST_F(AudioThread, PlayLatencyLimiterDropsBlocksBackToThePool) {
    test::PaStreamSeam seam;
    EndsAudio ends{audio_};
    seam.HoldNext(test::PaStreamSeam::Write);  // the queue is not played meanwhile
    Make(Params(), [&](TKAVAudioPA& a) { a.StreamApi = &seam; });
    audio_->PlayStart(80, 1200, 0);  // one buffer (2 blocks) of pre-buffer, 30 blocks of limit
    ASSERT_TRUE(seam.WaitHeld(test::PaStreamSeam::Write));
    struct Step {
        int n;
        int32_t queued, pending;
        uint32_t dropped;
    } steps[] = {
        {34, 34, 0, 0},  // exactly the limit: pre-buffer + limit + 2
        {1, 34, 4, 1},   // one over: a run of 5, 4 of it still to come
        {6, 34, 3, 6},   // the 4 pending, then 2 of the next run of 5
    };
    uint32_t dropped = 0;
    for (const Step& st : steps) {
        SCOPED_TRACE(st.n);
        std::vector<void*> b = Blocks(st.n, 100);
        audio_->PlayPCMArray(b.data(), st.n);
        dropped += st.dropped;
        EXPECT_EQ(audio_->Queue().Count(), st.queued);
        EXPECT_EQ(audio_->PendingDrop(), st.pending);
        EXPECT_EQ(pool_.FreeList().Count(), 750 - st.queued);  // every dropped block is back
    }
    uint32_t byLimit = 9, byQueue = 9;
    audio_->TakeSkippedBlockCounts(byLimit, byQueue);
    EXPECT_EQ(byLimit, dropped);
    EXPECT_EQ(byQueue, 0u);
    audio_->TakeSkippedBlockCounts(byLimit, byQueue);
    EXPECT_EQ(byLimit, 0u);
    seam.Release(test::PaStreamSeam::Write);
    audio_->PlayStop();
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
    delete raw;  // waits until the detached body has let go of it
}

}  // namespace
}  // namespace nuv
