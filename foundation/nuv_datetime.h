// Date and time as digit texts: the compact stamps of the server files and
// file names, the display form of log lines, the one parser of such texts,
// the split of the current time, and the UTC offset of the local zone.
//
// A date-time is a TDateTime: days since 1899-12-30 with the time of day as
// the fraction (before that day the sign belongs to the date only and the
// fraction is the time of day, as in the Pascal run-time).
#pragma once

#include <cstdint>

#include "foundation/nuv_rtl.h"
#include "foundation/nuv_types.h"

namespace nuv {

// Fields of a moment; also the current-time parts of DecodeNowParts.
struct TDateTimeParts {
    uint16_t Year = 0;
    uint16_t Month = 0;
    uint16_t Day = 0;
    uint16_t Hour = 0;
    uint16_t Minute = 0;
    uint16_t Second = 0;
    uint16_t Millisecond = 0;
};

// The current local date and time.
TDateTime Now();
// The current local date and time split into its seven fields.
void DecodeNowParts(TDateTimeParts& parts);

// Splits a date-time, rounded to the nearest millisecond (a time that rounds
// up to 24:00 becomes 00:00 of the next day). Years outside 1..9999 are
// taken as they come; the writers keep only their lowest digits.
void DecodeDateTime(TDateTime value, TDateTimeParts& parts);
// False for a date that does not exist (year 1..9999) or a time outside
// 00:00:00.000..23:59:59.999; `value` is then unchanged.
bool TryEncodeDateTime(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                       int32_t second, int32_t millisecond, TDateTime& value);

// YYYYMMDDhhmmss (14 digits).
AnsiString DateTimeToCompactStr(TDateTime value);
AnsiString DateTimeToCompactStr2(TDateTime value);
// YYYYMMDDhhmmsszzz (17 digits).
AnsiString DateTimeToCompactStrMs(TDateTime value);
// YYYY-MM-DD hh:mm:ss.zzz (23 characters).
UnicodeString DateTimeToDisplayStrU(TDateTime value);

// Reads year, month, day, hour, minute, second (4, 2, 2, 2, 2, 2 digits,
// any non-digits skipped before each group) and an optional fraction of up
// to 12 digits. On success errorPos is 0 and value is set; otherwise
// errorPos is the 1-based position of the fault and value is unchanged.
void ParseDateTimeDigits(const char* p, int32_t len, TDateTime& value, int32_t& errorPos);
bool TryParseDateTimeDigits(const char* p, int32_t len, TDateTime& value);

// UTC minus local standard time in seconds (-3600 for UTC+1; daylight
// saving is not included).
int64_t UtcMinusLocalSeconds();

}  // namespace nuv
