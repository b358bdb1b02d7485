// The voice path's signal chains on ten seconds of speech-like audio, in
// device buffers of two 40 ms blocks:
//   RX: GSM decode -> high-pass order 40 -> AGC -> conversion to the card
//   TX: card -> conversion to 8000 Hz -> high-pass -> AGC -> DTMF -> GSM encode
// per quality, with the card at 8000 Hz (no conversion) and at 48000 Hz.
// Bare libgsm, bare libsamplerate and our resampler alone run in the same
// program. Targets: RX >= 1000x and TX >= 500x realtime at 8000 Hz
// (x_realtime); each chain at most 10 % above the sum of its bare steps
// (overhead_pct of BM_*Overhead); SUPER at 48000 Hz >= 150x realtime.
#include <benchmark/benchmark.h>
#include <gsm.h>
#include <samplerate.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/nuv_kav_dsp.h"
#include "audio/nuv_kav_hpf.h"
#include "audio/nuv_kav_resample.h"
#include "audio/nuv_kav_sample_convert.h"
#include "audio/nuv_kav_stream_converter.h"
#include "audio/nuv_unaDTMF.h"
#include "bench/speech_signal.h"
#include "net/nuv_gsmprocessor.h"

namespace {

using namespace nuv;

constexpr int kSeconds = 10;
// A second holds 25 blocks of 40 ms, so this is 250. It must stay a multiple of kBufBlocks: the
// receive loops step by two and read blocks i and i + 1, and the transmit loops run kBlocks /
// kBufBlocks = 125 times.
constexpr int kBlocks = kSeconds * 25;
constexpr int kBufBlocks = 2;  // the default device buffer: two blocks
constexpr int kBuf8 = kBufBlocks * GSM_BLOCK_SAMPLES;

const std::vector<int16_t>& Speech8k() {
    static const std::vector<int16_t> pcm = bench::SpeechLike(size_t(kBlocks) * GSM_BLOCK_SAMPLES, 20000);
    return pcm;
}

// Encoded on the first call and shared from then on. One processor encodes all the blocks in order
// because the codec carries its state from block to block, as the decoders do when they read them
// back.
const std::vector<uint8_t>& SpeechGsm() {
    static const std::vector<uint8_t> blocks = [] {
        std::vector<uint8_t> b(size_t(kBlocks) * GSM_BLOCK_BYTES);
        TGSM49Processor p;
        for (int i = 0; i < kBlocks; ++i)
            p.EncodeBlock(&Speech8k()[size_t(i) * GSM_BLOCK_SAMPLES], &b[size_t(i) * GSM_BLOCK_BYTES]);
        return b;
    }();
    return blocks;
}

// The speech at the card's rate (made once with SUPER).
std::vector<int16_t> SpeechAt(int rate) {
    if (rate == 8000) return Speech8k();
    TKAVStreamConverter c(acq_SUPER, 8000, rate, kBuf8);
    // Sized by the converter's own output count per buffer, while the transmit side walks the
    // result in steps of rate / 25 * kBufBlocks. The two must agree: at 48000 Hz that is 3840
    // frames for each 640 samples at 8000 Hz.
    std::vector<int16_t> out(size_t(kBlocks / kBufBlocks) * c.OutFrames());
    for (int i = 0; i < kBlocks / kBufBlocks; ++i)
        c.Process(&Speech8k()[size_t(i) * kBuf8], &out[size_t(i) * c.OutFrames()]);
    return out;
}

// The filter and gain states live here and run on from block to block, so one object serves one
// stream and must see its blocks in order. The receive side leaves dtmf unused.
struct Dsp {
    THPFData hpf;
    TKAVAgcState agc;
    unaDspDTMFDecoder dtmf;
    Dsp() {
        HpfDesign(hpf, 40, 1.0f);
        AgcInit(agc, 90, 30, 2, 50, 72);
    }
    void FilterAndGain(int16_t* x, int32_t n) {
        TKAVDspBlock b;
        // Source and destination are the same buffer: the high-pass result overwrites x and the
        // AGC then works on the filtered samples. Callers lose their input and must pass a copy if
        // they still need it.
        b.Source = x;
        b.Dest = x;
        b.Count = n;
        HpfProcessBlock(hpf, b);
        AgcProcessBlock(b, agc);
    }
};

// ---- The chains ----------------------------------------------------------

struct RxChain {
    int rate;
    TGSM49Processor gsm;
    Dsp dsp;
    std::unique_ptr<TKAVStreamConverter> conv;
    std::vector<int16_t> pcm = std::vector<int16_t>(kBuf8), card;
    RxChain(int r, TKAVAudioConvertQuality q) : rate(r) {
        // At 8000 Hz conv stays null, which Run takes as "no conversion": the result is then left
        // in pcm, and the quality has no effect.
        if (rate != 8000) conv = std::make_unique<TKAVStreamConverter>(q, 8000, rate, kBuf8);
        card.resize(conv ? conv->OutFrames() : kBuf8);
    }
    void Run() {
        const std::vector<uint8_t>& g = SpeechGsm();
        for (int i = 0; i < kBlocks; i += kBufBlocks) {
            for (int k = 0; k < kBufBlocks; ++k)
                gsm.DecodeBlock(&g[size_t(i + k) * GSM_BLOCK_BYTES], &pcm[size_t(k) * GSM_BLOCK_SAMPLES]);
            // The filter and AGC take one 40 ms block at a time, whereas the converter below was
            // opened for the whole two-block buffer and must get all kBuf8 samples in one call.
            for (int k = 0; k < kBufBlocks; ++k) dsp.FilterAndGain(&pcm[size_t(k) * GSM_BLOCK_SAMPLES], GSM_BLOCK_SAMPLES);
            if (conv) conv->Process(pcm.data(), card.data());
            benchmark::DoNotOptimize(card.data());
        }
    }
};

struct TxChain {
    int rate;
    std::vector<int16_t> input;
    TGSM49Processor gsm;
    Dsp dsp;
    std::unique_ptr<TKAVStreamConverter> conv;
    std::vector<int16_t> pcm = std::vector<int16_t>(kBuf8);
    std::vector<uint8_t> out = std::vector<uint8_t>(size_t(kBufBlocks) * GSM_BLOCK_BYTES);
    int32_t frames;
    // The input is brought to the card's rate here, so making it stays outside the time measured
    // around Run.
    TxChain(int r, TKAVAudioConvertQuality q) : rate(r), input(SpeechAt(r)) {
        // The division comes first, so the rate must be a multiple of 25 to give whole blocks:
        // 44100 / 25 = 1764, times 2 is 3528 frames.
        frames = rate / 25 * kBufBlocks;
        if (rate != 8000) conv = std::make_unique<TKAVStreamConverter>(q, rate, 8000, frames);
    }
    void Run() {
        for (int i = 0; i < kBlocks / kBufBlocks; ++i) {
            const int16_t* in = &input[size_t(i) * frames];
            // Both branches write into pcm and leave input as it was. The steps below change pcm
            // in place, so without this separation the next pass would start from samples already
            // filtered.
            if (conv) conv->Process(in, pcm.data());
            else std::copy(in, in + kBuf8, pcm.begin());
            for (int k = 0; k < kBufBlocks; ++k) {
                int16_t* b = &pcm[size_t(k) * GSM_BLOCK_SAMPLES];
                dsp.FilterAndGain(b, GSM_BLOCK_SAMPLES);
                // The tone decoder gets the block after the filter and AGC, in the same form as
                // the encoder does next.
                dsp.dtmf.WriteI(b, GSM_BLOCK_SAMPLES);
                gsm.EncodeBlock(b, &out[size_t(k) * GSM_BLOCK_BYTES]);
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
};

// ---- The bare steps --------------------------------------------------------

using bench::BareGsm;

// One direction's converter called directly: libsamplerate's own calls,
// or resample_process with the int16-scale conversions.
struct BareConverter {
    // Declared before src and rs because the constructor's initialiser list sets it first and its
    // body then picks the library from it. Just one of the two handles is opened; the object owns
    // it, so it is held by unique_ptr or as a local and not copied.
    TKAVConverterChoice choice;
    double ratio;
    SRC_STATE* src = nullptr;
    TResampler* rs = nullptr;
    std::vector<float> fin, fout;
    std::vector<int16_t> out;
    BareConverter(TKAVAudioConvertQuality q, int inRate, int outRate, int inFrames)
        : choice(ConverterForQuality(q)), ratio(double(outRate) / inRate) {
        int err = 0;
        if (choice.ConverterKind == CONVERTER_SRC) src = src_new(choice.Parameter, 1, &err);
        else resample_open(choice.Parameter, ratio, ratio, &rs);
        fin.resize(inFrames);
        // The 64 extra frames leave room for a call that yields a little more than the nominal
        // count, and for the cast rounding down. For 640 frames from 8000 to 48000 Hz this is 3840
        // + 64 = 3904.
        fout.resize(size_t(inFrames * ratio) + 64);
        out.resize(fout.size());
    }
    ~BareConverter() {
        if (src) src_delete(src);
        if (rs) resample_free(&rs);
    }
    void Run(const int16_t* in) {
        const int n = int(fin.size());
        if (src) {
            src_short_to_float_array(in, fin.data(), n);
            // Zeroing the struct leaves end_of_input at 0, so libsamplerate treats each buffer as
            // part of a running stream and keeps its filter history for the next call.
            SRC_DATA d{};
            d.data_in = fin.data();
            d.data_out = fout.data();
            d.input_frames = n;
            d.output_frames = long(fout.size());
            d.src_ratio = ratio;
            src_process(src, &d);
            // The number of frames produced can differ from call to call, so the count the library
            // reports is converted and not the nominal one. Samples in out beyond it keep their
            // earlier values.
            src_float_to_short_array(fout.data(), out.data(), int(d.output_frames_gen));
        } else {
            Int16ToFloat(in, fin.data(), n);
            int32_t used = 0, st = 0;
            // The 0 after n says that this is not the last buffer, matching the streaming use of
            // the other branch. A result of zero or less converts nothing.
            const int32_t m = resample_process(rs, ratio, fin.data(), n, 0, &used, fout.data(), int32_t(fout.size()), &st);
            if (m > 0) FloatToInt16Clip(fout.data(), out.data(), m);
        }
        benchmark::DoNotOptimize(out.data());
    }
};

struct RxBare {
    BareGsm gsm;
    // The same filter and AGC code as in the chain, so their cost counts on both sides. The
    // overhead figure therefore shows what the codec and converter wrappers add.
    Dsp dsp;
    std::unique_ptr<BareConverter> conv;
    std::vector<int16_t> pcm = std::vector<int16_t>(kBuf8);
    RxBare(int rate, TKAVAudioConvertQuality q) {
        if (rate != 8000) conv = std::make_unique<BareConverter>(q, 8000, rate, kBuf8);
    }
    // Each step timed on its own; the sum is what the chain is held to.
    double Run() {
        using Clock = std::chrono::steady_clock;
        const std::vector<uint8_t>& g = SpeechGsm();
        double t = 0;
        for (int i = 0; i < kBlocks; i += kBufBlocks) {
            // One pair of clock readings spans all the steps of a buffer, and the spans are added
            // up over the 125 buffers.
            auto t0 = Clock::now();
            for (int k = 0; k < kBufBlocks; ++k) {
                gsm_byte* in = const_cast<gsm_byte*>(&g[size_t(i + k) * GSM_BLOCK_BYTES]);
                gsm_decode(gsm.g, in, &pcm[size_t(k) * GSM_BLOCK_SAMPLES]);
                // The two GSM frames of a block share a byte, so the split is uneven: decoding
                // takes 33 bytes and then 32. Both calls need the same codec state, in this order,
                // because the first keeps the leftover half byte for the second.
                gsm_decode(gsm.g, in + 33, &pcm[size_t(k) * GSM_BLOCK_SAMPLES + 160]);
            }
            for (int k = 0; k < kBufBlocks; ++k) dsp.FilterAndGain(&pcm[size_t(k) * GSM_BLOCK_SAMPLES], GSM_BLOCK_SAMPLES);
            if (conv) conv->Run(pcm.data());
            t += std::chrono::duration<double>(Clock::now() - t0).count();
        }
        return t;
    }
};

struct TxBare {
    std::vector<int16_t> input;
    BareGsm gsm;
    Dsp dsp;
    std::unique_ptr<BareConverter> conv;
    std::vector<int16_t> pcm = std::vector<int16_t>(kBuf8);
    std::vector<uint8_t> out = std::vector<uint8_t>(size_t(kBufBlocks) * GSM_BLOCK_BYTES);
    int32_t frames;
    TxBare(int rate, TKAVAudioConvertQuality q) : input(SpeechAt(rate)), frames(rate / 25 * kBufBlocks) {
        if (rate != 8000) conv = std::make_unique<BareConverter>(q, rate, 8000, frames);
    }
    double Run() {
        using Clock = std::chrono::steady_clock;
        double t = 0;
        for (int i = 0; i < kBlocks / kBufBlocks; ++i) {
            const int16_t* in = &input[size_t(i) * frames];
            auto t0 = Clock::now();
            if (conv) {
                conv->Run(in);
                // Copies a full buffer of 640 samples however many the converter produced, so the
                // steps below do the same work on each pass. The 64 spare frames in out keep the
                // range valid.
                std::copy(conv->out.begin(), conv->out.begin() + kBuf8, pcm.begin());
            } else {
                std::copy(in, in + kBuf8, pcm.begin());
            }
            for (int k = 0; k < kBufBlocks; ++k) {
                int16_t* b = &pcm[size_t(k) * GSM_BLOCK_SAMPLES];
                dsp.FilterAndGain(b, GSM_BLOCK_SAMPLES);
                dsp.dtmf.WriteI(b, GSM_BLOCK_SAMPLES);
                gsm_encode(gsm.g, b, &out[size_t(k) * GSM_BLOCK_BYTES]);
                // Encoding splits the block the other way round from decoding: the first frame
                // gives 32 bytes and the second 33, hence the offset of 32 here and 33 in the
                // decoder.
                gsm_encode(gsm.g, b + 160, &out[size_t(k) * GSM_BLOCK_BYTES + 32]);
            }
            t += std::chrono::duration<double>(Clock::now() - t0).count();
            benchmark::DoNotOptimize(out.data());
        }
        return t;
    }
};

void Realtime(benchmark::State& state) {
    // As a rate, the counter is divided by the time measured: 100 passes of 10 s of audio in 0.5 s
    // give 1000 / 0.5 = 2000.
    state.counters["x_realtime"] = benchmark::Counter(double(kSeconds) * state.iterations(), benchmark::Counter::kIsRate);
}

// args: card rate, quality
void BM_RxChain(benchmark::State& state) {
    // Built once outside the loop, so opening the codec and converter is not timed. Their states
    // carry over from one pass to the next.
    RxChain c(int(state.range(0)), TKAVAudioConvertQuality(state.range(1)));
    for (auto _ : state) c.Run();
    Realtime(state);
}

void BM_TxChain(benchmark::State& state) {
    TxChain c(int(state.range(0)), TKAVAudioConvertQuality(state.range(1)));
    for (auto _ : state) c.Run();
    Realtime(state);
}

// The chain and its bare steps interleaved in one loop, so that load on
// the machine hits both alike.
template <class Chain, class Bare>
void Overhead(benchmark::State& state) {
    const int rate = int(state.range(0));
    const auto q = TKAVAudioConvertQuality(state.range(1));
    Chain chain(rate, q);
    Bare bare(rate, q);
    double chainTime = 0, bareTime = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        auto t0 = Clock::now();
        chain.Run();
        chainTime += std::chrono::duration<double>(Clock::now() - t0).count();
        bareTime += bare.Run();
    }
    // The percentage comes from these two sums and not from the benchmark's own time, which covers
    // both runs together. With 1.1 s for the chain and 1.0 s for the bare steps it is 10; noise
    // can make it negative when the two are close.
    if (bareTime > 0) state.counters["overhead_pct"] = (chainTime / bareTime - 1.0) * 100.0;
}
void BM_RxOverhead(benchmark::State& state) { Overhead<RxChain, RxBare>(state); }
void BM_TxOverhead(benchmark::State& state) { Overhead<TxChain, TxBare>(state); }

void BM_BareLibgsmDecode(benchmark::State& state) {
    BareGsm g;
    std::vector<int16_t> pcm(GSM_BLOCK_SAMPLES);
    for (auto _ : state) {
        for (int i = 0; i < kBlocks; ++i) {
            gsm_byte* in = const_cast<gsm_byte*>(&SpeechGsm()[size_t(i) * GSM_BLOCK_BYTES]);
            gsm_decode(g.g, in, pcm.data());
            gsm_decode(g.g, in + 33, pcm.data() + 160);
        }
        benchmark::DoNotOptimize(pcm.data());
    }
    Realtime(state);
}

void BM_BareLibgsmEncode(benchmark::State& state) {
    BareGsm g;
    std::vector<uint8_t> out(GSM_BLOCK_BYTES);
    for (auto _ : state) {
        for (int i = 0; i < kBlocks; ++i) {
            gsm_signal* in = const_cast<gsm_signal*>(&Speech8k()[size_t(i) * GSM_BLOCK_SAMPLES]);
            gsm_encode(g.g, in, out.data());
            gsm_encode(g.g, in + 160, out.data() + 32);
        }
        benchmark::DoNotOptimize(out.data());
    }
    Realtime(state);
}

// args: card rate, quality, direction (0: 8000 -> card, 1: card -> 8000).
// libsamplerate for NONE, LOW, HIGH; our resampler alone for MEDIUM, SUPER.
void BM_BareConverter(benchmark::State& state) {
    const int rate = int(state.range(0));
    const bool down = state.range(2) != 0;
    const std::vector<int16_t> in = SpeechAt(down ? rate : 8000);
    // Frames per call at the input rate: at 48000 Hz, 3840 going down and 640 going up. Either way
    // 125 calls cover the ten seconds.
    const int frames = down ? rate / 25 * kBufBlocks : kBuf8;
    BareConverter c(TKAVAudioConvertQuality(state.range(1)), down ? rate : 8000, down ? 8000 : rate, frames);
    for (auto _ : state)
        for (int i = 0; i < kBlocks / kBufBlocks; ++i) c.Run(&in[size_t(i) * frames]);
    Realtime(state);
}

void BM_Hpf40Agc(benchmark::State& state) {
    Dsp d;
    // A copy, because FilterAndGain writes in place and the static speech is shared with the other
    // benchmarks. Each later pass works on the output of the one before.
    std::vector<int16_t> x = Speech8k();
    for (auto _ : state)
        for (int i = 0; i < kBlocks; ++i) d.FilterAndGain(&x[size_t(i) * GSM_BLOCK_SAMPLES], GSM_BLOCK_SAMPLES);
    Realtime(state);
}

void BM_Dtmf(benchmark::State& state) {
    unaDspDTMFDecoder d;
    for (auto _ : state)
        for (int i = 0; i < kBlocks; ++i) d.WriteI(&Speech8k()[size_t(i) * GSM_BLOCK_SAMPLES], GSM_BLOCK_SAMPLES);
    Realtime(state);
}

void ChainArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"rate", "quality"});
    // One entry is enough at 8000 Hz, where no converter is built and the quality changes nothing.
    b->Args({8000, acq_SUPER});
    // Walks the qualities as integers, so the enumerators from acq_NO to acq_SUPER must stay
    // consecutive; the benchmarks cast the number back. The order of the arguments must match
    // range(0) and range(1) there.
    for (int q = acq_NO; q <= acq_SUPER; ++q) b->Args({48000, q});
    // 44100 Hz gives a ratio that is not whole, 5.5125 against 6 at 48000 Hz.
    b->Args({44100, acq_SUPER});
    b->Unit(benchmark::kMillisecond);
}

void ConverterArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"rate", "quality", "down"});
    // Each quality is run in both directions, and the third argument arrives as range(2) in
    // BM_BareConverter.
    for (int q = acq_NO; q <= acq_SUPER; ++q)
        for (int down : {0, 1}) b->Args({48000, q, down});
    b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_RxChain)->Apply(ChainArgs);
BENCHMARK(BM_TxChain)->Apply(ChainArgs);
BENCHMARK(BM_RxOverhead)->Apply(ChainArgs);
BENCHMARK(BM_TxOverhead)->Apply(ChainArgs);
BENCHMARK(BM_BareLibgsmDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLibgsmEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareConverter)->Apply(ConverterArgs);
BENCHMARK(BM_Hpf40Agc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dtmf)->Unit(benchmark::kMillisecond);
