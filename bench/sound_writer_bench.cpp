// Feeding a running recording: the protocol thread hands the recorder one
// 640-byte block per call. The call must not allocate once the recording
// runs (the data items come back to the recorder's pool), and its cost is
// set against the bare system call that writes the same block to a file.
// Heap allocations are counted by the replaced operator new of
// alloc_counter.h and reported per block.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/nuv_kav_sound_writer.h"
#include "bench/alloc_counter.h"

namespace {

constexpr int kBlock = 640;
// Blocks in flight before the feeder waits for the recorder: the pace of a
// real transmission is one block per 40 ms, far below what the disk takes.
constexpr int kInFlight = 64;

std::string MakeTempDir() {
    std::string t = "/tmp/nuv_sound_writer_bench_XXXXXX";
    return ::mkdtemp(t.data()) != nullptr ? t : std::string();
}

void ReportAllocations(benchmark::State& state, uint64_t before) {
    const int64_t blocks = state.iterations();
    state.SetItemsProcessed(blocks);
    state.SetBytesProcessed(blocks * kBlock);
    const double allocs = static_cast<double>(gAllocations.load() - before);
    state.counters["allocs"] = benchmark::Counter(allocs);
    state.counters["allocs_per_block"] =
        benchmark::Counter(allocs / static_cast<double>(blocks ? blocks : 1));
}

void BM_RecorderWriteData(benchmark::State& state) {
    const std::string dir = MakeTempDir();
    if (dir.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    nuv::TKAVWriterCfgParams cfg;
    cfg.Enabled = true;
    cfg.Dir = nuv::UnicodeString(dir.begin(), dir.end());
    cfg.SubdirMode = nuv::kwsm_NONE;
    nuv::TKAVSystemParameters system;
    system.LogRecorder = false;
    system.LogExec = false;
    std::vector<uint8_t> block(kBlock, 0x11);
    {
        nuv::TKAVSoundWriter w(cfg, system, u"bench.cfg");
        w.Prepare(1, u"", u"", u"", u"", u"");
        w.Approve();
        // Warm up: the pool and the queues reach their working size.
        for (int i = 0; i < 4 * kInFlight; ++i) {
            w.WriteData(block.data(), kBlock);
            while (w.DataItemsOutstanding() > kInFlight) std::this_thread::yield();
        }
        const uint64_t before = gAllocations.load();
        for (auto _ : state) {
            w.WriteData(block.data(), kBlock);
            while (w.DataItemsOutstanding() > kInFlight) std::this_thread::yield();
        }
        ReportAllocations(state, before);
        w.Stop();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
// A fixed count keeps the file at 12.8 MB.
BENCHMARK(BM_RecorderWriteData)->Iterations(20000)->UseRealTime();

// The bare library: one write(2) of the block per call.
void BM_BareWriteBlock(benchmark::State& state) {
    const std::string dir = MakeTempDir();
    if (dir.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string path = dir + "/bare.raw";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<uint8_t> block(kBlock, 0x11);
    const uint64_t before = gAllocations.load();
    for (auto _ : state) {
        if (::write(fd, block.data(), kBlock) != kBlock) state.SkipWithError("write failed");
    }
    ReportAllocations(state, before);
    ::close(fd);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_BareWriteBlock)->Iterations(20000)->UseRealTime();

}  // namespace
