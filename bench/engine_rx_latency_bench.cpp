// Received speech through the whole engine, as a station hears it: the fake
// voice server streams 5-block voice packets (one every 200 ms, 60 s unless
// TRESSEL_BENCH_RX_SECONDS says otherwise) to a logged-in engine whose audio
// thread plays into a PulseAudio null sink with the shipped audio settings
// (44.1 kHz, best converter, 80 ms device buffers, no CTCSS wake time, no
// start sound). Each block is timed at four points:
//   sent     the server's write of its packet returned (the packet is in the
//            client's socket: its arrival);
//   read     the protocol thread read the packet from the socket;
//   handed   the engine handed the block to the audio thread;
//   written  the audio thread's device write of the block returned.
// Counters (milliseconds): handover_p50/p99/max (sent -> handed),
// write_p50/p99 (sent -> written), read_p99 (sent -> read); blocks sent,
// lost (sent but never written), unmatched (probe entries that belong to no
// block read: must be 0), read_missing (packets sent but never read: must
// be 0, or the pairing is off), pool_whole (every buffer back after the stop).
// Target: handover_p99 at most 40 ms (one block); lost 0. The first packet
// of a reception waits while the engine stops the background capture (up
// to one 80 ms capture buffer) and opens the playback stream: that is
// handover_max.
//
// BM_BareDeviceWrite is the bare libraries in the same run: a thread hands
// the same blocks, five every 200 ms, to a writer thread that converts them
// with libsamplerate and writes them with PortAudio to the same sink, two
// blocks a buffer, silence when it has none. Its write_p50/p99 is what the
// device alone adds.
#include <benchmark/benchmark.h>
#include <portaudio.h>
#include <samplerate.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/nuv_kav_cli_mngr.h"
#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_thread.h"
#include "tests/fakesrv/fake_voice_server.h"
#include "tests/support/pulse_server.h"
#include "tests/support/child_program.h"
#include "tests/support/station_account.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kRate = 44100;
constexpr int kBlocksPerBuffer = 2;
constexpr int kFramesPerBuffer = kRate / 25 * kBlocksPerBuffer;

int Seconds() {
    const char* s = std::getenv("TRESSEL_BENCH_RX_SECONDS");
    const int n = s ? std::atoi(s) : 0;
    return n > 0 ? n : 60;
}

using Passage = std::vector<std::pair<void*, int64_t>>;

// One probe's blocks in the order they passed; appended by one thread,
// into room taken beforehand (the voice path allocates nothing).
class Trace {
public:
    Trace() { v_.reserve(size_t(Seconds()) * 25 + 1000); }
    void Add(void* const* blocks, int32_t n, int64_t ns) {
        std::lock_guard<std::mutex> g(m_);
        for (int32_t i = 0; i < n; ++i) v_.push_back({blocks[i], ns});
    }
    Passage Take() {
        std::lock_guard<std::mutex> g(m_);
        return v_;
    }

private:
    std::mutex m_;
    Passage v_;
};

// The time each block read reached a later point, -1 where it never did.
// A point sees the blocks in the order they were read, some perhaps
// missing; a buffer is named by its address, which does not come round
// again for hundreds of blocks (the pool hands out the buffer freed
// longest ago). Entries of the later point that match nothing count in
// unmatched.
std::vector<int64_t> Follow(const Passage& read, const Passage& later, int64_t& unmatched) {
    std::vector<int64_t> at(read.size(), -1);
    size_t j = 0;
    for (size_t i = 0; i < read.size() && j < later.size(); ++i)
        if (later[j].first == read[i].first) at[i] = later[j++].second;
    unmatched += int64_t(later.size() - j);
    return at;
}

double Percentile(std::vector<double> v, int p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * size_t(p) / 100)];
}

// A private PulseAudio server: "tplay" plays into its null sink; "tcap"
// records an idle second sink (the engine captures in the background
// between receptions). A null sink left alone renders in two-second
// chunks, and a new stream waits out the chunk under way: a sound card
// keeps time in a few milliseconds. So each sink gets a stream of silence
// that asks for 20 ms, and the sinks have two seconds to take it up.
class Pulse {
public:
    Pulse() : pa_(std::vector<std::string>{"tsrc"}) {
        if (!pa_.Ok()) return;
        pa_.UseFromThisProcess({"tplay=tsink", "tcap=tsrc.monitor"});
        for (const char* sink : {"tsink", "tsrc"})
            pacats_.push_back(std::make_unique<nuv::test::ChildProgram>(
                std::vector<std::string>{"pacat", "--server=" + pa_.Server(), "-d", sink, "--latency-msec=20", "--raw",
                                         "--format=s16le", "--rate=8000", "--channels=1", "/dev/zero"},
                nuv::test::ChildProgram::Options{}));
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    }
    bool Ok() {
        if (!pa_.Ok()) return false;
        for (auto& p : pacats_)
            if (!p->Running()) return false;  // no pacat, or it found no sink
        return true;
    }

private:
    nuv::test::PulseServer pa_;
    // Declared after the server: they end (and are reaped) before it.
    std::vector<std::unique_ptr<nuv::test::ChildProgram>> pacats_;
};

void BM_EngineRxLatency(benchmark::State& state) {
    using namespace nuv;
    if (!test::PulseAudioInstalled()) return state.SkipWithError("pulseaudio is missing");
    Pulse pulse;
    if (!pulse.Ok()) return state.SkipWithError("the private PulseAudio server or its pacat did not start");
    const int seconds = Seconds();
    const test::TempDir temp("rx_latency_bench");
    const std::string& dir = temp.Path();

    // An exception would end the program without the destructors that
    // stop the pacat children and the sound server.
    for (auto _ : state) try {
        Trace read, handed, written;
        test::FakeVoiceServer srv;
        TKAVSetupData setup;
        setup.System.TempDir = setup.System.WriteDir = setup.System.ExeDir = WidenA(dir);
        setup.Internet.ActivityTimeout = 60;
        for (bool& on : setup.Sounds.SoundEnabled) on = false;
        setup.Audio.OutDevice = u"ALSA:tplay";
        setup.Audio.InDevice = u"ALSA:tcap";
        TKAVSetupSectionRefs refs;
        FillSetupSectionRefs(refs, setup);
        TKAVLoginInfo info(test::StationAccount(u"pw", u"UTF-8"));
        TKAVServer server;
        server.Host = u"127.0.0.1";
        server.Port = srv.Port();
        TSection_Manager manager;
        manager.DynamicPasswordMode = dpm_NO;
        std::atomic<bool> loggedIn{false}, rxStopped{false};
        std::atomic<int> captured{0};
        auto engine = std::make_unique<TKAVManager>(
            KAV_MNGR_NO_HOURS | KAV_MNGR_NO_DTMF, refs, WidenA(dir + "/tressel.conf"), "",
            [&](TKAVManager& e) {
                e.OnRxBlockProbe = [&](void* const* b, int32_t n, int64_t ns) { read.Add(b, n, ns); };
                e.OnPlayQueuedProbe = [&](void* const* b, int32_t n, int64_t ns) { handed.Add(b, n, ns); };
                e.OnPlayWrittenProbe = [&](void* const* b, int32_t n, int64_t ns) { written.Add(b, n, ns); };
                e.OnLoggedIn = [&] { loggedIn = true; };
                e.OnCaptureLevel = [&](int32_t) { captured.fetch_add(1); };
                e.OnRxStopped = [&](int32_t, int32_t, int32_t, int32_t) { rxStopped = true; };
                // TRESSEL_BENCH_VERBOSE=1 prints the engine's log lines.
                if (std::getenv("TRESSEL_BENCH_VERBOSE"))
                    e.OnLogText = [&e] {
                        UnicodeString line;
                        while (e.PopLogLine(line)) fprintf(stderr, "engine: %s\n", NarrowU(line).c_str());
                    };
            },
            "", nullptr);
        engine->SetLoginInfo(&info);
        engine->SetMainServer(&server);
        engine->SetManagerSettings(manager);
        engine->SetNetworkName(u"Main");
        // The bench thread is the engine's main thread: it serves the
        // engine's synchronised calls while it waits.
        auto serve = [](const std::function<bool()>& done, int ms) {
            const uint32_t start = GetTickMs();
            while (!done()) {
                if (int(GetTickMs() - start) > ms) return false;
                CheckSynchronize(5);
            }
            return true;
        };
        engine->PostSetRadioEnabled(true);
        srv.Post("expect-login\nanswer-login newer OK\nsend-marker networks Main\nexpect-line RX0");
        engine->PostSetNetworkEnabled(true);
        if (!serve([&] { return loggedIn.load() && srv.WaitDone(0); }, 20000)) {
            state.SkipWithError("no login at the fake server");
            break;
        }
        // The stream starts once the background capture delivers buffers
        // (a null sink's monitor holds back its first one for up to two
        // seconds; a sound card does not).
        if (!serve([&] { return captured.load() >= 3; }, 20000)) {
            state.SkipWithError("the background capture delivered nothing");
            break;
        }
        // Maps the server's clock onto the probes' one.
        const int64_t offsetNs = SteadyNowNs() - srv.NowUs() * 1000;
        const size_t sentBefore = srv.Sent().size();
        srv.Post("send-voice 1 tone:800:" + std::to_string(seconds * 1000) + ":8000 5 paced\nsend-marker 0");
        if (!serve([&] { return rxStopped.load(); }, (seconds + 30) * 1000)) {
            state.SkipWithError("the reception did not end");
            break;
        }
        // The last blocks are written before the engine reports the end;
        // what is still missing now was lost.
        engine->RequestStop(u"bench");
        engine->TerminateAndWait();
        const bool poolWhole = engine->Pool().FreeList().Count() == TKAVManager::kPoolBufferCount;
        engine.reset();

        std::vector<int64_t> sentNs;
        const auto sent = srv.Sent();
        for (size_t i = sentBefore; i < sent.size(); ++i)
            if (!sent[i].bytes.empty() && uint8_t(sent[i].bytes[0]) == 0x02)
                for (int b = 0; b < 5; ++b) sentNs.push_back(sent[i].atUs * 1000 + offsetNs);
        const auto r = read.Take();
        int64_t unmatched = 0;
        const auto h = Follow(r, handed.Take(), unmatched), w = Follow(r, written.Take(), unmatched);
        std::vector<double> toRead, toHand, toWrite;
        int64_t reached = 0;
        for (size_t i = 0; i < sentNs.size() && i < r.size(); ++i) {
            toRead.push_back(double(r[i].second - sentNs[i]) / 1e6);
            if (h[i] >= 0) toHand.push_back(double(h[i] - sentNs[i]) / 1e6);
            if (w[i] >= 0) toWrite.push_back(double(w[i] - sentNs[i]) / 1e6);
            reached += w[i] >= 0;
        }
        state.counters["blocks"] = double(sentNs.size());
        state.counters["lost"] = double(int64_t(sentNs.size()) - reached);
        state.counters["unmatched"] = double(unmatched);
        state.counters["read_p99_ms"] = Percentile(toRead, 99);
        state.counters["handover_p50_ms"] = Percentile(toHand, 50);
        state.counters["handover_p99_ms"] = Percentile(toHand, 99);
        state.counters["handover_max_ms"] = Percentile(toHand, 100);
        state.counters["write_p50_ms"] = Percentile(toWrite, 50);
        state.counters["write_p99_ms"] = Percentile(toWrite, 99);
        state.counters["pool_whole"] = poolWhole ? 1 : 0;
        // A packet the protocol did not read shifts the pairing of sent and
        // read blocks: the latencies above then mean nothing.
        state.counters["read_missing"] = double(int64_t(sentNs.size()) - int64_t(r.size()));
        srv.Stop();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        break;
    }
}
BENCHMARK(BM_EngineRxLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---- The bare libraries ------------------------------------------------------------

PaDeviceIndex AlsaDevice(const char* name) {
    for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i) {
        const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
        const PaHostApiInfo* api = d ? Pa_GetHostApiInfo(d->hostApi) : nullptr;
        if (d && api && api->type == paALSA && std::string(d->name) == name) return i;
    }
    return paNoDevice;
}

void BM_BareDeviceWrite(benchmark::State& state) {
    if (!nuv::test::PulseAudioInstalled()) return state.SkipWithError("pulseaudio is missing");
    Pulse pulse;
    if (!pulse.Ok()) return state.SkipWithError("the private PulseAudio server did not start");
    if (Pa_Initialize() != paNoError) return state.SkipWithError("Pa_Initialize failed");
    const int seconds = Seconds();
    for (auto _ : state) {
        const PaDeviceIndex dev = AlsaDevice("tplay");
        if (dev == paNoDevice) {
            state.SkipWithError("no ALSA device tplay");
            break;
        }
        PaStreamParameters p{};
        p.device = dev;
        p.channelCount = 1;
        p.sampleFormat = paInt16;
        p.suggestedLatency = Pa_GetDeviceInfo(dev)->defaultHighOutputLatency;
        PaStream* stream = nullptr;
        if (Pa_OpenStream(&stream, nullptr, &p, kRate, kFramesPerBuffer, paClipOff | paDitherOff, nullptr,
                          nullptr) != paNoError ||
            Pa_StartStream(stream) != paNoError) {
            state.SkipWithError("the stream did not open");
            break;
        }
        state.counters["device_latency_ms"] = Pa_GetStreamInfo(stream)->outputLatency * 1000.0;
        int err = 0;
        SRC_STATE* src = src_new(SRC_SINC_BEST_QUALITY, 1, &err);

        std::mutex m;
        std::deque<int64_t> queue;  // the blocks' hand-over times
        std::atomic<bool> producing{true};
        std::thread producer([&] {
            const int64_t start = nuv::SteadyNowNs();
            for (int k = 0; k < seconds * 5; ++k) {
                const int64_t due = start + int64_t(k) * 200'000'000;
                while (nuv::SteadyNowNs() < due) std::this_thread::sleep_for(std::chrono::microseconds(200));
                std::lock_guard<std::mutex> g(m);
                for (int b = 0; b < 5; ++b) queue.push_back(nuv::SteadyNowNs());
            }
            producing = false;
        });
        std::vector<float> in(size_t(kBlocksPerBuffer) * 320), out(kFramesPerBuffer);
        std::vector<int16_t> pcm(kFramesPerBuffer);
        for (size_t i = 0; i < in.size(); ++i) in[i] = float(0.25 * std::sin(2 * M_PI * 800 * double(i) / 8000));
        std::vector<double> toWrite;
        int64_t writtenBlocks = 0;
        for (;;) {
            int64_t taken[kBlocksPerBuffer];
            int n = 0;
            {
                std::lock_guard<std::mutex> g(m);
                while (n < kBlocksPerBuffer && !queue.empty()) {
                    taken[n++] = queue.front();
                    queue.pop_front();
                }
                if (n == 0 && !producing.load()) break;
            }
            SRC_DATA d{};
            d.data_in = in.data();
            d.input_frames = long(in.size());
            d.data_out = out.data();
            d.output_frames = long(out.size());
            d.src_ratio = double(kRate) / 8000.0;
            src_process(src, &d);
            src_float_to_short_array(out.data(), pcm.data(), int(out.size()));
            if (n == 0) std::fill(pcm.begin(), pcm.end(), int16_t(0));
            const PaError r = Pa_WriteStream(stream, pcm.data(), kFramesPerBuffer);
            const int64_t now = nuv::SteadyNowNs();
            if (r != paNoError && r != paOutputUnderflowed) break;
            for (int i = 0; i < n; ++i) toWrite.push_back(double(now - taken[i]) / 1e6);
            writtenBlocks += n;
        }
        producer.join();
        src_delete(src);
        Pa_AbortStream(stream);
        Pa_CloseStream(stream);
        state.counters["blocks"] = double(seconds * 25);
        state.counters["lost"] = double(seconds * 25 - writtenBlocks);
        state.counters["write_p50_ms"] = Percentile(toWrite, 50);
        state.counters["write_p99_ms"] = Percentile(toWrite, 99);
    }
    Pa_Terminate();
}
BENCHMARK(BM_BareDeviceWrite)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
