// The program's own band-limited resampler: a Kaiser-windowed sinc
// interpolator over a one-wing filter table, for the MEDIUM (11 zero
// crossings) and SUPER (35 zero crossings) qualities. The routines keep
// their C-style names and status codes; floats are in the int16 scale.
// A handle belongs to one thread (the audio thread's stream converter);
// the table and buffers are made once by resample_open, so
// resample_process allocates nothing.
#pragma once

#include <cstdint>
#include <memory>

namespace nuv {

constexpr int32_t RESAMPLE_OK = 0;
constexpr int32_t RESAMPLE_INVALID_HANDLE = 1;
constexpr int32_t RESAMPLE_OUT_OF_MEMORY = 2;
constexpr int32_t RESAMPLE_INVALID_MIN_FACTOR = 3;
constexpr int32_t RESAMPLE_INVALID_MAX_FACTOR = 4;
constexpr int32_t RESAMPLE_INVALID_FACTORS = 5;
constexpr int32_t RESAMPLE_INVALID_FACTOR = 6;
constexpr int32_t RESAMPLE_OUTPUT_OVERFLOW = 7;

constexpr uint32_t RESAMPLE_MAGIC = 0x55AADF17u;
// Table entries per zero crossing.
constexpr int32_t RESAMPLE_TABLE_STEP = 4096;
// Cut-off as a fraction of the lower of the two rates (rolloff 0.9 of
// its Nyquist frequency): zero crossings 1/0.9 input samples apart, so a
// table wing of (Crossings - 1) / 2 input samples holds the crossings.
constexpr double RESAMPLE_CUTOFF = 0.45;
constexpr double RESAMPLE_KAISER_BETA = 6.0;
// The value of pi the table is built with (it differs from the true value
// in its 16th significant digit; the table depends on it).
constexpr long double RESAMPLE_PI = 3.14159265358979232846L;

struct TResampler {
    double FactorMin = 0.0;
    double FactorMax = 0.0;
    double InPos = 0.0;
    std::unique_ptr<float[]> Table;       // TableLen entries
    std::unique_ptr<float[]> TableDelta;  // TableLen entries
    std::unique_ptr<float[]> InBuf;       // InBufLen + HalfWidth entries
    std::unique_ptr<float[]> OutBuf;      // OutBufLen entries
    // The table regrouped by phase for up-conversion: entry j + 4096 k at
    // [j x Wing + k], so that one output's taps lie side by side instead of
    // 16 KB apart (which thrashes the cache). Same values, same results.
    std::unique_ptr<float[]> Phases;      // TableLen entries when FactorMax >= 1
    int32_t Wing = 0;                     // input samples per wing, (Crossings - 1) / 2
    float Scale = 1.0f;
    int32_t Crossings = 0;
    int32_t TableLen = 0;
    int32_t InBufLen = 0;
    int32_t InCur = 0;
    int32_t InWrite = 0;
    int32_t HalfWidth = 0;
    int32_t OutBufLen = 0;
    int32_t OutPending = 0;
    uint32_t Magic = 0;
};

// Zeroth-order modified Bessel function of the first kind (power series).
long double ResampleBesselI0(long double x);

// Fills c[0..len-1] with one wing of the windowed sinc: cut-off fc (in
// input samples), `step` entries per input sample, Kaiser window beta.
void MakeFilterTable(double* c, int32_t len, double fc, double beta, int32_t step);

// quality 0: low (11 crossings), anything else high (35 crossings).
// Status 3 (min <= 0), 4 (max <= 0), 5 (min > max), 2 (no memory; nothing
// is left allocated). *handle is set only on success.
int32_t resample_open(int32_t quality, double minFactor, double maxFactor, TResampler** handle);

// Converts with output/input ratio `factor`. Returns the output samples
// written, or -1 with *status 1 (bad handle), 6 (factor outside the
// handle's range) or 7 (one pass made more output than OutBufLen).
int32_t resample_process(TResampler* handle, double factor, const float* in, int32_t inCount,
                         int32_t lastFlag, int32_t* inUsed, float* out, int32_t outCount,
                         int32_t* status);

// Frees the handle and clears *handle; 1 for a missing or invalid handle.
int32_t resample_free(TResampler** handle);

// "Success", "Invalid handle", ... or "Unknown error".
const char* resample_error_text(int32_t status);

}  // namespace nuv
