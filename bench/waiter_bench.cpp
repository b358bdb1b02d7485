// Wake-up latency of the event waiter: one thread sleeps in WaitForSignal,
// another calls Signal; the time from Signal to the sleeper running again.
// Reported as the mean (manual time) and as counters median_us and p99_us.
// Target on an idle machine: p99 under 200 us.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/nuv_waiter2_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void BM_WaiterSignalToWake(benchmark::State& state) {
    nuv::TWaiter2Socket waiter(0);
    std::atomic<int64_t> wokeAt{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> asleep{false};

    std::thread sleeper([&] {
        while (!stop.load(std::memory_order_acquire)) {
            asleep.store(true, std::memory_order_release);
            nuv::TWaiterResult r = waiter.WaitForSignal(-1);
            int64_t t = NowNs();
            if (r == nuv::wr_Interrupt) wokeAt.store(t, std::memory_order_release);
        }
    });

    std::vector<double> latenciesUs;
    latenciesUs.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        // Let the sleeper really block in the kernel before it is woken.
        while (!asleep.load(std::memory_order_acquire)) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        asleep.store(false, std::memory_order_relaxed);
        const int64_t before = wokeAt.load(std::memory_order_acquire);
        const int64_t sent = NowNs();
        waiter.Signal();
        int64_t woke;
        while ((woke = wokeAt.load(std::memory_order_acquire)) == before) {
        }
        const double us = static_cast<double>(woke - sent) / 1000.0;
        latenciesUs.push_back(us);
        state.SetIterationTime(us / 1e6);
    }

    stop.store(true, std::memory_order_release);
    waiter.Signal();
    sleeper.join();

    if (!latenciesUs.empty()) {
        std::sort(latenciesUs.begin(), latenciesUs.end());
        auto at = [&](double q) {
            size_t i = static_cast<size_t>(q * static_cast<double>(latenciesUs.size() - 1) + 0.5);
            return latenciesUs[std::min(i, latenciesUs.size() - 1)];
        };
        state.counters["median_us"] = at(0.5);
        state.counters["p99_us"] = at(0.99);
        state.counters["max_us"] = latenciesUs.back();
    }
}
BENCHMARK(BM_WaiterSignalToWake)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace
