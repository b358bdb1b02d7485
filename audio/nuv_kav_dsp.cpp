/*
 * Measures sample levels and applies a gain control block by block. AgcInit turns the settings
 * into linear values in the state; AgcProcessBlock then passes over a block twice, first to
 * estimate its level, then to apply the gain. A block that would exceed the target gets its lower
 * gain at once, otherwise the gain moves gradually, and gain, peak and hold count carry over to
 * the next block. AgcInit has to come first, since a default state has a target of 0 and would
 * mute the sound.
 */
#include "audio/nuv_kav_dsp.h"

#include <algorithm>
#include <cmath>

namespace nuv {

namespace {

constexpr long double SQRT2 = 1.4142135623730950488L;
constexpr long double SQRT8 = 2.8284271247461900975L;

inline float SampleAt(const TKAVDspBlock& b, int32_t i) {
    return b.SourceFloat ? static_cast<const float*>(b.Source)[i]
                         : static_cast<float>(static_cast<const int16_t*>(b.Source)[i]);
}

inline void Put(const TKAVDspBlock& b, int32_t i, float y) {
    if (b.DestFloat) {
        static_cast<float*>(b.Dest)[i] = std::clamp(y, -32767.0f, 32767.0f);
    } else {
        int16_t v;
        // Clamped before the cast, because converting a float outside the int16 range is
        // undefined.
        if (y > 32767.0f) v = 32767;
        else if (y < -32767.0f) v = -32767;
        else v = static_cast<int16_t>(std::nearbyint(y));
        static_cast<int16_t*>(b.Dest)[i] = v;
    }
}

}  // namespace

int32_t PeakLevel16(const int16_t* samples, int32_t n) {
    int32_t peak = 0;
    for (int32_t i = 0; i < n; ++i) {
        // -32768 becomes 32768 in int32_t, and the return line holds that to 32767.
        const int32_t a = samples[i] < 0 ? -static_cast<int32_t>(samples[i]) : samples[i];
        if (a > peak) peak = a;
    }
    return std::min(peak, 32767);
}

long double DbToLinear(long double db) { return std::exp(std::log(10.0L) * db / 20.0L); }

void AgcInit(TKAVAgcState& s, int32_t level, float maxGain, int32_t mode, int32_t timeConst,
             float threshold) {
    level = std::clamp(level, 50, 95);
    // The level is a percentage of full scale: 90 gives about 29490.
    s.TargetLevel = static_cast<float>(level * 327.67);
    maxGain = std::clamp(maxGain, 0.0f, 60.0f);
    s.MaxGainLinear = static_cast<float>(DbToLinear(maxGain));
    // Whatever is passed in, the stored mode lies in 0..7: 9 becomes 7 and 16 becomes 0.
    s.ModeWord = std::min(mode & 0x0F, 7);
    timeConst = std::clamp(timeConst, 5, 500);
    s.TimeConstant = static_cast<float>(timeConst * 3.684454148L);
    s.Decay = 1.0f - 1.0f / s.TimeConstant;
    const float th = std::clamp(std::fabs(threshold), 20.0f, 72.0f);
    s.ThresholdLevel = static_cast<int32_t>(std::nearbyint(32767.0L / DbToLinear(th)));
    s.Gain = 1.0f;
    s.PeakHold = 1.0f;
    s.HoldCount = 128;
}

void AgcInit(TKAVAgcState& state, const TKAVAgcParams& p) {
    AgcInit(state, p.Level, p.MaxGain, p.Mode, p.TimeConst, p.Threshold);
}

void AgcProcessBlock(const TKAVDspBlock& b, TKAVAgcState& s) {
    const int32_t n = b.Count;
    if (n < 1) return;
    const int32_t mode = s.ModeWord;
    if (mode < 0 || mode > 7) throw EKAVAgcError("Unknown AGC mode");

    float peak = 1.0f;
    double sq = 0.0;
    double abssum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const float x = SampleAt(b, i);
        const float a = std::fabs(x);
        if (mode == 0) {
            if (a > peak) peak = a;
        } else {
            sq += static_cast<double>(x) * x;
            abssum += a;
        }
    }
    long double level;
    if (mode == 0) {
        level = peak;
    } else {
        const long double ms = sq / n;
        level = ms > 0 ? std::sqrt(ms) : 0.0L;
    }

    // Near silence the wanted gain would climb towards the maximum and lift the noise, so the gain
    // is left alone.
    if (level < AGC_LEVEL_FLOOR) {
        if (b.Dest != nullptr && b.Dest != b.Source) {
            for (int32_t i = 0; i < n; ++i) Put(b, i, SampleAt(b, i));
        }
        return;
    }

    const long double avg = abssum / n;
    long double e;
    switch (mode) {
        case 0: e = level; break;
        // An RMS level times the root of 2 is the peak of a sine: 7071 gives about 10000.
        case 1: e = level * SQRT2; break;
        case 2: e = level * SQRT8; break;
        case 3: e = (avg + level) * SQRT2; break;
        case 4: e = avg + level * SQRT2; break;
        case 5: e = avg + level; break;
        case 6: e = 2.0L * level; break;
        default: e = level * 2.6L; break;
    }
    const float est = static_cast<float>(std::max(e, 1.0L));
    // With target 29490 and estimate 1000 the gain would be 29.49; a 20 dB maximum holds it to 10.
    const float wanted = std::min(s.TargetLevel / est, s.MaxGainLinear);

    float g = s.Gain;
    float next;
    if (g * est > s.TargetLevel) {
        // Both g and next are set, so the step is 0 and the whole block already gets the lower
        // gain.
        g = wanted;
        next = wanted;
        s.PeakHold = est;
        s.HoldCount = 0;
    } else if (est > s.PeakHold) {
        next = g + (wanted - g) / s.TimeConstant;
        s.HoldCount = 0;
        s.PeakHold = est;
    } else {
        if (s.HoldCount < 1000000) s.HoldCount += 1;  // only "below 64" matters; never wraps
        next = s.HoldCount < 64 ? g + (wanted - g) / s.TimeConstant : g + (wanted - g) / 64.0f;
    }

    // The gain ramps over the block to avoid a jump at its edge: from 1.0 to 1.32 over 320 samples
    // is 0.001 a sample. The last sample uses next itself, so rounding errors do not build up.
    const float step = (next - g) / n;
    float gain = g;
    for (int32_t i = 0; i < n; ++i) {
        gain += step;
        if (i == n - 1) gain = next;
        Put(b, i, SampleAt(b, i) * gain);
    }
    s.Gain = gain;
}

}  // namespace nuv
