/*
 * Checks two growable text builders, TStringBldU for UTF-16 and TStringBldA for 8-bit text,
 * against exact capacities and contents. A builder is started with Init, filled through the Append
 * calls, and read through ToString on the UTF-16 side or Data and Length on the 8-bit side. The
 * 8-bit builder holds a raw block with a NUL after the text, so its tests also follow the
 * ownership of that block through Clear, Done, Reset, a second Init and moves.
 */
#include "foundation/nuv_str_bld.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

using namespace nuv;

namespace {

// Copies by Length instead of stopping at a NUL, so text with zero bytes inside, as some TLV
// values have, is compared whole.
AnsiString Text(const TStringBldA& b) { return AnsiString(b.Data, static_cast<size_t>(b.Length)); }

// The builder's invariant after every operation.
void ExpectNulTerminated(const TStringBldA& b) {
    // The ASSERT checks come first because a failure there leaves this helper before Data[Length]
    // is read. They end only the helper, not the calling test.
    ASSERT_NE(b.Data, nullptr);
    ASSERT_GE(b.Capacity, b.Length + 1);
    EXPECT_EQ(b.Data[b.Length], '\0');
}

// ---- UTF-16 builder ---------------------------------------------------------

TEST(StringBldU, InitialCapacity) {
    // Requests below 64 give 128; the larger rows fit (n + n/2 + 63) & ~63. 65 gives 160, rounded
    // down to 128, and 86 is the first to reach 192, since 86 + 43 + 63 = 192.
    const std::pair<int32_t, int32_t> cases[] = {
        {-5, 128}, {0, 128}, {10, 128}, {64, 128}, {65, 128}, {86, 192}, {100, 192}, {300, 512},
    };
    for (const auto& [n, cap] : cases) {
        TStringBldU b;
        b.Init(n);
        EXPECT_EQ(b.Capacity, cap) << "Init(" << n << ")";
        EXPECT_EQ(static_cast<int32_t>(b.Buffer.size()), cap);
        EXPECT_EQ(b.Length, 0);
    }
}

TEST(StringBldU, GrowsByHalfInMultiplesOf64AndKeepsContent) {
    TStringBldU b;
    b.Init(10);
    std::u16string expect;
    // 128 characters fill the block exactly. This builder keeps no room for a NUL, so only the
    // 129th character makes it grow.
    for (int i = 0; i < 128; ++i) {
        b.AppendChar(static_cast<char16_t>(u'a' + i % 26));
        expect.push_back(static_cast<char16_t>(u'a' + i % 26));
    }
    EXPECT_EQ(b.Capacity, 128);
    b.AppendChar(u'!');
    expect.push_back(u'!');
    EXPECT_EQ(b.Capacity, 256);  // (129 + 64 + 63) & ~63
    EXPECT_EQ(b.ToString(), expect);

    // One big append: needed 129 + 300 = 429 -> (429 + 214 + 63) & ~63 = 704.
    const std::u16string big(300, u'z');
    b.AppendStr(big);
    EXPECT_EQ(b.Capacity, 704);
    EXPECT_EQ(b.ToString(), expect + big);
}

TEST(StringBldU, AppendsBuildTheExpectedText) {
    TStringBldU b;
    b.Init(0);
    b.AppendStr(u"Client");
    b.AppendColonSpace();
    b.AppendInt(-42);
    b.AppendSpace();
    b.AppendInt(INT32_MIN);
    b.AppendSpaceStr(u"x\u00e9\U0001F600");
    // An empty AppendStr adds nothing, but an empty AppendSpaceStr still writes its blank, which
    // is the one before the bar in the expected text.
    b.AppendStr(u"");
    b.AppendSpaceStr(u"");
    b.AppendChar(u'|');
    b.AppendInt64(INT64_MIN);
    b.AppendSpace();
    b.AppendInt64(INT64_MAX);
    b.AppendSpace();
    b.AppendInt(0);
    EXPECT_EQ(b.ToString(), u"Client: -42 -2147483648 x\u00e9\U0001F600 |"
                            u"-9223372036854775808 9223372036854775807 0");
}

TEST(StringBldU, ToStringLeavesBuilderAndLengthZeroClears) {
    TStringBldU b;
    b.Init(0);
    b.AppendStr(u"abc");
    EXPECT_EQ(b.ToString(), u"abc");
    EXPECT_EQ(b.ToString(), u"abc");
    // Setting the Length field to 0 empties this builder: the next append writes from the start
    // and the block is kept.
    b.Length = 0;
    b.AppendStr(u"de");
    EXPECT_EQ(b.ToString(), u"de");
    EXPECT_EQ(b.Capacity, 128);
}

// ---- 8-bit builder ----------------------------------------------------------

TEST(StringBldA, InitialCapacity) {
    // From 64 up the rows fit (n + 31) & ~15, without the extra quarter that later growth adds:
    // 256 gives 287, rounded down to 272. Smaller and negative requests give 80.
    const std::pair<int32_t, int32_t> cases[] = {
        {-1, 80}, {0, 80}, {63, 80}, {64, 80}, {65, 96}, {256, 272}, {1000, 1024},
    };
    for (const auto& [n, cap] : cases) {
        TStringBldA b;
        b.Init(n);
        EXPECT_EQ(b.Capacity, cap) << "Init(" << n << ")";
        EXPECT_EQ(b.Length, 0);
        ExpectNulTerminated(b);
        b.Done();
    }
}

TEST(StringBldA, GrowsOnceWhenTheNulNoLongerFits) {
    TStringBldA b;
    b.Init(0);
    for (int i = 0; i < 79; ++i) b.AppendChar(static_cast<char>('0' + i % 10));
    EXPECT_EQ(b.Capacity, 80);
    b.AppendChar('x');  // 80 bytes need 81 with the NUL
    EXPECT_EQ(b.Capacity, 128);  // (80 + 20 + 31) & ~15
    EXPECT_EQ(b.Length, 80);
    ExpectNulTerminated(b);
    AnsiString expect;
    for (int i = 0; i < 79; ++i) expect.push_back(static_cast<char>('0' + i % 10));
    EXPECT_EQ(Text(b), expect + "x");
    b.Done();
}

TEST(StringBldA, EveryAppendKeepsTheNul) {
    TStringBldA b;
    b.Init(0);
    // Fill with a marker so a missing NUL would show.
    std::memset(b.Data, 'Q', static_cast<size_t>(b.Capacity));
    // The marker has also overwritten the NUL that Init wrote, so the invariant is broken until
    // Clear puts a new one at index 0.
    b.Clear();
    ExpectNulTerminated(b);
    b.AppendChar('a');
    ExpectNulTerminated(b);
    b.AppendCRLF();
    ExpectNulTerminated(b);
    b.AppendHexByte(0x0F);
    ExpectNulTerminated(b);
    b.AppendBuf("xyz", 3);
    ExpectNulTerminated(b);
    b.AppendInt(-7);
    ExpectNulTerminated(b);
    b.AppendTag("T", "v");
    ExpectNulTerminated(b);
    b.AppendTLV('K', "ab");
    ExpectNulTerminated(b);
    b.StripTrailingCR();
    ExpectNulTerminated(b);
    EXPECT_EQ(Text(b), AnsiString("a\r\n0Fxyz-7<T>v</T>K02ab"));
    EXPECT_STREQ(b.Data, "a\r\n0Fxyz-7<T>v</T>K02ab");
    b.Done();
}

TEST(StringBldA, NumbersAndHexBytes) {
    TStringBldA b;
    b.Init(0);
    const int32_t values[] = {0, 7, -1, 2147483647, INT32_MIN};
    for (int32_t v : values) {
        b.Clear();
        b.AppendInt(v);
        EXPECT_EQ(Text(b), std::to_string(v));
    }
    b.Clear();
    const uint8_t bytes[] = {0x00, 0x0A, 0xA0, 0xFF, 0x5C};
    for (uint8_t x : bytes) b.AppendHexByte(x);
    EXPECT_EQ(Text(b), "000AA0FF5C");
    b.Done();
}

TEST(StringBldA, StripTrailingCR) {
    // At most one CR goes, and only if it is the very last byte: two become one, and a CR before
    // LF stays.
    const std::pair<const char*, const char*> cases[] = {
        {"line\r\r", "line\r"}, {"line\r", "line"}, {"line", "line"},
        {"\r", ""},            {"", ""},          {"a\r\n", "a\r\n"},
    };
    TStringBldA b;
    b.Init(0);
    for (const auto& [in, out] : cases) {
        b.Clear();
        b.AppendBuf(in, static_cast<int32_t>(std::strlen(in)));
        b.StripTrailingCR();
        EXPECT_EQ(Text(b), out) << "from \"" << in << "\"";
        ExpectNulTerminated(b);
    }
    b.Done();
}

TEST(StringBldA, TagsAreNotEscaped) {
    TStringBldA b;
    b.Init(0);
    b.AppendTag("A", "1");
    EXPECT_EQ(b.Length, 8);
    EXPECT_EQ(Text(b), "<A>1</A>");
    b.Clear();
    b.AppendTag("ID", "");
    b.AppendTag("X", "<&>");
    EXPECT_EQ(Text(b), "<ID></ID><X><&></X>");
    // A value big enough to force growth inside the one step.
    b.Clear();
    const AnsiString v(500, 'v');
    b.AppendTag("NAME", v);
    EXPECT_EQ(Text(b), "<NAME>" + v + "</NAME>");
    ExpectNulTerminated(b);
    b.Done();
}

TEST(StringBldA, TlvLengthPrefixes) {
    struct Case {
        size_t length;
        const char* prefix;
    };
    // Lengths up to 127 are one byte written as two hex digits. Above that, the first byte is 0x80
    // plus the number of length bytes, which follow high byte first: 70000 is 0x011170, so three
    // bytes follow 83. The rows sit on both sides of 128, 256 and 65536.
    const Case cases[] = {
        {0, "00"},         {5, "05"},           {127, "7F"},           {128, "8180"},
        {200, "81C8"},     {255, "81FF"},       {256, "820100"},       {65535, "82FFFF"},
        {65536, "83010000"}, {70000, "83011170"},
    };
    TStringBldA b;
    b.Init(0);
    for (const Case& c : cases) {
        b.Clear();
        AnsiString value(c.length, '\0');
        for (size_t i = 0; i < c.length; ++i) value[i] = static_cast<char>(i * 13);
        b.AppendTLV(0x41, value);
        const AnsiString expect = AnsiString("A") + c.prefix + value;
        EXPECT_EQ(Text(b), expect) << "length " << c.length;
        ExpectNulTerminated(b);
    }
    b.Done();
}

TEST(StringBldA, TlvFourByteLength) {
    // 2^24 bytes need the four-byte form.
    TStringBldA b;
    b.Init(0);
    const AnsiString value(size_t{1} << 24, 'z');
    b.AppendTLV(0x01, value);
    EXPECT_EQ(b.Length, (1 << 24) + 2 * 4 + 3);
    // The literal is split because the digits after \x01 would otherwise be read as part of the
    // hex escape.
    EXPECT_EQ(AnsiString(b.Data, 11), AnsiString("\x01") + "8401000000");
    EXPECT_EQ(b.Data[b.Length - 1], 'z');
    ExpectNulTerminated(b);
    b.Done();
}

TEST(StringBldA, LengthControl) {
    TStringBldA b;
    b.Init(0);
    b.AppendBuf("abc", 3);
    b.Extend(0);
    b.Extend(-3);
    b.AppendBuf("zz", 0);
    b.AppendBuf("zz", -1);
    EXPECT_EQ(Text(b), "abc");

    // Extend moves Length and the NUL on by two but leaves the new bytes for the caller to write
    // through Data before the text is read.
    b.Extend(2);
    EXPECT_EQ(b.Length, 5);
    ExpectNulTerminated(b);
    b.Data[3] = 'd';
    b.Data[4] = 'e';
    EXPECT_EQ(Text(b), "abcde");

    b.SetLength(2);
    EXPECT_STREQ(b.Data, "ab");
    b.SetLength(200);  // grows: (200 + 50 + 31) & ~15
    EXPECT_EQ(b.Capacity, 272);
    EXPECT_EQ(b.Length, 200);
    EXPECT_EQ(AnsiString(b.Data, 2), "ab");  // content kept
    ExpectNulTerminated(b);

    b.SetLength(-4);  // never writes before the block
    EXPECT_EQ(b.Length, 0);
    ExpectNulTerminated(b);
    b.Done();
}

TEST(StringBldA, GrowMakesRoomAndKeepsContent) {
    TStringBldA b;
    b.Init(0);
    b.AppendBuf("keep", 4);
    b.Grow(79);  // 79 + NUL fits in 80
    EXPECT_EQ(b.Capacity, 80);
    b.Grow(1023);  // (1023 + 255 + 31) & ~15
    EXPECT_EQ(b.Capacity, 1296);
    EXPECT_EQ(Text(b), "keep");
    ExpectNulTerminated(b);
    char* const data = b.Data;
    // 4 + 1019 = 1023, just the length Grow was asked for, so the block must not move.
    for (int i = 0; i < 1019; ++i) b.AppendChar('.');
    EXPECT_EQ(b.Data, data) << "grew although there was room";
    b.Done();
}

TEST(StringBldA, ClearKeepsTheBlockAndDoneReleases) {
    TStringBldA b;
    b.Init(0);
    for (int i = 0; i < 500; ++i) b.AppendChar('x');
    const int32_t cap = b.Capacity;
    char* const data = b.Data;
    b.Clear();
    EXPECT_EQ(b.Length, 0);
    EXPECT_EQ(b.Capacity, cap);
    EXPECT_EQ(b.Data, data);
    EXPECT_STREQ(b.Data, "");
    for (int i = 0; i < 500; ++i) b.AppendChar('y');
    EXPECT_EQ(b.Data, data) << "a refilled builder allocated again";
    b.Done();
    EXPECT_EQ(b.Data, nullptr);
    EXPECT_EQ(b.Capacity, 0);
    EXPECT_EQ(b.Length, 0);
    b.Done();  // twice is harmless
}

TEST(StringBldA, ReinitAndMoveDoNotLeakOrShare) {
    TStringBldA a;
    a.Init(0);
    a.AppendBuf("first", 5);
    a.Init(300);  // the old block is released (the leak checker sees it)
    EXPECT_EQ(a.Length, 0);
    a.AppendBuf("second", 6);

    TStringBldA b(std::move(a));
    EXPECT_EQ(a.Data, nullptr);
    EXPECT_EQ(Text(b), "second");

    TStringBldA c;
    // c owns a block before the assignment, so the move has an old block to give up as well as a
    // new one to take over.
    c.Init(0);
    c = std::move(b);
    EXPECT_EQ(Text(c), "second");
    EXPECT_EQ(b.Data, nullptr);
}

TEST(StringBldA, ResetForgetsWithoutFreeing) {
    TStringBldA b;
    b.Init(0);
    // The pointer has to be saved before Reset, which nulls Data. The delete[] below is right only
    // while the builder gets its block from new char[].
    char* const block = b.Data;
    b.Reset();
    EXPECT_EQ(b.Data, nullptr);
    EXPECT_EQ(b.Capacity, 0);
    delete[] block;  // the owner of the forgotten block frees it
}

TEST(StringBldA, ImpossibleSizeRaisesAndLeavesTheBuilder) {
    TStringBldA b;
    b.Init(0);
    b.AppendBuf("abc", 3);
    // INT32_MAX overflows int32_t once the NUL is added, INT32_MAX - 1 once the extra quarter is,
    // and Extend when it adds the current length of 3. The throw has to come before a field
    // changes, as the checks below compare the old state.
    EXPECT_THROW(b.Grow(INT32_MAX), EOutOfMemory);
    EXPECT_THROW(b.SetLength(INT32_MAX - 1), EOutOfMemory);
    EXPECT_THROW(b.Extend(INT32_MAX), EOutOfMemory);
    EXPECT_EQ(Text(b), "abc");
    EXPECT_EQ(b.Capacity, 80);
    ExpectNulTerminated(b);
    b.Done();
}

}  // namespace
