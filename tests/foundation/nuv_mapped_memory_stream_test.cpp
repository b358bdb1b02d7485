/*
 * Checks a stream that reads from a caller's memory block without copying it. Reads advance the
 * position and stop at the block's end, seeks may leave the block, and writes are refused with a
 * count of 0.
 */
#include "foundation/nuv_mapped_memory_stream.h"

#include <gtest/gtest.h>

#include <cstring>

namespace nuv {
namespace {

TEST(MappedMemoryStream, ReadsNeverPassTheEndOfTheBlock) {
    const char block[] = "0123456789";
    // The size leaves out the literal's terminating zero, so 10 is the end.
    TMappedMemoryStream s(block, 10);
    EXPECT_EQ(s.GetSize(), 10);
    char buf[16] = {};
    EXPECT_EQ(s.Read(buf, 4), 4);
    EXPECT_EQ(std::memcmp(buf, "0123", 4), 0);
    EXPECT_EQ(s.GetPosition(), 4);
    EXPECT_EQ(s.Read(buf, 16), 6);  // only what remains
    EXPECT_EQ(std::memcmp(buf, "456789", 6), 0);
    EXPECT_EQ(s.Read(buf, 16), 0);
    EXPECT_EQ(s.Read(buf, 0), 0);
    EXPECT_EQ(s.Read(buf, -3), 0);
}

TEST(MappedMemoryStream, SeekFromEachOrigin) {
    const char block[] = "abcdef";
    TMappedMemoryStream s(block, 6);
    struct Case {
        int64_t offset;
        TSeekOrigin origin;
        int64_t position;
        int32_t readable;
    } cases[] = {
        {2, TSeekOrigin::soBeginning, 2, 4}, {-1, TSeekOrigin::soEnd, 5, 1},
        {0, TSeekOrigin::soEnd, 6, 0},       {10, TSeekOrigin::soBeginning, 10, 0},
        {-8, TSeekOrigin::soCurrent, 2, 4},  {-5, TSeekOrigin::soBeginning, -5, 0},
    };
    char buf[8];
    for (const auto& c : cases) {
        EXPECT_EQ(s.Seek(c.offset, c.origin), c.position);
        EXPECT_EQ(s.Read(buf, 8), c.readable) << c.position;
        // Undoes any advance made by Read, so the soCurrent row starts from the position before
        // it: 10 - 8 = 2.
        s.SetPosition(c.position);
    }
}

TEST(MappedMemoryStream, WritesNothing) {
    char block[] = "keep";
    TMappedMemoryStream s(block, 4);
    EXPECT_EQ(s.Write("XXXX", 4), 0);
    EXPECT_EQ(std::memcmp(block, "keep", 4), 0);
    EXPECT_EQ(s.GetPosition(), 0);
    // Writing through the base class must be refused as well.
    TStream& base = s;
    EXPECT_EQ(base.Write("Y", 1), 0);
    EXPECT_EQ(s.Memory(), block);
}

}  // namespace
}  // namespace nuv
