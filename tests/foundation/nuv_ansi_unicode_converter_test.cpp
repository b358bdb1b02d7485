/*
 * Pins down the UTF-16 text helpers and the charset converter by feeding them short literals and
 * comparing exact results. The helper tests are stateless, while the converter tests share a
 * pattern: build a fresh converter, choose a charset by name, then convert in both directions. The
 * name selects one of two paths, iconv handles or a plain byte-to-unit mapping, and the flags and
 * handles are checked along with the text. One test also changes the global system charset name
 * and puts it back.
 */
#include "foundation/nuv_ansi_unicode_converter.h"

#include <gtest/gtest.h>

#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_iconv_backend.h"

namespace nuv {
namespace {

// ---- UTF-16 text --------------------------------------------------------------

TEST(BlankUnits, TrimsUseTheWideBlankSet) {
    for (char16_t c : {u'\0', u'\t', u' ', u'\x85', u'\xA0', u'\u3000'}) EXPECT_TRUE(IsBlankChar(c)) << int(c);
    // U+2000 and U+FEFF stay outside the set although they look like spacing, so trimming must not
    // be widened to all Unicode spaces.
    for (char16_t c : {u'!', u'\x7F', u'\x84', u'\u2000', u'\uFEFF'}) EXPECT_FALSE(IsBlankChar(c)) << int(c);

    // Only the ends are trimmed: the space between "ab" and "c" survives.
    EXPECT_EQ(TrimU(u"\u3000\u00A0 ab c\t\u0085\u3000"), u"ab c");
    EXPECT_EQ(TrimU(u" \u3000 "), u"");
    EXPECT_EQ(TrimU(u"x"), u"x");
    EXPECT_EQ(TrimRightU(u" a \u00A0"), u" a");
    EXPECT_EQ(TrimRightU(u""), u"");
}

TEST(Search, PosCharAndPosStr) {
    // Positions count from 1, which leaves 0 free to mean "not found"; the first match wins, so
    // 'c' in "abcbc" gives 3, not 5.
    EXPECT_EQ(PosCharU(u'c', u"abcbc"), 3);
    EXPECT_EQ(PosCharU(u'z', u"abc"), 0);
    EXPECT_EQ(PosCharU(u'a', u""), 0);
    EXPECT_EQ(PosStrU(u"bc", u"abcbc"), 2);
    // An empty search text counts as not found rather than matching at position 1.
    EXPECT_EQ(PosStrU(u"", u"abc"), 0);
    EXPECT_EQ(PosStrU(u"a", u""), 0);
    EXPECT_EQ(PosStrU(u"cd", u"abc"), 0) << "a match lies wholly inside the text";
    EXPECT_EQ(PosStrU(u"abc", u"abc"), 1);
}

// The search resumes after the inserted text. With "ab" replaced by "abab" in "abab", each of the
// two matches grows once, giving "abababab"; searching the inserted text again would never end.
// Matches do not overlap either: "aaa" loses its first two units and keeps the last, giving "ba".
// An empty old part leaves the text unchanged.
TEST(ReplaceStr, FirstOrAllWithoutRescanning) {
    struct {
        const char16_t *text, *oldPart, *newPart;
        int32_t flags;
        const char16_t* result;
    } cases[] = {
        {u"aaa", u"aa", u"b", kReplaceAll, u"ba"},
        {u"aaa", u"aa", u"b", 0, u"ba"},
        {u"abab", u"ab", u"abab", kReplaceAll, u"abababab"},
        {u"abab", u"ab", u"x", 0, u"xab"},
        {u"abab", u"ab", u"", kReplaceAll, u""},
        {u"abc", u"", u"x", kReplaceAll, u"abc"},
        {u"", u"a", u"x", kReplaceAll, u""},
        {u"abc", u"z", u"x", kReplaceAll, u"abc"},
        {u"a.b.c", u".", u"::", 3, u"a::b::c"},  // only bit 0 counts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        // The result starts non-empty so that a call that appends to it, or returns without
        // setting it, fails the comparison.
        UnicodeString r = u"junk";
        ReplaceStrU(r, c.text, c.oldPart, c.newPart, c.flags);
        EXPECT_EQ(r, UnicodeString(c.result));
    }
}

TEST(Squeeze, RunsOfSpacesOnly) {
    UnicodeString r;
    SqueezeSpaces(r, u"a   b");
    EXPECT_EQ(r, u"a b");
    // Only runs of U+0020 shrink: the two tabs and the two no-break spaces stay doubled, and
    // single spaces remain at both ends because nothing is trimmed.
    SqueezeSpaces(r, u"  a\t\tb  \u00A0\u00A0 ");
    EXPECT_EQ(r, u" a\t\tb \u00A0\u00A0 ");
    SqueezeSpaces(r, u"");
    EXPECT_EQ(r, u"");
}

TEST(Significant, LettersDigitsAndNonBlankNonAscii) {
    EXPECT_EQ(CountSignificantChars(u"a 1\u00A0\u0436"), 3);
    EXPECT_EQ(CountSignificantChars(u"-_.!\u0085\u3000"), 0);
    // The count is in UTF-16 units: four ASCII letters and digits, one for U+0080, and two for the
    // surrogate pair make 7.
    EXPECT_EQ(CountSignificantChars(u"Zz09\u0080\U0001F600"), 7);
}

// ---- Converter ----------------------------------------------------------------

// A text outside the Basic Multilingual Plane and its UTF-8 bytes.
const UnicodeString kEmojiText = u"hi \U0001F600!";
const AnsiString kEmojiUtf8 = "hi \xF0\x9F\x98\x80!";

TEST(Converter, StartsWithTheDefaultByteConversion) {
    TAnsiUnicodeConverter c;
    EXPECT_FALSE(c.IconvActive);
    EXPECT_FALSE(c.BinMode);
    EXPECT_EQ(c.ToCharsetHandle, kNoIconvHandle);
    EXPECT_EQ(c.FromCharsetHandle, kNoIconvHandle);
    // The literal is split because a hex escape takes every hex digit that follows, so "\xE9a"
    // would be read as one escape. The same split appears in later tests.
    EXPECT_EQ(c.AnsiToUnicode("\xE9" "a"), u"\u00E9a");
    // Without a charset, units up to U+00FF become the byte of equal value and higher ones become
    // a question mark.
    EXPECT_EQ(c.UnicodeToAnsi(u"\u00FF\u0100x"), "\xFF?x");
    EXPECT_EQ(c.BufToUnicode("\x80\x01", 2), u"\u0080\u0001");
    EXPECT_EQ(CreateConverterPlatformObject(), nullptr);
    c.SetPlatformObject(CreateConverterPlatformObject());
    c.SetCharset(u"");  // the same (empty) name: nothing changes
    EXPECT_FALSE(c.IconvActive);
}

TEST(Converter, Utf8BothWaysIncludingASurrogatePair) {
    TAnsiUnicodeConverter c;
    c.SetCharset(u"UTF-8");
    ASSERT_TRUE(c.IconvActive);
    EXPECT_EQ(c.UnicodeToAnsi(kEmojiText), kEmojiUtf8);
    EXPECT_EQ(c.AnsiToUnicode(kEmojiUtf8), kEmojiText);
    EXPECT_EQ(c.BufToUnicode("\xC3\xA9", 2), u"\u00E9");
}

TEST(Converter, InvalidBytesEndTheTextWithoutRaising) {
    TAnsiUnicodeConverter c;
    c.SetCharset(u"UTF-8");
    // Conversion stops at the first bad byte and keeps what came before it, so the valid "b" after
    // 0xFF is lost too.
    EXPECT_EQ(c.AnsiToUnicode("a\xFF" "b"), u"a");
    // 0xC3 opens a two-byte sequence that the buffer cuts short; the incomplete tail is dropped.
    EXPECT_EQ(c.BufToUnicode("ab\xC3", 3), u"ab");
    EXPECT_EQ(c.AnsiToUnicode("\x80xyz"), u"");
    EXPECT_EQ(c.AnsiToUnicode(""), u"");
    EXPECT_EQ(c.BufToUnicode("abc", 0), u"");
    EXPECT_EQ(c.BufToUnicode("abc", -1), u"");
    EXPECT_EQ(c.UnicodeToAnsi(u""), "");
}

TEST(Converter, UnconvertibleUnitsBecomeQuestionMarks) {
    TAnsiUnicodeConverter c;
    c.SetCharset(u"US-ASCII");
    EXPECT_EQ(c.UnicodeToAnsi(u"a\u00E9b"), "a?b");
    EXPECT_EQ(c.UnicodeToAnsi(kEmojiText), "hi ?" "?!") << "a pair that cannot convert gives two";
    c.SetCharset(u"ISO-8859-1");
    EXPECT_EQ(c.UnicodeToAnsi(u"\u00E9\u0410\u00FC"), "\xE9?\xFC");
    EXPECT_EQ(c.AnsiToUnicode("\xE9\xFC"), u"\u00E9\u00FC");
}

TEST(Converter, LoneSurrogatesDoNotLoseTheText) {
    TAnsiUnicodeConverter c;
    c.SetCharset(u"UTF-8");
    EXPECT_EQ(c.UnicodeToAnsi(u"a\xDE00" "b"), "a?b");
    EXPECT_EQ(c.UnicodeToAnsi(u"ab\xD83D"), "ab?") << "a pair cut at the end";
    // Only the unpaired high surrogate is replaced; the ordinary unit after it must not be
    // consumed as its other half.
    EXPECT_EQ(c.UnicodeToAnsi(u"a\xD83D" "b"), "a?b");
}

TEST(Converter, SameNameKeepsTheHandles) {
    TAnsiUnicodeConverter c;
    // The name is trimmed and upper-cased before it is stored and compared, so the later spellings
    // count as the same charset and leave the handles alone.
    c.SetCharset(u" utf-8 ");
    ASSERT_TRUE(c.IconvActive);
    EXPECT_EQ(c.CharsetName, u"UTF-8");
    EXPECT_EQ(c.CharsetNameA, "UTF-8");
    const TIconvHandle to = c.ToCharsetHandle, from = c.FromCharsetHandle;
    c.SetCharset(u"UTF-8");
    EXPECT_EQ(c.ToCharsetHandle, to);
    EXPECT_EQ(c.FromCharsetHandle, from);
    c.SetCharset(u"\u3000utf-8\u00A0");
    EXPECT_EQ(c.ToCharsetHandle, to);
}

TEST(Converter, ByteModeBin) {
    TAnsiUnicodeConverter c;
    c.SetCharset(u"bin");
    EXPECT_TRUE(c.BinMode);
    EXPECT_FALSE(c.IconvActive);
    EXPECT_EQ(c.CharsetName, u"BIN");
    EXPECT_EQ(c.AnsiToUnicode("\xE9"), u"\u00E9");
    EXPECT_EQ(c.UnicodeToAnsi(u"\u0410"), "?");
    AnsiString all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // The length is passed explicitly because the data begins with a zero byte, which must convert
    // like any other.
    const UnicodeString wide = c.BufToUnicode(all.data(), 256);
    ASSERT_EQ(wide.size(), 256u);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(wide[static_cast<size_t>(i)], i);
    EXPECT_EQ(c.UnicodeToAnsi(wide), all);
    // "BIN" does not go to iconv, and "UTF-8" afterwards leaves byte mode.
    c.SetCharset(u"UTF-8");
    EXPECT_FALSE(c.BinMode);
    EXPECT_TRUE(c.IconvActive);
    EXPECT_EQ(c.UnicodeToAnsi(u"\u00E9"), "\xC3\xA9");
    EXPECT_EQ(c.AnsiToUnicode("\xC3\xA9"), u"\u00E9");
    // And back: the handles are closed (ASan would see a leak otherwise).
    c.SetCharset(u"Bin");
    EXPECT_TRUE(c.BinMode);
    EXPECT_FALSE(c.IconvActive);
    EXPECT_EQ(c.ToCharsetHandle, kNoIconvHandle);
}

TEST(Converter, UnknownNameRaisesOnceAndFallsBack) {
    TAnsiUnicodeConverter c;
    // Starting from a working charset shows that a failed change also gives up the old handles
    // instead of continuing with UTF-8.
    c.SetCharset(u"UTF-8");
    try {
        c.SetCharset(u" no-such-charset ");
        FAIL() << "no exception";
    } catch (const EAnsiUnicodeConverterError& e) {
        EXPECT_STREQ(e.ClassName(), "EAnsiUnicodeConverterInvalidCharsetName");
        // The message quotes the name as the caller wrote it, blanks included, while the stored
        // name is the normalized one.
        EXPECT_EQ(e.Message(), "Invalid or unknown charset name:  no-such-charset ");
    }
    EXPECT_FALSE(c.IconvActive);
    EXPECT_FALSE(c.BinMode);
    EXPECT_EQ(c.CharsetName, u"NO-SUCH-CHARSET");
    EXPECT_EQ(c.ToCharsetHandle, kNoIconvHandle);
    EXPECT_EQ(c.UnicodeToAnsi(u"\u00E9\u0410"), "\xE9?");
    EXPECT_EQ(c.AnsiToUnicode("\xC3\xA9"), u"\u00C3\u00A9");
    // The rejected name was stored, so asking for it again counts as no change and does not raise
    // a second time.
    EXPECT_NO_THROW(c.SetCharset(u"no-such-charset"));
}

TEST(CheckCharsetName, PrefixesTheContext) {
    EXPECT_NO_THROW(CheckCharsetName(u"utf-8", u"Server", nullptr));
    EXPECT_NO_THROW(CheckCharsetName(u"BIN", u"", nullptr));
    try {
        CheckCharsetName(u"bogus-cs", u"Proxy charset", nullptr);
        FAIL() << "no exception";
    } catch (const EAnsiUnicodeConverterInvalidCharsetName& e) {
        // A non-empty context is put in front with a colon and a space; an empty one adds no
        // separator.
        EXPECT_EQ(e.Message(), "Proxy charset: Invalid or unknown charset name: bogus-cs");
    }
    try {
        CheckCharsetName(u"bogus-cs", u"", nullptr);
        FAIL() << "no exception";
    } catch (const EAnsiUnicodeConverterInvalidCharsetName& e) {
        EXPECT_EQ(e.Message(), "Invalid or unknown charset name: bogus-cs");
    }
}

TEST(CheckCharsetName, MessageIsInTheSystemCharset) {
    const AnsiString saved = SystemCharsetName;
    SystemCharsetName = "ISO-8859-1";
    AnsiString message;
    try {
        CheckCharsetName(u"bogus-\u00E9", u"Gr\u00FC\u00DFe", nullptr);
    } catch (const EAnsiUnicodeConverterInvalidCharsetName& e) {
        // The text is copied out so that the global can be restored before the check. If nothing
        // is thrown it stays empty and the comparison fails.
        message = e.Message();
    }
    SystemCharsetName = saved;
    EXPECT_EQ(message, "Gr\xFC\xDF" "e: Invalid or unknown charset name: bogus-\xE9");
}

}  // namespace
}  // namespace nuv
