// Butterworth high-pass filter at 300 Hz for 8000 Hz audio: a cascade of
// second-order sections with an output gain and hard clipping, that the
// engine can put in front of the AGC in either direction. One record per
// direction, owned and used by the engine thread only; filtering
// allocates nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/nuv_kav_dsp.h"

namespace nuv {

constexpr double HPF_CORNER_HZ = 300.0;
constexpr double HPF_RATE_HZ = 8000.0;

struct THPFData {
    float Gain = 0.0f;
    std::vector<float> A;   // per-section input scale
    std::vector<float> B;   // feedback on the previous state
    std::vector<float> C;   // feedback on the state before that
    std::vector<float> W0;  // newest state
    std::vector<float> W1;  // previous state
    std::vector<float> W2;  // state before that
    int32_t Sections = 0;
    int32_t Order = 0;
};

// Order held to 5..40; an odd order works as one less (Order div 2
// sections). Zeroes the state.
void HpfDesign(THPFData& hpf, int32_t order, float gain);
// Filters Count int16 samples of Source: to Dest as floats when
// SourceFloat is set, else in place as int16 (Dest untouched).
void HpfProcessBlock(THPFData& hpf, const TKAVDspBlock& block);
void HpfResetState(THPFData& hpf);
void HpfRelease(THPFData& hpf);

}  // namespace nuv
