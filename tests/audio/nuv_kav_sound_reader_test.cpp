// The sound player thread with real files, the real 750-buffer pool and
// the built-in sounds.
// ctest: threaded
#include "audio/nuv_kav_sound_reader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "audio/nuv_kav_builtin_sounds.h"
#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_fileutils.h"
#include "tests/support/peers.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

using namespace std::chrono_literals;

// The shell's exit status decides: a program that cannot be found gives a non-zero status, just as
// a failing one does. The output is thrown away.
#define REQUIRE_SOX() TRESSEL_NEED_PEER(std::system("sox --version >/dev/null 2>&1") == 0, "sox is missing")

// Each UTF-16 unit is cut to one char, so the result is right for ASCII text alone. Keep file
// names and expected messages in these tests ASCII.
std::string Narrow(const UnicodeString& s) { return std::string(s.begin(), s.end()); }

// What the player reported, for the test thread to wait on.
struct Events {
    // Guards the lists and counters below. The callbacks run while the test waits, so the test
    // takes this lock too before it reads them with a player alive.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> errors;
    std::vector<int> started;
    int finished = 0;
    int externalStarted = 0;

    // The predicate runs with m held: it may read the fields directly but must not lock m itself.
    // On a timeout the result is the predicate's last value, so a false return means the state was
    // not reached.
    template <class Pred>
    bool WaitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, limit, pred);
    }
};

// Fixture that runs one player against a shared buffer pool. A test fills sounds_ and system_,
// calls Make, starts a sound, then plays the engine's part with DrainUntilFinished and compares
// the sample count and the reports in ev_.
class SoundReader : public test::TempDirTest {
protected:
    SoundReader() : TempDirTest("player") {}

    void SetUp() override {
        TempDirTest::SetUp();
        system_.ConfigDir = WidenA(dir_ + "/");
        sounds_.SoundsDir = u"sounds";
        ASSERT_EQ(std::system(("mkdir -p " + dir_ + "/sounds").c_str()), 0);
    }

    // The reader goes first, so that the blocks it still holds are back before the count. 750 is
    // the whole of pool_, which makes this a leak check on each test, including those that stop
    // with blocks unread.
    void TearDown() override {
        reader_.reset();
        EXPECT_EQ(pool_.FreeList().Count(), 750) << "pool buffers lost";
        TempDirTest::TearDown();
    }

    // Call it after the settings are filled in and before any sound is asked for, so that no
    // report is lost. The callbacks store their news under ev_.m before they notify, so a waiter
    // cannot miss a change between its check and its sleep.
    void Make() {
        reader_ = std::make_unique<TKAVSoundReader>(pool_, system_, sounds_);
        reader_->OnError = [this](const UnicodeString& t) {
            std::lock_guard<std::mutex> g(ev_.m);
            ev_.errors.push_back(Narrow(t));
            ev_.cv.notify_all();
        };
        reader_->OnServiceSoundStarted = [this](uint8_t k) {
            std::lock_guard<std::mutex> g(ev_.m);
            ev_.started.push_back(k);
            ev_.cv.notify_all();
        };
        reader_->OnSoundFinished = [this] {
            std::lock_guard<std::mutex> g(ev_.m);
            ++ev_.finished;
            ev_.cv.notify_all();
        };
        reader_->OnExternalSoundStarted = [this] {
            std::lock_guard<std::mutex> g(ev_.m);
            ++ev_.externalStarted;
            ev_.cv.notify_all();
        };
        // Nothing is stored here: the number of ready blocks is asked of the reader itself, so
        // this callback just wakes the waiter to look again.
        reader_->OnBlocksReady = [this] { ev_.cv.notify_all(); };
    }

    // Takes blocks out as the engine would, until the sound has finished
    // and the ring is empty; returns the samples.
    std::vector<int16_t> DrainUntilFinished(int finishedCount = 1) {
        std::vector<int16_t> out;
        auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            void* blocks[16];
            int32_t n = reader_->PopBlocks(blocks, 16);
            for (int32_t i = 0; i < n; ++i) {
                const int16_t* p = static_cast<const int16_t*>(blocks[i]);
                // A block is 640 bytes, that is 320 samples of 16 bits or 40 ms at 8000 Hz. The
                // samples are copied before the buffer goes back, because the pool may hand it out
                // again at once.
                out.insert(out.end(), p, p + 320);
                pool_.ReturnBuffer(blocks[i]);
            }
            // As long as blocks come, keep taking them; the end and the deadline are looked at
            // after an empty pop.
            if (n > 0) continue;
            {
                std::unique_lock<std::mutex> g(ev_.m);
                // Both conditions are needed: the finish report can arrive while the last blocks
                // still lie in the ring. finishedCount is a running total, because ev_.finished is
                // not reset here; a second sound in the same test waits for 2.
                if (ev_.finished >= finishedCount && reader_->ReadyBlockCount() == 0) break;
                // The short limit covers OnBlocksReady, which notifies without the lock: a wake-up
                // that falls between the check and the wait costs 50 ms at most.
                ev_.cv.wait_for(g, 50ms);
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "sound did not finish";
                break;
            }
        }
        return out;
    }

    // The assertion returns from this helper and not from the calling test. The arguments reach
    // the shell unquoted, so paths in them must hold no spaces.
    void Sox(const std::string& args) {
        ASSERT_EQ(std::system(("sox " + args + " 2>/dev/null").c_str()), 0) << args;
    }

    TNuvPoolBuffers pool_{640, 750};
    TKAVSystemParameters system_;
    TKAVSoundParameters sounds_;
    Events ev_;
    // Declared last and therefore destroyed first, while the pool, the settings and the events
    // that its callbacks use still exist.
    std::unique_ptr<TKAVSoundReader> reader_;
};

TEST(BuiltinSounds, SizesBlocksAndHeader) {
    // The sizes follow from a 60-byte header plus 65 bytes for each GSM block of 320 samples: 60 +
    // 6 * 65 = 450, 60 + 10 * 65 = 710, 60 + 30 * 65 = 2010. The block counts return below as the
    // lengths of the fallback sounds.
    struct Case {
        int index;
        size_t bytes;
        uint32_t blocks;
    } cases[] = {{1, 450, 6}, {2, 710, 10}, {3, 2010, 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        const std::string& f = BuiltinSoundFile(c.index);
        EXPECT_EQ(f.size(), c.bytes);
        EXPECT_EQ(f.substr(40, 4), "fact");
        EXPECT_EQ(f.substr(52, 4), "data");
        uint32_t dataSize;
        // The data size is the last header field, at bytes 56 to 59. It is copied in the host's
        // byte order, which matches the file on a little-endian machine.
        std::memcpy(&dataSize, f.data() + 56, 4);
        EXPECT_EQ(dataSize, c.blocks * 65);
    }
    EXPECT_THROW(BuiltinSoundFile(4), Exception);
}

TEST_F(SoundReader, BuiltinSoundsReadAsGsmInSox) {
    REQUIRE_SOX();
    for (int i = 1; i <= 3; ++i) {
        std::string name = P("b" + std::to_string(i) + ".wav");
        test::PutFile(name, BuiltinSoundFile(i));
        // Each query prints one line, in this order. The && stops at the first query that fails,
        // so a file that is refused leaves the text short and the comparison fails.
        FILE* p = popen(("soxi -r " + name + " && soxi -c " + name + " && soxi -e " + name).c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[256] = {};
        size_t n = fread(buf, 1, sizeof buf - 1, p);
        pclose(p);
        EXPECT_EQ(std::string(buf, n), "8000\n1\nGSM\n");
    }
}

TEST_F(SoundReader, MissingFilePlaysTheBuiltinSoundWithItsReason) {
    sounds_.SoundFiles[csnd_Courtesy] = u"nothere.wav";
    Make();
    // With 0 as the second argument the fallback is reported and the start announced; the next
    // test passes 1 and expects neither.
    reader_->PlayServiceSound(csnd_Courtesy, 0);
    std::vector<int16_t> pcm = DrainUntilFinished();
    EXPECT_EQ(pcm.size(), 6u * 320);  // built-in sound 1
    std::lock_guard<std::mutex> g(ev_.m);
    ASSERT_EQ(ev_.errors.size(), 1u);
    EXPECT_EQ(ev_.errors[0], "external file \"" + dir_ + "/sounds/nothere.wav\" not found: use [INTERNAL]");
    EXPECT_EQ(ev_.started, std::vector<int>{csnd_Courtesy});
    // An empty name tells that the built-in sound was played instead of the file.
    EXPECT_EQ(Narrow(reader_->GetServiceSoundFile(csnd_Courtesy)), "");
}

TEST_F(SoundReader, QuietSoundReportsNothing) {
    sounds_.SoundFiles[csnd_Error] = u"nothere.wav";
    Make();
    reader_->PlayServiceSound(csnd_Error, 1);
    EXPECT_EQ(DrainUntilFinished().size(), 30u * 320);  // built-in sound 3
    std::lock_guard<std::mutex> g(ev_.m);
    EXPECT_TRUE(ev_.errors.empty());
    EXPECT_TRUE(ev_.started.empty());
}

TEST_F(SoundReader, ResampledFileOrBuiltinByAudioFilesConvert) {
    REQUIRE_SOX();
    Sox("-n -r 44100 -c 2 -b 16 " + P("sounds/hi.wav") + " synth 0.4 sine 800 vol 0.5");
    sounds_.SoundFiles[csnd_Connect] = u"hi.wav";
    system_.AudioFilesConvert = true;
    Make();
    reader_->PlayServiceSound(csnd_Connect, 0);
    std::vector<int16_t> pcm = DrainUntilFinished();
    // 0.4 s at 8000 Hz is 3200 samples. Built-in sound 2 has the same length, so the size cannot
    // tell the two apart: the file name here and the error text in the second half do.
    EXPECT_EQ(pcm.size(), 10u * 320);  // 3200 samples: exactly 10 blocks
    EXPECT_EQ(Narrow(reader_->GetServiceSoundFile(csnd_Connect)), dir_ + "/sounds/hi.wav");
    // With the first player gone, the setting and the counter can be changed without a lock.
    reader_.reset();

    system_.AudioFilesConvert = false;
    ev_.finished = 0;
    Make();
    reader_->PlayServiceSound(csnd_Connect, 0);
    EXPECT_EQ(DrainUntilFinished().size(), 10u * 320);  // built-in sound 2
    std::lock_guard<std::mutex> g(ev_.m);
    ASSERT_FALSE(ev_.errors.empty());
    EXPECT_EQ(ev_.errors.back(),
              "external file \"" + dir_ + "/sounds/hi.wav\" has sample rate not 8000 hz: use [INTERNAL]");
}

// 52 channels of 32-bit samples: 208-byte frames, whose decoding once ran
// past the decoder's 64 KB raw buffer.
TEST_F(SoundReader, WideFramesAreMixedDownWithinTheDecodersBuffers) {
    // 1600 frames of 208 bytes are 332800 bytes, several times what the raw buffer holds, so the
    // decoder has to refill it within one sound.
    test::PutFile(P("sounds/wide.wav"), test::GetFile(std::string(TRESSEL_TEST_DATA_DIR) + "/wav_wide/wide52x32.wav"));
    sounds_.SoundFiles[csnd_Connect] = u"wide.wav";
    Make();
    reader_->PlayServiceSound(csnd_Connect, 0);
    std::vector<int16_t> pcm = DrainUntilFinished();
    ASSERT_EQ(pcm.size(), 5u * 320);  // 1600 frames
    int peak = 0;
    // Widened to int first, so that -32768 has a positive counterpart.
    for (int16_t v : pcm) peak = std::max(peak, std::abs(int(v)));
    // Every channel holds the same half-scale tone: so does the mix.
    EXPECT_NEAR(peak, 16383, 200);
    std::lock_guard<std::mutex> g(ev_.m);
    // The text after << is evaluated when the check fails, and then errors[0] exists.
    EXPECT_TRUE(ev_.errors.empty()) << ev_.errors[0];
    EXPECT_EQ(Narrow(reader_->GetServiceSoundFile(csnd_Connect)), dir_ + "/sounds/wide.wav");
}

TEST_F(SoundReader, FileTheDecoderRefusesFallsBackToTheBuiltinSound) {
    REQUIRE_SOX();
    // The probe accepts any GSM header; the decoder wants mono.
    Sox("-n -r 8000 -c 1 -e gsm-full-rate " + P("sounds/g.wav") + " synth 0.2 sine 500");
    std::string g = test::GetFile(P("sounds/g.wav"));
    // After the four letters come a 4-byte chunk size and a 2-byte format tag, so offset 10 is the
    // low byte of the channel count. The header now claims two channels while the data stays as it
    // was.
    g[g.find("fmt ") + 10] = 2;
    test::PutFile(P("sounds/g.wav"), g);
    sounds_.SoundFiles[csnd_Reject] = u"g.wav";
    Make();
    reader_->PlayServiceSound(csnd_Reject, 0);
    EXPECT_EQ(DrainUntilFinished().size(), 30u * 320);
    std::lock_guard<std::mutex> l(ev_.m);
    ASSERT_EQ(ev_.errors.size(), 1u);
    EXPECT_EQ(ev_.errors[0], "external file \"" + dir_ + "/sounds/g.wav\": Not mono sound: use [INTERNAL]");
}

TEST_F(SoundReader, ExternalFilesWithABadOneInTheMiddle) {
    REQUIRE_SOX();
    Sox("-n -r 8000 -c 1 -b 16 " + P("a.wav") + " synth 0.2 sine 500");
    test::PutFile(P("b.wav"), "this is not a wave file");
    Sox("-n -r 8000 -c 1 -b 16 " + P("c.wav") + " synth 0.1 sine 700");
    Make();
    for (const char* n : {"a.wav", "b.wav", "c.wav"}) reader_->AddExternalFile(WidenA(P(n)));
    EXPECT_EQ(reader_->ExternalFileCount(), 3);
    reader_->PlayNextExternalFile();
    std::vector<int16_t> pcm = DrainUntilFinished();
    // 1600 samples fill 5 blocks exactly; 800 samples are 2.5 blocks and take 3. The bad file adds
    // nothing to the audio.
    EXPECT_EQ(pcm.size(), 5u * 320 + 3u * 320);  // 0.2 s, then 0.1 s padded to a block
    std::lock_guard<std::mutex> g(ev_.m);
    EXPECT_EQ(ev_.finished, 1);
    // The file of unknown format never counts as started, and the finish report comes once for the
    // whole list, not once for each file.
    EXPECT_EQ(ev_.externalStarted, 2);
    ASSERT_EQ(ev_.errors.size(), 1u);
    EXPECT_EQ(ev_.errors[0], "external file \"" + P("b.wav") + "\": unknown format");
    UnicodeString s1, s2, s3;
    EXPECT_TRUE(reader_->PopStartedExternalFile(s1));
    EXPECT_TRUE(reader_->PopStartedExternalFile(s2));
    EXPECT_FALSE(reader_->PopStartedExternalFile(s3));
    EXPECT_EQ(Narrow(s2), P("c.wav"));
}

// Reads of sound data (the header reads are small) from the files with
// these inode numbers fail with EIO: no real file fails a read at will.
std::atomic<ino_t> gBadInodes[2] = {};
ssize_t ReadFailingData(int fd, void* buffer, size_t count) {
    struct stat st;
    // The size test lets the header through, so the file is accepted and the failure strikes in
    // the middle of playing. The file is known by its inode because the hook receives a
    // descriptor, not a path.
    if (count > 128 && ::fstat(fd, &st) == 0 && (st.st_ino == gBadInodes[0] || st.st_ino == gBadInodes[1])) {
        errno = EIO;
        return -1;
    }
    return ::read(fd, buffer, count);
}

ino_t Inode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Takes the expected text from the function that raises the error, so the test does not depend on
// the system's wording for EIO.
std::string ReadErrorText(const std::string& file) {
    try {
        RaiseFileReadError(EIO, file);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A read error ends the sound once: reported once, OnSoundFinished fires
// once, queued external files go on with the next one.
TEST_F(SoundReader, AReadErrorEndsTheSoundOnce) {
    REQUIRE_SOX();
    Sox("-n -r 8000 -c 1 -b 16 " + P("sounds/bad.wav") + " synth 0.2 sine 500");
    Sox("-n -r 8000 -c 1 -b 16 " + P("bad2.wav") + " synth 0.2 sine 500");
    Sox("-n -r 8000 -c 1 -b 16 " + P("c.wav") + " synth 0.1 sine 700");
    gBadInodes[0].store(Inode(P("sounds/bad.wav")));
    gBadInodes[1].store(Inode(P("bad2.wav")));
    sounds_.SoundFiles[csnd_Error] = u"bad.wav";
    struct Case {
        const char* name;
        bool service;
    } cases[] = {{"service sound", true}, {"external files", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        {
            std::lock_guard<std::mutex> g(ev_.m);
            ev_.errors.clear();
            ev_.finished = 0;
            ev_.externalStarted = 0;
        }
        reader_->FileReadFn = ReadFailingData;
        std::vector<int16_t> pcm;
        if (c.service) {
            reader_->PlayServiceSound(csnd_Error, 0);
            pcm = DrainUntilFinished();
            // After the file has been accepted there is no fallback: a read error leaves silence
            // and no built-in sound steps in.
            EXPECT_TRUE(pcm.empty());
        } else {
            reader_->AddExternalFile(WidenA(P("bad2.wav")));
            reader_->AddExternalFile(WidenA(P("c.wav")));
            reader_->PlayNextExternalFile();
            pcm = DrainUntilFinished();
            EXPECT_EQ(pcm.size(), 3u * 320);  // c.wav, 0.1 s padded to a block
        }
        // The player is idle again and plays the next sound.
        reader_->PlayServiceSound(csnd_Courtesy, 1);
        // The failed sound has already counted as finished once, so this one is complete at 2.
        EXPECT_EQ(DrainUntilFinished(2).size(), 6u * 320);
        std::lock_guard<std::mutex> g(ev_.m);
        EXPECT_EQ(ev_.finished, 2);
        ASSERT_EQ(ev_.errors.size(), 1u);
        EXPECT_EQ(ev_.errors[0], "Execute: " + ReadErrorText(c.service ? dir_ + "/sounds/bad.wav" : P("bad2.wav")));
        if (!c.service) {
            // bad2.wav counts as started, since its header could be read; compare the file of
            // unknown format in the test above, which does not.
            EXPECT_EQ(ev_.externalStarted, 2);
        }
    }
}

TEST_F(SoundReader, ShortSoundGivesOneBlockPaddedWithSilence) {
    REQUIRE_SOX();
    Sox("-n -r 8000 -c 1 -b 16 " + P("s.wav") + " synth 0.005 sine 500 vol 0.8");
    Make();
    reader_->AddExternalFile(WidenA(P("s.wav")));
    reader_->PlayNextExternalFile();
    std::vector<int16_t> pcm = DrainUntilFinished();
    ASSERT_EQ(pcm.size(), 320u);
    // 0.005 s at 8000 Hz is 40 samples; the other 280 of the block must be zero.
    for (size_t i = 40; i < 320; ++i) ASSERT_EQ(pcm[i], 0) << i;
    bool sound = false;
    // One non-zero sample is enough, because a sine starts at or near zero.
    for (size_t i = 0; i < 40; ++i) sound |= pcm[i] != 0;
    EXPECT_TRUE(sound);
}

TEST_F(SoundReader, PauseStopsProductionAndResumeContinues) {
    REQUIRE_SOX();
    // 10 s are 250 blocks, far more than are taken here, so the file cannot end by itself before
    // the pause or after the resume.
    Sox("-n -r 8000 -c 1 -b 16 " + P("long.wav") + " synth 10 sine 500");
    Make();
    reader_->AddExternalFile(WidenA(P("long.wav")));
    reader_->PlayNextExternalFile();
    // The ring fills to its high mark (plus the batch in hand) and stops.
    ASSERT_TRUE(ev_.WaitFor([&] { return reader_->ReadyBlockCount() >= 56; }));
    reader_->Pause();
    void* blocks[75];
    int32_t n = reader_->PopBlocks(blocks, 75);
    for (int32_t i = 0; i < n; ++i) pool_.ReturnBuffer(blocks[i]);
    // Below the low mark production would restart; paused, it does not.
    // The pass in hand may push one batch.
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(reader_->ReadyBlockCount(), TKAVSoundReader::kBuffersPerStep);
    reader_->PostResume();
    EXPECT_TRUE(ev_.WaitFor([&] { return reader_->ReadyBlockCount() >= 56; }));
    // Blocks still in the ring go back to the pool as part of the stop, so the counts below hold
    // without draining.
    EXPECT_TRUE(reader_->StopAndWait());
    EXPECT_EQ(reader_->ReadyBlockCount(), 0);
    EXPECT_EQ(pool_.FreeList().Count(), 750);
}

TEST_F(SoundReader, WaitsWhileThePoolIsLow) {
    Make();
    // Leave 374 buffers free: the player must not take any.
    std::vector<void*> held(376);
    ASSERT_EQ(pool_.FreeList().PopMany(held.data(), 376), 376);
    reader_->PlayServiceSound(csnd_Courtesy, 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(reader_->ReadyBlockCount(), 0);
    // Returning the buffers is all it takes: the sound asked for earlier was waiting and now plays
    // without a second request.
    for (void* b : held) pool_.ReturnBuffer(b);
    EXPECT_EQ(DrainUntilFinished().size(), 6u * 320);
}

}  // namespace
}  // namespace nuv
