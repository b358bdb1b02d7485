// A speech-like test signal for the codec benchmarks: a gliding voiced tone
// with a harmonic, a syllable envelope and a little noise, 8 kHz mono.
// Header-only; deterministic, so every run codes the same audio.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace benchsignal {

inline std::vector<int16_t> SpeechBlocks(int blocks) {
    std::vector<int16_t> s(size_t(blocks) * 320);
    uint32_t seed = 1;
    double phase = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const double t = double(i) / 8000.0;
        phase += 2 * M_PI * (140 + 40 * std::sin(2 * M_PI * 3 * t)) / 8000.0;
        seed = seed * 1103515245u + 12345u;
        const double noise = (double((seed >> 16) & 0x7FFF) / 16384.0 - 1.0) * 0.05;
        const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
        s[i] = int16_t(26000 * (env * (0.5 * std::sin(phase) + 0.25 * std::sin(3 * phase)) + noise));
    }
    return s;
}

}  // namespace benchsignal
