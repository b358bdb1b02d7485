// TX pacing of the protocol thread: 60 s of captured audio (1500 blocks,
// all in the TX input at once) sent as 300 five-block packets. The server
// side notes when each packet has arrived; the ideal schedule is one packet
// every 200 ms from the first. Target: max_dev_ms (the largest distance of
// a packet from its ideal time) at most 40, one block. late_packets counts
// those beyond it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "bench/proto_bench_peer.h"

namespace {

constexpr int kBlocks = 1500;
constexpr int kPackets = kBlocks / 5;

void BM_ProtoTxPacingMinute(benchmark::State& state) {
    protobench::Peer peer;
    protobench::Station st(kBlocks + 100, peer, 0x8);
    const std::vector<int16_t> pcm = benchsignal::SpeechBlocks(kBlocks);
    using Clock = std::chrono::steady_clock;
    double maxDev = 0, sumDev = 0;
    int late = 0;
    for (auto _ : state) {
        for (int b = 0; b < kBlocks; ++b) {
            void* buf = nullptr;
            if (st.pool.FreeList().PopMany(&buf, 1) != 1) throw std::runtime_error("pool too small");
            std::memcpy(buf, &pcm[size_t(b) * 320], 640);
            st.txInput.Push(buf);
        }
        st.proto->RequestTx(false);
        st.proto->FinishTx();
        peer.ReadUntil("TX0\r\n");
        peer.Write(std::string("\x01\x00\x00", 3));
        // Arrival of each packet's last byte.
        std::vector<Clock::time_point> at;
        size_t bytes = 0;
        char buf[65536];
        while (int(at.size()) < kPackets) {
            pollfd p{peer.Fd(), POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1) throw std::runtime_error("the client stopped sending");
            const ssize_t r = ::recv(peer.Fd(), buf, sizeof buf, 0);
            if (r <= 0) throw std::runtime_error("the client closed");
            const auto now = Clock::now();
            bytes += size_t(r);
            while (int(at.size()) < kPackets && bytes >= size_t(at.size() + 1) * 330) at.push_back(now);
        }
        for (int k = 0; k < kPackets; ++k) {
            const double ideal = double(k) * 200.0;
            const double actual = std::chrono::duration<double, std::milli>(at[size_t(k)] - at[0]).count();
            const double dev = std::abs(actual - ideal);
            maxDev = std::max(maxDev, dev);
            sumDev += dev;
            if (dev > 40.0) ++late;
        }
        st.proto->StopTx();
        peer.ReadUntil("RX0\r\n");
    }
    state.counters["max_dev_ms"] = maxDev;
    state.counters["mean_dev_ms"] = sumDev / double(kPackets * std::max<int64_t>(1, state.iterations()));
    state.counters["late_packets"] = late;
}

}  // namespace

BENCHMARK(BM_ProtoTxPacingMinute)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
