// libFuzzer target: the WAV header walk, the probe and both decoders on
// arbitrary bytes held in a buffer of exactly their size, so that
// AddressSanitizer catches any read past the end. A refusal is an
// exception of the reader's own classes; anything else aborts.
//
// The first bytes of an input steer the run: the read sizes of the
// decoders, and header fields (channels, sample size, rate, block
// alignment) written over the fmt chunk of the file that follows, so that
// wide frames and odd rates are reached from small seeds too. The data
// chunk may be repeated up to several hundred kilobytes, past the
// decoders' 64 KB read buffer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/nuv_wave_file.h"
#include "audio/nuv_wave_file_gsm.h"
#include "audio/nuv_wave_file_pcm.h"
#include "foundation/nuv_mapped_memory_stream.h"

using namespace nuv;

namespace {

constexpr size_t kControlBytes = 16;
constexpr size_t kMaxExpanded = 768 * 1024;

struct Control {
    uint8_t patch;         // bit 0: channels, 1: sample size, 2: rate, 3: alignment, 4: repeat the data
    uint16_t channels;
    uint8_t bits;
    uint32_t rate;
    uint16_t align;
    uint8_t repeat;        // data copies / 16 when bit 4 is set
    uint16_t reads[3];     // decoder read sizes, cycled
};

uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

Control ReadControl(const uint8_t* p) {
    Control c;
    c.patch = p[0];
    c.channels = U16(p + 1);
    c.bits = p[3];
    static const uint32_t kRates[] = {8000, 4000, 11025, 16000, 22050, 44100, 48000, 96000, 1, 0x7FFFFFFF};
    c.rate = (p[4] & 0x80) ? (uint32_t(U16(p + 5)) << (p[4] & 15)) : kRates[p[4] % 10];
    c.align = U16(p + 7);
    c.repeat = p[9];
    for (int i = 0; i < 3; ++i) c.reads[i] = U16(p + 10 + 2 * i);
    return c;
}

uint32_t LeU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutU16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
void PutU32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }

// Writes the chosen fields over the first fmt chunk and, when asked,
// repeats the bytes after the data chunk's header; the sizes follow.
std::vector<uint8_t> Shape(const Control& c, const uint8_t* data, size_t size) {
    std::vector<uint8_t> f(data, data + size);
    size_t fmt = 0, dataHdr = 0;
    for (size_t pos = 12; pos + 8 <= f.size() && pos < 512;) {
        uint32_t len = LeU32(&f[pos + 4]);
        if (std::memcmp(&f[pos], "fmt ", 4) == 0 && !fmt) fmt = pos + 8;
        if (std::memcmp(&f[pos], "data", 4) == 0) {
            dataHdr = pos;
            break;
        }
        if (len > f.size()) break;
        pos += 8 + len;
    }
    if (fmt && fmt + 16 <= f.size()) {
        uint8_t* b = &f[fmt];
        if (c.patch & 1) PutU16(b + 2, c.channels);
        if (c.patch & 2) PutU16(b + 14, c.bits);
        if (c.patch & 4) PutU32(b + 4, c.rate);
        // The alignment follows a patched frame, unless it is chosen itself.
        uint16_t ch = U16(b + 2), bytes = uint16_t(U16(b + 14) / 8);
        if (c.patch & 8) PutU16(b + 12, c.align);
        else if (c.patch & 3) PutU16(b + 12, uint16_t(ch * bytes));
    }
    if ((c.patch & 16) && dataHdr && c.repeat > 1) {
        size_t start = dataHdr + 8;
        std::vector<uint8_t> body(f.begin() + long(std::min(start, f.size())), f.end());
        if (!body.empty()) {
            size_t copies = std::min<size_t>(size_t(c.repeat) * 16, kMaxExpanded / body.size() + 1);
            f.resize(start);
            for (size_t i = 0; i < copies && f.size() < kMaxExpanded; ++i) f.insert(f.end(), body.begin(), body.end());
            PutU32(&f[dataHdr + 4], uint32_t(f.size() - start));
        }
    }
    return f;
}

// Reads until the decoder gives nothing, with the chosen sizes in turn;
// unit is the bytes one requested unit takes at the destination.
template <class Reader>
void Decode(Reader& r, TStream& s, const Control& c, int32_t unitBytes, int32_t maxUnits) {
    try {
        r.Open(&s);
    } catch (const Exception&) {
        r.Close();
        return;
    }
    for (int i = 0; i < 100000; ++i) {
        int32_t want = 1 + int32_t(c.reads[i % 3]) % maxUnits;
        // Exactly the room asked for: a write past it is caught.
        std::vector<uint8_t> out(size_t(want) * size_t(unitBytes));
        int32_t n = r.ReadBlocks(out.data(), want);
        if (n < 0 || n > want) std::abort();
        if (n == 0) break;
    }
    r.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kControlBytes) return 0;
    const Control c = ReadControl(data);
    std::vector<uint8_t> file = Shape(c, data + kControlBytes, size - kControlBytes);
    // A buffer of exactly the file's size.
    std::vector<uint8_t> copy(file);
    TMappedMemoryStream s(copy.data(), static_cast<int64_t>(copy.size()));
    int32_t rate = 0;
    ProbeWaveStream(&s, true, rate);
    if (s.GetPosition() != 0) std::abort();
    static TWaveFilePcm pcm(8000);
    static TWaveFilePcm pcmAsIs(0);
    static TWaveFileGsm gsm;
    try {
        Decode(pcm, s, c, 2, 8192);
    } catch (const Exception&) {
        pcm.Close();
    }
    s.SetPosition(0);
    try {
        Decode(pcmAsIs, s, c, 2, 8192);
    } catch (const Exception&) {
        pcmAsIs.Close();
    }
    s.SetPosition(0);
    try {
        Decode(gsm, s, c, 640, 300);
    } catch (const Exception&) {
        gsm.Close();
    }
    return 0;
}
