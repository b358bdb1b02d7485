// The engine's command path: a record posted from another thread until its
// handler has run in the engine thread (the carrier-flag record, whose
// handler only stores a byte the poster can see). Idle and under load (25
// level reports per second plus log lines, as a running station posts),
// each set against the bare library's hand-over in the same run: a FIFO
// push and a waiter signal to a thread that pops. Counters median_us and
// p99_us; target p99 at most 1 ms.
//
// BM_EngineIdleCpu: the CPU time of an engine without audio thread and with
// the network off, over 10 s of wall time (getrusage of the process; the
// benchmark's own thread sleeps). Counter cpu_percent; target at most 0.5 %
// of one core.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/nuv_kav_cli_mngr.h"
#include "foundation/nuv_fifo_ts.h"
#include "foundation/nuv_waiter2_socket.h"

namespace {

using Clock = std::chrono::steady_clock;
using nuv::TKAVManager;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void Report(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

struct Engine {
    nuv::TKAVSetupData setup;
    nuv::TKAVSetupSectionRefs refs;
    std::unique_ptr<TKAVManager> engine;
    Engine() {
        nuv::FillSetupSectionRefs(refs, setup);
        engine = std::make_unique<TKAVManager>(nuv::KAV_MNGR_NO_AUDIO | nuv::KAV_MNGR_NO_HOURS, refs,
                                               u"bench.conf", "", nullptr, "", nullptr);
        engine->WaitThreadsStarted();
    }
    ~Engine() {
        engine->RequestStop(u"bench");
        engine->TerminateAndWait();
    }
};

// Posts 25 level reports and 25 log lines a second until stopped.
class Load {
public:
    explicit Load(TKAVManager* e) : e_(e) {
        if (!e_) return;
        t_ = std::thread([this] {
            while (!stop_.load()) {
                e_->Post(nuv::MCMD_AUDIO_CAPTURE_LEVEL, 0, 1234, 2);
                e_->PostLogText(u"RX: a log line of usual length for the station");
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
        });
    }
    ~Load() {
        stop_ = true;
        if (t_.joinable()) t_.join();
    }

private:
    TKAVManager* e_;
    std::atomic<bool> stop_{false};
    std::thread t_;
};

void BM_EnginePostToHandler(benchmark::State& state) {
    Engine e;
    Load load(state.range(0) ? e.engine.get() : nullptr);
    std::vector<double> us;
    uint8_t flag = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));  // the engine sleeps in its wait
        flag = flag == 1 ? 2 : 1;
        const int64_t sent = NowNs();
        e.engine->PostSetCarrier(nullptr, 0, flag == 1);
        const uint8_t want = flag == 1 ? 1 : 0;
        while (e.engine->GetControlFlag() != want) {
        }
        const double t = double(NowNs() - sent) / 1000.0;
        us.push_back(t);
        state.SetIterationTime(t / 1e6);
    }
    Report(state, us);
}
BENCHMARK(BM_EnginePostToHandler)->Arg(0)->Arg(1)->ArgNames({"load"})->UseManualTime()->Iterations(2000);

// The bare hand-over: FIFO push, waiter signal, a thread that pops.
void BM_BareFifoHandOver(benchmark::State& state) {
    nuv::TFifoThreadSafe fifo(128);
    nuv::TWaiter2Socket waiter(0);
    std::atomic<intptr_t> seen{0};
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
        while (!stop.load()) {
            waiter.WaitForSignal(130);
            void* item;
            while (fifo.Pop(item)) seen.store(reinterpret_cast<intptr_t>(item));
        }
    });
    std::vector<double> us;
    intptr_t n = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        ++n;
        const int64_t sent = NowNs();
        fifo.Push(reinterpret_cast<void*>(n));
        waiter.Signal();
        while (seen.load() != n) {
        }
        const double t = double(NowNs() - sent) / 1000.0;
        us.push_back(t);
        state.SetIterationTime(t / 1e6);
    }
    stop = true;
    waiter.Signal();
    consumer.join();
    Report(state, us);
}
BENCHMARK(BM_BareFifoHandOver)->UseManualTime()->Iterations(2000);

double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_EngineIdleCpu(benchmark::State& state) {
    Engine e;
    double percent = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::seconds(1));  // start-up settles
        const double cpu0 = CpuSeconds();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        percent = (CpuSeconds() - cpu0) / wall * 100.0;
        state.SetIterationTime(wall);
    }
    state.counters["cpu_percent"] = percent;
}
BENCHMARK(BM_EngineIdleCpu)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
