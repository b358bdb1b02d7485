// Runs this program's filter and DTMF decoder over raw files for the
// reference scripts, which compare the results with scipy, multimon-ng
// and spandsp:
//   dsp_probe hpf ORDER GAIN float|int16 < in.raw > out.raw
//       int16 samples in; float32 (the float path) or int16 (in place) out,
//       in blocks of 320 as the engine filters them.
//   dsp_probe dtmf CONFIRM SILENCE QUALITY FILE...
//       one line per file: its name, a blank and the digits reported.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio/nuv_kav_hpf.h"
#include "audio/nuv_unaDTMF.h"

using namespace nuv;

namespace {

int Hpf(int order, float gain, bool toFloat) {
    THPFData h;
    HpfDesign(h, order, gain);
    std::vector<int16_t> in(320);
    std::vector<float> out(320);
    size_t n;
    while ((n = std::fread(in.data(), sizeof(int16_t), in.size(), stdin)) > 0) {
        TKAVDspBlock b;
        b.Source = in.data();
        b.Dest = out.data();
        b.Count = static_cast<int32_t>(n);
        b.SourceFloat = toFloat ? 1 : 0;
        HpfProcessBlock(h, b);
        if (toFloat) std::fwrite(out.data(), sizeof(float), n, stdout);
        else std::fwrite(in.data(), sizeof(int16_t), n, stdout);
    }
    return 0;
}

int Dtmf(int confirm, int silence, int quality, int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        FILE* f = std::fopen(argv[i], "rb");
        if (f == nullptr) {
            std::fprintf(stderr, "cannot open %s\n", argv[i]);
            return 2;
        }
        unaDspDTMFDecoder d;
        d.ConfirmCount = confirm;
        d.SilenceThreshold = silence;
        d.SetQualityThreshold(quality);
        d.ResetDecoder();
        std::string got;
        d.OnDigit = [&](char c, float) { got += c; };
        std::vector<int16_t> buf(320);
        size_t n;
        while ((n = std::fread(buf.data(), sizeof(int16_t), buf.size(), f)) > 0)
            d.WriteI(buf.data(), static_cast<int32_t>(n));
        std::fclose(f);
        std::printf("%s %s\n", argv[i], got.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::strcmp(argv[1], "hpf") == 0)
        return Hpf(std::atoi(argv[2]), static_cast<float>(std::atof(argv[3])), std::strcmp(argv[4], "float") == 0);
    if (argc >= 6 && std::strcmp(argv[1], "dtmf") == 0)
        return Dtmf(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argc - 5, argv + 5);
    std::fprintf(stderr, "usage: dsp_probe hpf ORDER GAIN float|int16 | dtmf CONFIRM SILENCE QUALITY FILE...\n");
    return 2;
}
