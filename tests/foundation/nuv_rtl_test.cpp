/*
 * Checks class names carried by exceptions, formatting of long texts, and the UTF-16 side of the
 * iconv backend.
 */
#include "foundation/nuv_rtl.h"
#include "foundation/nuv_iconv_backend.h"

#include <gtest/gtest.h>

#include <cstring>

namespace nuv {
namespace {

NUV_DECLARE_EXCEPTION(ETestBase, Exception);
NUV_DECLARE_EXCEPTION(ETestChild, ETestBase);

TEST(Rtl, ExceptionsCarryTheirClassName) {
    try {
        throw ETestChild("went wrong");
    } catch (const ETestBase& e) {
        // Caught through the base class, the exception must still name the class that was thrown.
        EXPECT_STREQ(e.ClassName(), "ETestChild");
        EXPECT_EQ(ExceptionEventText(e), "ETestChild: went wrong");
    }
    EXPECT_EQ(ExceptionEventText(std::runtime_error("x")), "Exception: x");
}

TEST(Rtl, FormatGrowsPastItsSmallBuffer) {
    EXPECT_EQ(FormatA("error [%d] of reading file \"%s\"", 2, "a"), "error [2] of reading file \"a\"");
    // With the brackets the result has 1002 characters, and none may be cut off.
    std::string longArg(1000, 'x');
    EXPECT_EQ(FormatA("<%s>", longArg.c_str()), "<" + longArg + ">");
}

TEST(IconvBackend, Utf16SideTakesSurrogatePairs) {
    iconv_backend::Handle h = iconv_backend::Open("UTF-8", iconv_backend::Utf16SideName());
    ASSERT_NE(h, nullptr);
    // The units D83D DE00, low byte first, form the pair for U+1F600, which is F0 9F 98 80 in
    // UTF-8.
    char src[4] = {'\x3d', '\xd8', '\x00', '\xde'};
    char dst[8] = {};
    char* in = src;
    char* out = dst;
    size_t inLeft = 4, outLeft = 8;
    EXPECT_NE(iconv_backend::Convert(h, &in, &inLeft, &out, &outLeft), static_cast<size_t>(-1));
    EXPECT_EQ(std::memcmp(dst, "\xF0\x9F\x98\x80", 4), 0);
    iconv_backend::Close(h);
}

}  // namespace
}  // namespace nuv
