// Least-squares sine fits for the signal tests: the amplitude of a known
// frequency in a block and what is left when it is taken out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nuv::test {

struct SineFit {
    double amplitude = 0.0;
    double offset = 0.0;
    double rmsResidual = 0.0;  // of x minus the fitted sine and offset
    double maxResidual = 0.0;
};

// Fits a x sin + b x cos + c at `cycles` per sample (frequency / rate).
SineFit FitSine(const double* x, size_t n, double cycles, size_t firstIndex = 0);
SineFit FitSine16(const int16_t* x, size_t n, double cycles, size_t firstIndex = 0);

// amplitude x sin(2 pi f n / rate) for n = first .. first + count - 1,
// rounded; f and rate whole so that the phase is exact over any length.
void MakeSine16(int16_t* out, size_t count, int64_t first, int32_t f, int32_t rate, double amplitude);

double Db(double ratio);

// FitSine for many blocks of the same length that all start at the same
// phase: the model is worked out once.
class SineFitter {
public:
    SineFitter(size_t n, double cycles, size_t firstIndex = 0);
    SineFit Fit(const int16_t* x) const { return FitAny(x); }
    SineFit Fit(const double* x) const { return FitAny(x); }

private:
    template <class T>
    SineFit FitAny(const T* x) const;

    std::vector<double> s_, c_;
    double inv_[3][3] = {};
};

// A whole-period table of MakeSine16's values: Value(n) for any n >= 0.
class SineTable16 {
public:
    SineTable16(int32_t f, int32_t rate, double amplitude);
    void Fill(int16_t* out, size_t count, int64_t first) const;

private:
    int32_t f_, rate_;
    std::vector<int16_t> v_;
};

// How consecutive windows of pcm (8 kHz, `window` samples each) fit a sine
// of hz: a window counts when the sine carries at least minAmplitude and
// stands at least minSnrDb above what is left once it is taken out.
struct ToneWindows {
    int tone = 0;  // windows the sine dominates
    int first = -1, last = -1;
    double worstSnrDb = 1e9;  // over the tone windows
    std::string map;          // one character per window: '#' tone, '.' not
};
ToneWindows FindTone(const std::vector<int16_t>& pcm, int hz, double minAmplitude, double minSnrDb,
                     size_t window = 320, int rate = 8000);

}  // namespace nuv::test
