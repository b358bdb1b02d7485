/*
 * Checks the exact results of the low-level string helpers: decimal writers, byte and wide
 * buffers, environment lookup and charset conversion. Conversion comes in three layers: a plain
 * mapping of bytes to units, calls that open a converter by charset name, and calls on a handle
 * the caller has opened. The two upper layers fall back to the plain mapping when there is no
 * converter. The environment tests change the state of the whole process and put it back before
 * they end.
 */
#include "foundation/nuv_str_base.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

// The standard headers need not declare it, and one test below replaces the list it points to.
extern char** environ;

namespace nuv {
namespace {

// ---- Decimal writers --------------------------------------------------------

TEST(DecimalBuffers, RightAlignedWithNul) {
    // The size goes in as the room of the buffer and comes back as the length of the text. The
    // text stands at the end of the buffer, so callers must use the returned pointer and not the
    // start.
    struct {
        int32_t value;
        const char* text;
    } cases[] = {{0, "0"}, {7, "7"}, {-7, "-7"}, {1234567890, "1234567890"},
                 {INT32_MAX, "2147483647"}, {INT32_MIN, "-2147483648"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        char buf[33];
        int32_t size = sizeof buf;
        // For -7 in 33 bytes the NUL is at index 32, size becomes 2 and p points to buf + 30.
        char* p = IntToDecimalBufA(c.value, buf, size);
        EXPECT_EQ(size, static_cast<int32_t>(std::strlen(c.text)));
        EXPECT_EQ(p + size, buf + 32) << "text ends just before the last byte";
        EXPECT_STREQ(p, c.text);

        char16_t ubuf[32];
        size = 32;
        char16_t* q = IntToDecimalBufU(c.value, ubuf, size);
        EXPECT_EQ(q + size, ubuf + 31);
        EXPECT_EQ(ubuf[31], u'\0');
        const AnsiString a(c.text);
        EXPECT_EQ(UnicodeString(q, static_cast<size_t>(size)), UnicodeString(a.begin(), a.end()));
    }
    // Exactly the room the callers give for the extremes.
    char small[12];
    int32_t size = 12;
    // Eleven characters and the NUL fill the 12 bytes exactly.
    EXPECT_STREQ(IntToDecimalBufA(INT32_MIN, small, size), "-2147483648");
    char16_t wide[21];
    size = 21;
    const char16_t* q = Int64ToDecimalBufU(INT64_MIN, wide, size);
    // Twenty characters and the NUL take all 21 units, so here the text begins at the very start.
    EXPECT_EQ(q, wide);
    EXPECT_EQ(UnicodeString(q, static_cast<size_t>(size)), u"-9223372036854775808");
    // Set again, because the call before has overwritten it with the length.
    size = 21;
    q = Int64ToDecimalBufU(INT64_MAX, wide, size);
    EXPECT_EQ(UnicodeString(q, static_cast<size_t>(size)), u"9223372036854775807");
}

// ---- Buffers -------------------------------------------------------------------

TEST(Buffers, MoveReverseCompare) {
    char dst[20] = {};
    const char* src = "0123456789abcdefg";
    // The result points just behind the last byte moved, ready for the next piece. Counts of zero
    // or less move nothing.
    EXPECT_EQ(MoveBytes(dst, src, 17), dst + 17);
    EXPECT_EQ(AnsiString(dst, 17), src);
    EXPECT_EQ(MoveBytes(dst, src, 0), dst);
    EXPECT_EQ(MoveBytes(dst, src, -2), dst);

    char out[5];
    EXPECT_EQ(ReverseBytes(out, "abcde", 5), out);
    EXPECT_EQ(AnsiString(out, 5), "edcba");
    // Source and target are the same here. Odd lengths have a middle byte that stays in place,
    // even ones do not.
    for (int n : {1, 2, 3, 4, 9}) {
        SCOPED_TRACE(n);
        char in[10] = "abcdefghi";
        ReverseBytes(in, in, n);
        const AnsiString orig("abcdefghi", static_cast<size_t>(n));
        EXPECT_EQ(AnsiString(in, static_cast<size_t>(n)), AnsiString(orig.rbegin(), orig.rend()));
    }

    const unsigned char a[] = {0x01, 0xFF}, b[] = {0x01, 0x00};
    // The result is the difference of the first unequal bytes taken as unsigned: 0xFF - 0x00 =
    // 255. With signed bytes the order would be reversed.
    EXPECT_EQ(CompareBytes(a, b, 2), 255);
    EXPECT_EQ(CompareBytes(b, a, 2), -255);
    EXPECT_EQ(CompareBytes(a, b, 1), 0);
    EXPECT_EQ(CompareBytes(a, b, 0), 0);
}

TEST(Buffers, SearchAndCount) {
    const char text[] = "line one\nline two\n";
    EXPECT_EQ(FindLineFeed(text, 18), text + 8);
    // The line feed is at index 8, just outside the first 8 bytes, so the length alone must stop
    // the search.
    EXPECT_EQ(FindLineFeed(text, 8), nullptr);
    EXPECT_EQ(FindLineFeed(text, 0), nullptr);
    EXPECT_EQ(FindByte('t', text, 18), text + 14);
    const char high[] = "ab\xE9";
    // The byte is negative where char is signed and must still be found.
    EXPECT_EQ(FindByte('\xE9', high, 3), high + 2);
    EXPECT_EQ(FindByte('z', text, -1), nullptr);
    EXPECT_EQ(CountByte(text, 18, 'n'), 3);
    EXPECT_EQ(CountByte(text, 18, '\n'), 2);
    EXPECT_EQ(CountByte(text, -1, 'n'), 0);

    const char16_t wide[] = u"a\u0410b\u0410";
    // Lengths and positions count 16-bit units, not bytes.
    EXPECT_EQ(FindWideChar(u'\u0410', wide, 4), wide + 1);
    EXPECT_EQ(FindWideCharRaw(u'b', wide, 4), wide + 2);
    EXPECT_EQ(FindWideChar(u'b', wide, 2), nullptr);
    EXPECT_EQ(CountWideChar(wide, 4, u'\u0410'), 2);
    EXPECT_EQ(CountWideChar(wide, 0, u'a'), 0);
}

TEST(Buffers, SetStrFromBuf) {
    AnsiString s = "old";
    // The length decides, not the NUL: all three bytes are taken over.
    SetStrFromBufA(s, "a\0b", 3);
    EXPECT_EQ(s, AnsiString("a\0b", 3));
    SetStrFromBufRaw(s, "xyz", 0);
    EXPECT_EQ(s, "");
    s = "old";
    // A negative length counts as zero and empties the string.
    SetStrFromBufA(s, "xyz", -1);
    EXPECT_EQ(s, "");
}

// ---- Environment ---------------------------------------------------------------

TEST(Environment, LookupIgnoresTheCaseOfTheName) {
    ASSERT_EQ(setenv("NuvTestVar_Mixed", "v=1", 1), 0);
    AnsiString v;
    GetEnvNoCase(v, "NUVTESTVAR_MIXED");
    EXPECT_EQ(v, "v=1") << "the value runs from the first '='";
    GetEnvNoCase(v, "nuvtestvar_mixed");
    EXPECT_EQ(v, "v=1");
    v = "stale";
    GetEnvNoCase(v, "NUV_TEST_NO_SUCH_VARIABLE");
    EXPECT_EQ(v, "");
    ASSERT_EQ(setenv("NUV_TEST_EMPTY", "", 1), 0);
    v = "stale";
    GetEnvNoCase(v, "nuv_test_empty");
    // A variable set to nothing and a missing one give the same empty text, so this call cannot
    // tell them apart.
    EXPECT_EQ(v, "");

    const int32_t count = GetEnvCount();
    ASSERT_GT(count, 0);
    bool seen = false;
    // Entries are numbered from 1 to count; the numbers on either side of that range give an empty
    // text.
    for (int32_t i = 1; i <= count; ++i) seen = seen || GetEnvEntry(i) == "NuvTestVar_Mixed=v=1";
    EXPECT_TRUE(seen);
    EXPECT_EQ(GetEnvEntry(0), "");
    EXPECT_EQ(GetEnvEntry(count + 1), "");
    unsetenv("NuvTestVar_Mixed");
    unsetenv("NUV_TEST_EMPTY");
}

TEST(Environment, FirstOfTwoSpellingsWins) {
    // Build a private environment so the order of the entries is known.
    char e1[] = "NOEQUALSIGN";
    char e2[] = "nuv_proxy=first";
    char e3[] = "NUV_PROXY=second";
    char* fake[] = {e1, e2, e3, nullptr};
    char** saved = environ;
    // The results are collected first and checked after the real list is back, so that nothing
    // else works with this one.
    environ = fake;
    AnsiString v;
    GetEnvNoCase(v, "NUV_PROXY");
    AnsiString none = "stale";
    GetEnvNoCase(none, "NOEQUALSIGN");
    const int32_t count = GetEnvCount();
    environ = saved;
    EXPECT_EQ(v, "first");
    EXPECT_EQ(none, "") << "an entry without '=' is never found";
    EXPECT_EQ(count, 3);
}

// ---- Default byte conversion ---------------------------------------------------

TEST(DefaultConversion, BytesAndUnits) {
    // Each byte becomes the unit of the same value, 0xE9 giving U+00E9, without regard to any
    // charset.
    EXPECT_EQ(DefaultAnsiToUnicode("\xE9\x01"), u"\u00E9\u0001");
    EXPECT_EQ(DefaultBufToUnicode("\xFF", 1), u"\u00FF");
    EXPECT_EQ(DefaultBufToUnicode("x", 0), u"");
    // Units above 0xFF become one question mark each. U+0100 is one unit and the emoji a pair of
    // two, which makes three.
    EXPECT_EQ(DefaultUnicodeToAnsi(u"\u00FF\u0100\U0001F600"), "\xFF???");
}

// ---- iconv routines ------------------------------------------------------------

const UnicodeString kEmojiText = u"a\U0001F600\u00E9";
// One, four and two bytes for the three characters, against four units in the UTF-16 text.
const AnsiString kEmojiUtf8 = "a\xF0\x9F\x98\x80\xC3\xA9";

TEST(IconvOneShot, Utf8BothWaysWithASurrogatePair) {
    AnsiString bytes;
    EXPECT_EQ(UnicodeToCharset(kEmojiText, bytes, "UTF-8"), 0);
    EXPECT_EQ(bytes, kEmojiUtf8);
    UnicodeString text;
    EXPECT_EQ(CharsetToUnicode(kEmojiUtf8, text, "UTF-8"), 0);
    EXPECT_EQ(text, kEmojiText);
    // The first 5 bytes end exactly behind the emoji.
    EXPECT_EQ(CharsetBufToUnicode(kEmojiUtf8.data(), 5, text, "UTF-8"), 0);
    EXPECT_EQ(text, u"a\U0001F600");
}

TEST(IconvOneShot, InvalidAndCutSequencesKeepThePrefix) {
    UnicodeString text = u"junk";
    // The literal is split because c and d would otherwise be read as further hex digits. The text
    // before the bad byte is kept and the rest dropped.
    EXPECT_EQ(CharsetToUnicode("ab\xFF" "cd", text, "UTF-8"), EILSEQ);
    EXPECT_EQ(text, u"ab");
    text = u"junk";
    // A sequence that only lacks its end gives EINVAL, where an impossible byte gives EILSEQ; a
    // reader of blocks can tell the two apart.
    EXPECT_EQ(CharsetBufToUnicode("ab\xF0\x9F", 4, text, "UTF-8"), EINVAL);
    EXPECT_EQ(text, u"ab");
}

TEST(IconvOneShot, UnknownCharsetFallsBackToTheDefaultConversion) {
    AnsiString bytes;
    // The output is filled although an error is returned. EINVAL also stands for a cut sequence,
    // so the code alone does not show which of the two happened.
    EXPECT_EQ(UnicodeToCharset(u"\u00E9\u0410", bytes, "NO-SUCH-CHARSET"), EINVAL);
    EXPECT_EQ(bytes, "\xE9?");
    UnicodeString text;
    EXPECT_EQ(CharsetToUnicode("\xC3\xA9", text, "NO-SUCH-CHARSET"), EINVAL);
    EXPECT_EQ(text, u"\u00C3\u00A9");
    EXPECT_EQ(CharsetBufToUnicode("\x80", 1, text, "NO-SUCH-CHARSET"), EINVAL);
    EXPECT_EQ(text, u"\u0080");
}

TEST(IconvOneShot, EmptyInputOpensNothing) {
    // An unknown charset would give EINVAL if anything were opened.
    AnsiString bytes = "junk";
    EXPECT_EQ(UnicodeToCharset(u"", bytes, "NO-SUCH-CHARSET"), 0);
    EXPECT_EQ(bytes, "");
    UnicodeString text = u"junk";
    EXPECT_EQ(CharsetToUnicode("", text, "NO-SUCH-CHARSET"), 0);
    EXPECT_EQ(text, u"");
    text = u"junk";
    EXPECT_EQ(CharsetBufToUnicode("abc", 0, text, "NO-SUCH-CHARSET"), 0);
    // A negative length is taken as empty input too.
    EXPECT_EQ(CharsetBufToUnicode("abc", -1, text, "NO-SUCH-CHARSET"), 0);
    EXPECT_EQ(text, u"");
}

TEST(IconvOnHandle, NoHandleMeansDefaultConversion) {
    AnsiString bytes;
    // Having no handle is a valid choice and returns 0, unlike the unknown charset name above.
    EXPECT_EQ(IconvUnicodeToAnsi(kNoIconvHandle, u"\u00E9\u0410", bytes), 0);
    EXPECT_EQ(bytes, "\xE9?");
    UnicodeString text;
    EXPECT_EQ(IconvAnsiToUnicode(kNoIconvHandle, "\xC3", text), 0);
    EXPECT_EQ(text, u"\u00C3");
    EXPECT_EQ(IconvBufToUnicode(kNoIconvHandle, "\xC3\xA9", 1, text), 0);
    EXPECT_EQ(text, u"\u00C3");
}

TEST(IconvOnHandle, ReusedHandleAndLargeTexts) {
    // The target charset comes first and the source second, so each direction needs a handle of
    // its own.
    TIconvHandle to = iconv_backend::Open("UTF-8", iconv_backend::Utf16SideName());
    TIconvHandle from = iconv_backend::Open(iconv_backend::Utf16SideName(), "UTF-8");
    ASSERT_NE(to, kNoIconvHandle);
    ASSERT_NE(from, kNoIconvHandle);
    // A large mixed text: 1-, 2-, 3- and 4-byte characters.
    UnicodeString big;
    for (int i = 0; i < 20000; ++i) big += u"x\u00E9\u20AC\U0001F600";
    AnsiString bytes;
    EXPECT_EQ(IconvUnicodeToAnsi(to, big, bytes), 0);
    // Each round adds 1 + 2 + 3 + 4 = 10 bytes, 200000 in all, so the result has to be gathered
    // correctly over a long text.
    EXPECT_EQ(bytes.size(), 20000u * 10);
    UnicodeString back;
    EXPECT_EQ(IconvAnsiToUnicode(from, bytes, back), 0);
    EXPECT_EQ(back, big);
    // The handle is clean after an error and converts the next text whole.
    EXPECT_EQ(IconvAnsiToUnicode(from, "a\xC3", back), EINVAL);
    EXPECT_EQ(back, u"a");
    // Nothing of the cut character before may be left in the handle, or these two bytes would be
    // misread.
    EXPECT_EQ(IconvAnsiToUnicode(from, "\xC3\xA9", back), 0);
    EXPECT_EQ(back, u"\u00E9");
    // The conversions leave the handle open; whoever opened it closes it.
    iconv_backend::Close(to);
    iconv_backend::Close(from);
}

TEST(IconvOnHandle, UnconvertibleUnitsBecomeQuestionMarks) {
    TIconvHandle to = iconv_backend::Open("ISO-8859-1", iconv_backend::Utf16SideName());
    ASSERT_NE(to, kNoIconvHandle);
    AnsiString bytes;
    EXPECT_EQ(IconvUnicodeToAnsi(to, u"\u0410\u00E9\U0001F600z\u20AC", bytes), 0);
    // The Cyrillic letter and the euro sign give one question mark each and the emoji two, one per
    // unit. Conversion goes on after each of them and still returns 0.
    EXPECT_EQ(bytes, "?\xE9??z?");
    iconv_backend::Close(to);
}

}  // namespace
}  // namespace nuv
