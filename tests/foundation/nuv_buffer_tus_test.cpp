/*
 * Drives the byte ring through its size rounding, wrap-around and refusal paths. Input comes from
 * Seq as runs of consecutive byte values, so a lost, doubled or misplaced byte shows up in a
 * comparison. The error cases check both the message and that the held bytes are still intact
 * afterwards.
 */
#include "foundation/nuv_buffer_tus.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace nuv {
namespace {

std::vector<uint8_t> Seq(int from, int n) {
    std::vector<uint8_t> v;
    for (int i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(from + i));
    return v;
}

TEST(BufferThreadUnSafe, SizeIsAtLeast8AndAMultipleOf8) {
    // Sizes go up to the next multiple of 8, with 8 as the floor: 9 gives 16, 4097 gives 513 * 8 =
    // 4104, and -3 gives 8.
    const struct {
        int32_t asked, size;
    } cases[] = {{-3, 8}, {0, 8}, {7, 8}, {8, 8}, {9, 16}, {10, 16}, {16, 16}, {4097, 4104}};
    for (const auto& c : cases) {
        TNuvBufferThreadUnSafe b(c.asked);
        EXPECT_EQ(b.Size(), c.size) << c.asked;
        EXPECT_EQ(b.Count(), 0);
    }
}

TEST(BufferThreadUnSafe, KeepsByteOrderAcrossTheWrap) {
    TNuvBufferThreadUnSafe b(10);  // 16 bytes
    auto a = Seq(0, 12), c = Seq(100, 10);
    b.Write(a.data(), 12);
    std::vector<uint8_t> out(16);
    b.Read(out.data(), 8);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 8), Seq(0, 8));
    b.Write(c.data(), 10);  // 4 held from 8..11; these wrap past the end
    // Of the 10 new bytes four fill positions 12 to 15 and six continue at 0 to 5, giving 4 + 10 =
    // 14 held.
    EXPECT_EQ(b.Count(), 14);
    b.Read(out.data(), 14);
    std::vector<uint8_t> expect = Seq(8, 4);
    expect.insert(expect.end(), c.begin(), c.end());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 14), expect);
    EXPECT_EQ(b.Count(), 0);

    // Filled to the brim and emptied again, in uneven pieces.
    for (int round = 0; round < 10; ++round) {
        auto x = Seq(round * 16, 16);
        b.Write(x.data(), 5);
        b.Write(x.data() + 5, 11);
        EXPECT_EQ(b.Count(), 16);
        b.Read(out.data(), 3);
        b.Read(out.data() + 3, 13);
        EXPECT_EQ(out, x);
    }
}

TEST(BufferThreadUnSafe, ShortReadsAndOverfullWritesRaiseAndChangeNothing) {
    TNuvBufferThreadUnSafe b(8);
    auto x = Seq(1, 8);
    b.Write(x.data(), 6);
    uint8_t out[16];
    try {
        // Six bytes are held and two are free, so reading 7 and writing 3 each miss by one;
        // neither may be carried out in part.
        b.Read(out, 7);
        ADD_FAILURE();
    } catch (const ENuvBufferNotEnoughtData& e) {
        EXPECT_EQ(e.Message(), "Not enough data in buffer");
    }
    try {
        b.Write(x.data(), 3);
        ADD_FAILURE();
    } catch (const ENuvBufferNotEnoughtFreeSpace& e) {
        EXPECT_EQ(e.Message(), "Not enough free space in buffer");
    }
    // Catches the short read through the more general exception type.
    EXPECT_THROW(b.Read(out, 7), ENuvBufferNotEnought);
    b.Read(out, 0);
    b.Read(out, -3);
    b.Write(x.data(), 0);
    b.Write(x.data(), -1);
    EXPECT_EQ(b.Count(), 6);
    b.Read(out, 6);
    EXPECT_EQ(std::memcmp(out, x.data(), 6), 0);
    b.Write(x.data(), 5);
    b.Clear();
    EXPECT_EQ(b.Count(), 0);
    b.Write(x.data(), 8);
    b.Read(out, 8);
    EXPECT_EQ(std::memcmp(out, x.data(), 8), 0);
}

}  // namespace
}  // namespace nuv
