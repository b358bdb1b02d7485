// ctest: threaded
#include "foundation/nuv_fifo_string_u_ts.h"
#include "foundation/nuv_types.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nuv {
namespace {

TEST(FifoStringThreadSafeU, GivesLinesBackInOrderIncludingEmptyOnes) {
    TFifoStringThreadSafeU f(16);
    // An empty line, characters outside ASCII and a line of 300 characters each have to survive
    // the queue unchanged.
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
    // Popping an empty queue must return false and leave the caller's string as it was.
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
    // Of 41 lines, Drop removes 5 and TrimTo another 16 to reach 20. The 21 oldest are gone, so
    // the next one out is the line pushed with i = 21.
    f.TrimTo(20);
    EXPECT_EQ(f.Count(), 20);
    UnicodeString s;
    ASSERT_TRUE(f.Pop(s));
    EXPECT_EQ(s, UnicodeString(50, u'a' + 21 % 26));
    f.Clear();
    EXPECT_EQ(f.Count(), 0);
    // Refills the queue after Clear, so the destructor has lines of its own to release.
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
    // With a single producer and a single reader the numbers must arrive without a gap. An empty
    // queue only means the producer is behind, so the reader yields and tries again.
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

// A bounded queue drops what does not fit and says so in the lost lines' place.
TEST(FifoStringThreadSafeU, ABoundedQueueCountsTheLinesItDropsInTheirPlace) {
    struct Case {
        const char* name;
        // In the third case a, b and c fill the limit of 3 and d is dropped. After one pop two
        // lines remain, and e would need a place for the count and one for itself, so it is
        // dropped too. After the next pop only c remains, and both the count and f fit.
        std::vector<const char*> steps;  // "+x": push x; "-": pop one
        std::vector<std::string> out;    // what the pops and the final drain give, in order
    } cases[] = {
        {"fits", {"+a", "+b", "+c"}, {"a", "b", "c"}},
        {"full: the count follows the lines that fit", {"+a", "+b", "+c", "+d", "+e"}, {"a", "b", "c", "2 lines dropped"}},
        {"the count and the next line need two places",
         {"+a", "+b", "+c", "+d", "-", "+e", "-", "+f"},
         {"a", "b", "c", "2 lines dropped", "f"}},
        {"an empty line counts as a line", {"+a", "+b", "+c", "+"}, {"a", "b", "c", "1 line dropped"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TFifoStringThreadSafeU f(16, 3);
        std::vector<std::string> out;
        UnicodeString s;
        auto pop = [&] {
            if (!f.Pop(s)) return false;
            out.push_back(std::string(s.begin(), s.end()));
            return true;
        };
        for (const char* step : c.steps) {
            if (step[0] == '+') {
                // A step of just "+" gives an empty range and so pushes an empty line.
                f.Push(UnicodeString(step + 1, step + std::char_traits<char>::length(step)));
            } else {
                EXPECT_TRUE(pop());
            }
        }
        // The limit of 3 covers the lines; a pending count may add one more entry.
        EXPECT_LE(f.Count(), 4);
        while (pop()) {
        }
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(f.Count(), 0);
    }
}

TEST(FifoStringThreadSafeU, ClearForgetsTheDroppedLines) {
    TFifoStringThreadSafeU f(16, 1);
    f.Push(u"a");
    EXPECT_FALSE(f.Push(u"b"));
    // The dropped line is not stored, but its pending count is an entry: "a" plus the count makes
    // 2.
    EXPECT_EQ(f.Count(), 2);
    f.Clear();
    EXPECT_EQ(f.Count(), 0);
    UnicodeString s;
    // If Clear kept the count, this Pop would return "1 line dropped".
    EXPECT_FALSE(f.Pop(s));
}

// A producer far faster than its reader: the queue never holds more than
// its limit and one count, and every line is either read or counted.
TEST(FifoStringThreadSafeU, ABoundedQueueAccountsForEveryLineOfAFastProducer) {
    constexpr int kLines = 100000, kLimit = 50;
    TFifoStringThreadSafeU f(16, kLimit);
    std::atomic<bool> done{false};
    std::atomic<int> tooMany{0};
    std::thread producer([&] {
        for (int i = 0; i < kLines; ++i) {
            f.Push(IntToStrU(i));
            // Checked in the producer right after each push, when the queue is likely to be
            // fullest. The atomic carries the result to the test's thread, which checks it after
            // the join.
            if (f.Count() > kLimit + 1) ++tooMany;
        }
        done = true;
    });
    int64_t read = 0, counted = 0;
    int last = -1;
    UnicodeString s;
    const UnicodeString tail = u" dropped";  // "1 line dropped", "<n> lines dropped"
    for (;;) {
        // Read before Pop: if the producer had already finished and Pop still finds nothing,
        // nothing more can come. Read afterwards, a line pushed in between could be missed.
        const bool finished = done.load();
        if (!f.Pop(s)) {
            if (finished) break;
            std::this_thread::yield();
            continue;
        }
        // The producer pushes bare numbers, so this ending marks a count.
        if (s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0) {
            // stoll stops at the first space, so "12 lines" gives 12.
            const int64_t n = std::stoll(std::string(s.begin(), s.end() - static_cast<ptrdiff_t>(tail.size())));
            // A wrong singular or plural makes the first find return npos, which differs from the
            // position of the first space.
            EXPECT_EQ(s.find(n == 1 ? u" line " : u" lines "), s.find(u' ')) << "the count's word";
            counted += n;
        } else {
            const int v = std::stoi(std::string(s.begin(), s.end()));
            // Dropped lines leave gaps, so the numbers need only rise, not follow one another.
            ASSERT_GT(v, last);
            last = v;
            ++read;
        }
    }
    producer.join();
    EXPECT_EQ(read + counted, kLines);
    EXPECT_EQ(tooMany.load(), 0);
}

}  // namespace
}  // namespace nuv
