// Shared by the benchmarks that code or process voice: a speech-like
// signal (a gliding voiced tone with its third harmonic, a 4 Hz syllable
// envelope and a little noise) and a bare libgsm context set up as the
// GSM processor sets up its own (WAV49 packing, frame chain).
#pragma once

#include <gsm.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace nuv::bench {

inline std::vector<int16_t> SpeechLike(size_t samples, double amplitude) {
    std::vector<int16_t> s(samples);
    uint32_t seed = 1;
    double phase = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const double t = double(i) / 8000.0;
        phase += 2 * M_PI * (140 + 40 * std::sin(2 * M_PI * 3 * t)) / 8000.0;
        seed = seed * 1103515245u + 12345u;
        const double noise = (double((seed >> 16) & 0x7FFF) / 16384.0 - 1.0) * 0.05;
        const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
        s[i] = int16_t(amplitude * (env * (0.5 * std::sin(phase) + 0.25 * std::sin(3 * phase)) + noise));
    }
    return s;
}

struct BareGsm {
    gsm g;
    BareGsm() : g(gsm_create()) {
        int one = 1;
        gsm_option(g, GSM_OPT_WAV49, &one);
        gsm_option(g, GSM_OPT_FRAME_CHAIN, &one);
    }
    ~BareGsm() { gsm_destroy(g); }
    BareGsm(const BareGsm&) = delete;
    BareGsm& operator=(const BareGsm&) = delete;
};

}  // namespace nuv::bench

// The protocol benchmarks' name for whole 40 ms blocks of the same signal.
namespace benchsignal {
inline std::vector<int16_t> SpeechBlocks(int blocks) { return nuv::bench::SpeechLike(size_t(blocks) * 320, 26000); }
}  // namespace benchsignal
