/*
 * Checks the text formats exchanged with the server: elements with an opening and a closing tag,
 * hex length prefixes with the fields built on them, and the option bits. Parsers are given
 * counted text, and the tests check both the result and what a failure leaves untouched. Encoders
 * are compared with literal strings, and the length codec is also run there and back. The account
 * block at the end joins the tagged length fields into one string.
 */
#include "net/nuv_kav_tag_markup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace nuv;

namespace {

// Holds copies of names and values, so they outlive the buffer that was parsed. The list stays
// empty when result is -1.
struct Parsed {
    int32_t result;
    std::vector<std::pair<std::string, std::string>> elements;
};

// Parses a copy of `text` placed in a buffer of exactly its size, so that
// ASan reports any read past the end.
Parsed Parse(const std::string& text, int32_t capacity = 64) {
    std::unique_ptr<char[]> buf(new char[text.size() + (text.empty() ? 1 : 0)]);
    std::memcpy(buf.get(), text.data(), text.size());
    std::vector<TagElement> elems(static_cast<size_t>(capacity));
    TagElementTable table;
    // With capacity 0 the vector may give a null pointer here, so the parser has to validate the
    // text without storing anything.
    table.Elements = elems.data();
    table.Capacity = capacity;
    Parsed out;
    out.result = ParseTagElements(table, buf.get(), static_cast<int32_t>(text.size()));
    if (out.result >= 0) {
        EXPECT_EQ(table.Count, out.result);
        // Tag and Value are pointers with lengths and have no terminator, so each copy must be
        // made with its length.
        for (int32_t i = 0; i < out.result; ++i)
            out.elements.emplace_back(std::string(elems[i].Tag, elems[i].TagLen),
                                      std::string(elems[i].Value, elems[i].ValueLen));
    }
    return out;
}

}  // namespace

TEST(TagMarkup, MakeElement) {
    EXPECT_EQ(MakeTagElement("EA", "a@b.c"), "<EA>a@b.c</EA>");
    EXPECT_EQ(MakeTagElement("EA", ""), "<EA></EA>");
    // Without a name there is no element at all, and the value is dropped with it.
    EXPECT_EQ(MakeTagElement("", "value"), "");
    EXPECT_EQ(MakeTagElement("PW", "x</PW>y"), "<PW>x</PW>y</PW>");  // no escaping
    EXPECT_EQ(MakeTagElementChar("VX", '7'), "<VX>7</VX>");
    EXPECT_EQ(MakeTagElementChar("", '7'), "");
    // Explicit lengths are needed because the value contains a zero byte: 3 for the opening tag, 2
    // for the value and 4 for the closing tag make 9.
    EXPECT_EQ(MakeTagElement("B", std::string("\0\x01", 2)), std::string("<B>\0\x01</B>", 9));
}

TEST(TagMarkup, ParsesWellFormedBuffers) {
    using E = std::vector<std::pair<std::string, std::string>>;
    // A value runs up to the closing tag with the element's own name. Other tags inside it are
    // plain text, so an inner B element stays unparsed in the value of A. Blanks and tabs between
    // elements are skipped, and a text of nothing else gives 0, not an error.
    struct Case {
        std::string text;
        E elements;
    } cases[] = {
        {"<A>1</A> <BB>x<y</BB>", {{"A", "1"}, {"BB", "x<y"}}},
        {"<A></A>", {{"A", ""}}},
        {"\t <EA>a@b</EA>\t<PW></PW>  ", {{"EA", "a@b"}, {"PW", ""}}},
        {"<A><B>1</B></A>", {{"A", "<B>1</B>"}}},
        {"<AB>x</A></AB>", {{"AB", "x</A>"}}},
        {"<U8TF>\x01\xff</U8TF>", {{"U8TF", "\x01\xff"}}},
        {"<a>lower</a><A>UPPER</A>", {{"a", "lower"}, {"A", "UPPER"}}},
        {"", {}},
        {"   \t  ", {}},
    };
    for (const auto& c : cases) {
        const Parsed p = Parse(c.text);
        EXPECT_EQ(p.result, static_cast<int32_t>(c.elements.size())) << c.text;
        EXPECT_EQ(p.elements, c.elements) << c.text;
    }
}

TEST(TagMarkup, MalformedBuffersGiveMinusOne) {
    const std::string cases[] = {
        "<A>1</A>\r\n",      // line end left in
        "<A >1</A>",         // blank inside the opening tag
        "<A\t>1</A>",        // tab inside the opening tag
        "</A>1</A>",         // closing tag without an opening one
        "<A>1</B>",          // closing tag of another name
        "<>1</>  ",          // empty tag name
        "<A>1",              // fewer than seven bytes
        "x",                 // one stray byte
        "<AB>x</AB",         // final '>' missing at the very end
        "<AB>x</ab>",        // closing tag differs in case
        "<A>1</A>x",         // trailing garbage
        "<A>1</A><B>2",      // second element cut
        "<ABCDEFG>",         // opening tag and nothing else
        "<ABCDEFGH",         // no '>' at all
        "<A>1</A> <B>2</B>;",
        "<A>1<</A",          // '<' too close to the end to start a closing tag
        "abcdefgh<A>1</A>",
    };
    // One bad spot fails the whole buffer, even when well-formed elements come before it.
    for (const auto& c : cases) EXPECT_EQ(Parse(c).result, -1) << c;
}

TEST(TagMarkup, CapacityLimitsStoredElementsButNotValidation) {
    const std::string five = "<A>1</A><B>2</B><C>3</C><D>4</D><E>5</E>";
    const Parsed p = Parse(five, 2);
    // The result is the number of elements stored, not the number found: five are present and 2 is
    // returned.
    EXPECT_EQ(p.result, 2);
    ASSERT_EQ(p.elements.size(), 2u);
    EXPECT_EQ(p.elements[0].first, "A");
    EXPECT_EQ(p.elements[1].second, "2");
    // An element beyond the capacity must still be well formed.
    EXPECT_EQ(Parse(five + "<F>6</G>", 2).result, -1);
    EXPECT_EQ(Parse(five, 0).result, 0);
}

TEST(TagMarkup, FindElement) {
    // ID appears twice and is also the start of IDX, which tests both the choice of the first
    // match and the comparison of name lengths.
    const std::string text = "<ID>42</ID><IDX>7</IDX><CL>Crosslink</CL><ID>43</ID>";
    TagElement elems[8];
    TagElementTable table;
    table.Elements = elems;
    table.Capacity = 8;
    ASSERT_EQ(ParseTagElements(table, text.data(), static_cast<int32_t>(text.size())), 4);
    struct Case {
        const char* tag;
        int32_t len;
        const char* value;  // nullptr: none
    } cases[] = {
        {"ID", 2, "42"},       // first of two
        {"IDX", 3, "7"},
        {"IDXYZ", 3, "7"},     // only the first tagLen bytes count
        {"I", 1, nullptr},
        {"cl", 2, nullptr},    // case-sensitive
        {"CL", 2, "Crosslink"},
        {"NN", 2, nullptr},
        {"ID", 0, nullptr},
    };
    for (const auto& c : cases) {
        const TagElement* e = FindTagElement(table, c.tag, c.len);
        if (c.value == nullptr) {
            EXPECT_EQ(e, nullptr) << c.tag;
        } else {
            ASSERT_NE(e, nullptr) << c.tag;
            EXPECT_EQ(std::string(e->Value, e->ValueLen), c.value);
        }
    }
    // After a failed parse nothing is found.
    const std::string bad = "<ID>1</ID>\n";
    // The table held four elements until now, so finding nothing afterwards shows that the failed
    // parse reset it.
    EXPECT_EQ(ParseTagElements(table, bad.data(), static_cast<int32_t>(bad.size())), -1);
    EXPECT_EQ(FindTagElement(table, "ID", 2), nullptr);
}

TEST(TagMarkup, UpperCaseAsciiBuf) {
    // The brace and the backtick sit directly beside the range a to z, and the byte E4 lies
    // outside ASCII; they must stay as they are.
    char buf[] = "abz{`AZ\xe4-09";
    UpperCaseAsciiBuf(buf, static_cast<int32_t>(sizeof buf - 1));
    EXPECT_STREQ(buf, "ABZ{`AZ\xe4-09");
}

// Values below 128 are written as one pair of hex digits. From 128 on, the first pair is 80 plus
// the number of value bytes, followed by those bytes with the highest first: 256 is 0100 in hex,
// two bytes, so 820100.
TEST(HexLength, Encode) {
    struct Case {
        uint32_t value;
        const char* text;
    } cases[] = {
        {0, "00"},          {127, "7F"},           {128, "8180"},
        {255, "81FF"},      {256, "820100"},       {65535, "82FFFF"},
        {65536, "83010000"}, {16777215, "83FFFFFF"}, {16777216, "8401000000"},
        {0xFFFFFFFFu, "84FFFFFFFF"}, {10, "0A"},
    };
    for (const auto& c : cases) EXPECT_EQ(EncodeHexLength(c.value), c.text) << c.value;
    EXPECT_EQ(EncodeHexLengthNonNeg(-5), "00");
    // 300 is 12C in hex, which needs two bytes, so 82 is followed by 012C.
    EXPECT_EQ(EncodeHexLengthNonNeg(300), "82012C");
}

TEST(HexLength, Fields) {
    EXPECT_EQ(EncodeLengthPrefixedField(""), "00");
    EXPECT_EQ(EncodeLengthPrefixedField("abc"), "03abc");
    // 200 is C8 in hex and above 127, so the long form 81C8 is used.
    EXPECT_EQ(EncodeLengthPrefixedField(std::string(200, 'x')), "81C8" + std::string(200, 'x'));
    EXPECT_EQ(EncodeTaggedField('2', "AB"), "202AB");
    // An empty value drops the tagged field completely, whereas the untagged field above still
    // writes 00.
    EXPECT_EQ(EncodeTaggedField('2', ""), "");
    // The length counts UTF-8 bytes, not characters: the four letters take five bytes because the
    // o with two dots needs two.
    EXPECT_EQ(EncodeTaggedUtf8Field('6', u"K\u00f6ln"), "605K\xc3\xb6ln");
    EXPECT_EQ(EncodeTaggedUtf8Field('6', u""), "");
}

// This decoder is given no length, so the text itself must hold the whole prefix. A first pair of
// 80 announces no further pairs and is read as 128, the same value as the long form 8180. First
// pairs above 84 are refused.
TEST(HexLength, DecodeAt) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
        int advance;
    } cases[] = {
        {"8180", true, 128, 4},  {"80", true, 128, 2},      {"7f", true, 127, 2},
        {"00", true, 0, 2},      {"84FFFFFFFF", true, 0xFFFFFFFFu, 10},
        {"820100zz", true, 256, 6},
        {"G0", false, 0, 0},     {"0G", false, 0, 0},       {"81G0", false, 0, 0},
        {"85000000000000", false, 0, 0},                   // more than four pairs
        {"FF", false, 0, 0},
    };
    for (const auto& c : cases) {
        const char* cur = c.text;
        // 999 is a marker: a failed decode must leave both the value and the cursor as they were.
        uint32_t v = 999;
        EXPECT_EQ(DecodeHexLengthAt(cur, v), c.ok) << c.text;
        EXPECT_EQ(cur - c.text, c.advance) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 999u) << c.text;
    }
}

// The counted form asks only that the prefix fits into the remaining characters. The checked form
// also requires the announced length to be present: 81FF followed by 254 characters passes the
// first and fails the second.
TEST(HexLength, DecodeCountedAndChecked) {
    struct Case {
        std::string text;
        bool countedOk;
        bool checkedOk;
        uint32_t value;
        int32_t left;  // remaining after a successful decode
    } cases[] = {
        {"05abc", true, false, 5, 3},   // five announced, three present
        {"03abc", true, true, 3, 3},
        {"00", true, true, 0, 0},
        {"0", false, false, 0, 0},      // fewer than two characters
        {"", false, false, 0, 0},
        {"81", false, false, 0, 0},     // long form cut
        {"8201", false, false, 0, 0},
        {"8103abc", true, true, 3, 3},
        {"81FF" + std::string(254, 'x'), true, false, 255, 254},
        {"81FF" + std::string(255, 'x'), true, true, 255, 255},
        {"84FFFFFFFFab", true, false, 0xFFFFFFFFu, 2},
        {"88000000000000000000", false, false, 0, 0},
        {"zz", false, false, 0, 0},
    };
    for (const auto& c : cases) {
        for (bool checked : {false, true}) {
            // Exact-size copy so ASan catches any over-read.
            std::unique_ptr<char[]> buf(new char[c.text.size() + 1]);
            std::memcpy(buf.get(), c.text.data(), c.text.size());
            const char* cur = buf.get();
            int32_t remaining = static_cast<int32_t>(c.text.size());
            uint32_t v = 999;
            const bool ok = checked ? DecodeHexLengthChecked(cur, remaining, v)
                                    : DecodeHexLengthCounted(cur, remaining, v);
            const bool want = checked ? c.checkedOk : c.countedOk;
            EXPECT_EQ(ok, want) << c.text << " checked=" << checked;
            if (want) {
                EXPECT_EQ(v, c.value) << c.text;
                EXPECT_EQ(remaining, c.left) << c.text;
                // The cursor moves by exactly what was taken off remaining: 03abc has 5
                // characters, 3 are left, so it has advanced 2.
                EXPECT_EQ(cur - buf.get(), static_cast<int32_t>(c.text.size()) - c.left);
            } else {
                EXPECT_EQ(cur, buf.get()) << c.text;
                EXPECT_EQ(remaining, static_cast<int32_t>(c.text.size())) << c.text;
                EXPECT_EQ(v, 999u);
            }
        }
    }
}

TEST(HexLength, EncodeDecodeRoundTrip) {
    // The values lie on both sides of each point where the prefix grows: 127 takes 2 characters,
    // 128 takes 4, 256 takes 6, 65536 takes 8 and 16777216 takes 10.
    for (uint32_t v : {0u, 1u, 127u, 128u, 129u, 255u, 256u, 4095u, 65535u, 65536u, 16777215u,
                       16777216u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        const AnsiString s = EncodeHexLength(v);
        const char* cur = s.data();
        int32_t remaining = static_cast<int32_t>(s.size());
        uint32_t back = 0;
        ASSERT_TRUE(DecodeHexLengthCounted(cur, remaining, back)) << v;
        EXPECT_EQ(back, v);
        EXPECT_EQ(remaining, 0);
    }
}

// No digits count as 0 and succeed. Leading zeros do not cause an overflow, so ten characters can
// still fit, but a sign or a blank makes the call return false.
TEST(HexBufToInt, ParsesAndOverflows) {
    struct Case {
        std::string text;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"FFFFFFFF", true, 0xFFFFFFFFu}, {"00000000FF", true, 255}, {"ff", true, 255},
        {"", true, 0},                    {"1g", false, 0},          {"-1", false, 0},
        {" 1", false, 0},
    };
    for (const auto& c : cases) {
        uint32_t v = 999;
        EXPECT_EQ(TryHexBufToInt(c.text.data(), static_cast<int32_t>(c.text.size()), v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 999u) << c.text;
    }
    uint32_t v = 0;
    try {
        // Nine digits give 2 to the power of 32, one more than the type can hold. That throws,
        // whereas a character that is not a digit only returns false.
        TryHexBufToInt("100000000", 9, v);
        FAIL() << "no overflow";
    } catch (const EOverflow& e) {
        EXPECT_STREQ(e.what(), "Integer overflow");
    }
    EXPECT_THROW(TryHexBufToInt("FFFFFFFF0", 9, v), EOverflow);
}

TEST(AccountBlock, LayoutCutsAndOmissions) {
    const AnsiString block = BuildUtf8AccountBlock(clt_GATEWAY, u"a@b.c", u"  CALL, Op  ", u"pw",
                                                   u"145.500FM", u"", u"K\u00f6ln", u"DE", u"net");
    // The first digit stands for the client type. Each field after it is a tag digit, a two-digit
    // hex length and the value, in order of tag and not of argument, so 5 with DE precedes 6
    // although it was passed later. The empty description would be field 4 and is left out.
    EXPECT_EQ(block, "1" "005a@b.c" "102pw" "208CALL, Op" "309145.500FM" "502DE" "605K\xc3\xb6ln" "703net");
    // E-mail and password are not trimmed; the others are trimmed and cut.
    const UnicodeString longDesc(100, u'd');
    const AnsiString b2 = BuildUtf8AccountBlock(clt_PC, u" e ", u"", u"", u"", longDesc + u"  ", u"", u"",
                                                UnicodeString(40, u'n'));
    // The 100 letters are cut to 70, which is 46 in hex, and the 40 to 32, which is 20 in hex.
    EXPECT_EQ(b2, "2" "003 e " "446" + std::string(70, 'd') + "720" + std::string(32, 'n'));
    // The blank fifth argument is empty once trimmed, so it is omitted like the others and only
    // the type digit remains.
    EXPECT_EQ(BuildUtf8AccountBlock(clt_CROSSLINK, u"", u"", u"", u"   ", u"", u"", u"", u""), "0");
}

// The two lowest bits hold the format number, and the other options depend on it. Formats 0, 1 and
// 2 without UTF8 keep only the bits in 0x114. Format 3 switches UTF8 on by itself: 0x83 loses
// SpeakerInfo, 0x80, and gains 0x8, which gives 0xB.
TEST(ProtoOptions, Normalize) {
    struct Case {
        uint32_t in;
        uint32_t out;
    } cases[] = {
        {0x1FFC, 0x114},             // format 0: only SoundAck, ShortFrames, TempMuteBlock
        {0x1FFC | 1, 0x1FFD},        // format 1 with UTF8: unchanged
        {0x1FFC | 2, 0x1FFE},        // format 2 with UTF8: unchanged
        {0x1FF4 | 1, 0x115},         // format 1 without UTF8
        {0x1FF4 | 2, 0x116},         // format 2 without UTF8
        {0x83, 0xB},                 // format 3 with SpeakerInfo
        {0x1FFF, 0x1FFF & ~0x880u},  // format 3: SpeakerInfo, CacheList cleared
        {0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(NormalizeProtoOptions(c.in), c.out) << std::hex << c.in;
}

TEST(ProtoOptions, Text) {
    EXPECT_EQ(ProtoOptionsText(0), u"");
    EXPECT_EQ(ProtoOptionsText(0x4), u"SoundAck");
    // The names follow a fixed order and not the bit values: UTF8 is 0x8 yet comes before
    // SoundAck, 0x4.
    EXPECT_EQ(ProtoOptionsText(0x1 | 0x8 | 0x4), u"NOLIST, UTF8, SoundAck");
    // The two low bits are read as one number, so 3 is DIFF and not NOLIST together with COUNT.
    EXPECT_EQ(ProtoOptionsText(0x3 | 0x1000 | 0x800), u"DIFF, CacheList, Extender1");
    EXPECT_EQ(ProtoOptionsText(0x2 | 0x10 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400),
              u"COUNT, ShortFrames, CompressList, SpeakerInfo, TempMuteBlock, NetChangeInfo, MoveClient");
}

TEST(Utf8, EncodesPairsAndLoneSurrogates) {
    EXPECT_EQ(UnicodeToUtf8(u"A\u00e9\u20ac"), "A\xc3\xa9\xe2\x82\xac");
    // The character is two UTF-16 units, which must be joined into one four-byte sequence instead
    // of being encoded one by one.
    EXPECT_EQ(UnicodeToUtf8(u"\U0001F600"), "\xf0\x9f\x98\x80");
    const char16_t lone[] = {0xD800, u'x', 0};
    // Half a pair becomes the replacement character U+FFFD, and the x after it must survive.
    EXPECT_EQ(UnicodeToUtf8(lone), "\xef\xbf\xbdx");
}
