#include "net/nuv_kav_cli_loop_locker.h"

#include <gtest/gtest.h>

#include "net/nuv_kav_cli_setup.h"

using namespace nuv;

TEST(LoopLocker, TimesComeFromTheMessageSection) {
    TSection_Message m;
    m.LoopDetectionTime = 7;
    m.LoopProtectionTime = 90;
    m.LoopDetectionCount = 5;
    TKAVCLILoopLocker l(m);
    EXPECT_EQ(l.ReleaseTimeMs(), 7000u);
    EXPECT_EQ(l.LockTimeMs(), 90000u);
    EXPECT_EQ(l.DetectionCount(), 5);
    TKAVCLILoopLocker d{TSection_Message{}};
    EXPECT_EQ(d.ReleaseTimeMs(), 6000u);
    EXPECT_EQ(d.LockTimeMs(), 60000u);
    EXPECT_EQ(d.DetectionCount(), 3);
}

TEST(LoopLocker, OneAnswerPerLockTime) {
    // Steps in order on one locker: release 6 s, lock 60 s. The start tick
    // lies just below the wrap of the 32-bit tick.
    const uint32_t t0 = 0xFFFFF000u;
    TKAVCLILoopLocker l(6000, 60000, 3);
    struct Step {
        const char* name;
        const char16_t* id;
        const char* text;
        uint32_t at;  // ms after t0
        bool expected;
    } steps[] = {
        {"first", u"R1", "hi", 0, true},
        {"same again", u"R1", "hi", 1000, false},
        {"other text", u"R1", "ho", 1000, true},
        {"other sender", u"R2", "hi", 1000, true},
        {"id and text run together differently", u"R", "1hi", 1000, true},
        {"just before the lock time", u"R1", "hi", 59999, false},
        {"lock time over", u"R1", "hi", 60000, true},
        {"locked again from then", u"R1", "hi", 61000, false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(l.Check(s.id, s.text, t0 + s.at), s.expected);
    }
}

TEST(LoopLocker, PurgeReleasesThenForgets) {
    TKAVCLILoopLocker l(6000, 60000, 3);
    ASSERT_TRUE(l.Check(u"R1", "hi", 100));
    l.Purge(100 + 59999);
    ASSERT_TRUE(l.Find(u"R1", "hi"));
    EXPECT_TRUE(l.Find(u"R1", "hi")->Locked);
    l.Purge(100 + 60000);  // released
    ASSERT_TRUE(l.Find(u"R1", "hi"));
    EXPECT_FALSE(l.Find(u"R1", "hi")->Locked);
    EXPECT_TRUE(l.Check(u"R1", "hi", 100 + 61000));  // a check in between locks it again
    EXPECT_FALSE(l.Check(u"R1", "hi", 100 + 62000));
    l.Purge(100 + 121000);  // released again
    l.Purge(100 + 126999);
    EXPECT_EQ(l.Count(), 1);
    l.Purge(100 + 127000);  // forgotten after the release time
    EXPECT_EQ(l.Count(), 0);
    EXPECT_TRUE(l.Check(u"R1", "hi", 100 + 127001));
}

// A flood of new texts fills the table to its bound and no further: a new
// text then gets no automatic answer and is counted, a known one still gets
// its verdict, and the purge that forgets old entries makes room again.
TEST(LoopLocker, AFullTableRefusesNewTextsUntilThePurgeMakesRoom) {
    const AnsiString first = "text 0";
    const int64_t entry = int64_t(2 * 2 + 1 + first.size()) + TKAVCLILoopLocker::kEntryOverheadBytes;
    TKAVCLILoopLocker l(6000, 60000, 3, entry * 3);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(l.Check(u"R1", "text " + std::to_string(i), 100)) << i;
    EXPECT_EQ(l.TableBytes(), entry * 3);
    EXPECT_FALSE(l.Check(u"R1", "text 3", 200));
    EXPECT_FALSE(l.Check(u"R1", "text 4", 200));
    EXPECT_EQ(l.Count(), 3);
    EXPECT_EQ(l.TakeRefused(), 2);
    EXPECT_EQ(l.TakeRefused(), 0);
    EXPECT_FALSE(l.Check(u"R1", "text 0", 300)) << "a known text keeps its verdict";
    l.Purge(100 + 60000);  // released
    EXPECT_FALSE(l.Check(u"R1", "text 3", 100 + 60001));
    EXPECT_EQ(l.TakeRefused(), 1);
    l.Purge(100 + 66000);  // forgotten
    EXPECT_EQ(l.Count(), 0);
    EXPECT_EQ(l.TableBytes(), 0);
    EXPECT_TRUE(l.Check(u"R1", "text 3", 100 + 66001));
}
