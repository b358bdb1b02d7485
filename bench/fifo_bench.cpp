// Hand-over through the pointer FIFOs, and proof that a push allocates
// nothing in steady state: every heap allocation of the process is counted
// by the replaced operator new of alloc_counter.h and reported per item.
#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "foundation/nuv_fifo_ts.h"
#include "foundation/nuv_fifo_tus.h"
#include "bench/alloc_counter.h"

namespace {

using nuv::TFifoThreadSafe;

void ReportAllocations(benchmark::State& state, uint64_t before) {
    const uint64_t items = static_cast<uint64_t>(state.iterations()) * static_cast<uint64_t>(state.range(0));
    state.SetItemsProcessed(static_cast<int64_t>(items));
    // A constant handful comes from the benchmark framework around the loop;
    // what matters is that it does not grow with the number of items.
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(gAllocations.load() - before));
    state.counters["allocs_per_item"] =
        benchmark::Counter(static_cast<double>(gAllocations.load() - before) / static_cast<double>(items ? items : 1));
}

// One producer thread keeps the FIFO topped up (below its chunk capacity,
// as the audio path does); the benchmark thread consumes range(0) items per
// iteration, one by one or in one PopMany.
void BM_FifoHandOverTwoThreads(benchmark::State& state) {
    const int batch = static_cast<int>(state.range(0));
    TFifoThreadSafe fifo(250);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        void* items[64];
        for (int i = 0; i < 64; ++i) items[i] = reinterpret_cast<void*>(static_cast<intptr_t>(i + 1));
        while (!stop.load(std::memory_order_relaxed)) {
            if (fifo.Count() < 250 - batch) {
                if (batch == 1)
                    fifo.Push(items[0]);
                else
                    fifo.PushMany(items, batch);
            } else {
                std::this_thread::yield();
            }
        }
    });
    void* out[64];
    while (fifo.Count() < batch) std::this_thread::yield();  // warm up
    const uint64_t before = gAllocations.load();
    for (auto _ : state) {
        int got = 0;
        while (got < batch) {
            if (batch == 1)
                got += fifo.Pop(out[0]) ? 1 : 0;
            else
                got += fifo.PopMany(out + got, batch - got);
        }
        benchmark::DoNotOptimize(out[0]);
    }
    ReportAllocations(state, before);
    stop = true;
    producer.join();
}
BENCHMARK(BM_FifoHandOverTwoThreads)->Arg(1)->Arg(64)->UseRealTime();

// Push and pop in one thread: the cost of the operations themselves.
void BM_FifoPushPopOneThread(benchmark::State& state) {
    const int batch = static_cast<int>(state.range(0));
    TFifoThreadSafe fifo(250);
    void* items[64] = {};
    const uint64_t before = gAllocations.load();
    for (auto _ : state) {
        if (batch == 1) {
            fifo.Push(items[0]);
            fifo.Pop(items[0]);
        } else {
            fifo.PushMany(items, batch);
            fifo.PopMany(items, batch);
        }
    }
    ReportAllocations(state, before);
}
BENCHMARK(BM_FifoPushPopOneThread)->Arg(1)->Arg(64);

// The same through the unsynchronised twin.
void BM_FifoUnSafePushPop(benchmark::State& state) {
    const int batch = static_cast<int>(state.range(0));
    nuv::TFifoThreadUnSafe fifo(250);
    void* items[64] = {};
    const uint64_t before = gAllocations.load();
    for (auto _ : state) {
        if (batch == 1)
            fifo.Push(items[0]);
        else
            fifo.PushMany(items, batch);
        fifo.PopMany(items, batch);
    }
    ReportAllocations(state, before);
}
BENCHMARK(BM_FifoUnSafePushPop)->Arg(1)->Arg(64);

}  // namespace
