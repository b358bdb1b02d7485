/*
 * Runs 16-bit signals through TKAVStreamConverter one device buffer at a time and holds the result
 * against the same signal put through the bare resampler. Sweep makes the input, Stream cuts it
 * into blocks and joins the outputs, and BareSrc or a resample_process loop makes the reference.
 * The converter's output starts with LeadFrames() extra samples, so those comparisons begin behind
 * them. Further tests cover null input and gain, refused rates, and ten minutes of tone fitted
 * piece by piece with a sine.
 */
#include "audio/nuv_kav_stream_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "tests/support/raised.h"
#include "tests/support/sine_fit.h"

using namespace nuv;
using nuv::test::FitSine16;
using nuv::test::MakeSine16;

namespace {

// The enum value is the index, so the strings must stand in the order of the enum's values, and a
// new quality needs its entry here.
const char* Name(TKAVAudioConvertQuality q) {
    static const char* const names[] = {"NONE", "LOW", "MEDIUM", "HIGH", "SUPER"};
    return names[q];
}

// A logarithmic sweep 100 Hz .. 3.8 kHz at the input rate (kept below
// 4 kHz so that both directions carry it).
std::vector<int16_t> Sweep(int32_t rate, size_t n) {
    std::vector<int16_t> v(n);
    const double f0 = 100, f1 = 3800, t1 = double(n) / rate;
    const double k = std::log(f1 / f0);
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        // The phase is the integral of the momentary frequency f0 * exp(t / t1 * k), which is 100
        // Hz at t = 0 and reaches f0 * exp(k) = 3800 Hz at t1.
        const double ph = 2 * std::numbers::pi * f0 * t1 / k * (std::exp(t / t1 * k) - 1);
        v[i] = static_cast<int16_t>(std::lrint(12000 * std::sin(ph)));
    }
    return v;
}

// The stream through the converter, one device buffer per call.
std::vector<int16_t> Stream(TKAVStreamConverter& c, const std::vector<int16_t>& in) {
    std::vector<int16_t> out;
    std::vector<int16_t> buf(c.OutFrames());
    // Only whole blocks are fed and a remainder is left out: 44100 samples in blocks of 3528 make
    // 12 calls, and the last 1764 samples are not used. The result can therefore be shorter than a
    // reference made from the full input.
    for (size_t pos = 0; pos + c.InFrames() <= in.size(); pos += c.InFrames()) {
        // A fatal ASSERT needs a void function, so a failed call is only recorded here and the
        // loop goes on.
        EXPECT_EQ(c.Process(in.data() + pos, buf.data()), 0) << c.ErrorText();
        out.insert(out.end(), buf.begin(), buf.end());
    }
    return out;
}

// The same signal through bare libsamplerate in one call.
std::vector<int16_t> BareSrc(int type, double ratio, const std::vector<int16_t>& in) {
    // The product is cut to a whole number, so 64 spare frames keep the output buffer from being
    // what limits the run.
    std::vector<float> fin(in.size()), fout(static_cast<size_t>(in.size() * ratio) + 64);
    src_short_to_float_array(in.data(), fin.data(), static_cast<int>(in.size()));
    int err = 0;
    SRC_STATE* s = src_new(type, 1, &err);
    // Zeroing leaves end_of_input at 0, so libsamplerate expects more input and does not flush its
    // tail, just as in a running stream.
    SRC_DATA d{};
    d.data_in = fin.data();
    d.data_out = fout.data();
    d.input_frames = static_cast<long>(fin.size());
    d.output_frames = static_cast<long>(fout.size());
    d.src_ratio = ratio;
    EXPECT_EQ(src_process(s, &d), 0);
    src_delete(s);
    // The buffer was sized with room to spare; only the frames reported as generated are valid.
    std::vector<int16_t> out(d.output_frames_gen);
    // The caller demands equality sample by sample, so this step to 16 bits must round exactly as
    // the converter does.
    SrcFloatToInt16(fout.data(), out.data(), static_cast<int32_t>(out.size()));
    return out;
}

struct Way {
    const char* name;
    int32_t inRate, outRate, inFrames;
};
// A block is 40 ms, or rate / 25 frames: 44100 / 25 = 1764, so two blocks are 3528. Each length
// must also give a whole output count, here 3528 * 8000 / 44100 = 640.
const Way kWays[] = {
    {"44100 -> 8000, 2 blocks", 44100, 8000, 3528},
    {"8000 -> 44100, 2 blocks", 8000, 44100, 640},
    {"48000 -> 8000, 1 block", 48000, 8000, 1920},
    {"8000 -> 48000, 5 blocks", 8000, 48000, 1600},
    {"8000 -> 11025, 1 block", 8000, 11025, 320},
};

TEST(StreamConverter, LibsamplerateQualitiesEqualBareLibsamplerate) {
    for (const Way& w : kWays) {
        for (TKAVAudioConvertQuality q : {acq_NO, acq_LOW, acq_HIGH}) {
            SCOPED_TRACE(std::string(w.name) + " " + Name(q));
            TKAVStreamConverter c(q, w.inRate, w.outRate, w.inFrames);
            const std::vector<int16_t> in = Sweep(w.inRate, w.inRate);
            const std::vector<int16_t> got = Stream(c, in);
            const std::vector<int16_t> bare =
                BareSrc(ConverterForQuality(q).Parameter, double(w.outRate) / w.inRate, in);
            ASSERT_GT(c.LeadFrames(), 0);
            // The lead-in has to be pure silence; one nonzero sample would mean the signal starts
            // earlier than LeadFrames() says.
            for (int32_t i = 0; i < c.LeadFrames(); ++i) ASSERT_EQ(got[i], 0) << i;
            const size_t n = std::min(bare.size(), got.size() - c.LeadFrames());
            // Without this, a reference that came out empty or far too short would pass with no
            // differences. For 7680 output samples more than 6912 must be compared.
            ASSERT_GT(n, got.size() * 9 / 10);
            size_t differ = 0;
            // Each unequal pair adds 1, so a mismatch is reported as one count and not as
            // thousands of single failures.
            for (size_t i = 0; i < n; ++i) differ += got[c.LeadFrames() + i] != bare[i];
            EXPECT_EQ(differ, 0u);
            EXPECT_EQ(c.ShortFrames(), 0);
        }
    }
}

TEST(StreamConverter, OwnResamplerEqualsOneLongRun) {
    for (const Way& w : kWays) {
        for (TKAVAudioConvertQuality q : {acq_MEDIUM, acq_SUPER}) {
            SCOPED_TRACE(std::string(w.name) + " " + Name(q));
            TKAVStreamConverter c(q, w.inRate, w.outRate, w.inFrames);
            const std::vector<int16_t> in = Sweep(w.inRate, w.inRate);
            const std::vector<int16_t> got = Stream(c, in);

            const double f = double(w.outRate) / w.inRate;
            TResampler* r = nullptr;
            // The ratio stays fixed, so f serves as both the lowest and the highest factor.
            ASSERT_EQ(resample_open(ConverterForQuality(q).Parameter, f, f, &r), 0);
            std::vector<float> fin(in.size()), fout(static_cast<size_t>(in.size() * f) + 64);
            Int16ToFloat(in.data(), fin.data(), static_cast<int32_t>(in.size()));
            int32_t done = 0, made = 0;
            // One call may take only part of the input, so done and made move on by what was
            // really used and written until all input is consumed.
            while (done < static_cast<int32_t>(fin.size())) {
                int32_t used = 0, st = 0;
                const int32_t m = resample_process(r, f, fin.data() + done, int32_t(fin.size()) - done, 0, &used,
                                                   fout.data() + made, int32_t(fout.size()) - made, &st);
                // A negative result is an error and must stop the test before it is added to made,
                // which is an offset into fout.
                ASSERT_GE(m, 0);
                done += used;
                made += m;
            }
            resample_free(&r);
            std::vector<int16_t> bare(made);
            FloatToInt16Clip(fout.data(), bare.data(), made);

            // Where the pieces are cut changes the rounding of the position
            // sums, and the table is read without interpolation, so an
            // output may take the neighbouring table entry: a few steps at
            // most (a lost or repeated sample would be thousands).
            const size_t n = std::min<size_t>(made, got.size() - c.LeadFrames());
            ASSERT_GT(n, got.size() * 9 / 10);
            int worst = 0;
            for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(got[c.LeadFrames() + i] - bare[i]));
            // 32 steps are about 0.3 % of the sweep's peak of 12000.
            EXPECT_LE(worst, 32);
            EXPECT_EQ(c.ShortFrames(), 0);
        }
    }
}

// Two equal converters run in step, one given null and the other real zeros. Equal output shows
// that null counts as silence; the tone that follows then meets the same history in both, so the
// gain is the only difference left.
TEST(StreamConverter, SilenceKeepsTheHistoryAndGainScales) {
    for (TKAVAudioConvertQuality q : {acq_LOW, acq_HIGH, acq_SUPER}) {
        SCOPED_TRACE(Name(q));
        TKAVStreamConverter a(q, 8000, 48000, 320), b(q, 8000, 48000, 320);
        std::vector<int16_t> zeros(320, 0), tone(320), outA(1920), outB(1920);
        MakeSine16(tone.data(), 320, 0, 1000, 8000, 8000);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(a.Process(nullptr, outA.data()), 0);
            ASSERT_EQ(b.Process(zeros.data(), outB.data()), 0);
            EXPECT_EQ(outA, outB);
        }
        ASSERT_EQ(a.Process(tone.data(), outA.data(), 0.5f), 0);
        ASSERT_EQ(b.Process(tone.data(), outB.data(), 1.0f), 0);
        // Both outputs are rounded on their own: outA is off by up to 0.5 and half of outB by up
        // to 0.25, together 0.75 and so within 1.0.
        for (int i = 0; i < 1920; ++i) EXPECT_NEAR(outA[i], outB[i] / 2.0, 1.0) << i;
    }
}

TEST(StreamConverter, RefusesRatesWithoutWholeFrameCounts) {
    struct Case {
        const char* name;
        int32_t inRate, outRate, inFrames;
        const char* message;
    };
    // In the uneven case 100 * 44100 / 8000 = 551.25, which no buffer can hold exactly.
    const Case cases[] = {
        {"no frames", 8000, 48000, 0, "Invalid conversion 8000 Hz -> 48000 Hz, 0 frames"},
        {"no rate", 0, 8000, 320, "Invalid conversion 0 Hz -> 8000 Hz, 320 frames"},
        {"uneven", 8000, 44100, 100,
         "Conversion 8000 Hz -> 44100 Hz gives no whole frame count for 100 frames"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = test::Catch([&] { TKAVStreamConverter x(acq_SUPER, c.inRate, c.outRate, c.inFrames); });
        EXPECT_EQ(r.className, "EKAVConverterError");
        EXPECT_EQ(r.message, c.message);
    }
    // Every card rate with every buffer length gives whole counts both ways.
    for (int32_t rate : {8000, 11025, 12000, 16000, 22050, 24000, 32000, 36000, 44100, 48000, 88200,
                         96000, 176400, 192000}) {
        // Each listed rate divides by 25 without a remainder, for example 11025 / 25 = 441, so the
        // expected counts are exact in integer arithmetic.
        for (int32_t blocks = 1; blocks <= 5; ++blocks) {
            TKAVStreamConverter up(acq_LOW, 8000, rate, 320 * blocks);
            EXPECT_EQ(up.OutFrames(), rate / 25 * blocks);
            TKAVStreamConverter down(acq_LOW, rate, 8000, rate / 25 * blocks);
            EXPECT_EQ(down.OutFrames(), 320 * blocks);
        }
    }
}

// Ten minutes of a 1 kHz tone through both directions at 44.1 and 48 kHz,
// for every quality: every call yields exactly a device buffer, and after
// the first buffers the tone runs on without a gap, a dropped sample or a
// click (each 100 ms piece fits a steady sine as well as the first).
TEST(StreamConverter, TenMinutesOfToneRunWithoutADiscontinuity) {
    struct Case {
        int32_t inRate, outRate, inFrames;
    };
    const Case cases[] = {{44100, 8000, 1764 * 2}, {8000, 44100, 640},
                          {48000, 8000, 1920 * 2}, {8000, 48000, 640}};
    const int64_t seconds = 600;
    for (const Case& k : cases) {
        for (TKAVAudioConvertQuality q : {acq_NO, acq_LOW, acq_MEDIUM, acq_HIGH, acq_SUPER}) {
            SCOPED_TRACE(std::to_string(k.inRate) + " -> " + std::to_string(k.outRate) + " " + Name(q));
            TKAVStreamConverter c(q, k.inRate, k.outRate, k.inFrames);
            const int32_t outFrames = c.OutFrames();
            // Each case has blocks of 80 ms, so the division is exact: 600 * 44100 / 3528 = 7500
            // calls.
            const int64_t calls = seconds * k.inRate / k.inFrames;
            std::vector<int16_t> in(k.inFrames), out(outFrames);
            // 100 ms pieces of output, checked as they fill.
            const size_t piece = k.outRate / 10;
            const test::SineFitter fitter(piece, 1000.0 / k.outRate);
            const test::SineTable16 tone(1000, k.inRate, 12000);
            std::vector<int16_t> acc;
            // Fewer than piece samples are left over before each insert, so this capacity is not
            // exceeded. At 8000 Hz, 640 samples wait, the next 640 make 1280, one piece of 800 is
            // taken and 480 stay.
            acc.reserve(piece + outFrames);
            int64_t outPos = 0, pieces = 0, firstChecked = -1;
            double baseMax = 0, worstMax = 0, worstAt = 0;
            for (int64_t call = 0; call < calls; ++call) {
                // The position counts from the start of the run, so the tone's phase carries on
                // across calls whatever the block length.
                tone.Fill(in.data(), k.inFrames, call * k.inFrames);
                ASSERT_EQ(c.Process(in.data(), out.data()), 0) << c.ErrorText();
                acc.insert(acc.end(), out.begin(), out.end());
                while (acc.size() >= piece) {
                    const int64_t start = outPos;
                    outPos += piece;
                    ++pieces;
                    // The first half second holds the lead-in.
                    if (start >= k.outRate / 2) {
                        // Each piece is 100 whole cycles long, so all start at one phase.
                        const auto fit = fitter.Fit(acc.data());
                        EXPECT_NEAR(fit.amplitude, 12000, 1200) << "at " << start;
                        // The first piece past the lead-in sets the residual that is normal for
                        // this quality; later pieces are measured against it, as the qualities
                        // differ in how clean they are.
                        if (firstChecked < 0) {
                            firstChecked = start;
                            baseMax = fit.maxResidual;
                        }
                        if (fit.maxResidual > worstMax) {
                            worstMax = fit.maxResidual;
                            worstAt = double(start) / k.outRate;
                        }
                    }
                    acc.erase(acc.begin(), acc.begin() + piece);
                }
            }
            // Checked pieces and the unfinished rest must add up to the full output, so a missing
            // or extra sample shows even if each piece fits well.
            EXPECT_EQ(outPos + int64_t(acc.size()), calls * outFrames);
            EXPECT_EQ(c.ShortFrames(), 0);
            EXPECT_EQ(c.DroppedInFrames(), 0);
            // The factor allows for spread in a coarse quality, and the 3 steps for one whose
            // residual is little more than rounding. At 8000 Hz a sample lost in mid-piece shifts
            // the tone by 45 degrees, which leaves a residual in the thousands.
            EXPECT_LE(worstMax, baseMax * 1.25 + 3) << "worst piece at " << worstAt << " s";
        }
    }
}

}  // namespace
