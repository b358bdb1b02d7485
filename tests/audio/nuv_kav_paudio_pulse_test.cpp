// The audio thread in real time: a private PulseAudio server with null
// sinks, reached through ALSA's pulse plugin. What is played is recorded
// from the sink's monitor; what is captured comes from a second sink's
// monitor that pacat plays a tone into.
// ctest: threaded
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/nuv_kav_paudio.h"
#include "tests/audio/sound_library_leaks.h"
#include "tests/support/peers.h"
#include "tests/support/pulse_server.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

using namespace std::chrono_literals;

// A child process with PULSE_SERVER set; killed and reaped at the end.
class Child {
public:
    Child(const test::PulseServer& pa, const std::string& cmd) {
        pid_ = fork();
        if (pid_ == 0) {
            setenv("PULSE_SERVER", pa.Server().c_str(), 1);
            execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Child() { Stop(); }
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int st;
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

std::vector<int16_t> ReadRaw(const std::string& path) {
    std::string s = test::GetFile(path);
    std::vector<int16_t> v(s.size() / 2);
    std::memcpy(v.data(), s.data(), v.size() * 2);
    return v;
}

// The nice values of this process's threads.
std::vector<int> ThreadNices() {
    std::vector<int> v;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return v;
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.') v.push_back(getpriority(PRIO_PROCESS, id_t(std::atol(e->d_name))));
    closedir(d);
    return v;
}

// Whether the system grants a thread of this process the audio thread's
// priority.
bool AudioPriorityGranted() {
    bool granted = false;
    std::thread([&] { granted = RaiseThreadPriority(kAudioThreadNice); }).join();
    return granted;
}

// Least-squares amplitude of a sine of frequency f over [from, from + n)
// and the RMS of the rest: a gap drops the amplitude, a jump in phase or
// a click raises the rest.
void Fit(const std::vector<int16_t>& x, double f, double rate, size_t from, size_t n, double& amp, double& rest) {
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    for (size_t i = from; i < from + n; ++i) {
        double s = std::sin(2 * M_PI * f * double(i) / rate), c = std::cos(2 * M_PI * f * double(i) / rate);
        ss += s * s, sc += s * c, cc += c * c, xs += x[i] * s, xc += x[i] * c;
    }
    double det = ss * cc - sc * sc, a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    amp = std::hypot(a, b);
    double r = 0;
    for (size_t i = from; i < from + n; ++i) {
        double e = x[i] - a * std::sin(2 * M_PI * f * double(i) / rate) - b * std::cos(2 * M_PI * f * double(i) / rate);
        r += e * e;
    }
    rest = std::sqrt(r / double(n));
}

class PulseAudioThread : public ::testing::Test {
protected:
    void SetUp() override {
        TRESSEL_NEED_PEER(test::PulseAudioInstalled(), "pulseaudio is missing");
        pa_ = std::make_unique<test::PulseServer>(std::vector<std::string>{"tsrc"});
        TRESSEL_NEED_PEER(pa_->Ok(), "the private PulseAudio server did not start");
        pa_->UseFromThisProcess({"tplay=tsink", "tcap=tsrc.monitor"});
    }
    void TearDown() override {
        audio_.reset();
        EXPECT_EQ(pool_.FreeList().Count(), 750) << "pool buffers lost";
        pa_.reset();
    }
    void Make(const TKAVAudioParams& p) {
        audio_ = TKAVAudioPA::Create(kAudioFlagNoDtmf, "", pool_, p, [&](TKAVAudioPA& a) {
            a.OnErrorText = [this](const UnicodeString& t) {
                std::lock_guard<std::mutex> g(m_);
                errors_.push_back(std::string(t.begin(), t.end()));
            };
        });
    }

    std::unique_ptr<test::PulseServer> pa_;
    TNuvPoolBuffers pool_{640, 750};
    TKAVAudioPAPtr audio_;
    std::mutex m_;
    std::vector<std::string> errors_;
};

TEST_F(PulseAudioThread, SixtySecondsPlayedAt48kArriveWithoutGapOrJump) {
    const std::string rec = pa_->Dir() + "/monitor.raw";
    Child parec(*pa_, "parec --latency-msec=40 -d tsink.monitor --rate=48000 --channels=1 --format=s16le --raw '" + rec + "'");
    TKAVAudioParams p;
    p.OutDevice = u"ALSA:tplay";
    p.OutSampleRate = 48000;
    p.OutQuality = acq_SUPER;
    p.OutFactor = 2;
    Make(p);
    audio_->PlayStart(200, 0, 0);
    ASSERT_EQ(audio_->Mode(), AMODE_PLAY);
    // The audio thread takes the priority the system grants, so the check
    // below measures the program, not how busy the machine is.
    if (AudioPriorityGranted()) {
        const std::vector<int> nices = ThreadNices();
        // (with the threads it starts, such as the sound library's own)
        EXPECT_GE(std::count(nices.begin(), nices.end(), kAudioThreadNice), 1);
        EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 0) << "the test's own thread is not raised";
    } else {
        std::printf("the system refuses the audio thread a raised priority here: a busy machine may starve it\n");
    }
    // 60 s of a 1 kHz tone (a tone shows every gap and jump), fed as the
    // engine would: blocks as the pool has them, never all at once.
    const int kBlocks = 1500;
    int fed = 0;
    int64_t n = 0;
    while (fed < kBlocks) {
        void* b[25];
        int want = std::min(25, kBlocks - fed);
        if (pool_.FreeList().Count() < 200 + want) {
            std::this_thread::sleep_for(20ms);
            continue;
        }
        int got = pool_.FreeList().PopMany(b, want);
        for (int k = 0; k < got; ++k, ++fed)
            for (int i = 0; i < 320; ++i, ++n)
                static_cast<int16_t*>(b[k])[i] = int16_t(std::lround(12000 * std::sin(2 * M_PI * 1000.0 * double(n) / 8000)));
        audio_->PlayPCMArray(b, got);
    }
    for (int i = 0; i < 3000 && !audio_->QueueDrained(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(audio_->QueueDrained());
    std::this_thread::sleep_for(1000ms);  // the sink's and the recorder's latency
    audio_->PlayStop();
    parec.Stop();
    std::vector<int16_t> x = ReadRaw(rec);
    // Where the tone is: the first and last 10 ms windows above half level.
    const size_t w = 480;
    size_t first = x.size(), last = 0;
    for (size_t at = 0; at + w <= x.size(); at += w) {
        double amp, rest;
        Fit(x, 1000, 48000, at, w, amp, rest);
        if (amp > 6000) {
            first = std::min(first, at);
            last = at;
        }
    }
    ASSERT_LT(first, last);
    EXPECT_NEAR(double(last + w - first) / 48000.0, 60.0, 0.1);
    int bad = 0;
    for (size_t at = first + w; at + 2 * w <= last; at += w) {
        double amp, rest;
        Fit(x, 1000, 48000, at, w, amp, rest);
        if (amp < 11000 || amp > 13000 || rest > 300) ++bad;
    }
    EXPECT_EQ(bad, 0) << "windows with a gap or a jump";
    std::lock_guard<std::mutex> g(m_);
    EXPECT_TRUE(errors_.empty()) << errors_.front();
}

TEST_F(PulseAudioThread, CapturedBlocksCarryTheToneThatWasPlayed) {
    // sox makes 120 s of a 600 Hz tone; pacat plays it into the second
    // sink. The tone outlasts the sound devices' scan before the capture
    // starts, which in a sanitizer build on a busy machine takes tens of
    // seconds: a 20 s tone had ended before the capture began.
    const std::string tone = pa_->Dir() + "/tone.raw";
    ASSERT_EQ(std::system(("sox -n -r 48000 -c 1 -b 16 -e signed -t raw '" + tone + "' synth 120 sine 600 vol 0.4")
                              .c_str()),
              0);
    Child pacat(*pa_, "pacat -d tsrc --rate=48000 --channels=1 --format=s16le --raw '" + tone + "'");
    TKAVAudioParams p;
    p.InDevice = u"ALSA:tcap";
    p.InSampleRate = 48000;
    p.InQuality = acq_SUPER;
    p.InFactor = 2;
    Make(p);
    audio_->CaptStart();
    ASSERT_EQ(audio_->Mode(), AMODE_CAPT);
    std::vector<int16_t> pcm;
    for (int i = 0; i < 1000 && pcm.size() < size_t(8000) * 4; ++i) {
        void* b[8];
        int got = audio_->Queue().PopMany(b, 8);
        for (int k = 0; k < got; ++k) {
            const int16_t* s = static_cast<const int16_t*>(b[k]);
            pcm.insert(pcm.end(), s, s + 320);
            pool_.ReturnBuffer(b[k]);
        }
        if (got == 0) std::this_thread::sleep_for(20ms);
    }
    audio_->CaptStop();
    ASSERT_GE(pcm.size(), size_t(8000) * 4);
    // The last 2 s hold the tone at its level, continuous.
    int good = 0;
    for (size_t at = pcm.size() - 16000; at + 80 <= pcm.size(); at += 80) {
        double amp, rest;
        Fit(pcm, 600, 8000, at, 80, amp, rest);
        good += amp > 0.4 * 32767 * 0.9 && amp < 0.4 * 32767 * 1.1 && rest < 400;
    }
    EXPECT_EQ(good, 200);
}

TEST_F(PulseAudioThread, PlaybackSurvivesTheSinkVanishingAndFindsItAgain) {
    TKAVAudioParams p;
    p.OutDevice = u"ALSA:tplay";
    p.OutSampleRate = 8000;
    p.OutFactor = 2;
    std::atomic<int> opened{0};
    audio_ = TKAVAudioPA::Create(kAudioFlagNoDtmf, "", pool_, p, [&](TKAVAudioPA& a) {
        a.OnErrorText = [this](const UnicodeString& t) {
            std::lock_guard<std::mutex> g(m_);
            errors_.push_back(std::string(t.begin(), t.end()));
        };
        a.OnStreamOpened = [&](bool, TKAVAudioMode) { opened.fetch_add(1); };
    });
    audio_->PlayStart(0, 0, 0);
    ASSERT_EQ(opened.load(), 1);
    // The sink goes: writes fail and the thread reports and retries.
    ASSERT_EQ(pa_->Pactl("unload-module module-null-sink"), 0);
    bool failed = false;
    for (int i = 0; i < 500 && !failed; ++i) {
        std::this_thread::sleep_for(20ms);
        std::lock_guard<std::mutex> g(m_);
        failed = !errors_.empty();
    }
    ASSERT_TRUE(failed) << "no error after the sink went";
    // While the sink is away the thread has no stream and drains the queue
    // in real time; the engine's next start finds the sink again.
    ASSERT_EQ(pa_->Pactl("load-module module-null-sink sink_name=tsink"), 0);
    audio_->PlayStop();
    int before = opened.load();
    audio_->PlayStart(0, 0, 0);
    EXPECT_EQ(opened.load(), before + 1);
    EXPECT_TRUE(audio_->StreamOpen());
    audio_->PlayStop();
    std::lock_guard<std::mutex> g(m_);
    EXPECT_EQ(errors_.front(), "Pa_WriteStream: Unanticipated host error");
}

}  // namespace
}  // namespace nuv
