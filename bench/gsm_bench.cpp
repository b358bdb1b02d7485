// One minute of speech (1500 blocks of 40 ms) encoded and decoded through
// TGSM49Processor and through bare libgsm calls on a context set up the
// same way. Target: the processor costs at most 10% more than bare libgsm
// (see the overhead_pct counter of BM_GsmOverhead).
#include <benchmark/benchmark.h>
#include <gsm.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "bench/speech_signal.h"
#include "net/nuv_gsmprocessor.h"

namespace {

using nuv::GSM_BLOCK_BYTES;
using nuv::GSM_BLOCK_SAMPLES;

// Buffers are sized from this count and each pass loops up to it, so the two must change together;
// a vector built for fewer blocks would be overrun, as the loops check no bounds.
constexpr int kBlocksPerMinute = 60 * 1000 / 40;

// Built on the first call and shared from then on, so both codecs get identical samples.
const std::vector<int16_t>& MinuteOfSpeech() {
    static const std::vector<int16_t> pcm = benchsignal::SpeechBlocks(kBlocksPerMinute);
    return pcm;
}

// Owns the libgsm context, so pass it by reference: a copy would destroy the same handle twice.
struct BareGsm {
    gsm g;
    BareGsm() : g(gsm_create()) {
        int one = 1;
        // WAV49 packs two frames into 65 bytes, with the context tracking which half comes next.
        // Calls must therefore come in pairs.
        gsm_option(g, GSM_OPT_WAV49, &one);
        gsm_option(g, GSM_OPT_FRAME_CHAIN, &one);
    }
    ~BareGsm() { gsm_destroy(g); }
};

// Each block is two 160-sample frames. Block 2, for instance, reads samples 640 to 959 and writes
// bytes 130 to 194.
void BareEncode(BareGsm& c, const std::vector<int16_t>& pcm, std::vector<uint8_t>& out) {
    for (int b = 0; b < kBlocksPerMinute; ++b) {
        // libgsm takes its input through non-const pointers, hence the cast.
        gsm_signal* in = const_cast<gsm_signal*>(&pcm[size_t(b) * GSM_BLOCK_SAMPLES]);
        gsm_byte* o = &out[size_t(b) * GSM_BLOCK_BYTES];
        gsm_encode(c.g, in, o);
        // The first half of a WAV49 pair fills 32 bytes and the second 33; four bits left over
        // from the first are held in the context until this call.
        gsm_encode(c.g, in + 160, o + 32);
    }
}

void BareDecode(BareGsm& c, const std::vector<uint8_t>& blocks, std::vector<int16_t>& out) {
    for (int b = 0; b < kBlocksPerMinute; ++b) {
        gsm_byte* in = const_cast<gsm_byte*>(&blocks[size_t(b) * GSM_BLOCK_BYTES]);
        gsm_signal* o = &out[size_t(b) * GSM_BLOCK_SAMPLES];
        gsm_decode(c.g, in, o);
        // Decoding splits the pair the other way, 33 bytes and then 32, because the shared middle
        // byte is read with the first frame.
        gsm_decode(c.g, in + 33, o + 160);
    }
}

void ProcEncode(nuv::TGSM49Processor& p, const std::vector<int16_t>& pcm, std::vector<uint8_t>& out) {
    for (int b = 0; b < kBlocksPerMinute; ++b)
        p.EncodeBlock(&pcm[size_t(b) * GSM_BLOCK_SAMPLES], &out[size_t(b) * GSM_BLOCK_BYTES]);
}

void ProcDecode(nuv::TGSM49Processor& p, const std::vector<uint8_t>& blocks, std::vector<int16_t>& out) {
    for (int b = 0; b < kBlocksPerMinute; ++b)
        benchmark::DoNotOptimize(p.DecodeBlock(&blocks[size_t(b) * GSM_BLOCK_BYTES], &out[size_t(b) * GSM_BLOCK_SAMPLES]));
}

void BM_GsmEncodeMinute_Processor(benchmark::State& state) {
    nuv::TGSM49Processor p;
    std::vector<uint8_t> out(size_t(kBlocksPerMinute) * GSM_BLOCK_BYTES);
    for (auto _ : state) {
        ProcEncode(p, MinuteOfSpeech(), out);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_GsmEncodeMinute_BareLibgsm(benchmark::State& state) {
    BareGsm c;
    std::vector<uint8_t> out(size_t(kBlocksPerMinute) * GSM_BLOCK_BYTES);
    for (auto _ : state) {
        BareEncode(c, MinuteOfSpeech(), out);
        benchmark::DoNotOptimize(out.data());
    }
}

// Both decoders are fed blocks from the bare encoder, so their input does not depend on the
// processor.
std::vector<uint8_t> EncodedMinute() {
    BareGsm c;
    std::vector<uint8_t> out(size_t(kBlocksPerMinute) * GSM_BLOCK_BYTES);
    BareEncode(c, MinuteOfSpeech(), out);
    return out;
}

void BM_GsmDecodeMinute_Processor(benchmark::State& state) {
    const std::vector<uint8_t> blocks = EncodedMinute();
    nuv::TGSM49Processor p;
    std::vector<int16_t> out(size_t(kBlocksPerMinute) * GSM_BLOCK_SAMPLES);
    for (auto _ : state) {
        ProcDecode(p, blocks, out);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_GsmDecodeMinute_BareLibgsm(benchmark::State& state) {
    const std::vector<uint8_t> blocks = EncodedMinute();
    BareGsm c;
    std::vector<int16_t> out(size_t(kBlocksPerMinute) * GSM_BLOCK_SAMPLES);
    for (auto _ : state) {
        BareDecode(c, blocks, out);
        benchmark::DoNotOptimize(out.data());
    }
}

// Both sides interleaved in one loop, so that load on the machine hits
// them alike; overhead_pct is the processor's extra time over bare libgsm
// for encoding and decoding one minute.
void BM_GsmOverhead(benchmark::State& state) {
    // Encoding here also builds the speech, which keeps its generation out of the timed sections
    // below.
    const std::vector<uint8_t> blocks = EncodedMinute();
    nuv::TGSM49Processor p;
    // One context serves both directions. Every pass makes two calls per block, so the next pass
    // again starts on the first half of a pair.
    BareGsm c;
    std::vector<uint8_t> enc(blocks.size());
    std::vector<int16_t> dec(size_t(kBlocksPerMinute) * GSM_BLOCK_SAMPLES);
    double procTime = 0, bareTime = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        auto t0 = Clock::now();
        // The output goes to enc while decoding reads the fixed blocks, so each round decodes the
        // same data.
        ProcEncode(p, MinuteOfSpeech(), enc);
        ProcDecode(p, blocks, dec);
        auto t1 = Clock::now();
        BareEncode(c, MinuteOfSpeech(), enc);
        BareDecode(c, blocks, dec);
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(enc.data());
        benchmark::DoNotOptimize(dec.data());
        procTime += std::chrono::duration<double>(t1 - t0).count();
        bareTime += std::chrono::duration<double>(t2 - t1).count();
    }
    // 1.05 s against 1.00 s gives 5; a negative figure means the processor was faster. The check
    // avoids dividing by zero.
    if (bareTime > 0) state.counters["overhead_pct"] = (procTime / bareTime - 1.0) * 100.0;
}

}  // namespace

// One iteration is a whole minute, so 30 ms here would mean 0.02 ms per block.
BENCHMARK(BM_GsmEncodeMinute_Processor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GsmEncodeMinute_BareLibgsm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GsmDecodeMinute_Processor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GsmDecodeMinute_BareLibgsm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GsmOverhead)->Unit(benchmark::kMillisecond);
