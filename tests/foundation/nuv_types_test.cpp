/*
 * Checks the text and byte helpers at their limits: parsing integers and booleans, writing
 * decimals, decoding UTF-8, escaping, trimming, and redirecting standard error. Tables of cases
 * are run through the parallel 16-bit, 8-bit and buffer forms, which have to agree except where a
 * test shows a difference. Outputs are preloaded with a marker such as -99 or "junk", so that a
 * value left alone can be told from one that was written. The redirection tests change descriptor
 * 2 of the whole process, so each successful redirect is paired with a restore.
 */
#include "foundation/nuv_types.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

// ---- Integer parsing --------------------------------------------------------

struct IntCase {
    const char16_t* text;
    bool ok;
    // Not looked at when ok is false; the output must then still hold its marker.
    int32_t value;
};

TEST(TryStrToInt, RangeEdgesSignsAndBlanks) {
    // The limits are tried on both sides, and the negative one reaches one further than the
    // positive. 21474836470 is ten times INT32_MAX and would come out as -10 if it wrapped in 32
    // bits, so the overflow must be noticed while digits are added.
    const IntCase cases[] = {
        {u"2147483647", true, INT32_MAX},
        {u"-2147483648", true, INT32_MIN},
        {u"2147483648", false, 0},
        {u"-2147483649", false, 0},
        {u"21474836470", false, 0},
        {u"0", true, 0},
        {u"-0", true, 0},
        {u"  +7", true, 7},
        {u"\t\r\n42", true, 42},
        {u"0042", true, 42},
        {u"12 ", false, 0},
        {u"+", false, 0},
        {u"-", false, 0},
        {u"", false, 0},
        {u"   ", false, 0},
        {u"1x", false, 0},
        {u"- 1", false, 0},
        {u"++1", false, 0},
        {u"\u00A012", false, 0},  // only units 1..32 are skipped
        {u"\uFF11", false, 0},    // full-width digit is no digit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        // No row expects -99, so finding it afterwards proves that nothing was stored.
        int32_t v = -99;
        EXPECT_EQ(TryStrToIntU(c.text, v), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : -99) << "output written only on success";

        // The 8-bit forms read the same texts the same way (all ASCII here
        // apart from the two non-ASCII cases, which are dropped).
        const UnicodeString u(c.text);
        bool ascii = true;
        for (char16_t ch : u) ascii = ascii && ch < 0x80;
        if (!ascii) continue;
        // Copies unit by unit, narrowing each to a byte, which loses nothing because of the ASCII
        // check above.
        const AnsiString a(u.begin(), u.end());
        int32_t va = -99, vr = -99;
        EXPECT_EQ(TryStrToIntA(a, va), c.ok);
        EXPECT_EQ(TryStrToIntRaw(a, vr), c.ok);
        EXPECT_EQ(va, c.ok ? c.value : -99);
        EXPECT_EQ(vr, c.ok ? c.value : -99);
    }
}

TEST(TryStrToInt, StringFormsEndAtNulAndDoNotSkipIt) {
    int32_t v = 0;
    // The explicit length keeps the NUL and the letters inside the string. Parsing ends at the
    // NUL, so "xyz" does not count as trailing junk, which would make the call fail.
    EXPECT_TRUE(TryStrToIntA(AnsiString("12\0xyz", 6), v));
    EXPECT_EQ(v, 12);
    EXPECT_TRUE(TryStrToIntU(UnicodeString(u"-5\0 9", 5), v));
    EXPECT_EQ(v, -5);
    // A leading NUL ends the string at once.
    EXPECT_FALSE(TryStrToIntA(AnsiString("\0" "5", 2), v));
}

TEST(TryBufToInt, SkipsNulAndBlanksUpToTheBufferEnd) {
    int32_t v = 0;
    const char bytes[] = {'\0', ' ', '5'};
    // Unlike the string forms, the buffer form passes over a leading NUL as it does a blank and
    // reaches the 5.
    EXPECT_TRUE(TryBufToInt(bytes, 3, v));
    EXPECT_EQ(v, 5);
    // One marker for the four failing calls below; none of them may touch it.
    v = 77;
    EXPECT_FALSE(TryBufToInt("   ", 3, v));
    // A zero or negative length is an empty buffer and fails like one, even though a digit lies at
    // the address.
    EXPECT_FALSE(TryBufToInt("5", 0, v));
    EXPECT_FALSE(TryBufToInt("5", -1, v));
    EXPECT_FALSE(TryBufToInt("5\0", 2, v)) << "a NUL after the digits is not the end of a buffer";
    EXPECT_EQ(v, 77);
    // The length bounds the number even when digits follow in memory.
    EXPECT_TRUE(TryBufToInt("12345", 2, v));
    EXPECT_EQ(v, 12);
}

TEST(TryStrToInt64, RangeEdges) {
    // The same edges for 64 bits. The row with 2147483648 is the first value past the 32-bit range
    // and must be accepted here.
    struct {
        const char16_t* text;
        bool ok;
        int64_t value;
    } cases[] = {
        {u"9223372036854775807", true, INT64_MAX},
        {u"-9223372036854775808", true, INT64_MIN},
        {u"9223372036854775808", false, 0},
        {u"-9223372036854775809", false, 0},
        {u"92233720368547758070", false, 0},
        {u" 2147483648", true, 2147483648LL},
        {u"", false, 0},
        {u"-", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        int64_t v = -99;
        EXPECT_EQ(TryStrToInt64U(c.text, v), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : -99);
        const UnicodeString u(c.text);
        const AnsiString a(u.begin(), u.end());
        int64_t vb = -99;
        // The length is passed without a terminator, so the buffer form has to stop by count.
        EXPECT_EQ(TryBufToInt64(a.data(), static_cast<int32_t>(a.size()), vb), c.ok);
        EXPECT_EQ(vb, c.ok ? c.value : -99);
    }
}

TEST(ParseDigits, ExactCountAndNonDigits) {
    int32_t v = -1;
    const char* text = "20240131";
    // The result points just past the digits read, so calls can be chained: four digits give 2024,
    // and the next two, "01", give 1.
    EXPECT_EQ(ParseDigits(text, 4, v), text + 4);
    EXPECT_EQ(v, 2024);
    EXPECT_EQ(ParseDigits(text + 4, 2, v), text + 6);
    EXPECT_EQ(v, 1);
    v = 5;
    // A count of zero or less reads nothing, returns the start and leaves v as it was.
    EXPECT_EQ(ParseDigits(text, 0, v), text);
    EXPECT_EQ(ParseDigits(text, -3, v), text);
    EXPECT_EQ(v, 5);
    try {
        ParseDigits("12a4", 4, v);
        FAIL() << "no exception";
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "Not digit character");
        EXPECT_STREQ(e.ClassName(), "EConvertError");
    }
    // The first two digits of "12a4" were good, yet v is still 5: the value is stored only once
    // all the digits have been read.
    EXPECT_EQ(v, 5);
    // No overflow test: modulo 2^32.
    ParseDigits("4294967297", 10, v);
    // 4294967297 - 4294967296 = 1.
    EXPECT_EQ(v, 1);
}

// ---- Decimal writers -----------------------------------------------------------

TEST(IntToStr, ExtremesAndZero) {
    // The magnitude 2147483648 does not fit an int32_t, so the smallest value cannot simply be
    // negated before its digits are written.
    EXPECT_EQ(IntToStrA(INT32_MIN), "-2147483648");
    EXPECT_EQ(IntToStrA(INT32_MAX), "2147483647");
    EXPECT_EQ(IntToStrA(0), "0");
    EXPECT_EQ(IntToStrRaw(-10), "-10");
    EXPECT_EQ(IntToStrU(INT32_MIN), u"-2147483648");
    EXPECT_EQ(IntToStrU(905), u"905");
    EXPECT_EQ(Int64ToStrA(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(Int64ToStrU(INT64_MIN), u"-9223372036854775808");
    EXPECT_EQ(Int64ToStrU(INT64_MAX), u"9223372036854775807");
}

TEST(IntToDecimalBufZ, SizeTestAndRightAlignment) {
    char buf[12];
    std::memset(buf, 'x', sizeof buf);
    // Going in, size is the room including the final NUL; coming out, it is the length of the
    // text. It is therefore set again before every call.
    int32_t size = 3;
    char* p = IntToDecimalBufZ(buf, 7, size);
    EXPECT_EQ(size, 1);
    // The text ends at the end of the room, not at its start: 3 bytes less the NUL and one digit
    // leave an offset of 1.
    EXPECT_EQ(p, buf + 1);
    EXPECT_STREQ(p, "7");
    size = 3;
    p = IntToDecimalBufZ(buf, 12, size);
    EXPECT_EQ(p, buf);
    EXPECT_STREQ(p, "12");
    size = 3;
    // Three digits and the NUL need 4 bytes; so does "-12" below, because the sign counts too.
    EXPECT_THROW(IntToDecimalBufZ(buf, 123, size), Exception);
    size = 3;
    EXPECT_THROW(IntToDecimalBufZ(buf, -12, size), Exception);
    size = 1;
    try {
        IntToDecimalBufZ(buf, 0, size);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Buffer too small");
        EXPECT_STREQ(e.ClassName(), "Exception");
    }
    // The longest 32-bit text has 11 characters, so 12 bytes just suffice and 11, tried below, do
    // not.
    size = 12;
    p = IntToDecimalBufZ(buf, INT32_MIN, size);
    EXPECT_EQ(p, buf);
    EXPECT_EQ(size, 11);
    EXPECT_STREQ(p, "-2147483648");
    size = 11;
    EXPECT_THROW(IntToDecimalBufZ(buf, INT32_MIN, size), Exception);
}

TEST(FixedDecimal, LastDigitsOfTheMagnitude) {
    // The width selects the lowest digits and the sign is dropped: 123 in width 2 gives "23", -5
    // in width 3 gives "005". Places beyond the number are filled with zeros.
    struct {
        int32_t value, width;
        const char* text;
    } cases[] = {
        {7, 4, "0007"}, {123, 2, "23"}, {-5, 3, "005"}, {0, 1, "0"}, {INT32_MIN, 10, "2147483648"},
        {INT32_MIN, 12, "002147483648"}, {59, 0, ""}, {59, -2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " width " << c.width);
        char buf[16];
        std::memset(buf, '#', sizeof buf);
        // A negative width writes nothing, just like zero.
        const int32_t written = c.width > 0 ? c.width : 0;
        EXPECT_EQ(PutFixedDecimalA(buf, c.value, c.width), buf + written);
        EXPECT_EQ(AnsiString(buf, static_cast<size_t>(written)), c.text);
        // In bounds, since the widest case writes 12 of the 16 characters; no terminator may be
        // added either.
        EXPECT_EQ(buf[written], '#') << "nothing written past the width";
        EXPECT_EQ(PutFixedDecimalRaw(buf, c.value, c.width), buf + written);
        char16_t ubuf[16];
        EXPECT_EQ(PutFixedDecimalU(ubuf, c.value, c.width), ubuf + written);
        const AnsiString a(c.text);
        EXPECT_EQ(UnicodeString(ubuf, static_cast<size_t>(written)), UnicodeString(a.begin(), a.end()));
        UnicodeString s = u"old";
        FixedDecimalU(s, c.value, c.width);
        // The old text is replaced, not appended to.
        EXPECT_EQ(s, UnicodeString(a.begin(), a.end()));
    }
}

// ---- Booleans --------------------------------------------------------------------

TEST(TryStrToBool, WordsAndNumbers) {
    // A text is either a known word or a number, where anything but zero is true. Blanks may lead
    // a number (" 2") but not a word (" on"). 99999999999 lies outside the 32-bit range that
    // TryStrToIntU accepts and still counts as true.
    struct {
        const char16_t* text;
        bool ok, value;
    } cases[] = {
        {u"on", true, true},     {u"On", true, true},     {u"Y", true, true},      {u"yes", true, true},
        {u"TRUE", true, true},   {u"t", true, true},      {u"off", true, false},   {u"0", true, false},
        {u"-1", true, true},     {u" 2", true, true},     {u"false", true, false}, {u"n", true, false},
        {u"No", true, false},    {u"F", true, false},     {u"maybe", false, false}, {u" on", false, false},
        {u"on ", false, false},  {u"", false, false},     {u"99999999999", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        // Both start values are tried, because with one alone a failed call that stored that same
        // value would go unnoticed.
        for (bool start : {false, true}) {
            bool v = start;
            EXPECT_EQ(TryStrToBoolU(c.text, v), c.ok);
            EXPECT_EQ(v, c.ok ? c.value : start);
        }
    }
}

// ---- UTF-8 ---------------------------------------------------------------------

TEST(Utf8BufToUnicode, ValidAndInvalidInput) {
    // Decoding stops at the first bad sequence and keeps what came before it. The bits are
    // combined without further checks on the form: C0 AF gives 0x2F, which is "/", and ED A0 80
    // gives the lone surrogate D800. F4 90 80 80 would be 0x110000, one past the last code point,
    // and ends the text.
    struct {
        const char* bytes;
        const char16_t* text;
    } cases[] = {
        {"abc", u"abc"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xC3\xA9x", u"\u00E9x"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"a\x80" "b", u"a"},            // stray continuation byte ends the text
        {"ab\xE2\x82", u"ab"},          // cut by the end of the buffer
        {"a\xE2\x28\xA1", u"a"},        // lead without continuation
        {"a\xF8\x88\x80\x80\x80", u"a"},  // 5-byte lead
        {"\xC0\xAF", u"/"},             // overlong forms are not rejected
        {"\xED\xA0\x80", u"\xD800"},    // nor encoded surrogates
        {"a\xF4\x90\x80\x80z", u"a"},   // above U+10FFFF
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        UnicodeString r = u"junk";
        // strlen gives the full length because no row contains a NUL; that case is tried
        // separately below.
        Utf8BufToUnicode(r, c.bytes, static_cast<int32_t>(std::strlen(c.bytes)));
        EXPECT_EQ(r, UnicodeString(c.text));
        UnicodeString s = u"junk";
        Utf8StrToUnicode(s, c.bytes);
        EXPECT_EQ(s, UnicodeString(c.text));
    }
    UnicodeString r = u"junk";
    Utf8BufToUnicode(r, "abc", 0);
    EXPECT_TRUE(r.empty());
    r = u"junk";
    Utf8BufToUnicode(r, "abc", -5);
    EXPECT_TRUE(r.empty());
    // A NUL byte is an ordinary character.
    Utf8StrToUnicode(r, AnsiString("a\0b", 3));
    EXPECT_EQ(r, UnicodeString(u"a\0b", 3));
}

TEST(Utf8DecodeRtl, InvalidSequencesBecomeQuestionMarks) {
    // In contrast to Utf8BufToUnicode, this decoder carries on after an error. Each bad sequence
    // here turns into a single question mark, even the three bytes of the surrogate, and the text
    // after it is kept.
    EXPECT_EQ(Utf8DecodeRtl("caf\xC3\xA9"), u"caf\u00E9");
    EXPECT_EQ(Utf8DecodeRtl("\xF0\x9F\x98\x80!"), u"\U0001F600!");
    EXPECT_EQ(Utf8DecodeRtl("a\x80" "b"), u"a?b");
    EXPECT_EQ(Utf8DecodeRtl("\xC0\xAF"), u"?");          // overlong
    EXPECT_EQ(Utf8DecodeRtl("\xED\xA0\x80x"), u"?x");    // surrogate
    EXPECT_EQ(Utf8DecodeRtl("x\xE2\x82"), u"x?");        // cut
    EXPECT_EQ(Utf8DecodeRtl(""), u"");
}

TEST(Utf8PrefixByteLen, CountsWholeCharacters) {
    // Four bytes but three characters: two characters take 1 + 2 = 3 bytes, and asking for nine
    // stops at the 4 bytes there are.
    const char bytes[] = "a\xC3\xA9" "b";
    EXPECT_EQ(Utf8PrefixByteLen(bytes, 4, 2), 3);
    EXPECT_EQ(Utf8PrefixByteLen(bytes, 4, 1), 1);
    EXPECT_EQ(Utf8PrefixByteLen(bytes, 4, 3), 4);
    EXPECT_EQ(Utf8PrefixByteLen(bytes, 4, 9), 4);
    EXPECT_EQ(Utf8PrefixByteLen(bytes, 4, 0), 0);
    EXPECT_EQ(Utf8PrefixByteLen(bytes, 0, 2), 0);
    // The continuation bytes are taken only within the length.
    EXPECT_EQ(Utf8PrefixByteLen("\xE2\x82\xAC", 2, 1), 2);
}

TEST(Utf8LengthU, CountsUnitByUnit) {
    EXPECT_EQ(Utf8LengthU(u""), 0);
    EXPECT_EQ(Utf8LengthU(u"a\u00E9\u20AC"), 1 + 2 + 3);
    // Each half of the surrogate pair is counted as a unit of 3 bytes, although the character
    // takes 4 in real UTF-8. The result is thus no exact size for such text.
    EXPECT_EQ(Utf8LengthU(u"\U0001F600"), 6);
    EXPECT_EQ(Utf8LengthU(u"\u07FF\u0800"), 2 + 3);
}

// ---- Control characters ----------------------------------------------------------

TEST(ControlChars, DetectAndEscape) {
    // Tab, DEL and bytes from 0x80 up do not count as control characters. The last of these would
    // be negative in a signed char, so a plain "less than 32" test would catch it wrongly.
    EXPECT_FALSE(HasControlChars("a\tb\x7F\xFF", 5));
    EXPECT_TRUE(HasControlChars("a\rb", 3));
    EXPECT_TRUE(HasControlChars("\x1F", 1));
    EXPECT_TRUE(HasControlChars("ab\0", 3));
    EXPECT_FALSE(HasControlChars("\n", 0));

    // The backslash is escaped too, so one in the source cannot be mistaken for the start of an
    // escape.
    EXPECT_EQ(EscapeControlCharsU(u"a\r\n\\"), u"a\\x000D\\x000A\\x005C");
    // A tab is escaped here although HasControlChars lets it pass, so the two functions do not
    // share one set of characters.
    EXPECT_EQ(EscapeControlCharsU(u"\t"), u"\\x0009");
    EXPECT_EQ(EscapeControlCharsU(UnicodeString(u"\0", 1)), u"\\x0000");
    EXPECT_EQ(EscapeControlCharsU(u"\x7F\u00E9 ok"), u"\x7F\u00E9 ok");
    EXPECT_EQ(EscapeControlCharsU(u""), u"");
    EXPECT_TRUE(CommandChannelAvailable());
}

// ---- Trims -------------------------------------------------------------------------

TEST(Trims, EightBitBlanksAreBytesUpTo32) {
    EXPECT_EQ(TrimA(" \t\r\nab c\x01\x20"), "ab c");
    // A NUL is trimmed like any other byte up to 32, which is why the length is given explicitly.
    EXPECT_EQ(TrimA(AnsiString("\0x\0", 3)), "x");
    // 0xA0 is negative where char is signed; it must be compared as an unsigned byte or it would
    // be trimmed.
    EXPECT_EQ(TrimA("\xA0x"), "\xA0x");
    EXPECT_EQ(TrimRaw("   "), "");
    EXPECT_EQ(TrimRaw("x"), "x");
    EXPECT_EQ(TrimLeftU(u" \t x \t"), u"x \t");
    EXPECT_EQ(TrimLeftU(u"\u00A0x"), u"\u00A0x");
}

TEST(Trims, BufferSpansInPlace) {
    const char* text = "   ";
    const char* p = text;
    int32_t len = 3;
    // TrimBuf changes both arguments and returns the new length; the text itself is not moved.
    EXPECT_EQ(TrimBuf(p, len), 0);
    EXPECT_EQ(len, 0);

    text = "x\t";
    p = text;
    len = 2;
    EXPECT_EQ(TrimBuf(p, len), 1);
    EXPECT_EQ(p, text);

    text = "\n ab \r";
    p = text;
    len = 6;
    EXPECT_EQ(TrimBuf(p, len), 2);
    EXPECT_EQ(p, text + 2);

    // Both are set back because the call before moved them. Trimming only the left side keeps the
    // trailing blank and "\r": 6 - 2 = 4.
    p = text;
    len = 6;
    EXPECT_EQ(TrimLeftBuf(p, len), 4);
    EXPECT_EQ(p, text + 2);

    p = text;
    // A negative length is treated as empty and the pointer stays put.
    len = -4;
    EXPECT_EQ(TrimBuf(p, len), 0);
    EXPECT_EQ(p, text);

    // The same call has to accept a pointer to writable characters as well.
    char mutableText[] = " z ";
    char* mp = mutableText;
    len = 3;
    EXPECT_EQ(TrimBuf(mp, len), 1);
    EXPECT_EQ(mp, mutableText + 1);
}

TEST(IsMemNonZero, FindsAnyNonZeroByte) {
    // Nine bytes are one more than a 64-bit word, so a scan that goes word by word must still look
    // at the byte left over. With length 8 that byte is outside and must be ignored.
    const unsigned char zeros[9] = {};
    unsigned char last[9] = {};
    last[8] = 1;
    EXPECT_FALSE(IsMemNonZero(zeros, 9));
    EXPECT_TRUE(IsMemNonZero(last, 9));
    EXPECT_FALSE(IsMemNonZero(last, 8));
    EXPECT_FALSE(IsMemNonZero(last, 0));
}

// ---- Standard error redirection ----------------------------------------------------

class StderrRedirect : public testing::Test {
protected:
    void SetUp() override {
        // An empty TMPDIR is treated like an unset one; otherwise the file would land in the root
        // directory.
        const char* tmp = std::getenv("TMPDIR");
        path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/nuv_types_stderr_XXXXXX";
        // mkstemp replaces the six X characters in place, so path_ holds the real name from here
        // on.
        int fd = mkstemp(path_.data());
        ASSERT_GE(fd, 0);
        ::write(fd, "old content\n", 12);
        close(fd);
    }
    void TearDown() override { unlink(path_.c_str()); }
    std::string Content() { return test::GetFile(path_); }
    std::string path_;
};

TEST_F(StderrRedirect, FileTruncatedAndRestored) {
    // The result is a descriptor that keeps the original standard error; RestoreStderr needs it to
    // undo the redirection and closes it.
    const int saved = RedirectStderrToFile(path_);
    ASSERT_GE(saved, 0);
    // Written straight to the descriptor, so no stdio buffer can hold the text back past the
    // restore.
    EXPECT_EQ(::write(STDERR_FILENO, "to file\n", 8), 8);
    RestoreStderr(saved);
    // An exact match also proves the truncation: the fixture's old content must be gone.
    EXPECT_EQ(Content(), "to file\n");
    EXPECT_EQ(fcntl(saved, F_GETFD), -1) << "the saved descriptor is closed";
    // Descriptor 2 is the original again: it is not our file any more.
    struct stat a{}, b{};
    ASSERT_EQ(fstat(STDERR_FILENO, &a), 0);
    ASSERT_EQ(stat(path_.c_str(), &b), 0);
    // Inode numbers are unique within one device only, so a file is identified by both values
    // together.
    EXPECT_FALSE(a.st_ino == b.st_ino && a.st_dev == b.st_dev);
}

TEST_F(StderrRedirect, NullAndFailures) {
    const int saved = RedirectStderrToNull();
    ASSERT_GE(saved, 0);
    EXPECT_EQ(::write(STDERR_FILENO, "gone\n", 5), 5);
    RestoreStderr(saved);

    // The directory does not exist, so opening fails. The -1 may go straight to RestoreStderr, so
    // a caller can restore without checking the result first.
    EXPECT_EQ(RedirectStderrToFile("/nonexistent-dir-xyz/file"), -1);
    RestoreStderr(-1);  // nothing happens
    // Descriptor 2 must still be open after the failed redirect.
    EXPECT_NE(fcntl(STDERR_FILENO, F_GETFD), -1);
}

}  // namespace
}  // namespace nuv
