#include "net/nuv_kav_gsm_pass_codec.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "foundation/nuv_crc.h"

namespace nuv {
namespace {

using Block = std::array<uint8_t, GSM_PASS_BLOCK_BYTES>;
using Pcm = std::array<int16_t, GSM_PASS_PCM_SAMPLES>;

Block MakeBlock(uint8_t seed) {
    Block b;
    for (int i = 0; i < GSM_PASS_BLOCK_BYTES; ++i) b[i] = uint8_t(seed + i * 7);
    b[5] = 0x0A;  // a line feed inside the block must not confuse the scan
    return b;
}

// The record samples of one block (77 samples, starting with the even rule).
std::vector<int16_t> RecordSamples(const Block& b) {
    Pcm pcm;
    EncodePassBlock(b.data(), pcm.data());
    return std::vector<int16_t>(pcm.begin() + GSM_PASS_RECORD_FIRST_SAMPLE,
                                pcm.begin() + GSM_PASS_RECORD_FIRST_SAMPLE + GSM_PASS_RECORD_BYTES);
}

// Feeds a sample stream (a multiple of 320 samples) and collects every
// block extracted after each feed.
std::vector<Block> FeedAll(TGsmPassExtractor& x, const std::vector<int16_t>& stream) {
    std::vector<Block> got;
    for (size_t off = 0; off + GSM_PASS_PCM_SAMPLES <= stream.size(); off += GSM_PASS_PCM_SAMPLES) {
        x.Feed(&stream[off]);
        while (const uint8_t* b = x.Extract()) {
            Block copy;
            std::memcpy(copy.data(), b, copy.size());
            got.push_back(copy);
        }
    }
    return got;
}

TEST(GsmPassBytes, EveryByteSurvivesAtEvenAndOddPositions) {
    // Each byte value at an even and at an odd position, with the sample
    // nudged by up to 15 either way.
    for (int parity = 0; parity < 2; ++parity) {
        for (int v = 0; v < 256; ++v) {
            const uint8_t in[2] = {uint8_t(255 - v), uint8_t(v)};
            int16_t s[2];
            // Byte v sits at position 0 (even) or 1 (odd) of the embedded run.
            EmbedBytes(s, parity == 0 ? &in[1] : in, parity + 1);
            const int16_t sample = s[parity];
            EXPECT_EQ(sample, parity == 0 ? -8192 + 32 * v : 8192 + 32 * v) << "byte " << v << " parity " << parity;
            for (int d : {-15, -8, 0, 8, 15}) {
                const int16_t nudged = int16_t(sample + d);
                uint8_t out = 0;
                ExtractBytes(&out, &nudged, 1);
                EXPECT_EQ(out, v) << "byte " << v << " parity " << parity << " nudge " << d;
            }
        }
    }
}

TEST(GsmPassBytes, ExtremeSamplesAreClampedFirst) {
    struct Case { int16_t sample; uint8_t byte; };
    const Case cases[] = {
        {32767, 255},   // clamped to 32750: (32750 + 16) / 32 = 1023
        {32751, 255},
        {32750, 255},
        {-32768, 1},    // clamped to -32751: (-32767) / 32 = -1023
        {-32751, 1},
        {0, 0},
        {-1, 0},        // -17 / 32 truncates toward zero
        {15, 0},
        {16, 1},
        {-17, 255},     // -33 / 32 = -1
    };
    for (const Case& c : cases) {
        uint8_t out = 0xAA;
        ExtractBytes(&out, &c.sample, 1);
        EXPECT_EQ(out, c.byte) << "sample " << c.sample;
    }
}

TEST(GsmPassBlock, LaysTheRecordInTheMiddleOfSilence) {
    const Block b = MakeBlock(3);
    Pcm pcm;
    pcm.fill(0x5555);
    EncodePassBlock(b.data(), pcm.data());
    for (int i = 0; i < GSM_PASS_PCM_SAMPLES; ++i) {
        if (i < 120 || i > 196) {
            EXPECT_EQ(pcm[i], 0) << "sample " << i;
        }
    }
    uint8_t rec[GSM_PASS_RECORD_BYTES];
    ExtractBytes(rec, pcm.data() + 120, GSM_PASS_RECORD_BYTES);
    EXPECT_EQ(std::memcmp(rec, GSM_PASS_MARKER, 8), 0);
    EXPECT_EQ(std::memcmp(rec + 8, b.data(), 65), 0);
    const uint32_t crc = Crc32Update(GSM_PASS_CRC_START, rec, 73);
    EXPECT_EQ(rec[73] | rec[74] << 8 | rec[75] << 16 | uint32_t(rec[76]) << 24, crc);
    // Consecutive record samples alternate in sign.
    for (int i = 120; i < 197; ++i) EXPECT_EQ(pcm[i] < 0, (i - 120) % 2 == 0) << "sample " << i;
}

TEST(GsmPassExtractor, RoundTripOfOneBlock) {
    TGsmPassExtractor x;
    EXPECT_FALSE(x.Room());  // clear until the first extraction
    const Block b = MakeBlock(200);
    Pcm pcm;
    EncodePassBlock(b.data(), pcm.data());
    x.Feed(pcm.data());
    const uint8_t* got = x.Extract();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::memcmp(got, b.data(), 65), 0);
    EXPECT_TRUE(x.Room());
    EXPECT_EQ(x.Extract(), nullptr);
    EXPECT_EQ(x.FillCount(), 0);
}

TEST(GsmPassExtractor, RecordSplitAcrossTwoFeeds) {
    // The record starts at these sample positions of the first of two PCM
    // blocks: the marker itself split (rest < 8), the body split, the CRC
    // split, and only the first byte in the first feed.
    for (int start : {244, 250, 260, 300, 315, 319}) {
        SCOPED_TRACE(start);
        const Block b = MakeBlock(uint8_t(start));
        std::vector<int16_t> stream(2 * GSM_PASS_PCM_SAMPLES, 0);
        const std::vector<int16_t> rec = RecordSamples(b);
        std::copy(rec.begin(), rec.end(), stream.begin() + start);
        TGsmPassExtractor x;
        x.Feed(&stream[0]);
        EXPECT_EQ(x.Extract(), nullptr);
        EXPECT_EQ(x.FillCount(), GSM_PASS_PCM_SAMPLES - start);  // kept from the marker on
        EXPECT_TRUE(x.Room());
        x.Feed(&stream[GSM_PASS_PCM_SAMPLES]);
        const uint8_t* got = x.Extract();
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::memcmp(got, b.data(), 65), 0);
        EXPECT_EQ(x.Extract(), nullptr);
    }
}

TEST(GsmPassExtractor, SkipsGarbageAndFindsEveryRecord) {
    // Garbage full of line feeds and marker prefixes, then three records
    // back to back and one after more garbage, across several feeds.
    std::vector<uint8_t> bytes;
    const uint8_t garbage[] = {0x0A, 0x0A, 0x00, 0xFE, 0x0A, 0x00, 0xFE, 0x00, 0x87, 0x00, 0x12, 0x01, 0x33, 0x0A};
    bytes.insert(bytes.end(), garbage, garbage + sizeof garbage);
    std::vector<Block> blocks = {MakeBlock(1), MakeBlock(2), MakeBlock(3), MakeBlock(4)};
    std::vector<int16_t> stream;
    auto putBytes = [&](const uint8_t* p, size_t n) {
        std::vector<int16_t> s(n);
        EmbedBytes(s.data(), p, int32_t(n));
        stream.insert(stream.end(), s.begin(), s.end());
    };
    putBytes(garbage, sizeof garbage);
    for (int i = 0; i < 3; ++i) {
        const std::vector<int16_t> r = RecordSamples(blocks[i]);
        stream.insert(stream.end(), r.begin(), r.end());
    }
    putBytes(garbage, sizeof garbage);
    const std::vector<int16_t> r = RecordSamples(blocks[3]);
    stream.insert(stream.end(), r.begin(), r.end());
    stream.resize((stream.size() / 320 + 1) * 320, 0);
    TGsmPassExtractor x;
    EXPECT_EQ(FeedAll(x, stream), blocks);
}

TEST(GsmPassExtractor, BadCrcIsSkippedByteByByte) {
    // A marker whose 77 bytes end in a wrong CRC, with a good record that
    // starts 10 bytes after it, inside the bad one's span.
    const Block good = MakeBlock(77);
    std::vector<int16_t> stream(GSM_PASS_PCM_SAMPLES, 0);
    int16_t marker[8];
    EmbedBytes(marker, GSM_PASS_MARKER, 8);
    std::copy(marker, marker + 8, stream.begin() + 20);
    const std::vector<int16_t> rec = RecordSamples(good);
    std::copy(rec.begin(), rec.end(), stream.begin() + 30);
    TGsmPassExtractor x;
    EXPECT_EQ(FeedAll(x, stream), std::vector<Block>{good});

    // The good record alone with one CRC byte changed yields nothing.
    std::vector<int16_t> bad(GSM_PASS_PCM_SAMPLES, 0);
    std::copy(rec.begin(), rec.end(), bad.begin() + 100);
    bad[100 + 75] = int16_t(bad[100 + 75] + 32);
    TGsmPassExtractor y;
    EXPECT_TRUE(FeedAll(y, bad).empty());
}

TEST(GsmPassExtractor, FeedingAFullExtractorRaises) {
    TGsmPassExtractor x;
    Pcm silence{};
    x.Feed(silence.data());
    x.Feed(silence.data());  // 320 held: still fits
    EXPECT_EQ(x.FillCount(), 640);
    EXPECT_FALSE(x.Room());
    try {
        x.Feed(silence.data());
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "GSM extractor overflow");
    }
    EXPECT_EQ(x.FillCount(), 640);

    // 321 bytes left behind a record: no room, and a feed raises.
    std::vector<int16_t> stream(2 * GSM_PASS_PCM_SAMPLES, 0);
    const std::vector<int16_t> rec = RecordSamples(MakeBlock(9));
    std::copy(rec.begin(), rec.end(), stream.begin() + 640 - 321 - 77);
    std::fill(stream.begin() + 640 - 321, stream.end(), int16_t(-8192 + 32 * 0x0A));  // all line feeds
    TGsmPassExtractor y;
    y.Feed(&stream[0]);
    y.Feed(&stream[320]);
    ASSERT_NE(y.Extract(), nullptr);
    EXPECT_EQ(y.FillCount(), 321);
    EXPECT_FALSE(y.Room());
    EXPECT_THROW(y.Feed(silence.data()), Exception);
    // Draining the line feeds (no marker) makes room again.
    EXPECT_EQ(y.Extract(), nullptr);
    EXPECT_TRUE(y.Room());
    EXPECT_NO_THROW(y.Feed(silence.data()));
}

}  // namespace
}  // namespace nuv
