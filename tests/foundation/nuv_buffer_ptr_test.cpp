// ctest: threaded
#include "foundation/nuv_buffer_ptr.h"

#include <vector>

#include <gtest/gtest.h>

namespace nuv {
namespace {

// The pointers are plain integers in disguise and are not dereferenced, so the tests can check
// order by number without allocating.
void* Item(intptr_t i) { return reinterpret_cast<void*>(i); }
intptr_t Num(void* p) { return reinterpret_cast<intptr_t>(p); }

// A ring whose callbacks count how often they fired.
struct Watched {
    TNuvBufferPtr ring;
    int lows = 0, highs = 0;
    Watched(int32_t capacity, int32_t divisor) : ring(capacity, divisor) {
        // Both callbacks capture this, so a Watched has to stay at its address for as long as its
        // ring can fire them.
        ring.OnLow = [this] { ++lows; };
        ring.OnHigh = [this] { ++highs; };
    }
};

TEST(BufferPtr, MarksAreRoundedHalfToEven) {
    const struct {
        int32_t capacity, divisor, low, high;
    } cases[] = {
        {750, 4, 188, 562}, {100, 4, 25, 75}, {75, 4, 19, 56}, {1, 4, 0, 1},
        {4, 4, 1, 3},       {10, 4, 2, 8},    {6, 4, 2, 4},    {5, 2, 2, 2},  // 2.5 -> 2
        {7, 2, 4, 4},                                                         // 3.5 -> 4
    };
    // Each mark is rounded on its own; the high one is not capacity minus the low one. For 5/2
    // both start from 2.5 and give 2, where 5 - 2 would be 3. For 750/4, 187.5 goes up to 188 and
    // 562.5 goes down to 562, the even neighbour each time.
    for (const auto& c : cases) {
        TNuvBufferPtr r(c.capacity, c.divisor);
        EXPECT_EQ(r.LowMark(), c.low) << c.capacity << "/" << c.divisor;
        EXPECT_EQ(r.HighMark(), c.high) << c.capacity << "/" << c.divisor;
        EXPECT_EQ(r.Capacity(), c.capacity);
        EXPECT_EQ(r.Count(), 0);
    }
}

TEST(BufferPtr, RefusesACapacityBelowOne) {
    for (int32_t cap : {0, -1}) {
        try {
            TNuvBufferPtr r(cap, 4);
            ADD_FAILURE() << cap;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "Capacity can not be 0");
        }
    }
}

TEST(BufferPtr, MarksFireOnceWhenCrossed) {
    Watched w(4, 4);  // marks 1 and 3
    w.ring.Push(Item(1));
    w.ring.Push(Item(2));
    EXPECT_EQ(w.highs, 0);
    w.ring.Push(Item(3));
    EXPECT_EQ(w.highs, 1);
    void* out[8];
    // The low mark fires on the way from above it to at or below it: 3 to 1 counts, as the mark is
    // 1. Going on from 1 to 0 starts at the mark, so the count stays at one.
    EXPECT_EQ(w.ring.PopMany(out, 2), 2);  // 3 -> 1
    EXPECT_EQ(w.lows, 1);
    EXPECT_EQ(w.ring.PopMany(out, 5), 1);  // 1 -> 0: already at the mark
    EXPECT_EQ(w.lows, 1);
    EXPECT_EQ(w.ring.PopMany(out, 5), 0);
    void* many[6] = {Item(1), Item(2), Item(3), Item(4), Item(5), Item(6)};
    EXPECT_EQ(w.ring.PushMany(many, 6), 4);  // 0 -> 4 crosses the high mark once
    EXPECT_EQ(w.highs, 2);
    EXPECT_EQ(w.ring.PushMany(many, 1), 0);
    EXPECT_EQ(w.highs, 2);
}

TEST(BufferPtr, PushIntoAFullRingRaisesAndChangesNothing) {
    Watched w(2, 4);
    w.ring.Push(Item(1));
    w.ring.Push(Item(2));
    // Marks for 2/4 are 0 and 2, so the second push has already fired OnHigh. Saving the count
    // here isolates what the refused push does.
    const int highs = w.highs;
    try {
        w.ring.Push(Item(3));
        ADD_FAILURE();
    } catch (const EPtrBufferErrorOverflow& e) {
        EXPECT_EQ(e.Message(), "pointer buffer overflow");
    }
    EXPECT_EQ(w.highs, highs);
    void* out[4];
    ASSERT_EQ(w.ring.PopMany(out, 4), 2);
    EXPECT_EQ(Num(out[0]), 1);
    EXPECT_EQ(Num(out[1]), 2);
}

TEST(BufferPtr, KeepsOrderAcrossTheWrap) {
    TNuvBufferPtr r(5, 4);
    intptr_t next = 0, expect = 0;
    void* out[5];
    for (int round = 0; round < 20; ++round) {
        void* in[3] = {Item(next), Item(next + 1), Item(next + 2)};
        ASSERT_EQ(r.PushMany(in, 3), 3);
        next += 3;
        // Taking 2 after even rounds and 4 after odd ones leaves 1 and then 0 items, so each push
        // of 3 fits into the 5 slots while 60 items pass through in total.
        int n = r.PopMany(out, round % 2 ? 4 : 2);
        for (int i = 0; i < n; ++i) ASSERT_EQ(Num(out[i]), expect++);
        if (r.Count() > 2) {
            n = r.PopMany(out, 5);
            for (int i = 0; i < n; ++i) ASSERT_EQ(Num(out[i]), expect++);
        }
    }
    r.Clear();
    EXPECT_EQ(r.Count(), 0);
    EXPECT_EQ(r.PopMany(out, 5), 0);
}

TEST(BufferPtr, MoveFromFillsThisRingFromTheOther) {
    Watched dst(1000, 4);
    Watched src(1500, 4);
    std::vector<void*> items;
    for (intptr_t i = 0; i < 1500; ++i) items.push_back(Item(i));
    ASSERT_EQ(src.ring.PushMany(items.data(), 1500), 1500);
    // Replaces the counting callback of Watched, so this one has to raise highs itself.
    dst.ring.OnHigh = [&] {
        ++dst.highs;
        EXPECT_EQ(dst.ring.Count(), 1000);  // fires after the whole move
    };
    EXPECT_EQ(dst.ring.MoveFrom(src.ring), 1000);
    EXPECT_EQ(dst.highs, 1);
    EXPECT_EQ(src.ring.Count(), 500);
    std::vector<void*> out(1000);
    ASSERT_EQ(dst.ring.PopMany(out.data(), 1000), 1000);
    for (intptr_t i = 0; i < 1000; ++i) ASSERT_EQ(Num(out[i]), i);
    ASSERT_EQ(src.ring.PopMany(out.data(), 1000), 500);
    EXPECT_EQ(Num(out[0]), 1000);

    // Until the other is empty; nothing from an empty one; never from itself.
    void* few[3] = {Item(7), Item(8), Item(9)};
    // Both rings were emptied just above, so the three new items arrive in dst alone and its final
    // count is exactly 3.
    src.ring.PushMany(few, 3);
    EXPECT_EQ(dst.ring.MoveFrom(src.ring), 3);
    EXPECT_EQ(dst.ring.MoveFrom(src.ring), 0);
    EXPECT_EQ(dst.ring.MoveFrom(dst.ring), 0);
    EXPECT_EQ(dst.ring.Count(), 3);
}

TEST(BufferPtr, CallbacksRunOutsideTheLock) {
    // A callback that uses the ring again would deadlock inside the lock.
    TNuvBufferPtr r(4, 4);
    void* out[4];
    int popped = 0;
    // The marks are 1 and 3. Pushing 3 items fires OnHigh, which pops all 3; that drop to 0 fires
    // OnLow, which pushes 42 back. The count ends at 1, below the high mark, so the chain stops
    // there.
    r.OnHigh = [&] { popped += r.PopMany(out, 4); };
    int pushedBack = 0;
    r.OnLow = [&] {
        if (pushedBack++ == 0) r.Push(Item(42));
    };
    void* in[3] = {Item(1), Item(2), Item(3)};
    r.PushMany(in, 3);
    EXPECT_EQ(popped, 3);
    EXPECT_EQ(pushedBack, 1);
    EXPECT_EQ(r.Count(), 1);
}

}  // namespace
}  // namespace nuv
