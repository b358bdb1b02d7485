/*
 * Runs the high-pass filter through its free functions: HpfDesign turns an order and a gain into
 * filter sections, and HpfProcessBlock sends a block of samples through them. The filter's memory
 * stays in THPFData between calls, so successive blocks act as one continuous signal until
 * HpfResetState clears it. Without SourceFloat the output replaces the samples in Source.
 */
#include "audio/nuv_kav_hpf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

using namespace nuv;

namespace {

TEST(Hpf, OrderIsClampedAndOddOrdersWorkAsOneLess) {
    struct Case {
        int32_t order, effective, sections;
    };
    // Orders are held to the range 5 to 40, and Sections is half the order rounded down: 3 is
    // raised to 5 and gives 2 sections, 41 drops to 40 and gives 20.
    const Case cases[] = {{3, 5, 2}, {4, 5, 2}, {5, 5, 2}, {6, 6, 3}, {11, 11, 5},
                          {40, 40, 20}, {41, 40, 20}, {-1, 5, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order);
        THPFData h;
        HpfDesign(h, c.order, 1.0f);
        EXPECT_EQ(h.Order, c.effective);
        EXPECT_EQ(h.Sections, c.sections);
        EXPECT_EQ(h.A.size(), static_cast<size_t>(c.sections));
        EXPECT_EQ(h.W2.size(), static_cast<size_t>(c.sections));
    }
    THPFData four, five;
    HpfDesign(four, 4, 1.0f);
    HpfDesign(five, 5, 1.0f);
    EXPECT_EQ(four.A, five.A);
    EXPECT_EQ(four.B, five.B);
    EXPECT_EQ(four.C, five.C);
}

TEST(Hpf, DcDecaysToZeroAndNoLimitCycleStays) {
    for (int32_t order : {5, 10, 40}) {
        SCOPED_TRACE(order);
        THPFData h;
        HpfDesign(h, order, 1.0f);
        std::vector<int16_t> x(320);
        int peakTail = 0;
        // Five seconds of DC, then five of silence.
        for (int block = 0; block < 250; ++block) {
            // Five seconds at 8 kHz are 40000 samples, or 125 blocks of 320. The buffer is filled
            // anew each time because the previous call wrote its output over it.
            x.assign(320, block < 125 ? 10000 : 0);
            TKAVDspBlock b;
            b.Source = x.data();
            b.Count = 320;
            HpfProcessBlock(h, b);
            if (block >= 100 && block < 125) {
                for (int16_t v : x) peakTail = std::max(peakTail, std::abs(int(v)));
            }
            if (block >= 225) {
                for (int16_t v : x) ASSERT_LE(std::abs(int(v)), 1) << "silence, block " << block;
            }
        }
        EXPECT_LE(peakTail, 1);
        // The state is checked as well, since a small value still circling in the recursion could
        // round to silence in the output.
        for (float w : h.W1) EXPECT_LT(std::fabs(w), 1.0f);
    }
}

TEST(Hpf, ClipsToPlusMinus32767) {
    THPFData h;
    HpfDesign(h, 10, 4.0f);
    std::vector<int16_t> x = {32767, -32768, 32767, -32768, 0, 0};
    std::vector<int16_t> keep(6, 55);
    TKAVDspBlock b;
    b.Source = x.data();
    b.Dest = keep.data();
    b.Count = 6;
    HpfProcessBlock(h, b);
    EXPECT_EQ(x[0], 32767);
    EXPECT_EQ(x[1], -32767);
    for (int16_t v : x) EXPECT_NE(v, -32768);
    EXPECT_EQ(keep, std::vector<int16_t>(6, 55));  // in place: Dest untouched

    HpfDesign(h, 10, 4.0f);
    std::vector<int16_t> y = {32767, -32768, 32767};
    std::vector<float> f(3);
    b.Source = y.data();
    b.Dest = f.data();
    b.Count = 3;
    // With this flag Source is still int16; the result goes to Dest as floats on the int16 scale,
    // so full level is 32767.0 and not 1.0.
    b.SourceFloat = 1;
    HpfProcessBlock(h, b);
    EXPECT_EQ(f[0], 32767.0f);
    EXPECT_EQ(f[1], -32767.0f);
    EXPECT_EQ(y[0], 32767);  // source untouched on the float path
}

TEST(Hpf, PassesSpeechBandAndTakesOutHum) {
    THPFData h;
    HpfDesign(h, 10, 1.0f);
    auto gainAt = [&](double hz) {
        HpfResetState(h);
        std::vector<int16_t> x(8000);
        for (int i = 0; i < 8000; ++i) x[i] = static_cast<int16_t>(10000 * std::sin(2 * std::numbers::pi * hz * i / 8000));
        TKAVDspBlock b;
        b.Source = x.data();
        b.Count = 8000;
        HpfProcessBlock(h, b);
        double sq = 0;
        // Only the second half is measured, to leave out the start-up transient. Its 4000 samples
        // hold whole cycles of each tone, 25 of them at 50 Hz.
        for (int i = 4000; i < 8000; ++i) sq += double(x[i]) * x[i];
        return 20 * std::log10(std::sqrt(sq / 4000) / (10000 / std::sqrt(2.0)));
    };
    EXPECT_NEAR(gainAt(1000), 0.0, 0.1);
    EXPECT_NEAR(gainAt(300), -3.0, 0.3);
    EXPECT_LT(gainAt(50), -70.0);
}

TEST(Hpf, ResetAndRelease) {
    THPFData h;
    HpfDesign(h, 8, 1.0f);
    std::vector<int16_t> x(64, 1000);
    TKAVDspBlock b;
    b.Source = x.data();
    b.Count = 64;
    HpfProcessBlock(h, b);
    EXPECT_NE(h.W1[0], 0.0f);
    HpfResetState(h);
    for (float w : h.W0) EXPECT_EQ(w, 0.0f);
    for (float w : h.W2) EXPECT_EQ(w, 0.0f);
    HpfRelease(h);
    EXPECT_TRUE(h.A.empty());
    EXPECT_TRUE(h.W0.empty());
    // Assigning the same size keeps the vector's storage, so b.Source still points at it.
    x.assign(64, 1000);
    HpfProcessBlock(h, b);  // no sections left: gain only, nothing read out of range
    EXPECT_EQ(x[0], 1000);
}

}  // namespace
