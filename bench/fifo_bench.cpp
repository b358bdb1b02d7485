// Hand-over through the pointer FIFOs, measured against a mutex +
// std::deque queue in the same run, and proof that a push allocates nothing
// in steady state: every heap allocation of the process is counted by the
// replaced operator new of alloc_counter.h and reported per item. Also the
// cost of a Signal while a wake-up is already pending.
// Targets: the two-thread hand-over at least as fast as the deque baseline
// at batch 1 and batch 64; zero allocations per item; a Signal with a wake
// pending under 100 ns.
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "foundation/nuv_fifo_ts.h"
#include "foundation/nuv_fifo_tus.h"
#include "foundation/nuv_waiter2_socket.h"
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

// The baseline: the plain way to hand pointers between threads.
class DequeQueue {
public:
    explicit DequeQueue(int32_t) {}
    void Push(void* item) {
        std::lock_guard<std::mutex> g(lock_);
        q_.push_back(item);
        count_.store(static_cast<int32_t>(q_.size()), std::memory_order_release);
    }
    void PushMany(void* const* items, int32_t n) {
        std::lock_guard<std::mutex> g(lock_);
        q_.insert(q_.end(), items, items + n);
        count_.store(static_cast<int32_t>(q_.size()), std::memory_order_release);
    }
    bool Pop(void*& item) {
        std::lock_guard<std::mutex> g(lock_);
        if (q_.empty()) return false;
        item = q_.front();
        q_.pop_front();
        count_.store(static_cast<int32_t>(q_.size()), std::memory_order_release);
        return true;
    }
    int32_t PopMany(void** out, int32_t n) {
        std::lock_guard<std::mutex> g(lock_);
        int32_t k = 0;
        while (k < n && !q_.empty()) {
            out[k++] = q_.front();
            q_.pop_front();
        }
        count_.store(static_cast<int32_t>(q_.size()), std::memory_order_release);
        return k;
    }
    int32_t Count() const { return count_.load(std::memory_order_acquire); }

private:
    std::mutex lock_;
    std::deque<void*> q_;
    std::atomic<int32_t> count_{0};
};

// One producer thread keeps the queue topped up (below the FIFO's chunk
// capacity, as the audio path does); the benchmark thread consumes range(0)
// items per iteration, one by one or in one PopMany.
template <class Queue>
void BM_HandOverTwoThreads(benchmark::State& state) {
    const int batch = static_cast<int>(state.range(0));
    Queue fifo(250);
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
            const int n = batch == 1 ? (fifo.Pop(out[0]) ? 1 : 0) : fifo.PopMany(out + got, batch - got);
            // An empty queue hands the core over, as a waiting consumer would:
            // on a loaded machine a spinning consumer only measures the
            // scheduler.
            if (n == 0) std::this_thread::yield();
            got += n;
        }
        benchmark::DoNotOptimize(out[0]);
    }
    ReportAllocations(state, before);
    stop = true;
    producer.join();
}
void BM_FifoHandOverTwoThreads(benchmark::State& state) { BM_HandOverTwoThreads<TFifoThreadSafe>(state); }
void BM_DequeHandOverTwoThreads(benchmark::State& state) { BM_HandOverTwoThreads<DequeQueue>(state); }
BENCHMARK(BM_FifoHandOverTwoThreads)->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK(BM_DequeHandOverTwoThreads)->Arg(1)->Arg(64)->UseRealTime();

// Push and pop in one thread: the cost of the operations themselves, with
// no scheduler in the figure (the two-thread hand-over on a loaded machine
// mostly measures how the threads get the cores).
template <class Queue>
void BM_PushPopOneThread(benchmark::State& state) {
    const int batch = static_cast<int>(state.range(0));
    Queue fifo(250);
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
void BM_FifoPushPopOneThread(benchmark::State& state) { BM_PushPopOneThread<TFifoThreadSafe>(state); }
void BM_DequePushPopOneThread(benchmark::State& state) { BM_PushPopOneThread<DequeQueue>(state); }
BENCHMARK(BM_FifoPushPopOneThread)->Arg(1)->Arg(64);
BENCHMARK(BM_DequePushPopOneThread)->Arg(1)->Arg(64);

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

// A queue whose depth swings across a chunk boundary (16 slots, 20 items in
// and out): the spare chunk keeps it from allocating on every swing.
void BM_FifoUnSafeAcrossChunkBoundary(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    nuv::TFifoThreadUnSafe fifo(16);
    void* items[64] = {};
    fifo.PushMany(items, depth);
    fifo.PopMany(items, depth);  // warm up: the spare exists from here on
    const uint64_t before = gAllocations.load();
    for (auto _ : state) {
        fifo.PushMany(items, depth);
        benchmark::DoNotOptimize(fifo.PopMany(items, depth));
    }
    ReportAllocations(state, before);
}
BENCHMARK(BM_FifoUnSafeAcrossChunkBoundary)->Arg(20);

// Signal while a wake-up is pending already: the owner is busy and other
// threads keep waking it. Against it, the store of a plain atomic flag.
void BM_WaiterSignalWithWakePending(benchmark::State& state) {
    nuv::TWaiter2Socket waiter(0);
    waiter.Signal();
    for (auto _ : state) benchmark::DoNotOptimize(waiter.Signal());
    waiter.ClearSignal();
}
BENCHMARK(BM_WaiterSignalWithWakePending);

void BM_AtomicFlagStore(benchmark::State& state) {
    std::atomic<bool> flag{false};
    for (auto _ : state) benchmark::DoNotOptimize(flag.exchange(true, std::memory_order_acq_rel));
}
BENCHMARK(BM_AtomicFlagStore);

}  // namespace
