#include "tests/support/sine_fit.h"

#include <cmath>

namespace nuv::test {

namespace {
constexpr double kPi = 3.14159265358979323846;
}

SineFit FitSine(const double* x, size_t n, double cycles, size_t firstIndex) {
    // Normal equations of the three-parameter model.
    double ss = 0, cc = 0, sc = 0, s1 = 0, c1 = 0, xs = 0, xc = 0, x1 = 0;
    std::vector<double> sv(n), cv(n);
    for (size_t i = 0; i < n; ++i) {
        const double ph = 2.0 * kPi * std::fmod(cycles * static_cast<double>(firstIndex + i), 1.0);
        const double s = std::sin(ph), c = std::cos(ph);
        sv[i] = s;
        cv[i] = c;
        ss += s * s; cc += c * c; sc += s * c; s1 += s; c1 += c;
        xs += x[i] * s; xc += x[i] * c; x1 += x[i];
    }
    const double m[3][3] = {{ss, sc, s1}, {sc, cc, c1}, {s1, c1, static_cast<double>(n)}};
    const double r[3] = {xs, xc, x1};
    auto det3 = [](const double a[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
               a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    const double d = det3(m);
    double p[3];
    for (int k = 0; k < 3; ++k) {
        double t[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) t[i][j] = j == k ? r[i] : m[i][j];
        p[k] = det3(t) / d;
    }
    SineFit f;
    f.amplitude = std::hypot(p[0], p[1]);
    f.offset = p[2];
    double sq = 0;
    for (size_t i = 0; i < n; ++i) {
        const double e = x[i] - (p[0] * sv[i] + p[1] * cv[i] + p[2]);
        sq += e * e;
        if (std::fabs(e) > f.maxResidual) f.maxResidual = std::fabs(e);
    }
    f.rmsResidual = n > 0 ? std::sqrt(sq / n) : 0.0;
    return f;
}

SineFit FitSine16(const int16_t* x, size_t n, double cycles, size_t firstIndex) {
    std::vector<double> d(x, x + n);
    return FitSine(d.data(), n, cycles, firstIndex);
}

void MakeSine16(int16_t* out, size_t count, int64_t first, int32_t f, int32_t rate, double amplitude) {
    for (size_t i = 0; i < count; ++i) {
        const int64_t k = ((first + static_cast<int64_t>(i)) * f) % rate;
        out[i] = static_cast<int16_t>(std::lrint(amplitude * std::sin(2.0 * kPi * k / rate)));
    }
}

double Db(double ratio) { return 20.0 * std::log10(ratio); }

SineFitter::SineFitter(size_t n, double cycles) : s_(n), c_(n) {
    double m[3][3] = {};
    for (size_t i = 0; i < n; ++i) {
        const double ph = 2.0 * kPi * std::fmod(cycles * static_cast<double>(i), 1.0);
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
            const int r1 = (k + 1) % 3, r2 = (k + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            inv_[r][k] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / d;
        }
}

SineFit SineFitter::Fit(const int16_t* x) const {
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

SineTable16::SineTable16(int32_t f, int32_t rate, double amplitude) : f_(f), rate_(rate), v_(rate) {
    MakeSine16(v_.data(), static_cast<size_t>(rate), 0, 1, rate, amplitude);
}

void SineTable16::Fill(int16_t* out, size_t count, int64_t first) const {
    int64_t k = (first * f_) % rate_;
    for (size_t i = 0; i < count; ++i) {
        out[i] = v_[k];
        k += f_;
        if (k >= rate_) k -= rate_;
    }
}

}  // namespace nuv::test
