/*
 * Synthesises the program's built-in sounds and packs each as a complete GSM 06.10 WAV file in
 * memory. A sound is drawn as floating-point samples at 8000 Hz, turned into 16-bit blocks,
 * encoded, and put behind a hand-written RIFF header. The files are made together on the first
 * request and kept for later ones.
 */
#include "audio/nuv_kav_builtin_sounds.h"

#include <cmath>
#include <vector>

#include "foundation/nuv_rtl.h"
#include "net/nuv_gsmprocessor.h"

namespace nuv {

namespace {

constexpr double kRate = 8000.0;

// RIFF numbers are little-endian, so the low byte goes first whatever the machine's own order.
void PutU16(std::string& s, uint16_t v) { s += char(v & 0xFF); s += char(v >> 8); }
void PutU32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xFF);
}

// A tone with a short raised-cosine fade at both ends, so it starts and
// stops without a click.
void AddTone(std::vector<double>& pcm, size_t from, size_t count, double f0, double f1, double level) {
    // At most 80 samples, 10 ms at 8000 Hz; a tone shorter than four samples gets no fade, and
    // neither division by fade is reached.
    const size_t fade = std::min<size_t>(count / 4, 80);
    double phase = 0;
    for (size_t i = 0; i < count && from + i < pcm.size(); ++i) {
        double f = f0 + (f1 - f0) * double(i) / double(count);
        // Phase is summed step by step so the wave stays continuous while the pitch glides: from
        // 900 to 450 Hz it passes 675 Hz halfway.
        phase += 2 * M_PI * f / kRate;
        double env = 1.0;
        if (i < fade) env = 0.5 - 0.5 * std::cos(M_PI * double(i) / double(fade));
        if (count - i <= fade) env = 0.5 - 0.5 * std::cos(M_PI * double(count - i) / double(fade));
        pcm[from + i] += level * env * std::sin(phase);
    }
}

std::vector<double> Synthesise(int32_t index, size_t samples) {
    std::vector<double> pcm(samples, 0.0);
    switch (index) {
    case 1:  // 200 ms beep, then silence to the block's end
        AddTone(pcm, 0, 1600, 1000, 1000, 0.5);
        break;
    case 2:  // three rising notes of 110 ms
        AddTone(pcm, 0, 880, 660, 660, 0.45);
        AddTone(pcm, 1000, 880, 880, 880, 0.45);
        AddTone(pcm, 2000, 880, 1320, 1320, 0.45);
        break;
    default:  // four falling pulses
        // A pulse starts every 2400 samples and lasts 2000, leaving 400 samples (50 ms) of silence
        // between pulses.
        for (int p = 0; p < 4; ++p) AddTone(pcm, size_t(p) * 2400, 2000, 900, 450, 0.5);
        break;
    }
    return pcm;
}

std::string MakeFile(int32_t index, int32_t blocks) {
    std::vector<double> pcm = Synthesise(index, size_t(blocks) * GSM_BLOCK_SAMPLES);
    std::string data(size_t(blocks) * GSM_BLOCK_BYTES, '\0');
    // One encoder takes the blocks in order, because GSM 06.10 coding carries state from one frame
    // to the next.
    TGSM49Processor gsm;
    int16_t block[GSM_BLOCK_SAMPLES];
    for (int32_t b = 0; b < blocks; ++b) {
        for (int32_t i = 0; i < GSM_BLOCK_SAMPLES; ++i)
            block[i] = static_cast<int16_t>(std::lround(pcm[size_t(b) * GSM_BLOCK_SAMPLES + i] * 32767.0));
        gsm.EncodeBlock(block, reinterpret_cast<uint8_t*>(&data[size_t(b) * GSM_BLOCK_BYTES]));
    }
    std::string s = "RIFF";
    // The 52 bytes are \"WAVE\" (4), the fmt chunk (8 + 20), the fact chunk (8 + 4) and the data
    // chunk's header (8).
    PutU32(s, uint32_t(52 + data.size()));
    s += "WAVEfmt ";
    PutU32(s, 20);
    PutU16(s, 49);      // GSM 06.10
    PutU16(s, 1);       // mono
    PutU32(s, 8000);
    PutU32(s, 1625);    // bytes per second
    PutU16(s, GSM_BLOCK_BYTES);
    PutU16(s, 0);       // bits per sample
    PutU16(s, 2);       // extra size
    PutU16(s, 320);     // samples per block
    s += "fact";
    PutU32(s, 4);
    PutU32(s, uint32_t(blocks * GSM_BLOCK_SAMPLES));
    s += "data";
    PutU32(s, uint32_t(data.size()));
    return s + data;
}

}  // namespace

const std::string& BuiltinSoundFile(int32_t index) {
    // Built once, on the first call; the returned references stay valid until the program exits.
    // Indexes count from 1.
    static const std::string files[kBuiltinSoundCount] = {MakeFile(1, 6), MakeFile(2, 10), MakeFile(3, 30)};
    if (index < 1 || index > kBuiltinSoundCount) throw Exception("unknown internal sound format");
    return files[index - 1];
}

}  // namespace nuv
