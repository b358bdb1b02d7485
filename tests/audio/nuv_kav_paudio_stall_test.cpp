// The audio thread when the card or its driver hangs, stalls or answers
// late: starts and stops that time out, a driver held in a read, a close or
// an open, a device that stops taking writes, a thread that never ends.
// ctest: threaded
#include "tests/audio/audio_thread_fixture.h"

namespace nuv {
namespace {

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
// mode wants is opened once the driver lets go. The close is a stop's, so
// no read error reopens capture on its own: only the owed stream can.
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
        Make(Params(), [&](TKAVAudioPA& a) { a.StreamApi = &seam; });
        audio_->CaptStart();
        ASSERT_EQ(seam.Count(test::PaStreamSeam::Open), 1);
        seam.HoldNext(test::PaStreamSeam::Close);
        audio_->Stop();  // times out: the thread hangs in the stop's close
        ASSERT_TRUE(seam.WaitHeld(test::PaStreamSeam::Close));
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
        // A stream opened after the close: the flag of the old one, still
        // set while its close hung, says nothing.
        ASSERT_TRUE(rec_.WaitFor([&] { return rec_.opened == 1; })) << "the owed stream was never opened";
        EXPECT_EQ(seam.Count(test::PaStreamSeam::Open), 2);
        EXPECT_EQ(seam.OpenStreams(), 1);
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

// Polls until the thread's mark reads as wanted, within 15 s.
bool MarkBecomes(TKAVAudioPA& a, bool want) {
    for (int i = 0; i < 1500 && a.NotResponding() != want; ++i) std::this_thread::sleep_for(10ms);
    return a.NotResponding() == want;
}

// A start that timed out while the card hung in its open is owed its
// stream, and the not-responding mark its time-out set clears once the card
// lets go and the owed stream has moved a buffer: blocks played from then
// on reach the card, captured blocks and levels reach the engine. While the
// first transfer still hangs the mark stays; a mark set again meanwhile
// (the engine's watchdog) is not the owed start's to clear.
TEST_F(AudioThread, AnOwedStreamThatMovesAudioClearsTheMark) {
    struct Case {
        const char* name;
        bool capture;
        bool markedAgain;  // SetNotResponding(true) while the first transfer hangs
    } cases[] = {
        {"playback", false, false},
        {"capture", true, false},
        {"playback, the watchdog marks it meanwhile", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::PaStreamSeam seam;
        EndsAudio ends{audio_};
        const test::PaStreamSeam::Call transfer = c.capture ? test::PaStreamSeam::Read : test::PaStreamSeam::Write;
        std::atomic<int> written{0};
        seam.PaceTransfers(80);  // a clocked card: one device buffer per 80 ms
        seam.HoldNext(test::PaStreamSeam::Open);
        Make(Params(), [&](TKAVAudioPA& a) {
            a.StreamApi = &seam;
            a.OnPlayWrittenProbe = [&](void* const*, int32_t n, int64_t) { written += n; };
        });
        if (c.capture) audio_->CaptStart();
        else audio_->PlayStart(0, 0, 0);
        ASSERT_TRUE(audio_->NotResponding());
        ASSERT_TRUE(seam.WaitHeld(test::PaStreamSeam::Open));
        seam.HoldNext(transfer);
        seam.Release(test::PaStreamSeam::Open);
        // The stream opened for the given-up start is closed; the owed one
        // opens, and its first transfer hangs: still not responding.
        ASSERT_TRUE(seam.WaitHeld(transfer));
        EXPECT_EQ(seam.Count(test::PaStreamSeam::Open), 2);
        EXPECT_TRUE(audio_->NotResponding());
        if (c.markedAgain) audio_->SetNotResponding(true);
        seam.Release(transfer);
        if (c.markedAgain) {
            // The aborted stream is reopened and plays, but the mark is the
            // watchdog's: it stays, and played blocks are still refused.
            const int writes = seam.Count(test::PaStreamSeam::Write);
            ASSERT_TRUE(seam.WaitFor(
                [&](const test::PaStreamSeam& s) { return s.CountLocked(test::PaStreamSeam::Write) >= writes + 3; }));
            EXPECT_TRUE(audio_->NotResponding());
            std::vector<void*> b = Blocks(10, 1000);
            audio_->PlayPCMArray(b.data(), 10);
            EXPECT_EQ(audio_->Queue().Count(), 0);
        } else {
            ASSERT_TRUE(MarkBecomes(*audio_, false)) << "the owed stream runs, still marked not responding";
            if (c.capture) {
                Forget();
                // Blocks of the tone queued for transmission, and their levels.
                ASSERT_TRUE(rec_.WaitFor([&] {
                    for (uint32_t l : rec_.captureLevels)
                        if (l > kLevelCaptQueued + 1000) return true;
                    return false;
                })) << "nothing captured";
                EXPECT_GE(audio_->Queue().Count(), 2);
            } else {
                std::vector<void*> b = Blocks(100, 1000);
                audio_->PlayPCMArray(b.data(), 100);
                for (int i = 0; i < 1500 && written.load() < 100; ++i) std::this_thread::sleep_for(10ms);
                EXPECT_EQ(written.load(), 100) << "blocks played after the owed stream opened";
            }
        }
        audio_->Stop();
        audio_.reset();
        EXPECT_EQ(seam.OpenStreams(), 0);
        EXPECT_EQ(seam.StaleUses(), 0);
        Forget();
    }
}

// A device search that is slow but ends (many sound devices, a slow plugin)
// is no time-out: the start's wait begins once the search is done, and the
// reception is played whole. (A search that cannot have the stream lock is
// one: StartsReturnInTimeWhileTheDriverHangsInAClose.)
TEST_F(AudioThread, AStartWhoseDeviceSearchIsSlowIsNoTimeOut) {
    struct Case {
        const char* name;
        int call;  // 0 PlayStart, 1 CaptStart, 2 CaptStartBack
    } cases[] = {{"playback", 0}, {"capture", 1}, {"background capture", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::PaStreamSeam seam;
        EndsAudio ends{audio_};
        std::atomic<int> written{0};
        seam.PaceTransfers(80);
        Make(Params(), [&](TKAVAudioPA& a) {
            a.StreamApi = &seam;
            a.OnDeviceSearchProbe = [&] { seam.DeviceSearch(); };
            a.OnPlayWrittenProbe = [&](void* const*, int32_t n, int64_t) { written += n; };
        });
        seam.SlowDeviceSearch(2000);
        const uint32_t start = GetTickMs();
        if (c.call == 0) audio_->PlayStart(80, 0, 0);
        else if (c.call == 1) audio_->CaptStart();
        else audio_->CaptStartBack();
        EXPECT_GE(TickElapsed(start, GetTickMs()), 2000u);  // the search was the start's
        EXPECT_EQ(seam.Searches(), 1);
        EXPECT_FALSE(audio_->NotResponding());
        EXPECT_TRUE(audio_->StreamOpen());
        {
            std::lock_guard<std::mutex> g(rec_.m);
            EXPECT_TRUE(rec_.errors.empty()) << rec_.errors.front();
        }
        if (c.call == 0) {
            std::vector<void*> b = Blocks(50, 1000);
            audio_->PlayPCMArray(b.data(), 50);
            for (int i = 0; i < 1500 && written.load() < 50; ++i) std::this_thread::sleep_for(10ms);
            EXPECT_EQ(written.load(), 50) << "the reception was not played whole";
        } else {
            ASSERT_TRUE(rec_.WaitFor([&] { return !rec_.captureLevels.empty(); }));
        }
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
