/*
 * Changes the sample rate by weighting input samples with a windowed sinc table. resample_open
 * builds the table and buffers; resample_process then stages input in InBuf, lets Produce fill
 * OutBuf, and copies that to the caller. Output that does not fit stays counted in OutPending and
 * is delivered first on the next call. InPos is a fractional index into InBuf, moved back after
 * each pass together with the samples, so a stream can be fed in pieces of any size.
 */
#include "audio/nuv_kav_resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace nuv {

// Each term is the previous one times (x / 2k) squared, which avoids computing factorials. For x =
// 2 the terms run 1, 1, 0.25, 0.0278 and sum to about 2.28. The loop ends once a term no longer
// matters to the sum.
long double ResampleBesselI0(long double x) {
    long double sum = 1.0L;
    long double term = 1.0L;
    const long double half = x / 2.0L;
    for (int k = 1; k < 1000; ++k) {
        const long double t = half / k;
        term *= t * t;
        sum += term;
        if (term < 1e-21L * sum) break;
    }
    return sum;
}

void MakeFilterTable(double* c, int32_t len, double fc, double beta, int32_t step) {
    const double pi = static_cast<double>(RESAMPLE_PI);
    // The limit of sin(2 fc x) / x at x = 0, where the loop's formula would divide by zero; 0.9
    // for fc = 0.45.
    c[0] = 2.0 * fc;
    for (int32_t i = 1; i < len; ++i) {
        const double x = pi * i / step;
        c[i] = std::sin(2.0 * fc * x) / x;
    }
    const long double ibeta = ResampleBesselI0(beta);
    // Keeps the division below defined for a table of one entry.
    const double last = len > 1 ? len - 1 : 1;
    for (int32_t i = 0; i < len; ++i) {
        const double r = static_cast<double>(i) / last;
        const double arg = 1.0 - r * r;
        // Rounding could push the argument slightly below zero, and sqrt would then give NaN. At
        // the last entry the root is 0, so the window falls from 1 at the centre to 1 / I0(beta).
        const double root = arg < 0.0 ? 0.0 : std::sqrt(arg);
        c[i] *= static_cast<double>(ResampleBesselI0(beta * root) / ibeta);
    }
}

namespace {

// One output sample: the left wing over InBuf[i], InBuf[i-1], ... from
// table position `left`, the right wing over InBuf[i+1], ... from `right`;
// positions advance by `dh` entries per input sample. The right wing stops
// one entry short of the table's end.
inline float Wings(const TResampler& r, int32_t i, double left, double right, double dh) {
    const float* tab = r.Table.get();
    const float* x = r.InBuf.get();
    const double endL = r.TableLen;
    const double endR = r.TableLen - 1;
    float sum = 0.0f;
    int32_t k = i;
    for (double pos = left; pos < endL; pos += dh) sum += tab[static_cast<int32_t>(pos)] * x[k--];
    k = i + 1;
    for (double pos = right; pos < endR; pos += dh) sum += tab[static_cast<int32_t>(pos)] * x[k++];
    return sum;
}

// Same for an integer step (up-conversion), from the table regrouped by
// phase: left taps Table[left + 4096 k] for k < Wing (all below TableLen);
// right taps Table[right + 4096 k] while below TableLen - 1, which leaves
// Wing taps for right <= 4094 and one fewer for 4095 and 4096.
inline float WingsStep(const TResampler& r, int32_t i, int32_t left, int32_t right) {
    const int32_t w = r.Wing;
    const float* x = r.InBuf.get();
    const float* pl = r.Phases.get() + static_cast<size_t>(left) * w;
    float sum = 0.0f;
    for (int32_t k = 0; k < w; ++k) sum += pl[k] * x[i - k];
    const float* pr;
    int32_t n;
    // A position exactly on a sample gives right = 4096. Table[4096 + 4096 k] is tap k + 1 of
    // phase 0, hence the start at Phases + 1 with one tap fewer.
    if (right >= RESAMPLE_TABLE_STEP) {
        pr = r.Phases.get() + 1;
        n = w - 1;
    } else {
        pr = r.Phases.get() + static_cast<size_t>(right) * w;
        // For 4095 the last tap would be Table[TableLen - 1], the entry the right wing leaves out.
        n = right == RESAMPLE_TABLE_STEP - 1 ? w - 1 : w;
    }
    const float* xr = x + i + 1;
    for (int32_t k = 0; k < n; ++k) sum += pr[k] * xr[k];
    return sum;
}

// Produces the output for input positions InPos .. InPos + nx into OutBuf;
// false when it would not fit into OutBufLen.
bool Produce(TResampler& r, double f, int32_t nx, int32_t& produced) {
    const double dt = 1.0 / f;
    const double end = r.InPos + nx;
    float* out = r.OutBuf.get();
    int32_t n = 0;
    // Phases exists here: resample_process admits no factor above FactorMax, so f >= 1 implies
    // that resample_open built it.
    if (f >= 1.0) {
        const float scale = r.Scale;
        while (r.InPos < end) {
            if (n >= r.OutBufLen) return false;
            const int32_t i = static_cast<int32_t>(r.InPos);
            const double p = r.InPos - i;
            // At InPos 10.25, p is 0.25, so left is 1024 and right is 3072: the distances to
            // samples 10 and 11 in table entries.
            const int32_t left = static_cast<int32_t>(p * RESAMPLE_TABLE_STEP);
            const int32_t right = static_cast<int32_t>((1.0 - p) * RESAMPLE_TABLE_STEP);
            out[n++] = WingsStep(r, i, left, right) * scale;
            r.InPos += dt;
        }
    } else {
        // Down-conversion walks the table in smaller steps, which widens the filter and lowers its
        // cut-off to suit the output rate. At f = 0.5 the step is 2048 and each wing covers twice
        // as many input samples; multiplying the scale by f makes up for the larger sum.
        const double dh = std::min<double>(RESAMPLE_TABLE_STEP, f * RESAMPLE_TABLE_STEP);
        const float scale = static_cast<float>(r.Scale * f);
        while (r.InPos < end) {
            if (n >= r.OutBufLen) return false;
            const int32_t i = static_cast<int32_t>(r.InPos);
            const double p = r.InPos - i;
            out[n++] = Wings(r, i, p * dh, (1.0 - p) * dh, dh) * scale;
            r.InPos += dt;
        }
    }
    produced = n;
    return true;
}

}  // namespace

int32_t resample_open(int32_t quality, double minFactor, double maxFactor, TResampler** handle) {
    // Written as a negated comparison so that NaN is rejected too.
    if (!(minFactor > 0.0)) return RESAMPLE_INVALID_MIN_FACTOR;
    if (!(maxFactor > 0.0)) return RESAMPLE_INVALID_MAX_FACTOR;
    if (minFactor > maxFactor) return RESAMPLE_INVALID_FACTORS;
    if (handle == nullptr) return RESAMPLE_INVALID_HANDLE;
    try {
        std::unique_ptr<TResampler> r(new TResampler);
        r->FactorMin = minFactor;
        r->FactorMax = maxFactor;
        r->Crossings = quality == 0 ? 11 : 35;
        // 11 crossings give 20480 entries (5 input samples per wing), 35 give 69632 (17 per wing).
        r->TableLen = RESAMPLE_TABLE_STEP * (r->Crossings - 1) / 2;
        r->Scale = 1.0f;

        std::vector<double> c(r->TableLen);
        MakeFilterTable(c.data(), r->TableLen, RESAMPLE_CUTOFF, RESAMPLE_KAISER_BETA, RESAMPLE_TABLE_STEP);
        r->Table.reset(new float[r->TableLen]);
        r->TableDelta.reset(new float[r->TableLen]);
        for (int32_t i = 0; i < r->TableLen; ++i) r->Table[i] = static_cast<float>(c[i]);
        for (int32_t i = 0; i + 1 < r->TableLen; ++i) r->TableDelta[i] = r->Table[i + 1] - r->Table[i];
        r->TableDelta[r->TableLen - 1] = -r->Table[r->TableLen - 1];

        r->Wing = (r->Crossings - 1) / 2;
        if (maxFactor >= 1.0) {
            r->Phases.reset(new float[r->TableLen]);
            for (int32_t j = 0; j < RESAMPLE_TABLE_STEP; ++j)
                for (int32_t k = 0; k < r->Wing; ++k)
                    r->Phases[static_cast<size_t>(j) * r->Wing + k] = r->Table[j + k * RESAMPLE_TABLE_STEP];
        }

        // The smallest factor needs the widest filter. With 11 crossings and minFactor 0.5, widen
        // is 2 and HalfWidth is 6 x 2 + 10 = 22.
        const double widen = std::max(1.0, 1.0 / minFactor);
        r->HalfWidth = static_cast<int32_t>(((r->Crossings + 1) / 2) * widen + 10);
        r->InBufLen = std::max(2 * r->HalfWidth + 10, 4096);
        // The extra HalfWidth entries lie beyond InBufLen, so the closing zeros fit even when the
        // buffer is full.
        r->InBuf.reset(new float[r->InBufLen + r->HalfWidth]());
        // The stream starts behind HalfWidth zeros, which serve as history for the left wing of
        // the first outputs.
        r->InCur = r->HalfWidth;
        r->InWrite = r->HalfWidth;
        r->OutBufLen = static_cast<int32_t>(r->InBufLen * maxFactor + 2);
        r->OutBuf.reset(new float[r->OutBufLen]());
        r->OutPending = 0;
        r->InPos = r->HalfWidth;
        r->Magic = RESAMPLE_MAGIC;
        *handle = r.release();
        return RESAMPLE_OK;
    } catch (const std::bad_alloc&) {
        return RESAMPLE_OUT_OF_MEMORY;
    } catch (const std::length_error&) {
        return RESAMPLE_OUT_OF_MEMORY;
    }
}

int32_t resample_process(TResampler* r, double factor, const float* in, int32_t inCount,
                         int32_t lastFlag, int32_t* inUsed, float* out, int32_t outCount,
                         int32_t* status) {
    int32_t dummyStatus = 0;
    int32_t dummyUsed = 0;
    if (status == nullptr) status = &dummyStatus;
    if (inUsed == nullptr) inUsed = &dummyUsed;
    *status = RESAMPLE_OK;
    *inUsed = 0;
    if (r == nullptr || r->Magic != RESAMPLE_MAGIC) {
        *status = RESAMPLE_INVALID_HANDLE;
        return -1;
    }
    if (factor < r->FactorMin || factor > r->FactorMax) {
        *status = RESAMPLE_INVALID_FACTOR;
        return -1;
    }
    // Unusable input counts as none, so a call can also be made just to collect pending output.
    if (inCount < 0 || (inCount > 0 && in == nullptr)) inCount = 0;
    if (outCount < 0 || out == nullptr) outCount = 0;

    float* obuf = r->OutBuf.get();
    int32_t written = 0;
    if (r->OutPending > 0) {
        const int32_t n = std::min(outCount, r->OutPending);
        std::memcpy(out, obuf, sizeof(float) * n);
        std::memmove(obuf, obuf + n, sizeof(float) * (r->OutPending - n));
        r->OutPending -= n;
        written = n;
        // No input has been taken yet and *inUsed is 0, so the caller has to offer the same
        // samples again.
        if (r->OutPending > 0) return written;
    }

    float* ibuf = r->InBuf.get();
    int32_t used = 0;
    for (;;) {
        const int32_t take = std::min(inCount - used, r->InBufLen - r->InWrite);
        if (take > 0) {
            std::memcpy(ibuf + r->InWrite, in + used, sizeof(float) * take);
            r->InWrite += take;
            used += take;
            *inUsed = used;
        }
        int32_t nx;
        // Outputs need samples to their right, so the newest HalfWidth samples are normally held
        // back. With HalfWidth 22, a new handle given 100 samples has InWrite 122 and advances by
        // 78. At the end of the stream, zeros stand in for the missing samples and all 100 are
        // covered.
        if (lastFlag != 0 && used == inCount) {
            std::fill(ibuf + r->InWrite, ibuf + r->InWrite + r->HalfWidth, 0.0f);
            nx = r->InWrite - r->HalfWidth;
        } else {
            nx = r->InWrite - 2 * r->HalfWidth;
        }
        if (nx <= 0) return written;

        int32_t produced = 0;
        const bool fits = Produce(*r, factor, nx, produced);

        r->InPos -= nx;
        r->InCur += nx;
        // A long output step can overshoot the pass by whole samples. With HalfWidth 34, factor
        // 0.25 and nx 78, InPos goes from 34 to 114 and is 36 after the subtraction; the drift of
        // 2 moves into InCur, so InPos is 34 again and matches the shifted buffer.
        const int32_t drift = static_cast<int32_t>(r->InPos) - r->HalfWidth;
        if (drift != 0) {
            r->InPos -= drift;
            r->InCur += drift;
        }
        // HalfWidth samples before the new position are kept as history for the left wing. The
        // ranges may overlap, hence memmove.
        const int32_t from = r->InCur - r->HalfWidth;
        const int32_t keep = std::max(0, r->InWrite - from);
        std::memmove(ibuf, ibuf + from, sizeof(float) * keep);
        r->InWrite = keep;
        r->InCur = r->HalfWidth;

        if (!fits) {
            *status = RESAMPLE_OUTPUT_OVERFLOW;
            return -1;
        }
        r->OutPending = produced;
        if (produced == 0) continue;
        // The caller's buffer is full; this pass stays in OutBuf for the next call.
        if (written >= outCount) return written;
        const int32_t n = std::min(outCount - written, produced);
        std::memcpy(out + written, obuf, sizeof(float) * n);
        written += n;
        std::memmove(obuf, obuf + n, sizeof(float) * (produced - n));
        r->OutPending = produced - n;
        if (r->OutPending > 0) return written;
    }
}

int32_t resample_free(TResampler** handle) {
    // Clearing the caller's pointer below makes a second call through the same variable end here.
    if (handle == nullptr || *handle == nullptr || (*handle)->Magic != RESAMPLE_MAGIC)
        return RESAMPLE_INVALID_HANDLE;
    (*handle)->Magic = 0;
    delete *handle;
    *handle = nullptr;
    return RESAMPLE_OK;
}

const char* resample_error_text(int32_t status) {
    switch (status) {
        case RESAMPLE_OK: return "Success";
        case RESAMPLE_INVALID_HANDLE: return "Invalid handle";
        case RESAMPLE_OUT_OF_MEMORY: return "Out of memory";
        case RESAMPLE_INVALID_MIN_FACTOR: return "Invalid min factor";
        case RESAMPLE_INVALID_MAX_FACTOR: return "Invalid max factor";
        case RESAMPLE_INVALID_FACTORS: return "Invalid factors";
        case RESAMPLE_INVALID_FACTOR: return "Invalid factor";
        case RESAMPLE_OUTPUT_OVERFLOW: return "Output array overflow";
        default: return "Unknown error";
    }
}

}  // namespace nuv
