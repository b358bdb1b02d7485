/*
 * Checks the field splitting, substring, blank scanning and line wrapping helpers, mostly through
 * tables of input and exact result. The 8-bit and UTF-16 field functions run over the same rows
 * and must agree. Results come in two kinds: strings that hold the result, and pointers into the
 * caller's text, which therefore has to outlive them. Field, position and line numbers count from
 * 1.
 */
#include "foundation/nuv_str_split.h"

#include <gtest/gtest.h>

#include <cstring>

namespace nuv {
namespace {

// An empty field and a missing field both have "" as text, so found is what tells them apart:
// field 2 of "a||c" exists, field 4 of "a|b|c" does not.
struct FieldCase {
    const char* text;
    int32_t n;
    bool found;
    const char* field;
};

TEST(DelimitedFields, ExtractInAllForms) {
    const FieldCase cases[] = {
        {"a|b|c", 2, true, "b"},  {"a|b|c", 1, true, "a"}, {"a|b|c", 3, true, "c"},
        {"a|b|c", 4, false, ""},  {"a|b|c", 0, false, ""}, {"a|b|c", -1, false, ""},
        {"a||c", 2, true, ""},    {"a|b|", 3, true, ""},   {"|", 1, true, ""},
        {"|", 2, true, ""},       {"", 1, false, ""},      {"abc", 1, true, "abc"},
        {" a | b ", 2, true, " b "},  // nothing is trimmed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" field " << c.n);
        // The old content shows that the output is overwritten even when the field is not found;
        // it must then be empty.
        AnsiString fa = "junk";
        EXPECT_EQ(ExtractFieldA(c.text, '|', c.n, fa), c.found);
        EXPECT_EQ(fa, c.field);

        const AnsiString a(c.text);
        const UnicodeString u(a.begin(), a.end());
        const AnsiString f(c.field);
        UnicodeString fu = u"junk";
        EXPECT_EQ(ExtractFieldU(u, u'|', c.n, fu), c.found);
        EXPECT_EQ(fu, UnicodeString(f.begin(), f.end()));

        TFieldSplitRecA rec;
        rec.Text = a.data();
        rec.TextLength = static_cast<int32_t>(a.size());
        rec.Delimiter = '|';
        rec.FieldNo = c.n;
        ASSERT_EQ(FindFieldA(rec), c.found);
        if (c.found) {
            EXPECT_EQ(AnsiString(rec.Field, static_cast<size_t>(rec.FieldLength)), f);
            // Field points into the text itself. An empty field after a final delimiter starts at
            // the end of the text, so the upper bound allows equality.
            EXPECT_GE(rec.Field, a.data());
            EXPECT_LE(rec.Field + rec.FieldLength, a.data() + a.size());
        }
        TFieldSplitRecU recU;
        recU.Text = u.data();
        recU.TextLength = static_cast<int32_t>(u.size());
        recU.Delimiter = u'|';
        recU.FieldNo = c.n;
        EXPECT_EQ(FindFieldU(recU), c.found);
    }
}

TEST(DelimitedFields, Counts) {
    EXPECT_EQ(CountFieldsA("", '|'), 0);
    EXPECT_EQ(CountFieldsA("a|b|", '|'), 3);
    EXPECT_EQ(CountFieldsA("abc", '|'), 1);
    EXPECT_EQ(CountFieldsU(u"", u'|'), 0);
    EXPECT_EQ(CountFieldsU(u"|\u00E9|", u'|'), 3);
    TFieldSplitRecA rec;
    rec.Text = "a,b";
    rec.TextLength = 3;
    rec.Delimiter = ',';
    EXPECT_EQ(CountFieldsRec(rec), 2);
    // Text still points at "a,b"; TextLength alone bounds the scan, and zero or less counts as no
    // text.
    rec.TextLength = 0;
    EXPECT_EQ(CountFieldsRec(rec), 0);
    rec.TextLength = -3;
    EXPECT_EQ(CountFieldsRec(rec), 0);
}

TEST(EscapedFields, ExtractCountAndRemove) {
    // Extraction keeps the escapes inside a field, so field 1 of a\|b|c comes back as a\|b and
    // needs RemoveEscapes to become a|b. Only an escape at the very end of the text is dropped.
    struct {
        const char16_t* text;
        int32_t n;
        bool found;
        const char16_t* field;
    } cases[] = {
        {u"a\\|b|c", 1, true, u"a\\|b"},
        {u"a\\|b|c", 2, true, u"c"},
        {u"a\\|b|c", 3, false, u""},
        {u"a|b|", 3, false, u""},  // final empty field is not found
        {u"a||c", 2, true, u""},
        {u"a\\\\|c", 2, true, u"c"},  // an escaped escape does not hide the delimiter
        {u"ab\\", 1, true, u"ab"},    // a final escape is dropped
        {u"", 1, false, u""},
        {u"abc", 0, false, u""},
    };
    for (const auto& c : cases) {
        // The row index comes from the address of c, so c has to stay a reference into cases.
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        UnicodeString field = u"junk";
        EXPECT_EQ(ExtractEscapedField(c.text, u'|', u'\\', c.n, field), c.found);
        EXPECT_EQ(field, UnicodeString(c.field));
    }
    // The count can be one more than the fields that can be extracted: "a|b|" counts 3 but field 3
    // is not found, and "" counts 1 but has no field 1. A loop up to the count must still check
    // the result.
    EXPECT_EQ(CountEscapedFields(u"a\\|b|c", u'|', u'\\'), 2);
    EXPECT_EQ(CountEscapedFields(u"", u'|', u'\\'), 1);
    EXPECT_EQ(CountEscapedFields(u"a|b|", u'|', u'\\'), 3);
    EXPECT_EQ(CountEscapedFields(u"a\\\\|b", u'|', u'\\'), 2);
    EXPECT_EQ(CountEscapedFields(u"a|\\", u'|', u'\\'), 2);

    EXPECT_EQ(RemoveEscapes(u"a\\|b", u'\\'), u"a|b");
    EXPECT_EQ(RemoveEscapes(u"a\\\\b", u'\\'), u"a\\b");
    EXPECT_EQ(RemoveEscapes(u"ab\\", u'\\'), u"ab");
    EXPECT_EQ(RemoveEscapes(u"", u'\\'), u"");
}

TEST(Substrings, RightCharsCopyFromReverse) {
    EXPECT_EQ(RightCharsU(u"abcdef", 2), u"ef");
    EXPECT_EQ(RightCharsU(u"abcdef", 10), u"abcdef");
    EXPECT_EQ(RightCharsU(u"abcdef", 0), u"");
    EXPECT_EQ(RightCharsA("abcdef", -1), "");
    EXPECT_EQ(RightCharsA("abcdef", 6), "abcdef");

    // Positions of 1 or less give the whole string, and one past the last character gives an empty
    // one.
    struct {
        int32_t p;
        const char* result;
    } cases[] = {{3, "cdef"}, {7, ""}, {6, "f"}, {1, "abcdef"}, {0, "abcdef"}, {-5, "abcdef"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.p);
        EXPECT_EQ(CopyFromA("abcdef", c.p), c.result);
        EXPECT_EQ(CopyFromRaw("abcdef", c.p), c.result);
        const AnsiString r(c.result);
        EXPECT_EQ(CopyFromU(u"abcdef", c.p), UnicodeString(r.begin(), r.end()));
    }
    // The literals are split because c and b are hex digits and would be taken into the \xFF
    // escape.
    EXPECT_EQ(ReverseStrA("ab\xFF" "c"), "c\xFF" "ba");
    EXPECT_EQ(ReverseStrA(""), "");
}

TEST(Tokens, SplitBlanksAndSets) {
    // NUL counts as a blank here, while vertical tab and 0xA0 do not, so isspace cannot stand in
    // for this function.
    for (char c : {'\r', '\n', '\t', '\f', ' ', '\0'}) EXPECT_TRUE(IsSplitBlank(c)) << int(c);
    for (char c : {'a', '\v', '\x1F', '\xA0'}) EXPECT_FALSE(IsSplitBlank(c)) << int(c);

    const char text[] = " \t\nab cd";
    EXPECT_EQ(SkipBlanks(text, 8), text + 3);
    EXPECT_EQ(SkipToBlank(text + 3, 5), text + 5);
    EXPECT_EQ(SkipToBlank(text + 6, 2), text + 8) << "no blank: end of the span";
    EXPECT_EQ(SkipBlanks(text, 3), text + 3);
    EXPECT_EQ(SkipBlanks(text, 0), text);
    EXPECT_EQ(SkipToBlank(text, -1), text);

    EXPECT_TRUE(IsCharInSet('-', "+-"));
    EXPECT_FALSE(IsCharInSet('x', "+-"));
    // A strchr search would find the terminator of the set and wrongly report a match.
    EXPECT_FALSE(IsCharInSet('\0', ""));
}

TEST(WrapLine, BlanksBreaksAndHardCuts) {
    // A line ends at the last break that fits: at width 8, "one two " loses its final blank and
    // gives "one two". A break character stays on its line, as in "well-". With no break in reach
    // the text is cut at the width, and a line number past the end gives an empty line.
    struct {
        const char* text;
        const char* breakAfter;
        int32_t width, n;
        const char* line;
    } cases[] = {
        {"one two three", "", 8, 1, "one two"},
        {"one two three", "", 8, 2, "three"},
        {"one two three", "", 8, 3, ""},
        {"one two three", "", 20, 1, "one two three"},
        {"one two three", "", 8, 0, ""},
        {"well-known", "-", 7, 1, "well-"},
        {"well-known", "-", 7, 2, "known"},
        {"abcdefghij", "", 4, 1, "abcd"},  // hard cut
        {"abcdefghij", "", 4, 3, "ij"},
        {"abcd efgh", "", 4, 1, "abcd"},  // blank just past the width
        {"abcd efgh", "", 4, 2, "efgh"},
        {"   lead   trail   ", "", 20, 1, "lead   trail"},
        {"a  bcdefg", "", 4, 1, "a"},      // the whole run of blanks ends the line
        {"a  bcdefg", "", 4, 2, "bcde"},
        {"      ", "", 3, 1, ""},
        {"abc", "", 0, 2, "b"},            // width at least 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" width " << c.width << " line " << c.n);
        AnsiString line = "junk";
        WrapLineA(line, c.text, c.breakAfter, " ", c.width, c.n);
        EXPECT_EQ(line, c.line);

        TSplitStringInfoA info;
        info.Text = c.text;
        info.TextLength = static_cast<int32_t>(std::strlen(c.text));
        info.BreakAfter = c.breakAfter;
        info.Blanks = " ";
        info.Width = c.width;
        info.LineNo = c.n;
        const int32_t len = WrapLineFind(info);
        EXPECT_EQ(len, static_cast<int32_t>(std::strlen(c.line)));
        EXPECT_EQ(info.LineLength, len);
        // LineStart is read only for a line that has characters; an empty result may mean there is
        // no such line.
        if (len > 0) {
            EXPECT_EQ(AnsiString(info.LineStart, static_cast<size_t>(len)), c.line);
        }
    }
}

}  // namespace
}  // namespace nuv
