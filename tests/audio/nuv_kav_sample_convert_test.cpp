/*
 * Pins the numeric edges of the sample conversions and the thin layer over the two resamplers,
 * libsamplerate and the project's own. The two float to 16-bit routines expect different scales
 * and clip differently, so they cannot be exchanged: one takes values in 16-bit steps, the other
 * takes full scale as 1.0. The remaining tests cover the choice of converter by quality, the
 * filling and reading of the SRC_DATA record, and error texts.
 */
#include "audio/nuv_kav_sample_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace nuv;

namespace {

TEST(SampleConvert, QualityPicksTheConverter) {
    struct Case {
        TKAVAudioConvertQuality q;
        int32_t kind, param;
    };
    // MEDIUM and SUPER use the project's own converter, with 0 and 1 as its quality; the other
    // three name a libsamplerate converter type.
    const Case cases[] = {
        {acq_NO, CONVERTER_SRC, SRC_ZERO_ORDER_HOLD}, {acq_LOW, CONVERTER_SRC, SRC_LINEAR},
        {acq_MEDIUM, CONVERTER_RESAMPLE, 0},          {acq_HIGH, CONVERTER_SRC, SRC_SINC_FASTEST},
        {acq_SUPER, CONVERTER_RESAMPLE, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.q));
        EXPECT_EQ(ConverterForQuality(c.q).ConverterKind, c.kind);
        EXPECT_EQ(ConverterForQuality(c.q).Parameter, c.param);
    }
    // The numeric parameters the configuration table gives.
    EXPECT_EQ(SRC_ZERO_ORDER_HOLD, 3);
    EXPECT_EQ(SRC_LINEAR, 4);
    EXPECT_EQ(SRC_SINC_FASTEST, 2);
}

TEST(SampleConvert, FloatToInt16RoundsToEvenAndClipsSymmetrically) {
    struct Case {
        float in;
        int16_t out;
    };
    // Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. The lower limit is -32767, so
    // -32768 never comes out. Infinity has to be clipped while still a float, because converting
    // it to an integer is undefined.
    const Case cases[] = {
        {-40000.0f, -32767}, {-32768.0f, -32767}, {-32767.4f, -32767}, {2.5f, 2},
        {3.5f, 4},           {-2.5f, -2},         {0.49f, 0},          {32766.6f, 32767},
        {40000.0f, 32767},   {std::numeric_limits<float>::infinity(), 32767},
    };
    for (const Case& c : cases) {
        int16_t out = 0;
        FloatToInt16Clip(&c.in, &out, 1);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(SampleConvert, SrcFloatToInt16ScalesBy2Pow31AndShifts) {
    struct Case {
        float in;
        int16_t out;
    };
    // The value times 2^31 is clipped to 32 bits and shifted right by 16: 0.5 becomes 1073741824
    // and then 16384. Full scale clips to 2147483647 and gives 32767, while -1.0 does reach
    // -32768, unlike in the routine above.
    const Case cases[] = {
        {1.0f, 32767},       {-1.0f, -32768},      {0.5f, 16384},       {2.0f, 32767},
        {-3.0f, -32768},     {0.0f, 0},            {-0.5f, -16384},
        // The largest float below full scale.
        {0.99999994f, 32767},
        // The shift floors: -1/65536 of a step gives -1.
        {-1.0f / 2147483648.0f, -1},
    };
    for (const Case& c : cases) {
        int16_t out = 0;
        SrcFloatToInt16(&c.in, &out, 1);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(SampleConvert, ScaleAndInt16ToFloat) {
    const int16_t in[4] = {-32768, -1, 0, 32767};
    float f[4];
    Int16ToFloat(in, f, 4);
    // The values stay in 16-bit steps and are not brought to the range of 1.0.
    EXPECT_EQ(f[0], -32768.0f);
    EXPECT_EQ(f[3], 32767.0f);
    ScaleFloats(f, 4, 0.5f);
    EXPECT_EQ(f[0], -16384.0f);
    // Scaling works in place and keeps fractions; rounding is left to the conversion back.
    EXPECT_EQ(f[1], -0.5f);
}

TEST(SampleConvert, SrcRecordHelpers) {
    float in[4] = {}, out[8] = {};
    SRC_DATA d{};
    EXPECT_EQ(SrcDataFill(nullptr, in, out, 4, 8, 0, 2.0), 3);
    EXPECT_EQ(SrcDataFill(&d, in, out, 4, 8, 1, 2.0), 0);
    EXPECT_EQ(d.data_in, in);
    EXPECT_EQ(d.data_out, out);
    EXPECT_EQ(d.input_frames, 4);
    EXPECT_EQ(d.output_frames, 8);
    EXPECT_EQ(d.end_of_input, 1);
    EXPECT_EQ(d.src_ratio, 2.0);
    // Set by hand in place of src_process, which would normally fill in these two counts.
    d.input_frames_used = 3;
    d.output_frames_gen = 6;
    int32_t used = 0, gen = 0;
    EXPECT_EQ(SrcDataResult(nullptr, used, gen), 3);
    EXPECT_EQ(SrcDataResult(&d, used, gen), 0);
    EXPECT_EQ(used, 3);
    EXPECT_EQ(gen, 6);
}

TEST(SampleConvert, ErrorTextsAndStateRelease) {
    EXPECT_EQ(ResamplerErrorText(7), "Output array overflow");
    EXPECT_EQ(ResamplerErrorText(99), "Unknown error");
    EXPECT_EQ(SrcErrorText(0), src_strerror(0));
    int err = 0;
    SRC_STATE* s = src_new(SRC_LINEAR, 1, &err);
    ASSERT_NE(s, nullptr);
    // The pointer is taken by reference and cleared, which is what makes the second call below
    // harmless.
    FreeSrcState(s);
    EXPECT_EQ(s, nullptr);
    FreeSrcState(s);  // nothing to release
}

}  // namespace
