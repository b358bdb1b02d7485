/*
 * Checks when an hour or an informer file is announced and which informer file is chosen, without
 * audio or real time. Case tables give local times as text; RunCase turns each into a corrected
 * millisecond of the day and an engine tick, hands both to one TKAVAnnouncementState and compares
 * the returned step with the expected name. The state carries over from pass to pass, so the order
 * of passes within a case matters. The file choice runs over lists of paths, with fixed seeds in
 * the long random runs, and the folder listing over a real temporary directory.
 */
#include "engine/nuv_kav_cli_announce.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/nuv_crc.h"
#include "foundation/nuv_datetime.h"
#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_types.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

std::string A(const UnicodeString& s) { return UnicodeToUtf8Iconv(s); }
UnicodeString U(const std::string& s) { return Utf8DecodeRtl(s); }

// "08:00:00.100" on 2026-12-17 as the local date-time.
TDateTime At(const char* text) {
    int h = 0, m = 0, s = 0, ms = 0;
    // The last number is read as whole milliseconds, not as a decimal fraction, so it needs three
    // digits: ".100" is 100 ms, but ".1" would be 1 ms.
    EXPECT_EQ(std::sscanf(text, "%d:%d:%d.%d", &h, &m, &s, &ms), 4) << text;
    TDateTime t = 0;
    EXPECT_TRUE(TryEncodeDateTime(2026, 12, 17, h, m, s, ms, t)) << text;
    return t;
}

// Correction and wake time are 0 here, so this is the plain time of day: "08:00:00.100" gives
// 28800100.
int32_t MsOfDay(const char* text) { return CorrectedMsOfDay(At(text), 0, 0); }

// Drives the state through local times of day that only move forward (a
// time earlier than the last one is on the next day); the engine's tick
// follows the same steps from an arbitrary start.
class Clock {
public:
    explicit Clock(const char* start) : last_(MsOfDay(start)) {}
    uint32_t Tick(const char* text) {
        int32_t ms = MsOfDay(text);
        int32_t step = ms - last_;
        // A negative step means midnight was passed: from 23:59:00.000 to 00:00:00.100 the
        // difference is -86339900, which becomes 60100 ms. The same time twice is a step of 0, so
        // a wait of a full day cannot be written as one pass.
        if (step < 0) step += kMsPerDay;
        last_ = ms;
        tick_ += static_cast<uint32_t>(step);
        return tick_;
    }
    uint32_t Now() const { return tick_; }

private:
    int32_t last_;
    // The start is 65536 ms before the 32-bit wrap, so a case longer than about 65 s also checks
    // that elapsed time is taken as an unsigned difference of ticks.
    uint32_t tick_ = 0xFFFF0000u;  // wraps during the longer runs
};

struct Pass {
    const char* at;      // local time
    const char* expect;  // "" nothing, "INFORMER", or the hour name
    bool busy = false;
    uint32_t traffic = 0;  // ms of relayed traffic noted before the pass
};

struct Config {
    // Slot length in minutes; RunCase hands it over as text because the setting is a string.
    int32_t interval = 60;
    bool debug = false;
    int32_t correction = 0;
    // In ms. It is no field of either settings structure: RunCase passes it to CorrectedMsOfDay,
    // at the start and in each pass.
    uint32_t wake = 0;
    // In seconds; -1 stands for the default, which NamesAndSettings expects to be 120.
    int32_t guard = -1;
    const char* hoursRange = "";
    bool hours = true;
    int32_t informerInterval = -1;  // s; -1 informer off
    int32_t silenceInterval = -1;   // s; -1 silence rule off
    const char* informerRange = "";
};

struct Case {
    const char* name;
    Config cfg;
    const char* startUp;  // local time the loop starts
    std::vector<Pass> passes;
};

// Sets up the state as at program start and then plays the passes in order. A failure is reported
// with the case name and the local time of the pass.
void RunCase(const Case& c) {
    SCOPED_TRACE(c.name);
    TKAVHoursParameters hours;
    hours.Enabled = c.cfg.hours;
    hours.Debug = c.cfg.debug;
    hours.Interval = IntToStrU(c.cfg.interval);
    hours.Correction = c.cfg.correction;
    hours.GuardTime = c.cfg.guard;
    TryParseTimeRangeText(U(c.cfg.hoursRange), hours.TimeRange);
    TKAVInformerCfgParams informer;
    SetInformerDefaults(informer);
    informer.Enabled = c.cfg.informerInterval >= 0 ? 1 : 0;
    informer.Interval = c.cfg.informerInterval;
    informer.SilenceEnabled = c.cfg.silenceInterval >= 0 ? 1 : 0;
    informer.SilenceInterval = c.cfg.silenceInterval;
    // In ms. The silence case notes 2000 ms and later 1999 ms of traffic to hit both sides of this
    // limit.
    informer.SilenceTime = 2000;
    TryParseTimeRangeText(U(c.cfg.informerRange), informer.TimeRange);

    Clock clock(c.startUp);
    TKAVAnnouncementState s;
    s.Init(hours, informer, clock.Now());
    // Marks the slot running at start-up as already known, so it is not announced. It must come
    // after Init, since it reads s.HoursCorrection, and must use the same correction and wake time
    // as the passes, or the first pass could appear to enter a new slot.
    s.SetHourSlot(CorrectedMsOfDay(At(c.startUp), s.HoursCorrection, c.cfg.wake));
    for (const Pass& p : c.passes) {
        SCOPED_TRACE(p.at);
        // Tick moves the clock, so it is called once per pass and its result is shared by the
        // traffic note and the announcement tick.
        const uint32_t now = clock.Tick(p.at);
        if (p.traffic != 0) s.NoteTraffic(p.traffic, now);
        const TKAVAnnouncementStep step =
            s.AnnouncementTick(CorrectedMsOfDay(At(p.at), s.HoursCorrection, c.cfg.wake), now, p.busy);
        // Stays empty when the step is neither an hour nor an informer turn, which matches the ""
        // of the tables.
        std::string got;
        if (step.Kind == ann_Hour) got = A(step.HourName);
        if (step.Kind == ann_Informer) got = "INFORMER";
        EXPECT_EQ(got, p.expect);
    }
}

TEST(HourAnnouncement, TheSlotStartIsAnnouncedOnceAndOnlyOnTime) {
    // A correction is subtracted from the local time and the wake time is added. With correction
    // 100 and wake 240, 07:59:59.900 counts as 08:00:00.040, 40 ms into the slot and within the
    // 200 ms limit. Slots are counted from midnight: with interval 7, 08:52 is minute 532, the
    // start of slot 76, and the next ones start at 08:59 and 09:06, so 09:00 gets no announcement.
    const Case cases[] = {
        {"interval 60 at 08:00:00.1", {}, "07:59:50.000",
         {{"07:59:59.900", ""}, {"08:00:00.100", "08_00"}, {"08:00:00.230", ""}, {"08:59:59.990", ""},
          {"09:00:00.000", "09_00"}}},
        {"a stall past 0.2 s loses that slot only", {}, "07:59:50.000",
         {{"07:59:59.900", ""}, {"08:00:00.500", ""}, {"08:30:00.000", ""}, {"09:00:00.120", "09_00"}}},
        {"the limit is 0.2 s after the start", {}, "07:59:50.000",
         {{"08:00:00.200", "08_00"}, {"09:00:00.201", ""}}},
        {"interval 30 with Debug names the full hour", {.interval = 30, .debug = true}, "08:29:00.000",
         {{"08:30:00.000", "08_00"}, {"09:00:00.100", "09_00"}}},
        {"interval 30 without Debug", {.interval = 30}, "08:29:00.000",
         {{"08:30:00.000", "08_30"}, {"09:00:00.100", "09_00"}}},
        {"interval 7 starts slots inside the hour", {.interval = 7}, "08:50:00.000",
         {{"08:51:00.050", ""}, {"08:52:00.050", "08_52"}, {"08:59:00.000", "08_59"},
          {"09:06:00.100", "09_06"}}},
        {"the slot running at start-up is not announced", {}, "08:00:00.020",
         {{"08:00:00.100", ""}, {"08:00:00.180", ""}, {"09:00:00.100", "09_00"}}},
        {"a busy channel at the slot start is not made up", {}, "07:59:50.000",
         {{"08:00:00.100", "", true}, {"08:00:00.150", "", true}, {"08:00:03.000", ""},
          {"09:00:00.100", "09_00"}}},
        {"a positive correction starts later", {.correction = 500}, "07:59:50.000",
         {{"08:00:00.100", ""}, {"08:00:00.550", "08_00"}}},
        {"a negative correction starts earlier", {.correction = -300}, "07:59:50.000",
         {{"07:59:59.750", "08_00"}, {"08:00:00.100", ""}}},
        {"the CTCSS wake time starts earlier", {.wake = 240}, "07:59:50.000",
         {{"07:59:59.700", ""}, {"07:59:59.800", "08_00"}}},
        {"correction and wake time together", {.correction = 100, .wake = 240}, "07:59:50.000",
         {{"07:59:59.800", ""}, {"07:59:59.900", "08_00"}}},
        {"a correction across midnight", {.correction = -200}, "23:59:00.000",
         {{"23:59:59.850", "00_00"}, {"00:00:00.100", ""}}},
        {"a time range of 22:00-06:00 wraps", {.hoursRange = "22:00-06:00"}, "20:59:00.000",
         {{"21:00:00.100", ""}, {"22:00:00.100", "22_00"}, {"00:00:00.100", "00_00"},
          {"06:00:00.100", "06_00"}, {"07:00:00.100", ""}, {"21:00:00.100", ""},
          {"22:00:00.100", "22_00"}}},
    };
    for (const Case& c : cases) RunCase(c);
}

TEST(InformerTurn, IntervalSilenceAndTheHourGuard) {
    // The guard is measured back from the next hour slot. With 120 s, 08:58:30 is 90 s before
    // 09:00 and is skipped, while 08:57:59 is 121 s before and plays; with 60 s, exactly 60 s
    // before still plays. In the silence case the traffic at 10:00:20 moves the turn to 10:00:50,
    // and the 1999 ms at 10:00:45 do not move it again.
    const Case cases[] = {
        {"a turn every interval", {.hours = false, .informerInterval = 60}, "10:00:00.000",
         {{"10:00:59.990", ""}, {"10:01:00.000", "INFORMER"}, {"10:01:59.000", ""},
          {"10:02:00.000", "INFORMER"}}},
        {"silence: traffic of SilenceTime restarts the wait", {.hours = false, .silenceInterval = 30},
         "10:00:00.000",
         {{"10:00:20.000", "", false, 2000}, {"10:00:30.000", ""}, {"10:00:45.000", "", false, 1999},
          {"10:00:50.000", "INFORMER"}, {"10:01:19.900", ""}, {"10:01:20.000", "INFORMER"}}},
        {"a busy channel holds the turn back", {.hours = false, .informerInterval = 60}, "10:00:00.000",
         {{"10:01:00.000", "", true}, {"10:01:05.000", "INFORMER"}}},
        {"GuardTime 120: a turn at 08:58:30 is skipped and its timer restarts",
         {.guard = 120, .informerInterval = 1200}, "08:38:30.000",
         {{"08:58:30.000", ""}, {"09:00:00.100", "09_00"}, {"09:19:59.000", ""},
          {"09:20:00.100", "INFORMER"}}},
        {"outside the guard the turn plays", {.guard = 120, .informerInterval = 1200}, "08:37:59.000",
         {{"08:57:59.000", "INFORMER"}}},
        {"GuardTime below 60 guards 60 s", {.guard = 10, .informerInterval = 1200}, "08:39:01.000",
         {{"08:59:01.000", ""}, {"09:00:00.100", "09_00"}}},
        {"just before a 60 s guard", {.guard = 10, .informerInterval = 1200}, "08:39:00.000",
         {{"08:59:00.000", "INFORMER"}}},
        {"an hour announcement restarts the informer's interval", {.informerInterval = 600}, "08:55:00.000",
         {{"09:00:00.100", "09_00"}, {"09:05:00.000", ""}, {"09:10:00.100", "INFORMER"}}},
        {"informer range 22:00-06:00 wraps", {.hours = false, .informerInterval = 20, .informerRange = "22:00-06:00"},
         "21:58:00.000",
         {{"21:59:00.000", ""}, {"22:00:00.000", "INFORMER"}, {"23:00:00.000", "INFORMER"},
          {"06:00:30.000", "INFORMER"}, {"06:01:00.000", ""}, {"12:00:00.000", ""},
          {"21:59:59.000", ""}, {"22:00:00.000", "INFORMER"}}},
    };
    for (const Case& c : cases) RunCase(c);
}

TEST(HourAnnouncement, NamesAndSettings) {
    EXPECT_EQ(A(FormatHourName(8, 0, false)), "08_00");
    EXPECT_EQ(A(FormatHourName(23, 45, false)), "23_45");
    EXPECT_EQ(A(FormatHourName(23, 45, true)), "23_00");

    // Negative values select the default of 120 s; the others are held between 60 and 300.
    struct Case {
        int32_t in, out;
    } guards[] = {{-2, 120}, {-1, 120}, {0, 60}, {59, 60}, {60, 60}, {200, 200}, {300, 300}, {301, 300}};
    for (const Case& g : guards) {
        SCOPED_TRACE(g.in);
        EXPECT_EQ(ClampHoursGuardTime(g.in), g.out);
    }

    TKAVHoursParameters hours;
    // An interval of one minute is raised to two, which the checks below see as 2 minutes and 120
    // seconds.
    hours.Interval = u"1";
    TKAVAnnouncementState s;
    s.Init(hours, TKAVInformerCfgParams{}, 777);
    EXPECT_EQ(s.HoursInterval, 2);
    EXPECT_EQ(s.HoursIntervalSec, 120);
    EXPECT_EQ(s.HoursGuardTime, 120);
    EXPECT_EQ(s.InformerLastTick, 777u);
    EXPECT_EQ(s.LastTrafficTick, 777u);
    EXPECT_EQ(s.InformerIndex, -1);
    // Slots count from 0: 86399999 ms divided by 120000 ms is 719, the last of the 720 slots of a
    // day.
    EXPECT_EQ(s.CurrentHourSlot(MsOfDay("23:59:59.999")), 719);

    s.HoursDir = u"";
    EXPECT_EQ(A(s.HourFilePath(u"/opt/kav", u"08_00")), "/opt/kav/hours/08_00.wav");
    s.HoursDir = u"/srv/time";
    EXPECT_EQ(A(s.HourFilePath(u"/opt/kav", u"08_00")), "/srv/time/08_00.wav");
    s.Informer.Dir = u"";
    EXPECT_EQ(A(s.InformerFolder(u"/opt/kav")), "/opt/kav/informer");
    // A relative folder is resolved against the program's folder, and the ".." is worked out of
    // the result.
    s.Informer.Dir = u"../info";
    EXPECT_EQ(A(s.InformerFolder(u"/opt/kav")), "/opt/info");

    TKAVSystemParameters system;
    system.ExeDir = u"/opt/kav";
    system.TempDir = u"tmp";
    EXPECT_EQ(A(AnnouncementTempDir(u"scratch", system)), "/opt/kav/scratch");
    EXPECT_EQ(A(AnnouncementTempDir(u"", system)), "/opt/kav/tmp");
}

// The informer's choices over a list of paths, turn after turn.
std::vector<std::string> Turns(TKAVAnnouncementState& s, const std::vector<UnicodeString>& files, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        UnicodeString f;
        // "-" marks a turn without a choice. The state is the caller's, so a second call continues
        // after the last file chosen.
        out.push_back(s.ChooseInformerFile(files, f) ? A(f) : "-");
    }
    return out;
}

TEST(InformerChoice, SequenceRandomAndSmallFolders) {
    const UnicodeString a = u"/i/a.wav", b = u"/i/b.wav", c = u"/i/c.wav";
    // In the list a, a, b the second entry equals the file just played and is passed over, which
    // gives a, b, a, b. Three files still play in sequence in random mode; the random tests
    // therefore use more than three.
    struct Case {
        const char* name;
        TKAVCLIInformerMode mode;
        std::vector<UnicodeString> files;
        std::vector<std::string> turns;
    } cases[] = {
        {"no file, no choice", infm_Sequence, {}, {"-", "-"}},
        {"one file plays at every turn", infm_Random, {a}, {"/i/a.wav", "/i/a.wav", "/i/a.wav"}},
        {"sequence", infm_Sequence, {a, b, c}, {"/i/a.wav", "/i/b.wav", "/i/c.wav", "/i/a.wav"}},
        {"three files in random mode play in sequence", infm_Random, {a, b, c},
         {"/i/a.wav", "/i/b.wav", "/i/c.wav", "/i/a.wav", "/i/b.wav"}},
        {"the same path twice is not played twice in a row", infm_Sequence, {a, a, b},
         {"/i/a.wav", "/i/b.wav", "/i/a.wav", "/i/b.wav"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new state for each case, so that no last file or list position is carried over.
        TKAVAnnouncementState s;
        s.Informer.Mode = k.mode;
        EXPECT_EQ(Turns(s, k.files, static_cast<int>(k.turns.size())), k.turns);
    }
}

TEST(InformerChoice, RandomNeverRepeatsBackToBackAndReachesEveryFile) {
    std::vector<UnicodeString> files;
    for (char n = '1'; n <= '5'; ++n) files.push_back(UnicodeString(u"/i/") + char16_t(n) + u".wav");
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        TKAVAnnouncementState s;
        s.Informer.Mode = infm_Random;
        // A fixed seed makes a failing run repeatable.
        s.InformerRandom.seed(seed);
        const std::vector<std::string> turns = Turns(s, files, 400);
        std::unordered_map<std::string, int> seen;
        for (size_t i = 0; i < turns.size(); ++i) {
            ++seen[turns[i]];
            if (i > 0) {
                ASSERT_NE(turns[i], turns[i - 1]) << "turn " << i;
            }
        }
        EXPECT_EQ(seen.size(), files.size());
        // 400 turns over 5 files give 80 each on average; half of that leaves room for chance but
        // still catches a file that is rarely reached.
        for (const auto& [file, count] : seen) EXPECT_GT(count, 40) << file;  // about 80 each
    }
}

// Two paths with the same CRC-32, found among random names of eight
// letters (names of digits alone never meet: CRC-32 tells apart any two
// texts that differ only within a few bytes).
std::pair<UnicodeString, UnicodeString> CrcTwins() {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> letter(0, 25);
    std::unordered_map<uint32_t, UnicodeString> byCrc;
    // This ends because there are about 209 thousand million names for 4295 million checksums; the
    // first meeting is to be expected after some 80 thousand names.
    for (;;) {
        UnicodeString path = u"/i/";
        for (int i = 0; i < 8; ++i) path.push_back(static_cast<char16_t>(u'a' + letter(random)));
        path += u".wav";
        auto [it, fresh] = byCrc.emplace(Crc32UpdateUStr(0, path), path);
        // emplace leaves the first path in place when the checksum is known. The same name drawn
        // twice is no twin, so the paths are compared too.
        if (!fresh && it->second != path) return {it->second, path};
    }
}

TEST(InformerChoice, EqualChecksumsEndAfterOneTryPerFile) {
    const auto [x, y] = CrcTwins();
    ASSERT_NE(x, y);
    ASSERT_EQ(Crc32UpdateUStr(0, x), Crc32UpdateUStr(0, y));

    // Two files with one checksum: the retry comes back to the same
    // checksum, and the last try stands instead of an endless loop.
    TKAVAnnouncementState s;
    // After x, the turn tries y and then x again; both have the checksum of the last file, and
    // with two files two tries are the limit, so x stands.
    EXPECT_EQ(Turns(s, {x, y}, 4), (std::vector<std::string>{A(x), A(x), A(x), A(x)}));

    // Random choice over files that all look alike ends too.
    TKAVAnnouncementState r;
    r.Informer.Mode = infm_Random;
    // Turns adds one entry per turn, so the point here is that the calls return at all.
    EXPECT_EQ(Turns(r, {x, y, x, y}, 3).size(), 3u);

    // Beside other files, twins are never played back to back.
    const std::vector<UnicodeString> files = {x, y, u"/i/other1.wav", u"/i/other2.wav"};
    r.InformerRandom.seed(5);
    UnicodeString last;
    for (int i = 0; i < 300; ++i) {
        UnicodeString f;
        ASSERT_TRUE(r.ChooseInformerFile(files, f));
        if (i > 0) {
            // Compares checksums, not paths: y right after x is a different path but would still
            // count as a repeat.
            ASSERT_NE(Crc32UpdateUStr(0, f), Crc32UpdateUStr(0, last)) << "turn " << i;
        }
        last = f;
    }
}

class InformerFolder : public test::TempDirTest {
protected:
    InformerFolder() : TempDirTest("informer") {}
};

TEST_F(InformerFolder, ListsFilesByNameWithoutFolders) {
    for (const char* name : {"c.wav", "a.wav", "b b.wav", "B.wav"}) Put(P(name), "x");
    ASSERT_EQ(::mkdir(P("sub").c_str(), 0755), 0);
    // The old entry shows that the listing replaces what the vector held.
    std::vector<UnicodeString> files{u"stale"};
    ListInformerFiles(U(dir_), files);
    std::vector<std::string> got;
    for (const UnicodeString& f : files) got.push_back(A(f));
    // The order is by character code, so the capital B comes before the small a.
    EXPECT_EQ(got, (std::vector<std::string>{P("B.wav"), P("a.wav"), P("b b.wav"), P("c.wav")}));

    // The vector still holds four names here, so a missing folder must also clear it.
    ListInformerFiles(U(P("missing")), files);
    EXPECT_TRUE(files.empty());
}

}  // namespace
}  // namespace nuv
