/*
 * Checks the windowed-sinc converter on three levels: the sizes and tables set at opening, the
 * streaming contract of resample_process, and the audio quality of whole signals. The quality
 * tests send sines through Convert in blocks, cut off the settling parts at both ends and fit a
 * sine of the known frequency to the rest. The fitted amplitude gives the gain, and what the fit
 * leaves over counts as images, distortion and noise. DesignDb supplies the expected gain from the
 * formula alone, so an error in the converter's table cannot hide in the reference.
 */
#include "audio/nuv_kav_resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "tests/support/sine_fit.h"

using namespace nuv;
using nuv::test::Db;
using nuv::test::FitSine;

namespace {

// Owns one converter and frees it when a test leaves early through an ASSERT. resample_free sets
// the pointer to null, so a test may also free it by hand without a second release here.
struct Handle {
    TResampler* r = nullptr;
    ~Handle() {
        if (r != nullptr) resample_free(&r);
    }
};

// Whole signal through one handle, in pieces as a stream would come.
std::vector<double> Convert(int32_t quality, double factor, const std::vector<float>& in,
                            int32_t piece = 960) {
    Handle h;
    // The one factor is both minimum and maximum, so resample_process has to be called with
    // exactly this value.
    EXPECT_EQ(resample_open(quality, factor, factor, &h.r), 0);
    std::vector<double> out;
    // Room for one block after conversion plus a margin: 960 samples at factor 6 make 5760, and
    // the buffer holds 9856.
    std::vector<float> buf(static_cast<size_t>(piece * factor) + 4096);
    for (size_t pos = 0; pos < in.size();) {
        const int32_t n = static_cast<int32_t>(std::min<size_t>(piece, in.size() - pos));
        int32_t used = 0, st = 0;
        // End of input stays 0 for every block, so the look-ahead is never flushed and the result
        // is a little shorter than input length times factor.
        const int32_t made = resample_process(h.r, factor, in.data() + pos, n, 0, &used, buf.data(),
                                              static_cast<int32_t>(buf.size()), &st);
        EXPECT_GE(made, 0) << resample_error_text(st);
        if (made < 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + made);
        // Advance by what was taken, not by n: the converter may leave part of a block to be
        // offered again.
        pos += used;
        // No progress in either direction would repeat forever, so give up; the tests then see a
        // short result.
        if (used == 0 && made == 0) break;
    }
    return out;
}

std::vector<float> Sine(double hz, int32_t rate, size_t n, double amp) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * hz * i / rate));
    return v;
}

// The response the design promises, computed here on its own from the
// windowed sinc: cut-off 0.45 of the 8000 Hz side, Kaiser beta 6, a wing
// of (crossings - 1) / 2 samples at the 8000 Hz rate.
double DesignDb(int32_t crossings, double hz) {
    const double fc = 0.45, beta = 6.0;
    const double wing = (crossings - 1) / 2.0;
    // The wing is cut into 4096 steps per sample: 11 crossings give a wing of 5 and 20480 steps,
    // 35 give 17 and 69632, the table lengths expected further down.
    const int32_t steps = static_cast<int32_t>(wing * 4096);
    const double i0b = std::cyl_bessel_i(0.0, beta);
    // The centre of the sinc, where sin(2 pi fc x) / (pi x) tends to 2 fc = 0.9. It counts once,
    // while every later point stands for a pair at +x and -x and is doubled.
    double sum = 2.0 * fc;
    for (int32_t i = 1; i < steps; ++i) {
        const double x = i / 4096.0;
        // Position along the wing from 0 to 1, which is simply i / (steps - 1). At the last step
        // rounding could push 1 - r * r below zero, hence the max before the square root.
        const double r = x / (steps - 1) * 4096.0;
        const double w = std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0b;
        sum += 2.0 * std::sin(2.0 * std::numbers::pi * fc * x) / (std::numbers::pi * x) * w *
               std::cos(2.0 * std::numbers::pi * hz / 8000.0 * x);
    }
    return Db(std::fabs(sum / 4096.0));
}

// Gain in dB of a sine at hz through the converter, 8000 Hz <-> rate.
double MeasuredDb(int32_t quality, bool up, int32_t rate, double hz) {
    const double amp = 10000.0;
    const int32_t inRate = up ? 8000 : rate, outRate = up ? rate : 8000;
    const std::vector<float> in = Sine(hz, inRate, inRate / 2, amp);
    const std::vector<double> out = Convert(quality, static_cast<double>(outRate) / inRate, in);
    // The first 0.1 s of output holds the filter's start from silence, and the last 0.05 s is
    // dropped as well. At 48000 Hz that removes 4800 and 2400 of about 24000 samples.
    const size_t skip = outRate / 10;
    const size_t n = out.size() - skip - outRate / 20;
    return Db(FitSine(out.data() + skip, n, hz / outRate).amplitude / amp);
}

TEST(Resampler, OpenChecksFactorsInOrder) {
    struct Case {
        const char* name;
        double lo, hi;
        int32_t status;
    };
    // Two rows break more than one rule to pin the order: -1 and -2 are both negative, yet the
    // minimum is named; 1 and 0 are also in the wrong order, yet the maximum is named.
    const Case cases[] = {
        {"minimum 0", 0.0, 1.0, 3},  {"minimum negative", -1.0, -2.0, 3},
        {"maximum 0", 1.0, 0.0, 4},  {"minimum above maximum", 2.0, 1.0, 5},
        {"equal factors", 6.0, 6.0, 0}, {"a range", 0.1, 10.0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handle h;
        EXPECT_EQ(resample_open(1, c.lo, c.hi, &h.r), c.status);
        EXPECT_EQ(h.r != nullptr, c.status == 0);
    }
}

TEST(Resampler, SizesFollowQualityAndFactor) {
    struct Case {
        const char* name;
        int32_t quality;
        double factor;
        int32_t crossings, tableLen, halfWidth, inBufLen, outBufLen;
    };
    // The figures follow from crossings and factor. The half width is (crossings + 1) / 2,
    // stretched by 1 / factor when going down, plus 10: for 44100 -> 8000 that is 18 * 5.5125 + 10
    // = 109. The output buffer is 4096 * factor + 2, here 743 + 2 = 745. Quality 7 gives the same
    // sizes as 1.
    const Case cases[] = {
        {"8000 -> 48000 MEDIUM", 0, 6.0, 11, 20480, 16, 4096, 24578},
        {"44100 -> 8000 SUPER", 1, 8000.0 / 44100, 35, 69632, 109, 4096, 745},
        {"8000 -> 44100 SUPER", 7, 44100.0 / 8000, 35, 69632, 28, 4096, 22581},
        {"192000 -> 8000 SUPER", 1, 8000.0 / 192000, 35, 69632, 442, 4096, 172},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handle h;
        ASSERT_EQ(resample_open(c.quality, c.factor, c.factor, &h.r), 0);
        EXPECT_EQ(h.r->Crossings, c.crossings);
        EXPECT_EQ(h.r->TableLen, c.tableLen);
        EXPECT_EQ(h.r->HalfWidth, c.halfWidth);
        EXPECT_EQ(h.r->InBufLen, c.inBufLen);
        EXPECT_EQ(h.r->OutBufLen, c.outBufLen);
        // All three input positions start one half width in, which leaves room in front of the
        // first sample for the part of the filter that looks back.
        EXPECT_EQ(h.r->InCur, c.halfWidth);
        EXPECT_EQ(h.r->InWrite, c.halfWidth);
        EXPECT_EQ(h.r->InPos, c.halfWidth);
        EXPECT_EQ(h.r->Magic, RESAMPLE_MAGIC);
        EXPECT_FLOAT_EQ(h.r->Scale, 1.0f);
        // The table's last difference leads down to zero.
        EXPECT_EQ(h.r->TableDelta[c.tableLen - 1], -h.r->Table[c.tableLen - 1]);
        // The centre of the sinc again, twice the cut-off of 0.45.
        EXPECT_FLOAT_EQ(h.r->Table[0], 0.9f);
        // The up-conversion copy regrouped by phase, only where up is possible.
        EXPECT_EQ(h.r->Phases != nullptr, c.factor >= 1.0);
        if (h.r->Phases != nullptr) {
            const int32_t w = h.r->Wing;
            EXPECT_EQ(w, (c.crossings - 1) / 2);
            // Phases keeps the coefficients of one phase side by side, where Table has them 4096
            // apart. With w = 17, j = 2048 and k = 1, entry 34817 of Phases must equal entry 6144
            // of Table. First, second, middle and last phase are sampled.
            for (int32_t j : {0, 1, 2048, 4095})
                for (int32_t k = 0; k < w; ++k)
                    ASSERT_EQ(h.r->Phases[j * w + k], h.r->Table[j + 4096 * k]) << j << " " << k;
        }
    }
}

TEST(Resampler, ErrorTexts) {
    struct Case {
        int32_t status;
        const char* text;
    };
    const Case cases[] = {{0, "Success"},           {1, "Invalid handle"},
                          {2, "Out of memory"},     {3, "Invalid min factor"},
                          {4, "Invalid max factor"}, {5, "Invalid factors"},
                          {6, "Invalid factor"},    {7, "Output array overflow"},
                          {8, "Unknown error"},     {-1, "Unknown error"}};
    for (const Case& c : cases) EXPECT_STREQ(resample_error_text(c.status), c.text) << c.status;
}

TEST(Resampler, RefusesBadHandlesAndFactors) {
    float in[16] = {}, out[16];
    int32_t used = 0, st = 0;
    EXPECT_EQ(resample_process(nullptr, 1.0, in, 16, 0, &used, out, 16, &st), -1);
    EXPECT_EQ(st, 1);
    TResampler forged;  // never opened: no magic
    EXPECT_EQ(resample_process(&forged, 1.0, in, 16, 0, &used, out, 16, &st), -1);
    EXPECT_EQ(st, 1);
    TResampler* none = nullptr;
    EXPECT_EQ(resample_free(&none), 1);
    // A refused free must leave the caller's pointer alone; this one points to a stack object that
    // must not be deleted.
    TResampler* forgedPtr = &forged;
    EXPECT_EQ(resample_free(&forgedPtr), 1);
    EXPECT_EQ(forgedPtr, &forged);

    Handle h;
    ASSERT_EQ(resample_open(0, 2.0, 3.0, &h.r), 0);
    EXPECT_EQ(resample_process(h.r, 1.5, in, 16, 0, &used, out, 16, &st), -1);
    EXPECT_EQ(st, 6);
    EXPECT_EQ(resample_process(h.r, 3.5, in, 16, 0, &used, out, 16, &st), -1);
    EXPECT_EQ(st, 6);
    // Inside the range the call succeeds but makes nothing yet, since 16 samples go into the
    // look-ahead. A result of 0 is therefore no error; failure is -1 with a status.
    EXPECT_EQ(resample_process(h.r, 2.5, in, 16, 0, &used, out, 16, &st), 0);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(resample_free(&h.r), 0);
    EXPECT_EQ(h.r, nullptr);
}

TEST(Resampler, OutputBeyondItsBufferIsRefusedNotWritten) {
    Handle h;
    ASSERT_EQ(resample_open(1, 6.0, 6.0, &h.r), 0);
    h.r->OutBufLen = 50;  // as if one pass could make more than the buffer holds
    std::vector<float> in(1000, 1.0f), out(10000);
    int32_t used = 0, st = 0;
    // The 1000 samples would make several thousand outputs against a limit of 50. The caller's own
    // array is large enough, so the refusal comes from the internal limit.
    EXPECT_EQ(resample_process(h.r, 6.0, in.data(), 1000, 0, &used, out.data(), 10000, &st), -1);
    EXPECT_EQ(st, 7);
    EXPECT_STREQ(resample_error_text(st), "Output array overflow");
}

TEST(Resampler, KeepsOutputThatDidNotFitForTheNextCall) {
    Handle h;
    ASSERT_EQ(resample_open(1, 6.0, 6.0, &h.r), 0);
    std::vector<float> in(1000, 1000.0f);
    std::vector<float> small(100);
    int32_t used = 0, st = 0;
    // All input is taken although the caller has room for 100 samples; the rest of the output
    // waits inside the handle.
    EXPECT_EQ(resample_process(h.r, 6.0, in.data(), 1000, 0, &used, small.data(), 100, &st), 100);
    EXPECT_EQ(used, 1000);
    // Read it now, because the next call empties it. With a half width of 28 about 6 * 972 = 5832
    // samples are made in total, so some 5732 are waiting.
    const int32_t pending = h.r->OutPending;
    EXPECT_GT(pending, 0);
    // Nothing new is taken while output is waiting.
    std::vector<float> rest(10000);
    EXPECT_EQ(resample_process(h.r, 6.0, in.data(), 0, 0, &used, rest.data(), 10000, &st), pending);
    EXPECT_EQ(h.r->OutPending, 0);
    // 1000 input samples minus the look-ahead, six outputs each.
    EXPECT_NEAR(100 + pending, 6 * (1000 - h.r->HalfWidth), 6);
}

TEST(Resampler, EndOfInputFlushesTheLookAhead) {
    Handle h;
    ASSERT_EQ(resample_open(0, 0.5, 0.5, &h.r), 0);
    std::vector<float> in(2000, 500.0f), out(4000);
    int32_t used = 0, st = 0;
    // With the end flag set, 2000 samples at factor 0.5 give the full 1000. Without the flush
    // about 11 would be missing, half of the 22 samples of look-ahead, and the tolerance of 1
    // would catch it.
    const int32_t made = resample_process(h.r, 0.5, in.data(), 2000, 1, &used, out.data(), 4000, &st);
    EXPECT_EQ(used, 2000);
    EXPECT_NEAR(made, 1000, 1);
    EXPECT_NEAR(out[made / 2], 500.0f, 2.0f);
}

// Response against the design, and the band edges the qualities promise.
TEST(Resampler, ResponseFollowsTheDesignBothWays) {
    struct Way {
        const char* name;
        bool up;
        int32_t rate;
    };
    const Way ways[] = {{"8000 -> 48000", true, 48000}, {"48000 -> 8000", false, 48000},
                        {"44100 -> 8000", false, 44100}, {"8000 -> 44100", true, 44100}};
    const double freqs[] = {100, 300, 1000, 2000, 2800, 3200, 3400};
    for (const Way& w : ways) {
        for (int32_t q : {0, 1}) {
            const int32_t crossings = q == 0 ? 11 : 35;
            for (double hz : freqs) {
                SCOPED_TRACE(std::string(w.name) + (q == 0 ? " MEDIUM " : " SUPER ") + std::to_string(hz));
                const double got = MeasuredDb(q, w.up, w.rate, hz);
                EXPECT_NEAR(got, DesignDb(crossings, hz), 0.2);
                // SUPER must be flat within 0.2 dB up to 3200 Hz and may lose 1.5 dB at 3400.
                // MEDIUM is held to 1 dB up to 2800 Hz; above that 99 switches this check off and
                // the comparison with the design remains.
                const double limit = q == 1 ? (hz <= 3200 ? 0.2 : 1.5) : (hz <= 2800 ? 1.0 : 99.0);
                EXPECT_NEAR(got, 0.0, limit);
            }
        }
    }
    // The design itself where it starts to cut.
    EXPECT_NEAR(DesignDb(35, 3400), -1.3, 0.2);
    // 3600 Hz is the cut-off itself, 0.45 * 8000, where a windowed sinc passes half the amplitude,
    // about -6 dB.
    EXPECT_NEAR(DesignDb(35, 3600), -6.0, 0.3);
    EXPECT_LT(DesignDb(35, 4400), -60.0);
}

TEST(Resampler, SuperKeepsImagesAndAliasesBelow60Db) {
    const double amp = 10000.0;
    // Up: what is left beside the tone is images of it (at 8000 - f ...).
    for (double hz : {1000.0, 3000.0, 3600.0}) {
        SCOPED_TRACE("image of " + std::to_string(hz));
        const std::vector<double> out = Convert(1, 6.0, Sine(hz, 8000, 4000, amp));
        // The 24000 or so outputs lose 4800 at the start and 2400 at the end, 7200 together. The
        // residual is an RMS value, so it is compared with the tone's RMS, amp / sqrt(2).
        const auto fit = FitSine(out.data() + 4800, out.size() - 7200, hz / 48000);
        EXPECT_LT(Db(fit.rmsResidual / (amp / std::sqrt(2.0))), -60.0);
    }
    // Down: a tone above 4.4 kHz can only come out as an alias.
    for (int32_t rate : {48000, 44100}) {
        for (double hz : {4400.0, 5000.0, 7600.0, 9000.0, 15000.0, 21000.0}) {
            SCOPED_TRACE("alias of " + std::to_string(hz) + " at " + std::to_string(rate));
            const std::vector<double> out =
                Convert(1, 8000.0 / rate, Sine(hz, rate, rate / 2, amp));
            // No sine is fitted here, since everything that comes out is unwanted: 4400 Hz would
            // fold to 3600 and 9000 Hz to 1000. The total RMS is measured without the first 800
            // and last 400 samples.
            double sq = 0;
            for (size_t i = 800; i < out.size() - 400; ++i) sq += out[i] * out[i];
            const double rms = std::sqrt(sq / (out.size() - 1200));
            EXPECT_LT(Db(rms / (amp / std::sqrt(2.0))), -60.0);
        }
    }
}

TEST(Resampler, SuperThdPlusNoiseAt1kHz) {
    const double amp = 16000.0;
    struct Case {
        const char* name;
        int32_t inRate, outRate;
    };
    const Case cases[] = {{"8000 -> 48000", 8000, 48000}, {"48000 -> 8000", 48000, 8000},
                          {"44100 -> 8000", 44100, 8000}, {"8000 -> 44100", 8000, 44100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> out =
            Convert(1, double(c.outRate) / c.inRate, Sine(1000, c.inRate, c.inRate / 2, amp));
        const size_t skip = c.outRate / 10;
        const auto fit = FitSine(out.data() + skip, out.size() - skip - c.outRate / 20, 1000.0 / c.outRate);
        // Tone over residual, the reverse of the image test, so a larger figure is better and the
        // limit is +60.
        const double thdn = Db((fit.amplitude / std::sqrt(2.0)) / fit.rmsResidual);
        EXPECT_GE(thdn, 60.0);
        // Puts the measured figure into the test report, so a slow loss of quality shows before
        // the limit is reached.
        RecordProperty(std::string("thdn_") + std::to_string(c.inRate) + "_" + std::to_string(c.outRate),
                       std::to_string(thdn));
    }
}

}  // namespace
