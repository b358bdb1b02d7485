// The audio thread over PortAudio's ALSA host API, shared by its test
// programs: file PCMs in a private HOME give exact, clock-free devices; a
// device name that does not exist gives the no-device paths. Each audio
// thread a test makes scans the sound devices (PortAudio's start), which
// under a sanitizer on a busy machine takes many seconds: the tests are
// split over programs that CTest runs side by side.
#pragma once

#include "audio/nuv_kav_paudio.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace nuv
