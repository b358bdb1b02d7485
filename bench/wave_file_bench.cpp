// Sound files decoded to 8000 Hz blocks through the WAV readers, against
// the bare libraries doing the same work in the same run:
// - 60 s of 44.1 kHz stereo 16-bit PCM: TWaveFilePcm against a plain
//   mix-down and libsamplerate SINC_FASTEST (target: at least 200x
//   realtime, within 10% of the bare library);
// - 60 s of GSM WAV49: TWaveFileGsm against bare gsm_decode calls (target:
//   at least 2000x realtime, within 10%).
// The realtime_x counters give the speed; compare the two rows of a pair.
#include <benchmark/benchmark.h>
#include <gsm.h>
#include <samplerate.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "audio/nuv_wave_file_gsm.h"
#include "audio/nuv_wave_file_pcm.h"
#include "foundation/nuv_mapped_memory_stream.h"
#include "net/nuv_gsmprocessor.h"

namespace {

// Length of both sound files, and the factor Realtime uses, so the speed stays right if it
// changes.
constexpr int kSeconds = 60;

// Writes the low byte first whatever the host's byte order, as RIFF requires: 0x1234 becomes 34
// 12.
void PutU16(std::string& s, uint16_t v) { s += char(v & 0xFF); s += char(v >> 8); }
void PutU32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xFF);
}

// The file is built on the first call and kept until the program ends. The benchmarks fetch it
// ahead of their timed loops, so making it is not measured.
const std::string& PcmFile() {
    static const std::string file = [] {
        const uint32_t rate = 44100, frames = rate * kSeconds;
        std::string data;
        // 2,646,000 frames of 4 bytes, 10,584,000 bytes in all.
        data.reserve(size_t(frames) * 4);
        for (uint32_t i = 0; i < frames; ++i) {
            int16_t l = int16_t(12000 * std::sin(2 * M_PI * 440 * i / rate));
            int16_t r = int16_t(9000 * std::sin(2 * M_PI * 660 * i / rate));
            PutU16(data, uint16_t(l));
            PutU16(data, uint16_t(r));
        }
        std::string fmt;
        // The 16-byte PCM format: tag 1, two channels, the rate, 176,400 bytes per second, 4 bytes
        // per frame, 16 bits per sample.
        PutU16(fmt, 1); PutU16(fmt, 2); PutU32(fmt, rate); PutU32(fmt, rate * 4);
        PutU16(fmt, 4); PutU16(fmt, 16);
        std::string s = "RIFF";
        // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 8 + 16 for the format and
        // 8 + 10,584,000 for the data give 10,584,036.
        PutU32(s, uint32_t(4 + 8 + fmt.size() + 8 + data.size()));
        s += "WAVEfmt ";
        PutU32(s, uint32_t(fmt.size()));
        s += fmt + "data";
        PutU32(s, uint32_t(data.size()));
        return s + data;
    }();
    return file;
}

const std::string& GsmFile() {
    static const std::string file = [] {
        nuv::TGSM49Processor enc;
        // A block is 320 samples, 40 ms at 8000 Hz, so a second has 25 and the file 1500, or
        // 97,500 bytes.
        const int blocks = kSeconds * 25;
        std::string data(size_t(blocks) * 65, '\0');
        int16_t pcm[320];
        for (int b = 0; b < blocks; ++b) {
            for (int i = 0; i < 320; ++i)
                pcm[i] = int16_t(10000 * std::sin(2 * M_PI * 500 * (b * 320 + i) / 8000.0));
            enc.EncodeBlock(pcm, reinterpret_cast<uint8_t*>(&data[size_t(b) * 65]));
        }
        std::string fmt;
        // Format tag 49 with 1625 = 25 * 65 bytes per second, 65-byte blocks and two extra bytes
        // that hold the 320 samples per block; 20 bytes together.
        PutU16(fmt, 49); PutU16(fmt, 1); PutU32(fmt, 8000); PutU32(fmt, 1625);
        PutU16(fmt, 65); PutU16(fmt, 0); PutU16(fmt, 2); PutU16(fmt, 320);
        std::string s = "RIFF";
        PutU32(s, uint32_t(4 + 8 + 20 + 8 + 4 + 8 + data.size()));
        s += "WAVEfmt ";
        PutU32(s, 20);
        s += fmt + "fact";
        PutU32(s, 4);
        // The fact chunk gives the length in samples, 480,000, which the compressed data size does
        // not show directly.
        PutU32(s, uint32_t(blocks * 320));
        s += "data";
        PutU32(s, uint32_t(data.size()));
        return s + data;
    }();
    return file;
}

// Call after the timed loop, when the iteration count is final. kIsRate divides the seconds of
// sound by the measured time: 10 passes in 0.5 s give 600 / 0.5 = 1200.
void Realtime(benchmark::State& state) {
    state.counters["realtime_x"] =
        benchmark::Counter(kSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PcmReader44kStereo(benchmark::State& state) {
    const std::string& f = PcmFile();
    nuv::TWaveFilePcm reader(8000);
    std::vector<int16_t> block(320);
    for (auto _ : state) {
        // A new stream for each pass starts at the beginning again. The reader is reused, so it is
        // closed before the stream goes out of scope.
        nuv::TMappedMemoryStream s(f.data(), int64_t(f.size()));
        reader.Open(&s);
        int64_t total = 0;
        for (int32_t n; (n = reader.ReadBlocks(block.data(), 320)) > 0;) total += n;
        reader.Close();
        benchmark::DoNotOptimize(total);
    }
    Realtime(state);
}
BENCHMARK(BM_PcmReader44kStereo)->Unit(benchmark::kMillisecond);

void BM_BareLibsamplerate44kStereo(benchmark::State& state) {
    const std::string& f = PcmFile();
    // Skips the chunk's four-letter name and its 4-byte size; the samples start at offset 44.
    const size_t dataAt = f.find("data") + 8;
    const int16_t* in = reinterpret_cast<const int16_t*>(f.data() + dataAt);
    const long frames = long((f.size() - dataAt) / 4);
    std::vector<float> mono(4096), out(4096);
    for (auto _ : state) {
        int err = 0;
        // A new converter for each pass, so no filter history carries over from the end of the
        // previous one.
        SRC_STATE* src = src_new(SRC_SINC_FASTEST, 1, &err);
        int64_t total = 0;
        for (long pos = 0; pos < frames;) {
            long n = std::min<long>(2048, frames - pos);
            // The sum is formed in int and cannot overflow 16 bits. Samples 12000 and 9000 give
            // 10500, then about 0.32 as a float.
            for (long i = 0; i < n; ++i) mono[i] = ((in[2 * (pos + i)] + in[2 * (pos + i) + 1]) / 2) / 32768.0f;
            SRC_DATA d{};
            d.data_in = mono.data();
            d.input_frames = n;
            d.data_out = out.data();
            // 2048 input frames make about 372 output frames at this ratio, so 4096 leaves ample
            // room.
            d.output_frames = 4096;
            d.src_ratio = 8000.0 / 44100.0;
            // Set with the last chunk, so the converter also gives out what its filter still holds
            // back.
            d.end_of_input = pos + n >= frames;
            src_process(src, &d);
            total += d.output_frames_gen;
            // Moves on by what the converter consumed, not by what it was offered; frames left
            // over are mixed again in the next chunk.
            pos += d.input_frames_used;
        }
        src_delete(src);
        benchmark::DoNotOptimize(total);
    }
    Realtime(state);
}
BENCHMARK(BM_BareLibsamplerate44kStereo)->Unit(benchmark::kMillisecond);

void BM_GsmReader(benchmark::State& state) {
    const std::string& f = GsmFile();
    nuv::TWaveFileGsm reader;
    // Room for 32 blocks of 320 samples, matching the count passed to ReadBlocks.
    std::vector<int16_t> blocks(320 * 32);
    for (auto _ : state) {
        nuv::TMappedMemoryStream s(f.data(), int64_t(f.size()));
        reader.Open(&s);
        int64_t total = 0;
        for (int32_t n; (n = reader.ReadBlocks(blocks.data(), 32)) > 0;) total += n;
        reader.Close();
        benchmark::DoNotOptimize(total);
    }
    Realtime(state);
}
BENCHMARK(BM_GsmReader)->Unit(benchmark::kMillisecond);

void BM_BareGsmDecode(benchmark::State& state) {
    const std::string& f = GsmFile();
    const size_t dataAt = f.find("data") + 8;
    const int blocks = int((f.size() - dataAt) / 65);
    std::vector<int16_t> pcm(320);
    for (auto _ : state) {
        // The decoder carries state from frame to frame, so each pass starts with a new one.
        gsm g = gsm_create();
        int one = 1;
        gsm_option(g, GSM_OPT_WAV49, &one);
        gsm_option(g, GSM_OPT_FRAME_CHAIN, &one);
        for (int b = 0; b < blocks; ++b) {
            auto* p = reinterpret_cast<gsm_byte*>(const_cast<char*>(f.data() + dataAt + size_t(b) * 65));
            gsm_decode(g, p, pcm.data());
            // Two 260-bit frames fill the 65 bytes. The first ends in the middle of byte 33, and
            // the decoder keeps the spare half byte for the second call, so the two calls must
            // stay in this order.
            gsm_decode(g, p + 33, pcm.data() + 160);
        }
        gsm_destroy(g);
        benchmark::DoNotOptimize(pcm.data());
    }
    Realtime(state);
}
BENCHMARK(BM_BareGsmDecode)->Unit(benchmark::kMillisecond);

}  // namespace
