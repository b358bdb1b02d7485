#include "audio/nuv_kav_dsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/nuv_kav_hpf.h"
#include "tests/support/raised.h"

using namespace nuv;

namespace {

TEST(Levels, PeakLevel16) {
    struct Case {
        const char* name;
        std::vector<int16_t> x;
        int32_t peak;
    };
    const Case cases[] = {
        {"empty", {}, 0},
        {"-32768 counts as 32767", {3, -32768, 5}, 32767},
        {"negative wins", {100, -200, 150}, 200},
        {"full scale", {32767}, 32767},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PeakLevel16(c.x.data(), static_cast<int32_t>(c.x.size())), c.peak);
    }
}

TEST(Levels, DbToLinear) {
    EXPECT_EQ(DbToLinear(0), 1.0L);
    EXPECT_NEAR(static_cast<double>(DbToLinear(20)), 10.0, 1e-15);
    EXPECT_NEAR(static_cast<double>(DbToLinear(-6.0206)), 0.5, 1e-5);
    EXPECT_NEAR(static_cast<double>(DbToLinear(60)), 1000.0, 1e-12);
}

TEST(Agc, InitClampsEverySetting) {
    struct Case {
        const char* name;
        int32_t level;
        float maxGain;
        int32_t mode, timeConst;
        float threshold;
        float target, maxLinear;
        int32_t modeWord;
        float timeConstant;
        int32_t thresholdLevel;
    };
    const Case cases[] = {
        {"defaults", 90, 30, 2, 50, 72, 29490.3f, 31.6228f, 2, 184.2227f, 8},
        {"low level, high gain", 40, 70, 1, 1, -30, 16383.5f, 1000.0f, 1, 18.4223f, 1036},
        {"high level, negative gain", 99, -5, 0x1A, 900, 10, 31128.65f, 1.0f, 7, 1842.227f, 3277},
        {"mode bits above 4 dropped", 50, 0, 0x13, 5, 20, 16383.5f, 1.0f, 3, 18.4223f, 3277},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKAVAgcState s;
        AgcInit(s, c.level, c.maxGain, c.mode, c.timeConst, c.threshold);
        EXPECT_NEAR(s.TargetLevel, c.target, 0.01);
        EXPECT_NEAR(s.MaxGainLinear, c.maxLinear, c.maxLinear * 1e-5);
        EXPECT_EQ(s.ModeWord, c.modeWord);
        EXPECT_NEAR(s.TimeConstant, c.timeConstant, 0.001);
        EXPECT_NEAR(s.Decay, 1.0f - 1.0f / c.timeConstant, 1e-6);
        EXPECT_EQ(s.ThresholdLevel, c.thresholdLevel);
        EXPECT_EQ(s.Gain, 1.0f);
        EXPECT_EQ(s.PeakHold, 1.0f);
        EXPECT_EQ(s.HoldCount, 128);
    }
}

TEST(Agc, InitFromTheSettingsRecord) {
    TKAVAgcCfg cfg;  // every key unset: the defaults
    TKAVAgcParams params;
    MakeAgcParams(true, params, cfg);
    TKAVAgcState a, b;
    AgcInit(a, params);
    AgcInit(b, params.Level, params.MaxGain, params.Mode, params.TimeConst, params.Threshold);
    EXPECT_EQ(a.TargetLevel, b.TargetLevel);
    EXPECT_EQ(a.ModeWord, 2);
    EXPECT_EQ(a.ThresholdLevel, 8);  // an unset threshold means 72 dB
}

TKAVDspBlock Block16(std::vector<int16_t>& src, std::vector<int16_t>& dst) {
    return {.Source = src.data(), .Dest = dst.data(), .Count = static_cast<int32_t>(src.size())};
}

TEST(Agc, QuietBlocksChangeNothing) {
    TKAVAgcState s;
    AgcInit(s, 90, 30, 0, 50, 72);
    const TKAVAgcState before = s;
    std::vector<int16_t> x(320, 0);
    TKAVDspBlock b = Block16(x, x);
    AgcProcessBlock(b, s);
    EXPECT_EQ(s.Gain, before.Gain);
    EXPECT_EQ(s.HoldCount, before.HoldCount);
    EXPECT_EQ(s.PeakHold, before.PeakHold);
    // Peak 7 is still below the floor of 8.
    x.assign(320, 7);
    AgcProcessBlock(b, s);
    EXPECT_EQ(s.HoldCount, 128);
    EXPECT_EQ(x[0], 7);
    b.Count = 0;
    AgcProcessBlock(b, s);  // nothing at all for an empty block
}

TEST(Agc, LoudSquareCutsAtOnceForTheWholeBlock) {
    TKAVAgcState s;
    AgcInit(s, 90, 30, 1, 50, 72);
    std::vector<int16_t> x(320), y(320, 1234);
    for (size_t i = 0; i < x.size(); ++i) x[i] = (i & 1) ? -32767 : 32767;
    AgcProcessBlock(Block16(x, y), s);
    // L = 32767, E = L x sqrt 2 = 46339.5, gain 29490.3 / 46339.5.
    EXPECT_NEAR(s.Gain, 0.6364, 0.0001);
    EXPECT_NEAR(s.PeakHold, 46339.5, 0.5);
    EXPECT_EQ(s.HoldCount, 0);
    const int16_t expect = static_cast<int16_t>(std::lrint(32767 * s.Gain));
    for (size_t i = 0; i < y.size(); ++i) ASSERT_EQ(y[i], (i & 1) ? -expect : expect) << i;
    EXPECT_EQ(x[0], 32767);  // the source stays
}

TEST(Agc, GainRisesWithTheTimeConstantThenAtOneSixtyFourth) {
    TKAVAgcState s;
    AgcInit(s, 90, 30, 0, 50, 72);
    std::vector<int16_t> x(320), y(320);
    auto peak = [&](int16_t p) {
        x.assign(320, 0);
        x[10] = p;
        AgcProcessBlock(Block16(x, y), s);
    };
    // Half the target: wanted gain 2; the level rose from PeakHold 1.
    peak(14745);
    const float t = s.TargetLevel / 14745.0f;
    EXPECT_NEAR(s.Gain, 1.0f + (t - 1.0f) / s.TimeConstant, 1e-6);
    EXPECT_EQ(s.HoldCount, 0);
    // The same level again: held, by the time constant while below 64.
    float g = s.Gain;
    peak(14745);
    EXPECT_EQ(s.HoldCount, 1);
    EXPECT_NEAR(s.Gain, g + (t - g) / s.TimeConstant, 1e-6);
    for (int i = 2; i < 64; ++i) peak(14745);
    EXPECT_EQ(s.HoldCount, 63);
    g = s.Gain;
    peak(14745);
    EXPECT_EQ(s.HoldCount, 64);
    EXPECT_NEAR(s.Gain, g + (t - g) / 64.0f, 1e-6);
    // The ramp: the last sample gets the new gain exactly.
    x.assign(320, 1000);
    g = s.Gain;
    AgcProcessBlock(Block16(x, y), s);
    EXPECT_EQ(y[319], static_cast<int16_t>(std::lrint(1000 * s.Gain)));
    EXPECT_NEAR(y[0], 1000 * (g + (s.Gain - g) / 320), 1.0);
}

TEST(Agc, ZeroMaxGainNeverAmplifies) {
    TKAVAgcState s;
    AgcInit(s, 95, 0, 2, 5, 72);
    std::vector<int16_t> x(320, 0), y(320);
    for (int block = 0; block < 500; ++block) {
        x.assign(320, 0);
        x[5] = 100;
        x[6] = -100;
        AgcProcessBlock(Block16(x, y), s);
        ASSERT_LE(s.Gain, 1.0f) << block;
    }
}

TEST(Agc, FloatPathsAndClipping) {
    TKAVAgcState s;
    AgcInit(s, 95, 60, 0, 5, 72);
    s.Gain = 10.0f;  // loud state meeting a block it wants to raise
    s.PeakHold = 1e9f;
    std::vector<float> src(320, 0.0f), dst(320);
    src[0] = 40000.0f;
    src[1] = -40000.0f;
    src[2] = 20.0f;
    TKAVDspBlock b{.Source = src.data(), .Dest = dst.data(), .Count = 320, .SourceFloat = 1, .DestFloat = 1};
    AgcProcessBlock(b, s);
    EXPECT_LE(dst[0], 32767.0f);
    EXPECT_GE(dst[1], -32767.0f);

    // int16 out never reaches -32768.
    AgcInit(s, 95, 60, 0, 5, 72);
    s.Gain = 3.0f;
    std::vector<int16_t> y(320);
    std::vector<float> small(320, 0.0f);
    small[0] = 30000.0f;
    small[1] = -30000.0f;
    s.PeakHold = 1e9f;
    s.TargetLevel = 1e9f;  // not too loud: the ramp from 3 is used
    b = {.Source = small.data(), .Dest = y.data(), .Count = 320, .SourceFloat = 1};
    AgcProcessBlock(b, s);
    EXPECT_EQ(y[0], 32767);
    EXPECT_EQ(y[1], -32767);
}

TEST(Agc, ModeAboveSevenRaises) {
    TKAVAgcState s;
    AgcInit(s, 90, 30, 2, 50, 72);
    s.ModeWord = 8;
    std::vector<int16_t> x(320, 1000);
    const auto r = test::Catch([&] { AgcProcessBlock(Block16(x, x), s); });
    EXPECT_EQ(r.className, "EKAVAgcError");
    EXPECT_EQ(r.message, "Unknown AGC mode");
}

// Every mode measures its own estimate: a steady sine lands near the
// target once the gain has settled, whatever the mode.
TEST(Agc, EveryModeSettlesASteadySine) {
    for (int32_t mode = 0; mode <= 7; ++mode) {
        SCOPED_TRACE(mode);
        TKAVAgcState s;
        AgcInit(s, 80, 30, mode, 5, 72);
        std::vector<int16_t> x(320), y(320);
        for (int block = 0; block < 400; ++block) {
            for (int i = 0; i < 320; ++i)
                x[i] = static_cast<int16_t>(3000 * std::sin(2 * std::numbers::pi * 1000 * (block * 320 + i) / 8000));
            AgcProcessBlock(Block16(x, y), s);
        }
        EXPECT_GT(PeakLevel16(y.data(), 320), 8000);
        EXPECT_LT(PeakLevel16(y.data(), 320), 30000);
    }
}

// Hum alone after the high-pass filter is quiet: with the filter writing
// to a separate buffer, the AGC's destination must still get the filtered
// samples, not keep the hum it had before.
TEST(Agc, QuietBlockIntoASeparateDestGetsTheSourceUnchanged) {
    THPFData hpf;
    HpfDesign(hpf, 40, 1.0f);
    TKAVAgcState s;
    AgcInit(s, 90, 30, 2, 50, 72);
    std::vector<int16_t> hum(320), out(320);
    std::vector<float> filtered(320);
    for (int block = 0; block < 50; ++block) {
        for (int i = 0; i < 320; ++i)
            hum[i] = static_cast<int16_t>(3000 * std::sin(2 * std::numbers::pi * 50 * (block * 320 + i) / 8000));
        out = hum;  // what the caller's buffer held: the unfiltered block
        HpfProcessBlock(hpf, {.Source = hum.data(), .Dest = filtered.data(), .Count = 320, .SourceFloat = 1});
        const TKAVDspBlock a{.Source = filtered.data(), .Dest = out.data(), .Count = 320, .SourceFloat = 1};
        // The filter's start-up transient is loud; judge the steady hum.
        if (block < 10) AgcInit(s, 90, 30, 2, 50, 72);
        else AgcProcessBlock(a, s);
    }
    EXPECT_LE(PeakLevel16(out.data(), 320), 8);
    EXPECT_EQ(s.HoldCount, 128);  // the state never moved

    // int16 source into a float destination.
    std::vector<int16_t> q(320, 3);
    std::vector<float> fd(320, 999.0f);
    AgcProcessBlock({.Source = q.data(), .Dest = fd.data(), .Count = 320, .DestFloat = 1}, s);
    EXPECT_EQ(fd[100], 3.0f);
}

}  // namespace
