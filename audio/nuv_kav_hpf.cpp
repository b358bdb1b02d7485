/*
 * Designs and runs a cascade of second-order high-pass sections. HpfDesign fills the coefficients
 * and zeroes the history; HpfProcessBlock sends each sample through the sections and keeps their
 * history in the record, so blocks of one signal must pass through the same record in order.
 * HpfResetState forgets the history but keeps the design. After HpfRelease no section is left, and
 * processing applies only the gain and the clipping.
 */
#include "audio/nuv_kav_hpf.h"

#include <algorithm>
#include <cmath>

namespace nuv {

void HpfDesign(THPFData& h, int32_t order, float gain) {
    h = THPFData{};
    h.Gain = gain;
    h.Order = std::clamp(order, 5, 40);
    h.Sections = h.Order / 2;
    const size_t n = static_cast<size_t>(h.Sections);
    h.A.assign(n, 0.0f);
    h.B.assign(n, 0.0f);
    h.C.assign(n, 0.0f);
    h.W0.assign(n, 0.0f);
    h.W1.assign(n, 0.0f);
    h.W2.assign(n, 0.0f);
    const long double pi = 3.14159265358979323846264338327950288L;
    // The tangent makes up for the frequency warping of the bilinear transform, so the corner
    // lands on 300 Hz; a is about 0.118.
    const double a = static_cast<double>(std::tan(pi * HPF_CORNER_HZ / HPF_RATE_HZ));
    const double a2 = a * a;
    for (int32_t i = 0; i < h.Sections; ++i) {
        // Gives each section the damping of its Butterworth pole pair: two sections get about
        // 0.383 and 0.924.
        const double r = std::sin(static_cast<double>(pi) * (2 * i + 1) / (4.0 * h.Sections));
        const double s = a2 + 2.0 * a * r + 1.0;
        h.A[i] = static_cast<float>(1.0 / s);
        h.B[i] = static_cast<float>(2.0 * (1.0 - a2) / s);
        // The sign is already included, so the filter loop adds this term.
        h.C[i] = static_cast<float>(-(a2 - 2.0 * a * r + 1.0) / s);
    }
}

void HpfProcessBlock(THPFData& h, const TKAVDspBlock& block) {
    if (block.Count < 1 || block.Source == nullptr) return;
    int16_t* src = static_cast<int16_t*>(block.Source);
    float* fdst = static_cast<float*>(block.Dest);
    const bool toFloat = block.SourceFloat != 0;
    if (toFloat && fdst == nullptr) return;
    // The array size limits the loop as well, since HpfRelease empties the arrays but leaves
    // Sections set.
    const int32_t sections = std::min<int32_t>(h.Sections, static_cast<int32_t>(h.A.size()));
    float* a = h.A.data();
    float* b = h.B.data();
    float* c = h.C.data();
    float* w0 = h.W0.data();
    float* w1 = h.W1.data();
    float* w2 = h.W2.data();
    for (int32_t n = 0; n < block.Count; ++n) {
        float x = src[n];
        for (int32_t i = 0; i < sections; ++i) {
            // The newest state holds the feedback part; the next lines weight the states by 1, -2,
            // 1. These weights add up to 0, which is what removes a constant offset.
            const float w = c[i] * w2[i] + b[i] * w1[i] + x;
            w0[i] = w;
            x = (w - 2.0f * w1[i] + w2[i]) * a[i];
            w2[i] = w1[i];
            w1[i] = w;
        }
        const float y = x * h.Gain;
        if (toFloat) {
            fdst[n] = std::clamp(y, -32767.0f, 32767.0f);
        } else if (y > 32767.0f) {
            src[n] = 32767;
        } else if (y < -32767.0f) {
            src[n] = -32767;
        } else {
            src[n] = static_cast<int16_t>(std::nearbyint(y));
        }
    }
}

void HpfResetState(THPFData& h) {
    std::fill(h.W0.begin(), h.W0.end(), 0.0f);
    std::fill(h.W1.begin(), h.W1.end(), 0.0f);
    std::fill(h.W2.begin(), h.W2.end(), 0.0f);
}

void HpfRelease(THPFData& h) {
    h.A.clear();
    h.B.clear();
    h.C.clear();
    h.W0.clear();
    h.W1.clear();
    h.W2.clear();
}

}  // namespace nuv
