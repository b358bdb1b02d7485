/*
 * GoogleTest cases that pin down how hexadecimal text becomes bytes, streams and 32-bit numbers.
 * Most tests feed literal or generated digits to a decoder and compare the result with bytes built
 * independently. Much of the weight is on failure: outputs are preset to marker values, so a test
 * can tell what was written before an exception or a false return. The strict decoders reject
 * blanks, while the text variants skip them, and the stream tests use inputs larger than one
 * internal block.
 */
#include "foundation/nuv_hex.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using namespace nuv;

namespace {

// Taking ints lets callers list values such as 0xFF without a narrowing error inside the braces.
// Appending one char at a time keeps zero bytes, so Bytes({0x00}) has length one.
std::string Bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
}

TEST(HexDecode, ValidTextOfEitherCase) {
    struct Case {
        std::string hex;
        std::string bytes;
    };
    const Case cases[] = {
        {"0aFF", Bytes({0x0A, 0xFF})},
        {"", ""},
        {"00", Bytes({0x00})},
        {"deadBEEF", Bytes({0xDE, 0xAD, 0xBE, 0xEF})},
        {"7f80", Bytes({0x7F, 0x80})},
    };
    for (const Case& c : cases) {
        // Starting from "old" makes the empty input meaningful: it must clear the previous
        // content, not leave it alone.
        AnsiString out = "old";
        HexStrToBin(out, c.hex);
        EXPECT_EQ(out, c.bytes) << c.hex;
    }
}

TEST(HexDecode, ErrorsRaiseTheirClassAndText) {
    struct Case {
        std::string hex;
        bool lengthError;
    };
    // A blank counts as a bad character here, so "0 " fails although its length is even. "12-4"
    // starts with a good pair, which checks that a late error still leaves the result untouched.
    const Case cases[] = {
        {"ABC", true}, {"0G", false}, {"G0", false}, {"0 ", false}, {"12-4", false}, {"1", true},
    };
    for (const Case& c : cases) {
        AnsiString out = "keep";
        try {
            HexStrToBin(out, c.hex);
            ADD_FAILURE() << c.hex << " did not raise";
        } catch (const EInvalidHexLengthError& e) {
            EXPECT_TRUE(c.lengthError) << c.hex;
            EXPECT_STREQ(e.what(), "Invalid HEX length");
            EXPECT_STREQ(e.ClassName(), "EInvalidHexLengthError");
        } catch (const EInvalidHexCharacterError& e) {
            EXPECT_FALSE(c.lengthError) << c.hex;
            EXPECT_STREQ(e.what(), "Invalid HEX character");
        }
        EXPECT_EQ(out, "keep") << "result changed on error for " << c.hex;
    }
    // Both derive from the convert-error tree.
    AnsiString sink;
    EXPECT_THROW(HexStrToBin(sink, "x"), EInvalidHexError);
    EXPECT_THROW(HexStrToBin(sink, "xx"), EConvertError);
}

TEST(HexDecode, BinWritesPairsBeforeABadCharacterAndNothingOnOddLength) {
    // 0xEE marks bytes not yet written. The two good pairs land in the buffer before "zz" raises,
    // so a caller must expect partial output after a bad character. An odd length raises before
    // the first write.
    uint8_t buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_THROW(HexToBin(buf, "0102zz", 6), EInvalidHexCharacterError);
    EXPECT_EQ(buf[0], 0x01);
    EXPECT_EQ(buf[1], 0x02);
    EXPECT_EQ(buf[2], 0xEE);

    uint8_t buf2[2] = {0xEE, 0xEE};
    EXPECT_THROW(HexToBin(buf2, "010", 3), EInvalidHexLengthError);
    EXPECT_EQ(buf2[0], 0xEE);

    // The return value points just past the last byte written: four digits give buf2 + 2, and a
    // zero or negative length gives the start pointer.
    EXPECT_EQ(HexToBin(buf2, "01", 0), buf2);
    EXPECT_EQ(HexToBin(buf2, "01", -2), buf2);
    EXPECT_EQ(HexToBin(buf2, "abCD", 4), buf2 + 2);
    EXPECT_EQ(buf2[0], 0xAB);
    EXPECT_EQ(buf2[1], 0xCD);
}

TEST(HexDecode, BinStrTakesALengthOfTheBuffer) {
    AnsiString out = "x";
    // The length of 4 stops decoding before "zz", so the invalid tail raises nothing. A negative
    // length yields an empty result.
    HexToBinStr(out, "4142zz", 4);
    EXPECT_EQ(out, "AB");
    HexToBinStr(out, "4142", -1);
    EXPECT_EQ(out, "");
}

TEST(HexStream, DecodesLargeInputAcrossChunks) {
    // 40000 digits: a full 32768-digit chunk and a remainder.
    std::string hex, expect;
    for (int i = 0; i < 20000; ++i) {
        // The i / 256 term shifts the pattern every 256 bytes. Without it the values would repeat
        // with that period, and swapped or duplicated chunks could go unnoticed.
        const auto b = static_cast<uint8_t>(i * 7 + i / 256);
        hex += ByteToHex(b);
        expect.push_back(static_cast<char>(b));
    }
    std::ostringstream os;
    HexToStream(hex.data(), static_cast<int32_t>(hex.size()), os);
    EXPECT_EQ(os.str(), expect);
}

TEST(HexStream, OddTailRaisesAfterEarlierChunksWereWritten) {
    std::string hex(32768 + 3, 'A');
    std::ostringstream os;
    // The odd length surfaces only at the tail: the first 32768 digits are already written as
    // 16384 bytes when the remaining three raise.
    EXPECT_THROW(HexToStream(hex.data(), static_cast<int32_t>(hex.size()), os),
                 EInvalidHexLengthError);
    EXPECT_EQ(os.str().size(), 16384u);
}

TEST(HexStream, FailingStreamRaises) {
    std::ostringstream os;
    // With badbit set, inserts into the stream fail without throwing by default, so the decoder
    // itself has to turn the failed write into an exception.
    os.setstate(std::ios::badbit);
    EXPECT_THROW(HexToStream("0102", 4, os), Exception);
    std::ostringstream os2;
    os2.setstate(std::ios::badbit);
    EXPECT_THROW(HexTextToStream("01 02", 5, os2), Exception);
}

TEST(HexText, BlanksAndLineEndsAreSkipped) {
    const std::string text = "0a bF\r\n10";
    std::ostringstream os;
    HexTextToStream(text.data(), static_cast<int32_t>(text.size()), os);
    EXPECT_EQ(os.str(), Bytes({0x0A, 0xBF, 0x10}));

    // Pairs may even be split by blanks.
    const std::string split = " 1\t2 3\n4 ";
    std::ostringstream os2;
    HexTextToStream(split.data(), static_cast<int32_t>(split.size()), os2);
    EXPECT_EQ(os2.str(), Bytes({0x12, 0x34}));
}

TEST(HexText, LongTextWithBlanksKeepsOrderAcrossBufferFlushes) {
    std::string text, expect;
    for (int i = 0; i < 10000; ++i) {
        // As the high bits of i are mixed in, blocks of 4096 bytes differ from one another. The
        // 20000 digits fill two such blocks and leave a remainder.
        const auto b = static_cast<uint8_t>((i * 31) ^ (i >> 8));
        text += ByteToHex(b);
        text += (i % 17 == 0) ? "\n" : " ";
        expect.push_back(static_cast<char>(b));
    }
    std::ostringstream os;
    HexTextToStream(text.data(), static_cast<int32_t>(text.size()), os);
    EXPECT_EQ(os.str(), expect);
}

TEST(HexText, ErrorsAfterWhatWasFlushed) {
    // 8192 digits flush one block of 4096 bytes; then an odd remainder.
    std::string text(8192, 'f');
    text += " abc ";
    std::ostringstream os;
    EXPECT_THROW(HexTextToStream(text.data(), static_cast<int32_t>(text.size()), os),
                 EInvalidHexLengthError);
    EXPECT_EQ(os.str(), std::string(4096, '\xFF'));

    std::ostringstream os2;
    // The pair "01" is valid but still buffered when "x" raises, so nothing reaches the stream.
    EXPECT_THROW(HexTextToStream("01 0x", 5, os2), EInvalidHexCharacterError);
    EXPECT_EQ(os2.str(), "");
}

TEST(HexHelpers, StripAndNormalize) {
    const std::string in = "a\tb\nc\vd\fe\rf g\x01h";
    char out[32];
    char* end = StripHexBlanks(out, in.data(), static_cast<int32_t>(in.size()));
    EXPECT_EQ(std::string(out, end), "abcdefg\x01h");

    // The literal is split because a \x escape takes every hex digit that follows, so "\x01Bf"
    // would be read as one oversized escape.
    const std::string digits = " 0a\x01" "Bf \x7f";
    char n[16];
    EXPECT_THROW(NormalizeHexDigits(n, digits.data(), static_cast<int32_t>(digits.size())),
                 EInvalidHexCharacterError);
    // Blanks and control characters such as \x01 and \x1f are dropped and letters are raised to
    // upper case, whereas \x7f above raises. An odd count, five here, is accepted.
    const std::string ok = " 0a\x01" "Bf \x1f" "9";
    const int32_t count = NormalizeHexDigits(n, ok.data(), static_cast<int32_t>(ok.size()));
    EXPECT_EQ(std::string(n, static_cast<size_t>(count)), "0ABF9");
}

TEST(HexHelpers, ByteToHexUpperCase) {
    EXPECT_EQ(ByteToHex(10), "0A");
    EXPECT_EQ(ByteToHex(0), "00");
    EXPECT_EQ(ByteToHex(0xAB), "AB");
    EXPECT_EQ(ByteToHex(0xF0), "F0");
}

TEST(HexNumber, TryHexToUInt32Cases) {
    struct Case {
        std::u16string text;
        bool ok;
        uint32_t value;
    };
    // Leading blanks are allowed but trailing ones are not. Leading zeros do not count towards
    // overflow, so a long zero-padded number passes while "100000000", which is 2^32, fails.
    const Case cases[] = {
        {u"FFFFFFFF", true, 0xFFFFFFFFu},
        {u" 7f", true, 0x7F},
        {u"\t\n0", true, 0},
        {u"00000000000abcdef", true, 0xABCDEF},
        {u"10000000", true, 0x10000000u},
        {u"100000000", false, 0},
        {u"12 ", false, 0},
        {u"", false, 0},
        {u"   ", false, 0},
        {u"-1", false, 0},
        {u"0x10", false, 0},
        {u"1g", false, 0},
        {u"\uFF11", false, 0},  // full-width digit
        {u"1\u0100", false, 0},
    };
    for (const Case& c : cases) {
        // No case expects 0x5A5A5A5A, so a missing write on success shows up as clearly as a stray
        // one on failure.
        uint32_t v = 0x5A5A5A5A;
        EXPECT_EQ(TryHexToUInt32(c.text, v), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : 0x5A5A5A5Au) << "value written on failure";
    }
}

}  // namespace
