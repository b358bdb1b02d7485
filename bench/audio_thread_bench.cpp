// The audio thread's transfer loop over ALSA file PCMs (no clock, so the
// loop runs as fast as it can), against the converter alone in the same
// run, and the thread's CPU when it has nothing to move.
// Targets: at 8 kHz at least 1000x realtime; at 48 kHz with SUPER within
// 10% of the converter alone (compare realtime_x of the two rows); in STOP
// and in PLAY without a device at most 0.5% of a core (cpu_pct).
// TRESSEL_BENCH_IDLE_SECONDS sets the idle measurement (default 10 s).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/nuv_kav_paudio.h"
#include "audio/nuv_kav_stream_converter.h"

namespace {

using namespace std::chrono_literals;

// A private HOME whose ALSA configuration defines the file PCMs.
const std::string& AlsaHome() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/audio_bench_XXXXXX";
        std::string d = mkdtemp(tmpl) ? tmpl : "/tmp";
        std::vector<int16_t> pcm(size_t(48000) * 30);
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(12000 * std::sin(2 * M_PI * 440 * double(i) / 48000));
        std::ofstream(d + "/in.raw", std::ios::binary).write(reinterpret_cast<const char*>(pcm.data()),
                                                            std::streamsize(pcm.size() * 2));
        std::ofstream(d + "/.asoundrc") << "pcm.tcap { type file slave.pcm null file \"/dev/null\" infile \"" << d
                                        << "/in.raw\" format raw }\n"
                                        << "pcm.tplay { type file slave.pcm null file \"/dev/null\" format raw }\n";
        setenv("HOME", d.c_str(), 1);
        return d;
    }();
    return dir;
}

nuv::TKAVAudioParams Params(int32_t rate, nuv::TKAVAudioConvertQuality q) {
    nuv::TKAVAudioParams p;
    p.InDevice = u"ALSA:tcap";
    p.OutDevice = u"ALSA:tplay";
    p.InSampleRate = p.OutSampleRate = rate;
    p.InQuality = p.OutQuality = q;
    p.InFactor = p.OutFactor = 2;
    return p;
}

// Captured device buffers per second of wall time, as audio seconds.
void Capture(benchmark::State& state, int32_t rate, nuv::TKAVAudioConvertQuality q) {
    AlsaHome();
    nuv::TNuvPoolBuffers pool(640, 750);
    std::atomic<int64_t> buffers{0};
    auto audio = nuv::TKAVAudioPA::Create(nuv::kAudioFlagNoDtmf, "", pool, Params(rate, q), [&](nuv::TKAVAudioPA& a) {
        a.OnCaptureLevel = [&](uint32_t, nuv::TKAVAudioMode) { buffers.fetch_add(1); };
        a.OnErrorText = [](const nuv::UnicodeString&) {};
    });
    audio->CaptStartBack();
    int64_t total = 0;
    for (auto _ : state) {
        int64_t start = buffers.load();
        std::this_thread::sleep_for(200ms);
        total += buffers.load() - start;
    }
    audio->CaptStop();
    // Each device buffer holds 2 blocks of 40 ms.
    state.counters["realtime_x"] = benchmark::Counter(double(total) * 0.08, benchmark::Counter::kIsRate);
}

void BM_CaptureLoop8k(benchmark::State& s) { Capture(s, 8000, nuv::acq_SUPER); }
BENCHMARK(BM_CaptureLoop8k)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_CaptureLoop48kSuper(benchmark::State& s) { Capture(s, 48000, nuv::acq_SUPER); }
BENCHMARK(BM_CaptureLoop48kSuper)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same conversion, 48 kHz to 8 kHz with SUPER, with nothing around it.
void BM_ConverterAlone48kSuper(benchmark::State& state) {
    nuv::TKAVStreamConverter c(nuv::acq_SUPER, 48000, 8000, 3840);
    std::vector<int16_t> in(3840), out(640);
    for (size_t i = 0; i < in.size(); ++i) in[i] = int16_t(12000 * std::sin(2 * M_PI * 440 * double(i) / 48000));
    for (auto _ : state) {
        c.Process(in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["realtime_x"] =
        benchmark::Counter(double(state.iterations()) * 0.08, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConverterAlone48kSuper)->UseRealTime()->Unit(benchmark::kMicrosecond);

double CpuSeconds() {
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void Idle(benchmark::State& state, bool play) {
    AlsaHome();
    nuv::TKAVAudioParams p = Params(8000, nuv::acq_SUPER);
    p.OutDevice = u"ALSA:none";
    nuv::TNuvPoolBuffers pool(640, 750);
    auto audio = nuv::TKAVAudioPA::Create(nuv::kAudioFlagNoDtmf, "", pool, p,
                                          [](nuv::TKAVAudioPA& a) { a.OnErrorText = [](const nuv::UnicodeString&) {}; });
    if (play) audio->PlayStart(0, 0, 0);
    const char* env = std::getenv("TRESSEL_BENCH_IDLE_SECONDS");
    const int seconds = env ? std::max(1, std::atoi(env)) : 10;
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        double c0 = CpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        cpu += CpuSeconds() - c0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    audio->Stop();
    state.counters["cpu_pct"] = 100.0 * cpu / wall;
}
void BM_IdleCpuStop(benchmark::State& s) { Idle(s, false); }
BENCHMARK(BM_IdleCpuStop)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
void BM_IdleCpuPlayNoDevice(benchmark::State& s) { Idle(s, true); }
BENCHMARK(BM_IdleCpuPlayNoDevice)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
