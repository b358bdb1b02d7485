/*
 * Checks that calendar fields, TDateTime values and their text forms convert into each other
 * without losing a millisecond, and that the clock and time zone functions agree with the system.
 * Make encodes fields into the value that the writer, rounding and parser tests start from, so a
 * broken encoder shows up in those as well. The parser is tested on its results, its error
 * positions and its respect for the given length. Tests that depend on the time zone hold a
 * ScopedTz, which changes the environment of the whole process until it goes out of scope.
 */
#include "foundation/nuv_datetime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

using namespace nuv;

namespace {

TDateTime Make(int y, int mo, int d, int h, int mi, int s, int ms) {
    // A rejected encode leaves its output alone, and EXPECT_TRUE does not stop the test, so a
    // failed call yields -1 here.
    TDateTime v = -1;
    EXPECT_TRUE(TryEncodeDateTime(y, mo, d, h, mi, s, ms, v));
    return v;
}

// Sets TZ for the life of the object.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz) {
        const char* old = getenv("TZ");
        had_ = old != nullptr;
        // Copied before setenv, because the pointer from getenv may no longer be valid once the
        // environment changes.
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    // An unset TZ and an empty one are different settings, so had_ decides between restoring and
    // unsetting. tzset makes the C library take up the restored zone.
    ~ScopedTz() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

}  // namespace

TEST(DateTimeText, Writers) {
    const TDateTime t = Make(2024, 3, 7, 9, 15, 2, 45);
    EXPECT_EQ(DateTimeToDisplayStrU(t), u"2024-03-07 09:15:02.045");
    EXPECT_EQ(DateTimeToCompactStr(t), "20240307091502");
    EXPECT_EQ(DateTimeToCompactStr2(t), "20240307091502");
    EXPECT_EQ(DateTimeToCompactStrMs(t), "20240307091502045");
    EXPECT_EQ(DateTimeToCompactStr(Make(2000, 1, 1, 0, 0, 0, 0)), "20000101000000");
    // Day zero of TDateTime is 1899-12-30, so 0.0 is midnight of that day.
    EXPECT_EQ(DateTimeToDisplayStrU(0.0), u"1899-12-30 00:00:00.000");
    EXPECT_EQ(DateTimeToDisplayStrU(Make(2024, 2, 29, 23, 59, 59, 999)), u"2024-02-29 23:59:59.999");
    // A date before day zero is a negative value; 18:00 checks that its time of day still comes
    // out right.
    EXPECT_EQ(DateTimeToDisplayStrU(Make(1850, 6, 1, 18, 0, 0, 0)), u"1850-06-01 18:00:00.000");
}

TEST(DateTimeText, RoundsToNearestMillisecond) {
    // One millisecond as a fraction of a day, the unit of TDateTime.
    const double ms = 1.0 / 86400000.0;
    const TDateTime base = Make(2024, 3, 7, 9, 15, 2, 45);
    struct Case {
        TDateTime value;
        const char16_t* text;
    } cases[] = {
        {base + 0.4 * ms, u"2024-03-07 09:15:02.045"},
        {base - 0.4 * ms, u"2024-03-07 09:15:02.045"},
        {base + 0.6 * ms, u"2024-03-07 09:15:02.046"},
        // Just short of midnight rounds into the next day, month and year.
        {Make(2023, 12, 31, 23, 59, 59, 999) + 0.7 * ms, u"2024-01-01 00:00:00.000"},
    };
    for (const auto& c : cases) EXPECT_EQ(DateTimeToDisplayStrU(c.value), c.text);
}

TEST(DateTimeText, EncodeRejectsImpossibleMoments) {
    TDateTime v = 123;
    EXPECT_FALSE(TryEncodeDateTime(2023, 2, 29, 0, 0, 0, 0, v));
    EXPECT_FALSE(TryEncodeDateTime(2024, 13, 1, 0, 0, 0, 0, v));
    EXPECT_FALSE(TryEncodeDateTime(2024, 1, 1, 24, 0, 0, 0, v));
    EXPECT_FALSE(TryEncodeDateTime(0, 1, 1, 0, 0, 0, 0, v));
    // None of the four rejected calls may touch the output.
    EXPECT_EQ(v, 123);
    EXPECT_TRUE(TryEncodeDateTime(1900, 1, 1, 12, 0, 0, 0, v));
    // 1900-01-01 lies two days after day zero, and noon adds half a day.
    EXPECT_DOUBLE_EQ(v, 2.5);
}

TEST(DateTimeText, Parse) {
    const TDateTime moment = Make(2024, 3, 7, 9, 15, 2, 0);
    const double second = 1.0 / 86400.0;
    struct Case {
        std::string text;
        // Positions count from 1, and 0 means success. An impossible date is reported at 1 and an
        // impossible time at 9, where the time starts in the compact form. In "2024-3-07 09:15:02"
        // the one-digit month is reported at 6, where the month begins.
        int32_t errorPos;
        double expected;  // when errorPos == 0
    } cases[] = {
        {"20240307091502", 0, moment},
        {"2024-03-07 09:15:02", 0, moment},
        {"20240307091502.5", 0, moment + 0.5 * second},
        {"20240307091502.5000000000009", 0, moment + 0.5 * second},
        {"2024-03-07 09:15:02.045", 0, moment + 0.045 * second},
        {"20240307091502 ", 0, moment},
        {"20240307091502.5x7", 18, 0},
        {"2024-3-07 09:15:02", 6, 0},
        {"20230230091502", 1, 0},
        {"20240307251502", 9, 0},
        {"20240307096002", 9, 0},
        {"", 1, 0},
        {"2024030709150", 13, 0},
    };
    for (const auto& c : cases) {
        // Start values no row expects: v shows whether a failed parse wrote to it, and pos must be
        // set to 0 even on success.
        TDateTime v = -77;
        int32_t pos = -1;
        ParseDateTimeDigits(c.text.data(), static_cast<int32_t>(c.text.size()), v, pos);
        EXPECT_EQ(pos, c.errorPos) << c.text;
        if (c.errorPos == 0)
            EXPECT_NEAR(v, c.expected, 1e-9) << c.text;
        else
            EXPECT_EQ(v, -77) << c.text;
        TDateTime w = -77;
        EXPECT_EQ(TryParseDateTimeDigits(c.text.data(), static_cast<int32_t>(c.text.size()), w),
                  c.errorPos == 0);
    }
}

TEST(DateTimeText, ParseNeverReadsPastTheSpan) {
    // The span ends inside a longer buffer: the digits after it do not count.
    const char text[] = "2024030709150299";
    TDateTime v = 0;
    int32_t pos = -1;
    // Thirteen characters leave the seconds with one digit, so the parse fails at 13, where they
    // begin, although the buffer goes on.
    ParseDateTimeDigits(text, 13, v, pos);
    EXPECT_EQ(pos, 13);
    ParseDateTimeDigits(text, 14, v, pos);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(DateTimeToCompactStr(v), "20240307091502");
}

TEST(DateTimeText, WritersRoundTripThroughParser) {
    const TDateTime t = Make(1999, 12, 31, 23, 59, 58, 250);
    const AnsiString ms = DateTimeToCompactStrMs(t);
    // 17 digits: the parser takes the last three as a fraction after the
    // seconds only when separated, so write the display form instead.
    const UnicodeString disp = DateTimeToDisplayStrU(t);
    // The display form holds only digits, dashes, colons, a space and a dot, so narrowing each
    // UTF-16 unit to a char loses nothing.
    const std::string narrow(disp.begin(), disp.end());
    TDateTime back = 0;
    ASSERT_TRUE(TryParseDateTimeDigits(narrow.data(), static_cast<int32_t>(narrow.size()), back));
    EXPECT_EQ(DateTimeToCompactStrMs(back), ms);
}

TEST(DateTimeText, UtcOffsetExcludesDaylightSaving) {
    {
        // POSIX zone strings count hours west of Greenwich as positive, so CET-1 is one hour ahead
        // of UTC. The result must stay -3600 in summer too, whatever day the test runs.
        ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
        EXPECT_EQ(UtcMinusLocalSeconds(), -3600);
    }
    {
        ScopedTz tz("EST5EDT,M3.2.0,M11.1.0");
        EXPECT_EQ(UtcMinusLocalSeconds(), 5 * 3600);
    }
    {
        ScopedTz tz("UTC0");
        EXPECT_EQ(UtcMinusLocalSeconds(), 0);
    }
}

TEST(DateTimeText, NowMatchesTheSystemClock) {
    // With local time equal to UTC, Now() can be compared with Unix time without an offset.
    ScopedTz tz("UTC0");
    // time() reads a coarse clock that can still show the previous second
    // when CLOCK_REALTIME has passed it: read the clock Now() reads.
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    const time_t before = ts.tv_sec;
    const TDateTime now = Now();
    TDateTimeParts parts;
    DecodeNowParts(parts);
    clock_gettime(CLOCK_REALTIME, &ts);
    const time_t after = ts.tv_sec;
    // Unix time of the TDateTime in UTC.
    const double unixNow = (now - 25569.0) * 86400.0;
    EXPECT_GE(unixNow, static_cast<double>(before) - 1);
    EXPECT_LE(unixNow, static_cast<double>(after) + 1);
    struct tm tm {};
    gmtime_r(&after, &tm);
    EXPECT_EQ(parts.Year, tm.tm_year + 1900);
    EXPECT_LT(parts.Millisecond, 1000);
}
