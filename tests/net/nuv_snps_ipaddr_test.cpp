/*
 * Table-driven checks of the address text helpers, from dotted IPv4 parsing to the bracketed
 * host:port form. Rows hold an input beside the expected text, bytes or family, and the loops
 * compare them with what the helper returns. Output variables start with values no row expects, so
 * a result that was never written shows up as a mismatch. Single assertions after the loops cover
 * behaviour that does not fit the row layout.
 */
#include "net/nuv_snps_ipaddr.h"

#include <gtest/gtest.h>

#include <cstring>

namespace nuv {
namespace {

TEST(ParseIPv4Bytes, AcceptsAndRejects) {
    struct Case {
        const char* text;
        bool ok;
        uint8_t b[4];
    };
    const Case cases[] = {
        {"1.2.3.4", true, {1, 2, 3, 4}},
        {"001.002.003.004", true, {1, 2, 3, 4}},
        {" 1 . 2 . 3 . 4 ", true, {1, 2, 3, 4}},
        {"255.0.010.0", true, {255, 0, 10, 0}},
        {"1.2.3", false, {}},
        {"1.2.3.4.5", false, {}},
        {"1.2.3.256", false, {}},
        {"1.2.3.-4", false, {}},
        {"1.2.3.+4", false, {}},
        {"1..3.4", false, {}},
        {"", false, {}},
        {"a.b.c.d", false, {}},
    };
    for (const auto& c : cases) {
        // 0xAA (170) occurs in no accepted row, so a byte the parser left unwritten cannot pass
        // the comparison.
        uint8_t b[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        EXPECT_EQ(c.ok, ParseIPv4Bytes(c.text, b)) << c.text;
        if (c.ok) {
            EXPECT_EQ(0, std::memcmp(b, c.b, 4)) << c.text;
        }
    }
    // Parts are stored as they are read.
    uint8_t b[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    // Parsing stops at "x" after 7 and 8 were stored, and the third byte keeps its 0xAA. A false
    // result therefore leaves the array partly overwritten.
    EXPECT_FALSE(ParseIPv4Bytes("7.8.x.9", b));
    EXPECT_EQ(7, b[0]);
    EXPECT_EQ(8, b[1]);
    EXPECT_EQ(0xAA, b[2]);
    // The UTF-16 form: a non-Latin-1 unit is never a digit.
    uint8_t u[4];
    EXPECT_TRUE(ParseIPv4BytesU(u"10.0.0.1", u));
    // U+FF11 is the fullwidth digit one, which looks like a digit but must not be read as 1.
    EXPECT_FALSE(ParseIPv4BytesU(u"10.0.0.\uFF11", u));
}

TEST(NormalizeIpAddress, FamiliesAndCanonicalText) {
    struct Case {
        const char16_t* in;
        bool keepMapped;
        const char16_t* out;
        // 4 or 6 for an address; 0 for other text, which comes back unchanged, including a
        // bracketed "[::1]".
        int32_t family;
    };
    const Case cases[] = {
        {u"001.002.003.004", false, u"1.2.3.4", 4},
        {u"::ffff:192.0.2.1", false, u"192.0.2.1", 4},
        {u"::ffff:192.0.2.1", true, u"::ffff:192.0.2.1", 6},
        {u"2001:DB8:0:0::1", false, u"2001:db8::1", 6},
        {u"::1", false, u"::1", 6},
        {u"kav.example.org", false, u"kav.example.org", 0},
        {u"[::1]", false, u"[::1]", 0},
        {u"", false, u"", 0},
    };
    for (const auto& c : cases) {
        int32_t fam = -1;
        EXPECT_EQ(c.out, NormalizeIpAddress(c.in, c.keepMapped, fam));
        EXPECT_EQ(c.family, fam);
    }
}

TEST(HostPortText, BracketsForIPv6AndAnyAddress) {
    struct Case {
        const char16_t* host;
        const char16_t* port;
        const char16_t* out;
    };
    const Case cases[] = {
        {u"::1", u"10022", u"[::1]:10022"},
        {u"[::1]", u"10022", u"[::1]:10022"},
        {u"::0", u"10022", u"[::]:10022"},
        {u"[::0]", u"10022", u"[::]:10022"},
        {u"127.0.0.1", u"10022", u"127.0.0.1:10022"},
        {u"b\u00FCcher.example", u"80", u"b\u00FCcher.example:80"},
        {u"", u"10022", u":10022"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.out, JoinHostPortText(c.host, c.port));
        TStringBldU b;
        // The builder already holds "to " when the append runs, so this also proves that earlier
        // content is kept.
        b.Init(0);
        b.AppendStr(u"to ");
        AppendHostPortText(b, c.host, c.port);
        EXPECT_EQ(UnicodeString(u"to ") + c.out, b.ToString());
    }
    EXPECT_EQ(u"::", AnyAddressText(u"::0"));
    EXPECT_EQ(u"[::]", AnyAddressText(u"[::0]"));
    // Only the exact spelling "::0" is shortened; "::00" means the same address yet stays as it
    // is.
    EXPECT_EQ(u"::00", AnyAddressText(u"::00"));
}

TEST(IPv6RecordText, WidenedAddressText) {
    const uint8_t loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(u"::1", IPv6RecordText(loop));
    EXPECT_TRUE(IsIPv6TextU(u"2001:db8::1"));
    EXPECT_FALSE(IsIPv6TextU(u"2001:db8::\u0661"));
}

}  // namespace
}  // namespace nuv
