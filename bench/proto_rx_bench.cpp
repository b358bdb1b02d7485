// The receive path of the protocol thread: one minute of voice packets
// (300 packets of five blocks) written to the client's socket, read by the
// protocol thread and decoded into PCM blocks in the received-audio ring,
// which the benchmark thread empties as the engine would. Measured against
// bare libgsm decoding the same 1500 blocks in the same run, interleaved.
// overhead_pct compares the CPU time the protocol thread spends on the
// minute with the CPU time of bare decoding (target: at most 20);
// wall_overhead_pct compares wall times, hand-overs between the threads
// included, and suffers on a loaded machine. allocs_per_minute counts the
// heap allocations of the whole path in steady state (target 0).
// dropped_per_minute counts the blocks the protocol dropped because the
// benchmark thread, descheduled on a loaded machine, left it no free pool
// buffer or ring slot; such a minute decodes less and reads fast.
#include <benchmark/benchmark.h>
#include <gsm.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>

#include "bench/alloc_counter.h"
#include "bench/proto_bench_peer.h"
#include "net/nuv_gsmprocessor.h"

namespace {

constexpr int kBlocks = 1500;

std::string MinuteOfPackets(std::vector<uint8_t>& blocks) {
    const std::vector<int16_t> pcm = nuv::bench::SpeechLike(size_t(kBlocks) * 320, 26000);
    nuv::TGSM49Processor enc;
    blocks.assign(size_t(kBlocks) * 65, 0);
    for (int b = 0; b < kBlocks; ++b) enc.EncodeBlock(&pcm[size_t(b) * 320], &blocks[size_t(b) * 65]);
    std::string out;
    for (int p = 0; p < kBlocks / 5; ++p) {
        out += std::string("\x02\x00\x01", 3);
        out.append(reinterpret_cast<const char*>(&blocks[size_t(p) * 325]), 325);
    }
    out += std::string(1, '\0');  // the end of the reception
    return out;
}

// Blocks the protocol thread dropped instead of putting them into the ring.
struct Drops {
    std::atomic<int64_t> blocks{0};
    void Attach(nuv::TKAVProtocol& proto) {
        proto.OnPoolUnderflow = [this](int32_t n) { blocks.fetch_add(n); };
        proto.OnRxRingFull = [this](int32_t n) { blocks.fetch_add(n); };
    }
};

// Writes the minute while taking what the ring gives; returns when the end
// of the reception has been taken: every block before it has been taken or
// dropped by then (the ring keeps the order).
void ReceiveMinute(protobench::Peer& peer, protobench::Station& st, const std::string& packets) {
    size_t sent = 0;
    bool stopped = false;
    nuv::TKAVQueueFlatCmd e;
    while (!stopped) {
        if (sent < packets.size()) {
            const ssize_t r = ::send(peer.Fd(), packets.data() + sent, packets.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (r > 0) sent += size_t(r);
        }
        while (st.ring.Pop(e)) {
            if (e.Cmd == nuv::QCMD_PLAY_DATA) {
                st.pool.ReturnBuffer(e.Buffer);
            } else if (e.Cmd == nuv::QCMD_PLAY_STOP) {
                stopped = true;
            }
        }
        peer.Discard();
    }
}

double CpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void BareDecode(gsm g, const std::vector<uint8_t>& blocks, std::vector<int16_t>& out) {
    for (int b = 0; b < kBlocks; ++b) {
        gsm_byte* in = const_cast<gsm_byte*>(&blocks[size_t(b) * 65]);
        gsm_decode(g, in, &out[size_t(b) * 320]);
        gsm_decode(g, in + 33, &out[size_t(b) * 320 + 160]);
    }
}

void BM_ProtoReceiveMinute(benchmark::State& state) {
    protobench::Peer peer;
    protobench::Station st(750, peer, 0x8);
    Drops drops;
    drops.Attach(*st.proto);
    // The CPU clock of the protocol thread, taken on that thread.
    std::atomic<bool> haveClock{false};
    clockid_t protoClock{};
    st.proto->OnRxStart = [&] {
        if (!haveClock && pthread_getcpuclockid(pthread_self(), &protoClock) == 0) haveClock = true;
    };
    std::vector<uint8_t> blocks;
    const std::string packets = MinuteOfPackets(blocks);
    gsm g = gsm_create();
    int one = 1;
    gsm_option(g, GSM_OPT_WAV49, &one);
    gsm_option(g, GSM_OPT_FRAME_CHAIN, &one);
    std::vector<int16_t> pcm(size_t(kBlocks) * 320);
    ReceiveMinute(peer, st, packets);  // warm up: the first reception allocates its talker
    if (!haveClock) {
        state.SkipWithError("no CPU clock of the protocol thread");
        gsm_destroy(g);
        return;
    }
    using Clock = std::chrono::steady_clock;
    double protoTime = 0, bareTime = 0, protoCpu = 0, bareCpu = 0;
    uint64_t allocs = 0;
    int64_t minutes = 0;
    for (auto _ : state) {
        const uint64_t a0 = gAllocations.load();
        const double c0 = CpuSeconds(protoClock);
        const auto t0 = Clock::now();
        ReceiveMinute(peer, st, packets);
        const auto t1 = Clock::now();
        const double c1 = CpuSeconds(protoClock);
        allocs += gAllocations.load() - a0;
        const double b0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        BareDecode(g, blocks, pcm);
        const double b1 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const auto t2 = Clock::now();
        protoCpu += c1 - c0;
        bareCpu += b1 - b0;
        benchmark::DoNotOptimize(pcm.data());
        protoTime += std::chrono::duration<double>(t1 - t0).count();
        bareTime += std::chrono::duration<double>(t2 - t1).count();
        ++minutes;
    }
    gsm_destroy(g);
    if (bareCpu > 0) state.counters["overhead_pct"] = (protoCpu / bareCpu - 1.0) * 100.0;
    if (bareTime > 0) state.counters["wall_overhead_pct"] = (protoTime / bareTime - 1.0) * 100.0;
    if (minutes > 0) state.counters["allocs_per_minute"] = double(allocs) / double(minutes);
    if (minutes > 0) state.counters["dropped_per_minute"] = double(drops.blocks.load()) / double(minutes + 1);
    state.counters["pool_free"] = st.pool.FreeList().Count();
}

}  // namespace

BENCHMARK(BM_ProtoReceiveMinute)->Unit(benchmark::kMillisecond)->MinTime(3.0);
