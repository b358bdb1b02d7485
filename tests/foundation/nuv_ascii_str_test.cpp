/*
 * Runs the ASCII case, ASCII test and width conversion helpers on fixed literals and compares the
 * results exactly, with empty, zero-length and embedded-NUL inputs beside the ordinary ones.
 */
#include "foundation/nuv_ascii_str.h"

#include <gtest/gtest.h>

namespace nuv {
namespace {

TEST(AsciiCase, OnlyTheAsciiLettersChange) {
    EXPECT_EQ(AsciiUpperU(u"az\u00E9\u0431AZ-@[`{"), u"AZ\u00E9\u0431AZ-@[`{");
    EXPECT_EQ(AsciiLowerU(u"ABC-Z\u00C9\u0411"), u"abc-z\u00C9\u0411");
    EXPECT_EQ(AsciiUpperA("utf-8 \xE9\xFF"), "UTF-8 \xE9\xFF");
    EXPECT_EQ(AsciiUpperA(""), "");
    EXPECT_EQ(AsciiLowerU(u""), u"");
}

TEST(AsciiTest, HighBytesAreNotAscii) {
    EXPECT_TRUE(IsAsciiA(""));
    EXPECT_TRUE(IsAsciiA(AnsiString("a\0\x7F", 3)));
    EXPECT_FALSE(IsAsciiA("a\x80"));
    EXPECT_FALSE(IsAsciiRaw("\xFF"));
    EXPECT_TRUE(IsAsciiBuf("ab\xE9", 2));
    EXPECT_FALSE(IsAsciiBuf("ab\xE9", 3));
    EXPECT_TRUE(IsAsciiBuf("\xE9", 0));
}

TEST(Width, NarrowTakesLowBytesWidenZeroExtends) {
    // U+0141 becomes 0x41, since the high byte is dropped. The expected literal is split because
    // the hex escape would otherwise take the following a as another digit.
    EXPECT_EQ(NarrowU(u"\u0141a\u00E9"), "\x41" "a\xE9");
    EXPECT_EQ(WidenA("\xE9\x00z"), u"\u00E9");  // literal stops at the NUL
    EXPECT_EQ(WidenRaw(AnsiString("\xE9\0z", 3)), UnicodeString(u"\u00E9\0z", 3));
    EXPECT_EQ(WidenBuf("\x80\xFF", 2), u"\u0080\u00FF");
    EXPECT_EQ(WidenBuf("x", 0), u"");
    EXPECT_EQ(WidenBuf("x", -1), u"");

    // The # filler shows how far each call wrote: after a count of 3 the fourth byte must still be
    // #. The returned pointer is one past the last byte written.
    char bytes[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(NarrowToBuf(bytes, u"\u0141b\u00FF", 3), bytes + 3);
    EXPECT_EQ(AnsiString(bytes, 4), "\x41" "b\xFF#");
    EXPECT_EQ(NarrowToBuf(bytes, u"z", 0), bytes);

    char16_t units[3] = {u'#', u'#', u'#'};
    EXPECT_EQ(WidenToBuf(units, "\xE9q", 2), units + 2);
    EXPECT_EQ(UnicodeString(units, 3), u"\u00E9q#");
    EXPECT_EQ(WidenToBuf(units, "z", -1), units);
}

}  // namespace
}  // namespace nuv
