/*
 * Fits a sine of known frequency plus an offset to a block of samples and measures what remains.
 * SineFitter computes the sine and cosine columns and the inverse of the normal equations in its
 * constructor, so FitAny needs only three sums and a small matrix product before it measures the
 * residual. FitSine and FitSine16 build a fitter for a single block, and FindTone does so for each
 * window. MakeSine16 and SineTable16 produce matching test signals.
 */
#include "tests/support/sine_fit.h"

#include <algorithm>
#include <cmath>

namespace nuv::test {

namespace {
constexpr double kPi = 3.14159265358979323846;
}

SineFit FitSine(const double* x, size_t n, double cycles, size_t firstIndex) {
    return SineFitter(n, cycles, firstIndex).Fit(x);
}

SineFit FitSine16(const int16_t* x, size_t n, double cycles, size_t firstIndex) {
    return SineFitter(n, cycles, firstIndex).Fit(x);
}

void MakeSine16(int16_t* out, size_t count, int64_t first, int32_t f, int32_t rate, double amplitude) {
    for (size_t i = 0; i < count; ++i) {
        // The phase is reduced in whole numbers before any floating point, so no error builds up
        // over long signals. With f 1000 and rate 8000, sample 9 gives 9000 % 8000 = 1000, the
        // same as sample 1.
        const int64_t k = ((first + static_cast<int64_t>(i)) * f) % rate;
        out[i] = static_cast<int16_t>(std::lrint(amplitude * std::sin(2.0 * kPi * k / rate)));
    }
}

double Db(double ratio) { return 20.0 * std::log10(ratio); }

SineFitter::SineFitter(size_t n, double cycles, size_t firstIndex) : s_(n), c_(n) {
    // Normal equations of the three-parameter model, inverted once.
    double m[3][3] = {};
    for (size_t i = 0; i < n; ++i) {
        const double ph = 2.0 * kPi * std::fmod(cycles * static_cast<double>(firstIndex + i), 1.0);
        s_[i] = std::sin(ph);
        c_[i] = std::cos(ph);
        const double b[3] = {s_[i], c_[i], 1.0};
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) m[r][k] += b[r] * b[k];
    }
    // Inverse by cofactors.
    const double d = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) {
            // Taking the indices cyclically gives each cofactor its sign without a separate
            // factor, and using k for rows and r for columns does the transpose.
            const int r1 = (k + 1) % 3, r2 = (k + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            inv_[r][k] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / d;
        }
}

template <class T>
SineFit SineFitter::FitAny(const T* x) const {
    const size_t n = s_.size();
    double xs = 0, xc = 0, x1 = 0;
    for (size_t i = 0; i < n; ++i) {
        xs += x[i] * s_[i];
        xc += x[i] * c_[i];
        x1 += x[i];
    }
    double p[3];
    for (int r = 0; r < 3; ++r) p[r] = inv_[r][0] * xs + inv_[r][1] * xc + inv_[r][2] * x1;
    SineFit f;
    // a sin + b cos peaks at the root of a² + b² whatever the phase: 3 and 4 give 5.
    f.amplitude = std::hypot(p[0], p[1]);
    f.offset = p[2];
    double sq = 0;
    for (size_t i = 0; i < n; ++i) {
        const double e = x[i] - (p[0] * s_[i] + p[1] * c_[i] + p[2]);
        sq += e * e;
        if (std::fabs(e) > f.maxResidual) f.maxResidual = std::fabs(e);
    }
    f.rmsResidual = n > 0 ? std::sqrt(sq / n) : 0.0;
    return f;
}

// The table holds one period at 1 Hz, so entry k is the phase k / rate and Fill reaches any whole
// f by stepping f_ entries per sample.
SineTable16::SineTable16(int32_t f, int32_t rate, double amplitude) : f_(f), rate_(rate), v_(rate) {
    MakeSine16(v_.data(), static_cast<size_t>(rate), 0, 1, rate, amplitude);
}

void SineTable16::Fill(int16_t* out, size_t count, int64_t first) const {
    int64_t k = (first * f_) % rate_;
    for (size_t i = 0; i < count; ++i) {
        out[i] = v_[k];
        k += f_;
        // One subtraction is enough as long as f_ does not exceed rate_.
        if (k >= rate_) k -= rate_;
    }
}

// Fit is inline in the header while the body of FitAny is here, so other files link only against
// the types instantiated here.
template SineFit SineFitter::FitAny<int16_t>(const int16_t*) const;
template SineFit SineFitter::FitAny<double>(const double*) const;

ToneWindows FindTone(const std::vector<int16_t>& pcm, int hz, double minAmplitude, double minSnrDb, size_t window,
                     int rate) {
    ToneWindows r;
    // Only whole windows count: 1000 samples at window 320 give three, and the last 40 are left
    // out.
    for (size_t w = 0; (w + 1) * window <= pcm.size(); ++w) {
        const SineFit f = FitSine16(pcm.data() + w * window, window, double(hz) / rate);
        // Compares RMS with RMS, hence the division by root 2; the floor keeps a perfect fit from
        // dividing by zero.
        const double snr = Db((f.amplitude / std::sqrt(2.0)) / std::max(f.rmsResidual, 1e-9));
        const bool tone = f.amplitude >= minAmplitude && snr >= minSnrDb;
        r.map += tone ? '#' : '.';
        if (!tone) continue;
        ++r.tone;
        if (r.first < 0) r.first = int(w);
        r.last = int(w);
        r.worstSnrDb = std::min(r.worstSnrDb, snr);
    }
    return r;
}

}  // namespace nuv::test
