#include "foundation/nuv_buffer_types.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nuv {
namespace {

struct SplitCase {
    std::string text;
    int maxFields;
    int result;
    std::vector<std::string> fields;  // the first `result` entries
};

TEST(SplitBufferFields, SplitsAtTheDelimiter) {
    const SplitCase cases[] = {
        {"a||b", 5, 3, {"a", "", "b"}},
        {"a|", 5, 2, {"a", ""}},
        {"", 5, 0, {}},
        {"|", 5, 2, {"", ""}},
        {"x|y|z", 2, 2, {"x", "y"}},
        {"x|y|\r", 2, 2, {"x", "y"}},  // not examined past the last field
        {"a|", 1, 1, {"a"}},           // no room for the trailing empty field
        {"one\ttab|two", 5, 2, {"one\ttab", "two"}},
        {"abc", 3, 1, {"abc"}},
        {"a\rb|c", 5, -2, {}},
        {"a|b\nc", 5, -2, {}},
        {"a|\x01", 5, -2, {}},
        {"a|b", 0, 0, {}},
    };
    for (const SplitCase& c : cases) {
        std::vector<TSplitBufferField> f(8, TSplitBufferField{nullptr, -7});
        TSplitBufferRec rec{c.text.data(), f.data(), static_cast<int32_t>(c.text.size()), c.maxFields, '|'};
        ASSERT_EQ(SplitBufferFields(rec), c.result) << c.text;
        if (c.result < 0) continue;
        for (int i = 0; i < c.result; ++i) EXPECT_EQ(std::string(f[i].Ptr, f[i].Len), c.fields[i]) << c.text;
        // The rest up to the maximum are empty, at the stop position, inside the text.
        for (int i = c.result; i < c.maxFields; ++i) {
            EXPECT_EQ(f[i].Len, 0) << c.text;
            EXPECT_GE(f[i].Ptr, c.text.data());
            EXPECT_LE(f[i].Ptr, c.text.data() + c.text.size());
        }
        for (int i = c.maxFields; i < 8; ++i) EXPECT_EQ(f[i].Len, -7) << "wrote past the array";
    }
}

TEST(SplitBufferFields, NeverReadsPastTheLength) {
    // The text continues in memory; only the first 3 bytes count.
    const char text[] = "a|b|ccc";
    TSplitBufferField f[4];
    TSplitBufferRec rec{text, f, 3, 4, '|'};
    ASSERT_EQ(SplitBufferFields(rec), 2);
    EXPECT_EQ(std::string(f[1].Ptr, f[1].Len), "b");
}

}  // namespace
}  // namespace nuv
