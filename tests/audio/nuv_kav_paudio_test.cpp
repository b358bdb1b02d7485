// The audio thread's capture, playback, settings and reported failures.
// ctest: threaded
#include "tests/audio/audio_thread_fixture.h"

namespace nuv {
namespace {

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

}  // namespace
}  // namespace nuv
