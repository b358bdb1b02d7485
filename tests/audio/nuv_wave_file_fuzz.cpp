// libFuzzer target: the WAV header walk, the probe and both decoders on
// arbitrary bytes held in a buffer of exactly their size, so that
// AddressSanitizer catches any read past the end. A refusal is an
// exception of the reader's own classes; anything else aborts.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "audio/nuv_wave_file.h"
#include "audio/nuv_wave_file_gsm.h"
#include "audio/nuv_wave_file_pcm.h"
#include "foundation/nuv_mapped_memory_stream.h"

using namespace nuv;

namespace {

template <class Reader>
void Decode(Reader& r, TStream& s, int32_t unitSamples) {
    try {
        r.Open(&s);
    } catch (const Exception&) {
        r.Close();
        return;
    }
    std::vector<int16_t> out(static_cast<size_t>(unitSamples) * 8);
    for (int i = 0; i < 1000; ++i) {
        int32_t n = r.ReadBlocks(out.data(), 8);
        if (n < 0 || n > 8) std::abort();
        if (n == 0) break;
    }
    r.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> copy(data, data + size);
    TMappedMemoryStream s(copy.data(), static_cast<int64_t>(copy.size()));
    int32_t rate = 0;
    ProbeWaveStream(&s, true, rate);
    if (s.GetPosition() != 0) std::abort();
    static TWaveFilePcm pcm(8000);
    static TWaveFileGsm gsm;
    try {
        Decode(pcm, s, 1);
    } catch (const Exception&) {
        pcm.Close();
    }
    s.SetPosition(0);
    try {
        Decode(gsm, s, 320);
    } catch (const Exception&) {
        gsm.Close();
    }
    return 0;
}
