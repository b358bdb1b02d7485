/*
 * Checks the CRC-32 and CRC-16 routines against fixed results and against each other. Each call
 * takes the value of the previous one, so hashing in pieces must equal one pass, and empty,
 * negative-length or null input must return the value passed in. UTF-16 text is compared with its
 * spelled-out bytes.
 */
#include "foundation/nuv_crc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace nuv;

namespace {

// The array ends in a NUL that is not part of the check input, hence the explicit length of 9.
const char kCheck[] = "123456789";

TEST(Crc32, StandardCheckValueWholeAndInPieces) {
    EXPECT_EQ(Crc32Update(0, kCheck, 9), 0xCBF43926u);
    // Chaining: every split point gives the same value as one pass.
    for (int32_t cut = 0; cut <= 9; ++cut) {
        const uint32_t first = Crc32Update(0, kCheck, cut);
        EXPECT_EQ(Crc32Update(first, kCheck + cut, 9 - cut), 0xCBF43926u) << "cut " << cut;
    }
    EXPECT_EQ(Crc32UpdateStr(Crc32UpdateStr(0, "1234"), "56789"), 0xCBF43926u);
}

TEST(Crc32, KnownValuesCatchTableAndInversionFaults) {
    struct Case {
        std::string data;
        uint32_t crc;
    };
    // Four 0xFF bytes cancel the inverted start value to 0, which the final inversion turns into
    // 0xFFFFFFFF.
    const Case cases[] = {
        {"a", 0xE8B7BE43u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
        {std::string(32, '\0'), 0x190A55ADu},
        {std::string(4, '\xFF'), 0xFFFFFFFFu},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Crc32UpdateStr(0, c.data), c.crc) << "length " << c.data.size();
}

TEST(Crc32, NothingToAddLeavesTheValue) {
    EXPECT_EQ(Crc32Update(0x12345678u, kCheck, 0), 0x12345678u);
    EXPECT_EQ(Crc32Update(0x12345678u, kCheck, -5), 0x12345678u);
    EXPECT_EQ(Crc32Update(0x12345678u, nullptr, 9), 0x12345678u);
    EXPECT_EQ(Crc32UpdateStr(0x12345678u, ""), 0x12345678u);
    EXPECT_EQ(Crc32UpdateUStr(0x12345678u, u""), 0x12345678u);
}

TEST(Crc32, Utf16TextIsHashedLowByteFirst) {
    const unsigned char a[] = {0x41, 0x00};
    EXPECT_EQ(Crc32UpdateUStr(0, u"A"), Crc32Update(0, a, 2));
    // U+1F600 is stored as the surrogates D83D and DE00, and each unit contributes its low byte
    // first: 3D D8 00 DE.
    const unsigned char mixed[] = {0x41, 0x00, 0x34, 0x12, 0x3D, 0xD8, 0x00, 0xDE};
    EXPECT_EQ(Crc32UpdateUStr(7, u"A\u1234\U0001F600"), Crc32Update(7, mixed, sizeof mixed));
}

TEST(Crc16, ArcCheckValueAndChaining) {
    EXPECT_EQ(Crc16Update(0, kCheck, 9), 0xBB3D);
    EXPECT_EQ(Crc16Update(Crc16Update(0, kCheck, 4), kCheck + 4, 5), 0xBB3D);
}

TEST(Crc16, StartValueIsTheCallers) {
    // A non-zero start must change the result (no hidden reset).
    const uint16_t a = Crc16Update(46917, kCheck, 9);
    EXPECT_NE(a, 0xBB3D);
    EXPECT_EQ(Crc16Update(46917, kCheck, 0), 46917);
    EXPECT_EQ(Crc16Update(46917, nullptr, 9), 46917);
    EXPECT_EQ(Crc16Update(46917, kCheck, -1), 46917);
    // Single byte against a hand computation of the bitwise rule.
    uint16_t crc = 46917;
    uint8_t b = 0xA5;
    for (int k = 0; k < 8; ++k) {
        // Takes the data bits from the lowest up; 0xA001 is applied whenever the bit shifted out
        // of the CRC differs from the data bit.
        crc = ((crc ^ b) & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
        b >>= 1;
    }
    const unsigned char one = 0xA5;
    EXPECT_EQ(Crc16Update(46917, &one, 1), crc);
}

}  // namespace
