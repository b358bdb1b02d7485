// WAV readers against sox-made files and hand-edited headers.
#include "audio/nuv_wave_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio/nuv_kav_filestream.h"
#include "audio/nuv_wave_file_gsm.h"
#include "audio/nuv_wave_file_pcm.h"
#include "foundation/nuv_mapped_memory_stream.h"
#include "net/nuv_gsmprocessor.h"
#include "tests/support/raised.h"
#include "tests/support/peers.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

using test::Catch;
using test::GetFile;
using test::PutFile;

// The check runs sox again at each use and looks only at its exit status, so every test that
// shells out to sox starts with this line.
#define REQUIRE_SOX() TRESSEL_NEED_PEER(std::system("sox --version >/dev/null 2>&1") == 0, "sox is missing")

// Returns the raw status of system(), 0 on success, with stderr dropped. The command goes to the
// shell unquoted, so paths put into it must hold no spaces or shell characters.
int Sh(const std::string& cmd) { return std::system((cmd + " 2>/dev/null").c_str()); }

// Little-endian helpers for hand-made headers.
void PutU16(std::string& s, uint16_t v) { s += char(v & 0xFF); s += char(v >> 8); }
void PutU32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xFF);
}
// The length written is that of the body alone and no pad byte is added, so a test with an odd
// body decides about padding itself. A false length cannot be made here; such headers are built by
// hand.
std::string Chunk(const char* id, const std::string& body) {
    std::string s(id, 4);
    PutU32(s, static_cast<uint32_t>(body.size()));
    return s + body;
}
// Gives the 16-byte fmt body: tag at 0, channels at 2, rate at 4, bytes per second at 8, block
// alignment at 12, bits at 14. Tests that patch headers rely on these offsets.
std::string FmtPcm(uint16_t channels, uint32_t rate, uint16_t bits, int align = -1) {
    std::string b;
    PutU16(b, 1);
    PutU16(b, channels);
    PutU32(b, rate);
    // Only a negative align is derived, so an explicit 0 reaches the header as 0. Stereo 24-bit
    // gives 2 * (24 / 8) = 6, while 4 bits divides down to 0.
    uint16_t a = align < 0 ? uint16_t(channels * (bits / 8)) : uint16_t(align);
    PutU32(b, rate * a);
    PutU16(b, a);
    PutU16(b, bits);
    return b;
}
std::string Riff(const std::string& chunks) {
    std::string s = "RIFF";
    // The RIFF size covers the "WAVE" id and the chunks, but not the 8 bytes of the id and size
    // themselves.
    PutU32(s, static_cast<uint32_t>(chunks.size() + 4));
    return s + "WAVE" + chunks;
}
std::string Samples16(const std::vector<int16_t>& v) {
    std::string s;
    for (int16_t x : v) PutU16(s, static_cast<uint16_t>(x));
    return s;
}

// Reads a whole PCM stream through the decoder in blocks of 320 samples.
std::vector<int16_t> DecodeAll(TWaveFilePcm& r, TStream& s) {
    // An exception from Open passes straight to the caller, so this helper suits only files that
    // should be accepted.
    r.Open(&s);
    std::vector<int16_t> out;
    int16_t block[320];
    for (;;) {
        int32_t n = r.ReadBlocks(block, 320);
        out.insert(out.end(), block, block + n);
        // A short block is taken as the end of the data. A stream of 640 samples therefore takes
        // three reads, 320, 320 and 0, and the last one adds nothing.
        if (n < 320) break;
    }
    r.Close();
    return out;
}

std::vector<int16_t> DecodeBytes(const std::string& bytes, int32_t target = 8000) {
    TMappedMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
    TWaveFilePcm r(target);
    return DecodeAll(r, s);
}

std::vector<int16_t> RawToSamples(const std::string& raw) {
    // The division drops an odd last byte. The copy keeps the host's byte order, which is also
    // what sox writes to a raw file when no order is asked for.
    std::vector<int16_t> v(raw.size() / 2);
    std::memcpy(v.data(), raw.data(), v.size() * 2);
    return v;
}

// Amplitude of a sine of frequency f fitted by least squares, and the RMS
// of what is left over, over samples [from, to).
void FitSine(const std::vector<int16_t>& x, double f, double rate, size_t from, size_t to,
             double& amplitude, double& residual) {
    // Sums for the normal equations of x = a * sin + b * cos. Fitting both parts makes the result
    // independent of phase, so the delay of a resampling filter need not be known.
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    for (size_t i = from; i < to; ++i) {
        double s = std::sin(2 * M_PI * f * i / rate), c = std::cos(2 * M_PI * f * i / rate);
        ss += s * s; sc += s * c; cc += c * c; xs += x[i] * s; xc += x[i] * c;
    }
    // The range must not be empty, or this is 0 and the divisions below give no usable number. For
    // 60 samples of 1000 Hz at 8000 Hz, ss and cc are 30 and sc is 0, so it is 900.
    double det = ss * cc - sc * sc;
    double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    amplitude = std::hypot(a, b);
    // Whatever the fitted sine does not explain is counted here: noise, distortion, other tones
    // and any constant offset.
    double r = 0;
    for (size_t i = from; i < to; ++i) {
        double e = x[i] - a * std::sin(2 * M_PI * f * i / rate) - b * std::cos(2 * M_PI * f * i / rate);
        r += e * e;
    }
    residual = std::sqrt(r / double(to - from));
}

class WaveFiles : public test::TempDirTest {
protected:
    WaveFiles() : TempDirTest("wave") {}
};

// ---- Header walk and errors ------------------------------------------------

TEST(WaveHeader, ErrorsCarryTheirClassAndText) {
    std::string fmt = Chunk("fmt ", FmtPcm(1, 8000, 16));
    std::string data = Chunk("data", Samples16({1, 2, 3}));
    // With its own 8-byte header and the 12 bytes of the RIFF start, a 120-byte fmt body brings
    // the header to 140 bytes, over the limit of 128.
    std::string big(120, 'x');
    // These two headers carry sizes with the top bit set, which are negative as signed 32-bit
    // numbers: 0x80000000 is -2147483648. They have no body, so the size itself has to be refused
    // before anything is skipped or read.
    std::string negData = "data";
    PutU32(negData, 0x80000000u);
    std::string negOther = "LIST";
    PutU32(negOther, 0x80000001u);
    // Strings with zero bytes inside are given an explicit length, as a plain literal would end at
    // the first zero. The truncated case keeps 30 bytes: 12 of RIFF start, 8 of chunk header and
    // 10 of the 16 fmt bytes.
    struct Case {
        const char* name;
        std::string bytes;
        const char* cls;
        const char* text;
    } cases[] = {
        {"short RIFF", "RIF", "EWaveFileErrorWaveCorrupted", "WAVE file is corrupted"},
        {"not RIFF", std::string("RIFX\x04\0\0\0WAVE", 12), "EWaveFileErrorNotRiff", "File is not RIFF"},
        {"not WAVE", std::string("RIFF\x04\0\0\0AVI ", 12), "EWaveFileErrorNotWave", "File is not WAVE"},
        {"no data", Riff(fmt), "EWaveFileErrorWaveCorrupted", "WAVE file is corrupted"},
        {"no fmt", Riff(data), "EWaveFileErrorWaveCorrupted", "WAVE file is corrupted"},
        {"two fmt", Riff(fmt + fmt + data), "EWaveFileErrorWaveCorrupted", "WAVE file is corrupted"},
        {"fmt too big", Riff(Chunk("fmt ", big) + data), "EWaveFileErrorHeaderIsTooLong",
         "WAVE file header is too long"},
        {"negative data", Riff(fmt + negData), "EWaveFileErrorHeaderIsTooLong",
         "WAVE file data is too long"},
        {"negative chunk", Riff(negOther + fmt + data), "EWaveFileErrorHeaderIsTooLong",
         "WAVE file header is too long"},
        {"truncated fmt body", Riff(fmt).substr(0, 30), "EWaveFileErrorWaveCorrupted",
         "WAVE file is corrupted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TMappedMemoryStream s(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
        TWaveFile w;
        auto r = Catch([&] { w.Open(&s); });
        EXPECT_EQ(r.className, c.cls);
        EXPECT_EQ(r.message, c.text);
        // A refused Open has to leave the object closed, whichever check failed.
        EXPECT_FALSE(w.Opened());
    }
}

TEST(WaveHeader, ChunksBeforeFmtAreSkippedWithinTheHeaderLimit) {
    std::string fmt = Chunk("fmt ", FmtPcm(1, 8000, 16));
    std::string data = Chunk("data", Samples16({7, -7}));
    // A LIST chunk before fmt is skipped; its header counts against 128 bytes.
    EXPECT_EQ(DecodeBytes(Riff(Chunk("LIST", std::string(500, 'i')) + fmt + data)),
              (std::vector<int16_t>{7, -7}));
    std::string many;
    // Twelve chunk headers take 96 bytes; with the RIFF start (12) and the fmt chunk (24) that
    // makes 132, over 128. The 500-byte body above passes because skipped bodies do not count.
    for (int i = 0; i < 12; ++i) many += Chunk("JUNK", "jj");
    TWaveFile w;
    std::string bytes = Riff(many + fmt + data);
    TMappedMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(test::MessageOf([&] { w.Open(&s); }), "WAVE file header is too long");
}

TEST(WaveHeader, OddChunkWithAndWithoutPadByte) {
    std::string fmt = Chunk("fmt ", FmtPcm(1, 8000, 16));
    std::string data = Chunk("data", Samples16({100, 200}));
    // The next chunk starts at offset 24 with the pad byte and at 23 without it, and the header
    // walk has to find "fmt " at either place.
    std::string padded = Chunk("LIST", "abc") + std::string(1, '\0');
    std::string unpadded = Chunk("LIST", "abc");
    EXPECT_EQ(DecodeBytes(Riff(padded + fmt + data)), (std::vector<int16_t>{100, 200}));
    EXPECT_EQ(DecodeBytes(Riff(unpadded + fmt + data)), (std::vector<int16_t>{100, 200}));
}

TEST(WaveHeader, DataEndingRightAfterItsHeaderReadsNothing) {
    std::string bytes = Riff(Chunk("fmt ", FmtPcm(1, 8000, 16)) + Chunk("data", ""));
    EXPECT_TRUE(DecodeBytes(bytes).empty());
}

TEST(WaveHeader, GettersNeedAnOpenFileAndOpenTwiceIsRefused) {
    TWaveFile w;
    EXPECT_EQ(test::MessageOf([&] { w.Channels(); }), "File is not opened");
    // The base class reads headers but has no decoder, so this message comes even though no file
    // is open.
    EXPECT_EQ(test::MessageOf([&] { w.ReadBlocks(nullptr, 1); }),
              "TWaveFile.ReadBlocks: no implementation");
    std::string bytes = Riff(Chunk("fmt ", FmtPcm(2, 22050, 16)) + Chunk("data", "abcd"));
    TMappedMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
    w.Open(&s);
    EXPECT_EQ(w.Channels(), 2);
    EXPECT_EQ(w.SampleRate(), 22050);
    EXPECT_EQ(w.BytesPerSample(), 2);
    // The second Open is refused while the first file is still in use; there is no silent switch
    // to the new stream.
    EXPECT_EQ(test::MessageOf([&] { w.Open(&s); }), "already opened");
}

// ---- PCM decoding ------------------------------------------------------------

TEST(WavePcm, SampleWidthsAndChannelMixing) {
    // Narrow and wide samples are scaled to 16 bits: 8-bit 255 gives (255 - 128) * 256 = 32512,
    // 24-bit 0x400000 gives 0x4000 = 16384, and 32-bit 0x20000000 gives 0x2000 = 8192.
    struct Case {
        const char* name;
        uint16_t channels, bits;
        std::string body;
        // One value is expected per frame, the average of its channels: 1000 and -3000 give -1000.
        // Two samples of 32767 must stay 32767, so the sum needs more than 16 bits. The mixed
        // 8-bit minimum stops at -32767, while mono reaches -32768.
        std::vector<int16_t> expected;
    } cases[] = {
        {"8-bit 0/128/255", 1, 8, std::string("\x00\x80\xff", 3), {-32768, 0, 32512}},
        {"8-bit stereo 0+0 limited", 2, 8, std::string("\x00\x00", 2), {-32767}},
        {"16-bit stereo average", 2, 16, Samples16({1000, -3000, 32767, 32767}), {-1000, 32767}},
        {"24-bit mono", 1, 24, std::string("\x00\x00\x40\x00\x00\xc0", 6), {16384, -16384}},
        {"32-bit stereo", 2, 32, std::string("\0\0\0\x20\0\0\0\x20", 8), {8192}},
        {"3 channels 16-bit", 3, 16, Samples16({3, 3, 3}), {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file's rate equals the decoder's default target of 8000, so the values can be
        // compared exactly, with no allowance for resampling.
        EXPECT_EQ(DecodeBytes(Riff(Chunk("fmt ", FmtPcm(c.channels, 8000, c.bits)) + Chunk("data", c.body))),
                  c.expected);
    }
}

TEST(WavePcm, HeadersThatWouldBreakTheDecoderAreRefused) {
    std::string data = Chunk("data", Samples16({1, 2}));
    std::string floatExt;
    {
        floatExt = FmtPcm(1, 8000, 32);
        // The tag becomes 0xFFFE, the extensible format, low byte first. The fields added below
        // are the extension size (22), the valid bits, the speaker mask and the sub-format, 40
        // bytes in all, so the real format is found only in the sub-format.
        floatExt[0] = char(0xFE), floatExt[1] = char(0xFF);
        PutU16(floatExt, 22);
        PutU16(floatExt, 32);
        PutU32(floatExt, 4);
        // IEEE float sub-format
        const uint8_t g[16] = {3, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
        floatExt.append(reinterpret_cast<const char*>(g), 16);
    }
    std::string tag3 = FmtPcm(1, 8000, 32);
    tag3[0] = 3;
    // Where possible a case breaks one field. Width 40 gets a matching alignment of 5, so only the
    // width is wrong, and width 4 passes alignment 1 because the derived one would be 0. Zero
    // channels also gives alignment 0, yet the text names the channels, so that check has to come
    // first.
    struct Case {
        const char* name;
        std::string fmt;
        const char* cls;
        const char* text;
    } cases[] = {
        {"align 0", FmtPcm(1, 8000, 16, 0), "EWaveFileErrorWaveCorrupted",
         "Header of wave file is corrupted: block alignment 0"},
        {"align wrong", FmtPcm(2, 8000, 16, 2), "EWaveFileErrorWaveCorrupted",
         "Header of wave file is corrupted: block alignment 2"},
        {"width 5", FmtPcm(1, 8000, 40), "EWaveFileErrorWaveCorrupted",
         "Header of wave file is corrupted: bits per sample 40"},
        {"width 0", FmtPcm(1, 8000, 4, 1), "EWaveFileErrorWaveCorrupted",
         "Header of wave file is corrupted: bits per sample 4"},
        {"no channels", FmtPcm(0, 8000, 16), "EWaveFileErrorWaveCorrupted",
         "Header of wave file is corrupted: channels 0"},
        {"rate 0", FmtPcm(1, 0, 16), "EWaveFileErrorWaveCorrupted",
         "Header of wave file is corrupted: sample rate 0"},
        {"fmt too small", FmtPcm(1, 8000, 16).substr(0, 14), "EWaveFileErrorWaveCorrupted",
         "Header of wave file is corrupted"},
        {"float tag 3", tag3, "EWaveFileErrorNotWave", "Not PCM wave"},
        {"extensible float", floatExt, "EWaveFileErrorNotWave", "Not PCM wave"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = Riff(Chunk("fmt ", c.fmt) + data);
        TMappedMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
        TWaveFilePcm r(8000);
        auto got = Catch([&] { r.Open(&s); });
        EXPECT_EQ(got.className, c.cls);
        EXPECT_EQ(got.message, c.text);
    }
}

TEST_F(WaveFiles, SixteenBitMonoAt8kMatchesSoxExactly) {
    REQUIRE_SOX();
    ASSERT_EQ(Sh("sox -n -r 8000 -c 1 -b 16 " + P("a.wav") + " synth 0.5 sine 440 vol 0.7"), 0);
    // The reference is converted from the same file rather than synthesised again, so both sides
    // start from identical samples and exact equality can be asked for.
    ASSERT_EQ(Sh("sox " + P("a.wav") + " -t raw -e signed -b 16 " + P("a.raw")), 0);
    TKAVFileStream f;
    f.FileName = P("a.wav");
    f.Mode = kFileStreamModeRead;
    f.Open();
    TWaveFilePcm r(8000);
    EXPECT_EQ(DecodeAll(r, f), RawToSamples(GetFile(P("a.raw"))));
}

TEST_F(WaveFiles, ResampledFilesKeepToneLengthAndTail) {
    REQUIRE_SOX();
    // Each rate occurs once, since it also names the file. The 1000 Hz tone lies well under half
    // of the 8000 Hz output rate, so resampling should keep it whole.
    struct Case {
        int rate, channels, bits;
    } cases[] = {{44100, 2, 16}, {48000, 1, 24}, {22050, 3, 32}, {96000, 1, 16}, {11025, 1, 8}};
    for (const Case& c : cases) {
        std::string name = P("r" + std::to_string(c.rate) + ".wav");
        SCOPED_TRACE(name);
        ASSERT_EQ(Sh("sox -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) +
                      " -b " + std::to_string(c.bits) + " " + name + " synth 1.0 sine 1000 vol 0.5"),
                  0);
        TKAVFileStream f;
        f.FileName = name;
        f.Mode = kFileStreamModeRead;
        f.Open();
        TWaveFilePcm r(8000);
        std::vector<int16_t> out = DecodeAll(r, f);
        // One second in, one second out: the converter's tail is flushed.
        EXPECT_NEAR(double(out.size()), 8000.0, 2.0);
        double amp, res;
        // Leaves out 400 samples, 50 ms, at each end, where the resampling filter starts and runs
        // out; about 7200 samples remain for the fit.
        FitSine(out, 1000, 8000, 400, out.size() - 400, amp, res);
        // Half scale is 64 steps of 256 in an 8-bit file, which is 16384, and 16383.5 for the
        // wider formats. The 2 percent tolerance is about 328.
        double expected = c.bits == 8 ? 0.5 * 32768 : 0.5 * 32767;
        EXPECT_NEAR(amp, expected, expected * 0.02);
        // 8-bit files carry their own (dithered) quantisation noise.
        EXPECT_LT(res, c.bits == 8 ? 200.0 : 40.0);
        // The last samples still carry the tone, not the filter's silence.
        double amp2, res2;
        // Sixty samples near the end, seven and a half periods. If the tail were padded with
        // silence, the fitted amplitude would fall below 80 percent of the expected one; the very
        // last 20 samples are left out.
        FitSine(out, 1000, 8000, out.size() - 80, out.size() - 20, amp2, res2);
        EXPECT_GT(amp2, expected * 0.8);
    }
}

TEST_F(WaveFiles, ProbeCodes) {
    REQUIRE_SOX();
    struct Case {
        const char* name;
        std::string make;  // sox arguments after the output rate/channels
        bool allowResample;
        // The positive codes in this table equal the format tag in the file: 1 for PCM, 3 for
        // float, 49 for GSM. Negative codes are refusals, and they differ for a rate that is too
        // low, too high, or in need of resampling that is not allowed.
        int32_t code;
        int32_t rate;
    } cases[] = {
        {"8k mono", "-r 8000 -c 1 -b 16", false, 1, 8000},
        {"22050 without resampling", "-r 22050 -c 1 -b 16", false, -1, 22050},
        {"22050 with resampling", "-r 22050 -c 2 -b 16", true, 1, 22050},
        {"4000 with resampling", "-r 4000 -c 1 -b 16", true, -4, 4000},
        {"96000 with resampling", "-r 96000 -c 1 -b 16", true, -5, 96000},
        {"gsm", "-r 8000 -c 1 -e gsm-full-rate", false, 49, 8000},
        {"float", "-r 8000 -c 1 -e floating-point -b 32", false, 3, 8000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = P("p.wav");
        ASSERT_EQ(Sh(std::string("sox -n ") + c.make + " " + name + " synth 0.1 sine 500"), 0);
        TKAVFileStream f;
        f.FileName = name;
        f.Mode = kFileStreamModeRead;
        f.Open();
        f.Seek(3, TSeekOrigin::soBeginning);
        f.Seek(0, TSeekOrigin::soBeginning);
        // No case expects -99, so a probe that leaves the rate unset is noticed. The rate is
        // reported for refused files too.
        int32_t rate = -99;
        EXPECT_EQ(ProbeWaveStream(&f, c.allowResample, rate), c.code);
        EXPECT_EQ(rate, c.rate);
        EXPECT_EQ(f.GetPosition(), 0);
    }
    std::string junk = "not a wave file at all";
    TMappedMemoryStream s(junk.data(), static_cast<int64_t>(junk.size()));
    int32_t rate = -99;
    EXPECT_EQ(ProbeWaveStream(&s, true, rate), 0);
    // The same bytes open and decode to nothing in the header test above, but the probe gives a
    // file without samples its own code.
    std::string empty = Riff(Chunk("fmt ", FmtPcm(1, 8000, 16)) + Chunk("data", ""));
    TMappedMemoryStream e(empty.data(), static_cast<int64_t>(empty.size()));
    EXPECT_EQ(ProbeWaveStream(&e, true, rate), -7);
}

// ---- GSM decoding ---------------------------------------------------------

TEST_F(WaveFiles, GsmFileDecodesToWhatLibgsmGives) {
    REQUIRE_SOX();
    ASSERT_EQ(Sh("sox -n -r 8000 -c 1 -e gsm-full-rate " + P("g.wav") + " synth 0.4 sine 700 vol 0.6"), 0);
    std::string bytes = GetFile(P("g.wav"));
    TMappedMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
    TWaveFileGsm r;
    r.Open(&s);
    EXPECT_EQ(r._get_SamplesPerBlock(), 320);
    // Room for 40 blocks, four times what the file holds, so the count returned shows where the
    // data ended: 0.4 s is 3200 samples, or 10 blocks of 320.
    std::vector<int16_t> out(320 * 40);
    int32_t blocks = r.ReadBlocks(out.data(), 40);
    EXPECT_EQ(blocks, 10);  // 0.4 s
    // The same blocks through a fresh codec directly.
    size_t dataAt = bytes.find("data") + 8;
    // The GSM decoder carries state from one block to the next, so the reference needs a codec of
    // its own that starts fresh and takes the blocks in file order.
    TGSM49Processor p;
    std::vector<int16_t> ref(320);
    for (int b = 0; b < blocks; ++b) {
        // Each block is 65 bytes in the file and 320 samples, or 640 bytes, once decoded, so the
        // input moves by b * 65 bytes and the output by b * 320 samples.
        ASSERT_TRUE(p.DecodeBlock(reinterpret_cast<const uint8_t*>(bytes.data()) + dataAt + b * 65, ref.data()));
        ASSERT_EQ(0, std::memcmp(ref.data(), out.data() + b * 320, 640)) << "block " << b;
    }
    EXPECT_EQ(r.ReadBlocks(out.data(), 1), 0);
    r.Close();
}

TEST_F(WaveFiles, GsmHeaderChecks) {
    REQUIRE_SOX();
    ASSERT_EQ(Sh("sox -n -r 8000 -c 1 -e gsm-full-rate " + P("g.wav") + " synth 0.1 sine 700"), 0);
    std::string good = GetFile(P("g.wav"));
    size_t fmt = good.find("fmt ") + 8;
    // Patches two bytes of the fmt body in a copy, so every case starts from the good file. Offset
    // 4 is only the low half of the rate, which is enough because 8000 and 16000 both leave the
    // high half 0. Offset 18 lies in the extension, after its size field.
    auto edit = [&](size_t at, uint16_t v) {
        std::string b = good;
        b[fmt + at] = char(v & 0xFF);
        b[fmt + at + 1] = char(v >> 8);
        return b;
    };
    std::string noFact = good;
    // Renaming the chunk keeps every size and offset as it was, so the missing id is the only
    // difference the reader can see.
    noFact.replace(noFact.find("fact"), 4, "xact");
    std::string pcm = Riff(Chunk("fmt ", FmtPcm(1, 8000, 16)) + Chunk("data", "ab"));
    struct Case {
        const char* name;
        std::string bytes;
        const char* text;
    } cases[] = {
        {"stereo", edit(2, 2), "Not mono sound"},
        {"rate", edit(4, 16000), "Sample rate is not 8000 Hz"},
        {"align", edit(12, 64), "Not GSM format"},
        {"samples per block", edit(18, 160), "Unknown format of header of wave gsm 610 file"},
        {"no fact", noFact, "No \"fact\" chunk in wave"},
        {"pcm file", pcm, "Header of wave gsm 610 file is corrupted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TMappedMemoryStream s(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
        TWaveFileGsm r;
        EXPECT_EQ(test::MessageOf([&] { r.Open(&s); }), c.text);
    }
}

TEST_F(WaveFiles, FileStreamNamesTheMissingFile) {
    TKAVFileStream f;
    f.FileName = P("missing.wav");
    f.Mode = kFileStreamModeRead;
    std::string m = test::MessageOf([&] { f.Open(); });
    EXPECT_NE(m.find("missing.wav"), std::string::npos) << m;
    // After a failed Open the handle has to read -1, the mark of a stream without a file.
    EXPECT_EQ(f.Handle(), -1);
}

}  // namespace
}  // namespace nuv
