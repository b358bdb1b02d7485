#include "foundation/nuv_idna.h"

#include <gtest/gtest.h>

#include <string>

namespace nuv {
namespace {

std::string EncodeLabel(const std::u16string& s, int32_t* status = nullptr) {
    int32_t size = 0;
    int32_t st = PunycodeEncode(s.data(), static_cast<int32_t>(s.size()), size, nullptr);
    if (status) *status = st;
    if (st != PUNYCODE_SUCCESS) return {};
    std::string out(static_cast<size_t>(size), '\0');
    int32_t size2 = size;
    EXPECT_EQ(PUNYCODE_SUCCESS, PunycodeEncode(s.data(), static_cast<int32_t>(s.size()), size2, out.data()));
    EXPECT_EQ(size, size2);
    return out;
}

std::u16string DecodeLabel(const std::string& s, int32_t* status = nullptr) {
    int32_t size = 0;
    int32_t st = PunycodeDecode(s.data(), static_cast<int32_t>(s.size()), size, nullptr);
    if (status) *status = st;
    if (st != PUNYCODE_SUCCESS) return {};
    std::u16string out(static_cast<size_t>(size), u'\0');
    EXPECT_EQ(PUNYCODE_SUCCESS, PunycodeDecode(s.data(), static_cast<int32_t>(s.size()), size, out.data()));
    return out;
}

// ---- Punycode engine --------------------------------------------------------

struct PunyCase {
    std::u16string text;
    std::string code;
};

TEST(Punycode, KnownVectorsBothWays) {
    const PunyCase cases[] = {
        {u"b\u00FCcher", "bcher-kva"},
        {u"m\u00FCnchen", "mnchen-3ya"},
        {u"\u00FC", "tda"},
        {u"abc", "abc-"},
        // Arabic (Egyptian) sample of the Punycode standard.
        {u"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F",
         "egbpdaj6bu4bxfgehfvwxn"},
        // Russian sample, without its case flags.
        {u"\u043F\u043E\u0447\u0435\u043C\u0443\u0436\u0435\u043E\u043D\u0438\u043D\u0435\u0433\u043E\u0432"
         u"\u043E\u0440\u044F\u0442\u043F\u043E\u0440\u0443\u0441\u0441\u043A\u0438",
         "b1abfaaepdrnnbgefbadotcwatmq2g4l"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.code, EncodeLabel(c.text));
        EXPECT_EQ(c.text, DecodeLabel(c.code)) << c.code;
    }
}

TEST(Punycode, SurrogatePairsAreTwoUnitsAndRoundTrip) {
    // U+1F600 as its two surrogates; each unit is a code point of its own.
    const std::u16string s = u"a\U0001F600";
    ASSERT_EQ(3u, s.size());
    int32_t st = -1;
    // (0xD83D - 128) * 2 is past the 65535 limit.
    EncodeLabel(s, &st);
    EXPECT_EQ(PUNYCODE_OVERFLOW, st);
    const std::u16string bare = u"\U0001F600";
    std::string code2 = EncodeLabel(bare, &st);
    ASSERT_EQ(PUNYCODE_SUCCESS, st);
    EXPECT_EQ(bare, DecodeLabel(code2));
}

TEST(Punycode, OverflowAtLimit65535) {
    int32_t st = -1;
    // Three basic letters then a CJK unit: (0x4E2D - 128) * 4 > 65535.
    EncodeLabel(u"abc\u4E2D", &st);
    EXPECT_EQ(PUNYCODE_OVERFLOW, st);
    // The same unit alone fits.
    EXPECT_EQ("fiq", EncodeLabel(u"\u4E2D", &st));
    EXPECT_EQ(PUNYCODE_SUCCESS, st);

    // The encoder's own sums stay within the limit, but the decoder's
    // running value passes it: refused, not sent as a name that never
    // comes back.
    EXPECT_EQ("", EncodeLabel(u"\u9000\u1000", &st));
    EXPECT_EQ(PUNYCODE_OVERFLOW, st);
    DecodeLabel("nid9466d", &st);
    EXPECT_EQ(PUNYCODE_OVERFLOW, st);

    // A digit run that decodes past U+FFFF or past the delta limit.
    DecodeLabel("99999999", &st);
    EXPECT_EQ(PUNYCODE_OVERFLOW, st);
}

// Every label the encoder accepts decodes back to itself: pairs of units
// across the range, where the two limits of the sums part ways.
TEST(Punycode, EveryEncodedLabelDecodesBack) {
    int accepted = 0, refused = 0;
    for (uint32_t a = 0x80; a <= 0xFFFF; a += 0x3F1)
        for (uint32_t b = 0x20; b <= 0xFFFF; b += 0x2E7) {
            const std::u16string label{static_cast<char16_t>(a), static_cast<char16_t>(b)};
            int32_t st = -1;
            const std::string code = EncodeLabel(label, &st);
            if (st != PUNYCODE_SUCCESS) {
                ASSERT_EQ(PUNYCODE_OVERFLOW, st);
                ++refused;
                continue;
            }
            ++accepted;
            int32_t back = -1;
            ASSERT_EQ(label, DecodeLabel(code, &back)) << code;
        }
    // Both outcomes occur in the range (the table tests something).
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
}

TEST(Punycode, DecodeRejectsBadInput) {
    const char* bad[] = {"a!b", "\xC3\xA9-abc", "kva-b", "b", "bcher-kv"};
    int32_t expected[] = {PUNYCODE_BAD_INPUT, PUNYCODE_BAD_INPUT, PUNYCODE_BAD_INPUT,
                          PUNYCODE_BAD_INPUT, PUNYCODE_BAD_INPUT};
    for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); ++i) {
        int32_t st = -1;
        DecodeLabel(bad[i], &st);
        // "kva-b" and "bcher-kv" end inside a number; "b" too.
        EXPECT_EQ(expected[i], st) << bad[i];
    }
}

TEST(Punycode, FullOutputBufferIsReported) {
    const std::u16string s = u"b\u00FCcher";
    char small[4];
    int32_t size = sizeof(small);
    EXPECT_EQ(PUNYCODE_BIG_OUTPUT, PunycodeEncode(s.data(), 6, size, small));
    char16_t units[3];
    size = 3;
    EXPECT_EQ(PUNYCODE_BIG_OUTPUT, PunycodeDecode("bcher-kva", 9, size, units));
}

// ---- Host names ---------------------------------------------------------------

struct HostCase {
    std::u16string unicode;
    std::string ascii;
};

TEST(IdnHostNames, ConvertLabelByLabelBothWays) {
    const HostCase cases[] = {
        {u"b\u00FCcher.example", "xn--bcher-kva.example"},
        {u"www.b\u00FCcher.m\u00FCnchen.de", "www.xn--bcher-kva.xn--mnchen-3ya.de"},
        {u"Example.COM", "Example.COM"},
        {u"a..b", "a..b"},
        {u"host.", "host."},
        {u".", "."},
        {u"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.ascii, IdnToAscii(c.unicode)) << c.ascii;
        EXPECT_EQ(c.unicode, IdnToUnicode(c.ascii)) << c.ascii;
    }
}

TEST(IdnHostNames, LabelsThatStayAsTheyAre) {
    const char* same[] = {"XN--BCHER-KVA.example", "Xn--bcher-kva", "xn--", "xn--a!b.example", "xn--.a"};
    for (const char* s : same) {
        std::u16string widened;
        for (const char* p = s; *p; ++p) widened.push_back(static_cast<unsigned char>(*p));
        EXPECT_EQ(widened, IdnToUnicode(s)) << s;
    }
    // Bytes above 127 are widened to the unit of the same value.
    EXPECT_EQ(u"caf\u00E9.fr", IdnToUnicode("caf\xE9.fr"));
}

TEST(IdnHostNames, UnencodableLabelIsAnErrorNotAMangledName) {
    const std::u16string host = u"abc\u4E2D.example";
    AnsiString out = "untouched";
    EXPECT_FALSE(TryIdnToAscii(host, out));
    EXPECT_EQ("untouched", out);
    try {
        IdnToAscii(host);
        FAIL() << "no exception";
    } catch (const EConvertError& e) {
        EXPECT_NE(std::string::npos, e.Message().find("abc\xE4\xB8\xAD.example"));
    }
    // Other labels of the same name do not rescue it.
    EXPECT_FALSE(TryIdnToAscii(u"ok.abc\u4E2D", out));
    AnsiString good;
    EXPECT_TRUE(TryIdnToAscii(u"\u4E2D.example", good));
    EXPECT_EQ("xn--fiq.example", good);
}

}  // namespace
}  // namespace nuv
