// Taking buffers from the pool and giving them back, alone and through a
// pool FIFO between two threads. Heap allocations are counted by the
// replaced operator new below and reported per buffer: the audio path must
// not allocate.
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include <benchmark/benchmark.h>

#include "foundation/nuv_pool_buffers.h"

namespace {
std::atomic<uint64_t> gAllocations{0};
}

// Every plain and array form goes through malloc and free here, so that
// the pairs always match (also under the address sanitizer). Out of line,
// so the compiler does not pair a visible malloc with a free and warn.
namespace {
void* CountedAlloc(std::size_t n) noexcept {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
}  // namespace
#define NUV_NOINLINE __attribute__((noinline))
NUV_NOINLINE void* operator new(std::size_t n) {
    if (void* p = CountedAlloc(n)) return p;
    throw std::bad_alloc();
}
NUV_NOINLINE void* operator new[](std::size_t n) {
    if (void* p = CountedAlloc(n)) return p;
    throw std::bad_alloc();
}
NUV_NOINLINE void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
NUV_NOINLINE void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
NUV_NOINLINE void operator delete(void* p) noexcept { std::free(p); }
NUV_NOINLINE void operator delete[](void* p) noexcept { std::free(p); }
NUV_NOINLINE void operator delete(void* p, std::size_t) noexcept { std::free(p); }
NUV_NOINLINE void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
NUV_NOINLINE void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
NUV_NOINLINE void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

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
