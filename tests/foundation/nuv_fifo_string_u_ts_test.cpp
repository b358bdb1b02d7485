// ctest: threaded
#include "foundation/nuv_fifo_string_u_ts.h"
#include "foundation/nuv_types.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nuv {
namespace {

TEST(FifoStringThreadSafeU, GivesLinesBackInOrderIncludingEmptyOnes) {
    TFifoStringThreadSafeU f(16);
    const UnicodeString lines[] = {u"first", u"", u"\u00e4\u00f6 second", UnicodeString(300, u'x')};
    for (const auto& l : lines) f.Push(l);
    UnicodeString moved = u"moved";
    f.Push(std::move(moved));
    EXPECT_EQ(f.Count(), 5);
    UnicodeString s = u"keep";
    for (const auto& l : lines) {
        ASSERT_TRUE(f.Pop(s));
        EXPECT_EQ(s, l);
    }
    ASSERT_TRUE(f.Pop(s));
    EXPECT_EQ(s, u"moved");
    s = u"keep";
    EXPECT_FALSE(f.Pop(s));
    EXPECT_EQ(s, u"keep");
}

TEST(FifoStringThreadSafeU, ReleasesLinesItThrowsAway) {
    // ASan's leak check catches a line that is never released.
    TFifoStringThreadSafeU f(16);
    for (int i = 0; i < 40; ++i) f.Push(UnicodeString(50, u'a' + i % 26));
    f.Push(u"");
    f.Drop(5);
    f.TrimTo(20);
    EXPECT_EQ(f.Count(), 20);
    UnicodeString s;
    ASSERT_TRUE(f.Pop(s));
    EXPECT_EQ(s, UnicodeString(50, u'a' + 21 % 26));
    f.Clear();
    EXPECT_EQ(f.Count(), 0);
    for (int i = 0; i < 40; ++i) f.Push(UnicodeString(50, u'z'));
    // ...and destruction releases the rest.
}

TEST(FifoStringThreadSafeU, CarriesLinesBetweenThreads) {
    TFifoStringThreadSafeU f(16);
    constexpr int kLines = 20000;
    std::thread producer([&] {
        for (int i = 0; i < kLines; ++i) f.Push(IntToStrU(i));
    });
    int next = 0;
    UnicodeString s;
    while (next < kLines) {
        if (f.Pop(s)) {
            ASSERT_EQ(s, IntToStrU(next));
            ++next;
        } else {
            std::this_thread::yield();
        }
    }
    producer.join();
    EXPECT_EQ(f.Count(), 0);
}

}  // namespace
}  // namespace nuv
