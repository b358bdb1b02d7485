// Taking buffers from the pool and giving them back, alone and through a
// pool FIFO between two threads. Heap allocations are counted by the
// replaced operator new of alloc_counter.h and reported per buffer: the
// audio path must not allocate.
#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "foundation/nuv_pool_buffers.h"
#include "bench/alloc_counter.h"

namespace {

using nuv::TNuvPoolBuffers;
using nuv::TNuvPoolFifo;

void ReportAllocations(benchmark::State& state, uint64_t before, int64_t perIteration) {
    const int64_t items = state.iterations() * perIteration;
    state.SetItemsProcessed(items);
    // A constant handful comes from the benchmark framework around the loop;
    // what matters is that it does not grow with the number of items.
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(gAllocations.load() - before));
    state.counters["allocs_per_buffer"] = benchmark::Counter(
        static_cast<double>(gAllocations.load() - before) / static_cast<double>(items ? items : 1));
}

// range(0) buffers taken with PopMany and given back with PushMany, or one
// taken and given back with ReturnBuffer.
void BM_PoolGetReturn(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    TNuvPoolBuffers pool(1281, 750);
    void* bufs[64];
    const uint64_t before = gAllocations.load();
    for (auto _ : state) {
        const int got = pool.FreeList().PopMany(bufs, n);
        if (n == 1)
            pool.ReturnBuffer(bufs[0]);
        else
            pool.FreeList().PushMany(bufs, got);
    }
    ReportAllocations(state, before, n);
}
BENCHMARK(BM_PoolGetReturn)->Arg(1)->Arg(64);

// A producer takes buffers and queues them in a pool FIFO; the benchmark
// thread takes them out and gives them back, range(0) at a time.
void BM_PoolFifoTwoThreads(benchmark::State& state) {
    const int batch = static_cast<int>(state.range(0));
    TNuvPoolBuffers pool(1281, 750);
    TNuvPoolFifo fifo(pool, 250);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        void* bufs[64];
        while (!stop.load(std::memory_order_relaxed)) {
            const int got = fifo.Count() < 250 - batch ? pool.FreeList().PopMany(bufs, batch) : 0;
            if (got > 0)
                fifo.PushMany(bufs, got);
            else
                std::this_thread::yield();
        }
    });
    void* out[64];
    while (fifo.Count() < batch) std::this_thread::yield();
    const uint64_t before = gAllocations.load();
    for (auto _ : state) {
        int got = 0;
        while (got < batch) got += fifo.PopMany(out + got, batch - got);
        pool.FreeList().PushMany(out, got);
    }
    ReportAllocations(state, before, batch);
    stop = true;
    producer.join();
}
BENCHMARK(BM_PoolFifoTwoThreads)->Arg(1)->Arg(64)->UseRealTime();

}  // namespace
