/*
 * Converts between the local clock, calendar fields, digit strings and a TDateTime, a double that
 * counts days from 1899-12-30 with the time of day as its fraction. Integer arithmetic on days
 * since 1970-01-01 carries the calendar part, and kEpochDelta shifts it to the other origin.
 * Encoding and parsing check the fields and follow the same sign rule for days before the origin.
 * The text formatters first decode the value into parts, then write fixed-width digits.
 */
#include "foundation/nuv_datetime.h"

#include <cmath>
#include <ctime>

namespace nuv {

namespace {

constexpr int64_t kMsPerDay = 86400000;
// Day numbers of 0001-01-01 and 9999-12-31 relative to 1899-12-30.
constexpr int64_t kMinDay = -693593;
constexpr int64_t kMaxDay = 2958465;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    // Years are counted from March, so the leap day falls at the end and the month offsets need no
    // leap test. 1970-01-01 becomes year 1969, day of year 306, day of era 135080, and 4 * 146097
    // + 135080 - 719468 = 0.
    y -= m <= 2;
    // Division truncates toward zero; the shift by 399 makes it round down for negative years, so
    // yoe stays in 0..399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // The quotients take out the leap days gathered so far, so that dividing by 365 yields the
    // year: day 135080 gives (135080 - 92 + 3 - 0) / 365 = 369.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = yoe + era * 400 + (m <= 2);
}

const int64_t kEpochDelta = -DaysFromCivil(1899, 12, 30);  // 25569

bool IsLeap(int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int32_t DaysInMonth(int32_t y, int32_t m) {
    static const int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// The lowest `width` digits of v with leading zeros.
template <class C>
C* PutDigits(C* p, uint32_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<C>('0' + v % 10);
        v /= 10;
    }
    return p + width;
}

TDateTime ComposeDateTime(int64_t day, int64_t msOfDay) {
    const double t = static_cast<double>(msOfDay) / kMsPerDay;
    // The fraction grows away from zero on negative days: 06:00 on day -1 is -1.25, not -0.75.
    // DecodeDateTime undoes this by truncating and taking the fraction's absolute value.
    return day >= 0 ? static_cast<double>(day) + t : static_cast<double>(day) - t;
}

void PartsFromTm(const struct tm& tm, int32_t ms, TDateTimeParts& parts) {
    parts.Year = static_cast<uint16_t>(tm.tm_year + 1900);
    parts.Month = static_cast<uint16_t>(tm.tm_mon + 1);
    parts.Day = static_cast<uint16_t>(tm.tm_mday);
    parts.Hour = static_cast<uint16_t>(tm.tm_hour);
    parts.Minute = static_cast<uint16_t>(tm.tm_min);
    // A leap second (60) is held at 59, the highest second TryEncodeDateTime accepts.
    parts.Second = static_cast<uint16_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
    parts.Millisecond = static_cast<uint16_t>(ms);
}

void LocalNow(struct tm& tm, int32_t& ms) {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    const time_t t = ts.tv_sec;
    localtime_r(&t, &tm);
    ms = static_cast<int32_t>(ts.tv_nsec / 1000000);
}

}  // namespace

TDateTime Now() {
    struct tm tm {};
    int32_t ms = 0;
    LocalNow(tm, ms);
    const int64_t day = DaysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) + kEpochDelta;
    const int32_t sec = tm.tm_sec > 59 ? 59 : tm.tm_sec;
    return ComposeDateTime(day, (int64_t{tm.tm_hour} * 3600 + tm.tm_min * 60 + sec) * 1000 + ms);
}

void DecodeNowParts(TDateTimeParts& parts) {
    struct tm tm {};
    int32_t ms = 0;
    LocalNow(tm, ms);
    PartsFromTm(tm, ms, parts);
}

void DecodeDateTime(TDateTime value, TDateTimeParts& parts) {
    // NaN and infinity become 0, which decodes as 1899-12-30 00:00, since converting them to an
    // integer has no defined result.
    if (!std::isfinite(value)) value = 0;
    double whole = std::trunc(value);
    // Only the day is clamped; the time of day comes from the original value, so 3000000.5 decodes
    // as 9999-12-31 12:00.
    if (whole < static_cast<double>(kMinDay)) whole = static_cast<double>(kMinDay);
    if (whole > static_cast<double>(kMaxDay)) whole = static_cast<double>(kMaxDay);
    int64_t day = static_cast<int64_t>(whole);
    double frac = std::fabs(value - std::trunc(value));
    if (frac >= 1.0) frac = 0;  // clamped out-of-range value
    int64_t ms = std::llround(frac * static_cast<double>(kMsPerDay));
    // Rounding can reach a full day: 0.9999999999 gives 86400000 ms, which becomes midnight of the
    // next day.
    if (ms >= kMsPerDay) {
        ms -= kMsPerDay;
        ++day;
    }
    int64_t y, m, d;
    CivilFromDays(day - kEpochDelta, y, m, d);
    parts.Year = static_cast<uint16_t>(y);
    parts.Month = static_cast<uint16_t>(m);
    parts.Day = static_cast<uint16_t>(d);
    parts.Hour = static_cast<uint16_t>(ms / 3600000);
    parts.Minute = static_cast<uint16_t>(ms / 60000 % 60);
    parts.Second = static_cast<uint16_t>(ms / 1000 % 60);
    parts.Millisecond = static_cast<uint16_t>(ms % 1000);
}

bool TryEncodeDateTime(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                       int32_t second, int32_t millisecond, TDateTime& value) {
    // The month is checked before the day, as DaysInMonth indexes its table with month - 1. On
    // failure value is left untouched.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month))
        return false;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
        millisecond < 0 || millisecond > 999)
        return false;
    const int64_t d = DaysFromCivil(year, month, day) + kEpochDelta;
    value = ComposeDateTime(d, ((int64_t{hour} * 60 + minute) * 60 + second) * 1000 + millisecond);
    return true;
}

namespace {
// "YYYYMMDDhhmmss" at p; returns the position after it.
char* PutCompactDigits(char* p, const TDateTimeParts& t) {
    p = PutDigits(p, t.Year, 4);
    p = PutDigits(p, t.Month, 2);
    p = PutDigits(p, t.Day, 2);
    p = PutDigits(p, t.Hour, 2);
    p = PutDigits(p, t.Minute, 2);
    return PutDigits(p, t.Second, 2);
}
}  // namespace

AnsiString DateTimeToCompactStr(TDateTime value) {
    TDateTimeParts t;
    DecodeDateTime(value, t);
    char buf[14];
    PutCompactDigits(buf, t);
    return AnsiString(buf, sizeof buf);
}

AnsiString DateTimeToCompactStr2(TDateTime value) { return DateTimeToCompactStr(value); }

AnsiString DateTimeToCompactStrMs(TDateTime value) {
    TDateTimeParts t;
    DecodeDateTime(value, t);
    char buf[17];
    PutDigits(PutCompactDigits(buf, t), t.Millisecond, 3);
    return AnsiString(buf, sizeof buf);
}

UnicodeString DateTimeToDisplayStrU(TDateTime value) {
    TDateTimeParts t;
    DecodeDateTime(value, t);
    char16_t buf[23];
    char16_t* p = PutDigits(buf, t.Year, 4);
    *p++ = u'-';
    p = PutDigits(p, t.Month, 2);
    *p++ = u'-';
    p = PutDigits(p, t.Day, 2);
    *p++ = u' ';
    p = PutDigits(p, t.Hour, 2);
    *p++ = u':';
    p = PutDigits(p, t.Minute, 2);
    *p++ = u':';
    p = PutDigits(p, t.Second, 2);
    *p++ = u'.';
    PutDigits(p, t.Millisecond, 3);
    return UnicodeString(buf, 23);
}

// Reads six fixed-width digit groups and skips non-digits between them, so "20240131120000" and
// "2024-01-31 12:00:00" read alike. value is written only on success; errorPos is 0 then,
// otherwise a position counted from 1. "2024-1-31" stops with errorPos 6, where the one-digit
// month begins.
void ParseDateTimeDigits(const char* p, int32_t len, TDateTime& value, int32_t& errorPos) {
    if (p == nullptr || len < 0) len = 0;
    static const int kWidths[6] = {4, 2, 2, 2, 2, 2};
    int32_t fields[6] = {};
    int32_t starts[6] = {};
    int32_t i = 0;
    auto isDigit = [&](int32_t k) { return p[k] >= '0' && p[k] <= '9'; };
    for (int g = 0; g < 6; ++g) {
        while (i < len && !isDigit(i)) ++i;
        starts[g] = i + 1;
        int32_t v = 0;
        for (int k = 0; k < kWidths[g]; ++k) {
            if (i >= len || !isDigit(i)) {
                errorPos = starts[g];
                return;
            }
            v = v * 10 + (p[i] - '0');
            ++i;
        }
        fields[g] = v;
    }
    double fraction = 0;
    while (i < len && !isDigit(i)) ++i;
    // A seventh group is the fraction of a second: "25" gives 25 / 100. Digits after the twelfth
    // are skipped, not refused, which keeps digits and scale within int64_t.
    if (i < len) {
        int64_t digits = 0;
        int64_t scale = 1;
        int count = 0;
        while (i < len && isDigit(i)) {
            if (count < 12) {
                digits = digits * 10 + (p[i] - '0');
                scale *= 10;
                ++count;
            }
            ++i;
        }
        fraction = static_cast<double>(digits) / static_cast<double>(scale);
        while (i < len && !isDigit(i)) ++i;
        if (i < len) {
            errorPos = i + 1;
            return;
        }
    }
    TDateTime date;
    // Date and time are checked separately so that errorPos can tell them apart: a bad month
    // points at the year, a bad minute at the hour.
    if (!TryEncodeDateTime(fields[0], fields[1], fields[2], 0, 0, 0, 0, date)) {
        errorPos = starts[0];
        return;
    }
    TDateTime time;
    if (!TryEncodeDateTime(2000, 1, 1, fields[3], fields[4], fields[5], 0, time)) {
        errorPos = starts[3];
        return;
    }
    const int64_t day = static_cast<int64_t>(date);
    // Built from the fields rather than from time, so that the fraction is kept finer than a
    // millisecond.
    const double tod = (fields[3] * 3600.0 + fields[4] * 60.0 + fields[5] + fraction) / 86400.0;
    value = day >= 0 ? static_cast<double>(day) + tod : static_cast<double>(day) - tod;
    errorPos = 0;
}

bool TryParseDateTimeDigits(const char* p, int32_t len, TDateTime& value) {
    int32_t errorPos = 0;
    ParseDateTimeDigits(p, len, value, errorPos);
    return errorPos == 0;
}

int64_t UtcMinusLocalSeconds() {
    const time_t t = time(nullptr);
    struct tm utc {};
    gmtime_r(&t, &utc);
    // mktime reads the UTC fields as local standard time, so a zone one hour ahead of UTC gives
    // -3600, and daylight saving is not counted.
    utc.tm_isdst = 0;
    const time_t asLocal = mktime(&utc);
    return static_cast<int64_t>(asLocal) - static_cast<int64_t>(t);
}

}  // namespace nuv
