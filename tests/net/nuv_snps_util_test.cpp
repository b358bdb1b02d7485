/*
 * Checks the helpers for IP texts, field splitting, line ends and byte order, mostly against
 * tables of inputs and expected results. The rows use EXPECT with the input as the message, so one
 * bad row is named and the others still run. ASSERT stands where the next line reads bytes that a
 * failed conversion might not have written.
 */
#include "net/nuv_snps_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace nuv {
namespace {

TEST(IpTextTests, IPv4AndIPv6Texts) {
    struct Case {
        const char* text;
        bool v4;
        bool v6;
    };
    // The whole string must be the address: spaces around it, brackets or a zone such as %lo make
    // it neither kind. "1.2.3.0004" is refused although its last value, 4, is in range. A mapped
    // address counts as IPv6 text only.
    const Case cases[] = {
        {"127.0.0.1", true, false},    {"0.0.0.0", true, false},
        {"255.255.255.255", true, false}, {"1.2.3.256", false, false},
        {"1.2.3", false, false},       {"1.2.3.4.5", false, false},
        {" 1.2.3.4", false, false},    {"1.2.3.4 ", false, false},
        {"1..3.4", false, false},      {"1.2.3.0004", false, false},
        {"localhost", false, false},   {"", false, false},
        {"::1", false, true},          {"::", false, true},
        {"2001:db8::1", false, true},  {"::ffff:192.0.2.1", false, true},
        {"[::1]", false, false},       {"2001:db8::1::2", false, false},
        {"fe80::1%lo", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.v4, IsIPv4Text(c.text)) << c.text;
        EXPECT_EQ(c.v6, IsIPv6Text(c.text)) << c.text;
    }
    // The nines mark bytes that were not written.
    uint8_t b[4] = {9, 9, 9, 9};
    ASSERT_TRUE(IPv4TextToBytes("192.0.2.10", b));
    EXPECT_EQ(0, std::memcmp(b, "\xC0\x00\x02\x0A", 4));
    uint8_t keep[4] = {9, 9, 9, 9};
    // The first three numbers are good and only 300 is too large, so this also shows that nothing
    // is stored before the whole text has been accepted.
    EXPECT_FALSE(IPv4TextToBytes("192.0.2.300", keep));
    EXPECT_EQ(0, std::memcmp(keep, "\x09\x09\x09\x09", 4));
}

TEST(IpTextTests, IPv6AddressText) {
    // These texts are already in their shortest lower-case form, so converting to bytes and back
    // must return them unchanged. In the last one "::" stands for three zero groups, longer than
    // the run of two after the 1.
    const char* texts[] = {"::1", "2001:db8::1", "::ffff:192.0.2.1", "::", "fe80::1:0:0:2"};
    for (const char* t : texts) {
        uint8_t b[16];
        ASSERT_TRUE(IPv6TextToBytes(t, b)) << t;
        EXPECT_EQ(t, IPv6BytesToText(b));
    }
}

TEST(FetchField, SplitsAtFirstDelimiterAndTrimsSpaces) {
    struct Case {
        const char* in;
        const char* delim;
        const char* head;
        const char* rest;
    };
    // In " 1 . 2.3" only the first dot splits; head and rest are both trimmed, and the later dot
    // stays in the rest. Without a delimiter the whole text is the head and the rest is empty.
    const Case cases[] = {
        {" 1 . 2.3", ".", "1", "2.3"},
        {"abc", ".", "abc", ""},
        {"  abc  ", ".", "abc", ""},
        {".x", ".", "", "x"},
        {"a::b::c", "::", "a", "b::c"},
        {"", ".", "", ""},
    };
    for (const auto& c : cases) {
        // FetchField cuts the head off its argument, so v must be a variable, and it holds the
        // rest only after the call.
        AnsiString v = c.in;
        EXPECT_EQ(c.head, FetchField(v, c.delim)) << c.in;
        EXPECT_EQ(c.rest, v) << c.in;
    }
}

TEST(FindLineEnd, FirstCrOrLfAndItsSequence) {
    struct Case {
        std::string data;
        int32_t pos;
        int32_t len;
    };
    // CR LF and LF CR are one line end of length 2, while a repeated character is two line ends,
    // so the first has length 1.
    const Case cases[] = {
        {"abc\r\ndef", 3, 2}, {"abc\n\rdef", 3, 2}, {"abc\rdef", 3, 1},
        {"abc\ndef", 3, 1},   {"abc\n\ndef", 3, 1}, {"abc\r\rx", 3, 1},
        {"abc\r", 3, 1},      {"abc", -1, 0},       {"", -1, 0},
    };
    for (const auto& c : cases) {
        // Starting from 99 shows that the length is set to 0 when no line end is found.
        int32_t len = 99;
        EXPECT_EQ(c.pos, FindLineEnd(c.data.data(), static_cast<int32_t>(c.data.size()), len)) << c.data;
        EXPECT_EQ(c.len, len) << c.data;
    }
}

TEST(ByteOrder, CodesAndSwap) {
    EXPECT_EQ(std::string("\x01\x02\x03\x04", 4), CodeInt32BE(0x01020304u));
    EXPECT_EQ(std::string("\x04\x03\x02\x01", 4), CodeInt32LE(0x01020304u));
    // Bytes above 0x7F catch sign extension: 0xFC widened as a signed char would become 0xFFFFFFFC
    // and spoil the upper bytes.
    EXPECT_EQ(0xFFFEFDFCu, DecodeInt32BE("\xFF\xFE\xFD\xFC"));
    EXPECT_EQ(0x04030201u, SwapBytes32(0x01020304u));
}

}  // namespace
}  // namespace nuv
