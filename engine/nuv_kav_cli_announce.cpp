/*
 * Decides when an hour or informer announcement is due and finds the file to play. Init copies the
 * settings and starts the timers, and SetHourSlot marks the running slot as done. AnnouncementTick
 * then compares the corrected time of day and a millisecond tick with that state and returns an
 * hour step, an informer step or nothing. The two kinds share the informer timers, so an hour
 * announcement also puts off the next informer. Init must come first, because the interval it sets
 * is used as a divisor.
 */
#include "engine/nuv_kav_cli_announce.h"

#include <algorithm>

#include "foundation/nuv_crc.h"
#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_datetime.h"
#include "foundation/nuv_fileutils.h"
#include "net/nuv_kav_cli_types.h"
#include "net/nuv_kav_types.h"

namespace nuv {

namespace {

constexpr int32_t kMsPerMinute = 60000;

// Keeps the last two digits with a leading zero: 7 gives "07". The value must not be negative.
void PutTwoDigits(UnicodeString& text, int32_t value) {
    text.push_back(static_cast<char16_t>(u'0' + value / 10 % 10));
    text.push_back(static_cast<char16_t>(u'0' + value % 10));
}

}  // namespace

// A negative setting selects the default of 120 s; others are held within 60 to 300, so 0 gives 60
// and 900 gives 300.
int32_t ClampHoursGuardTime(int32_t seconds) {
    if (seconds < 0) return 120;
    if (seconds < 60) return 60;
    return std::min(seconds, 300);
}

// Adds the wake time and subtracts the correction, then wraps at midnight: 23:59:59.500 with a
// wake time of 1000 and no correction gives 500.
int32_t CorrectedMsOfDay(TDateTime localNow, int32_t correctionMs, uint32_t wakeMs) {
    TDateTimeParts p;
    DecodeDateTime(localNow, p);
    int64_t ms = ((static_cast<int64_t>(p.Hour) * 60 + p.Minute) * 60 + p.Second) * 1000 + p.Millisecond;
    ms += static_cast<int64_t>(wakeMs) - correctionMs;
    ms %= kMsPerDay;
    // The remainder keeps the sign in C++. At 00:00:00.200 a correction of 1000 leaves -800, which
    // becomes 86,399,200, late on the previous day.
    if (ms < 0) ms += kMsPerDay;
    return static_cast<int32_t>(ms);
}

// In debug mode the minute is always 00, so the slots within an hour share one file: 14:30 gives
// "14_00" instead of "14_30".
UnicodeString FormatHourName(int32_t hour, int32_t minute, bool debug) {
    UnicodeString name;
    PutTwoDigits(name, hour);
    name.push_back(u'_');
    PutTwoDigits(name, debug ? 0 : minute);
    return name;
}

void TKAVAnnouncementState::Init(const TKAVHoursParameters& hours,
                                 const TKAVInformerCfgParams& informer, uint32_t now) {
    HoursEnabled = hours.Enabled;
    HoursDebug = hours.Debug;
    HoursDir = hours.Dir;
    HoursInterval = ParseHoursInterval(hours.Interval);
    HoursIntervalSec = HoursInterval * 60;
    HoursGuardTime = ClampHoursGuardTime(hours.GuardTime);
    HoursCorrection = hours.Correction;
    HoursExtEnabled = hours.ExtEnabled;
    HoursExtDir = hours.ExtDir;
    HoursExtScript = hours.ExtScript;
    HoursExtTempDir = hours.ExtTempDir;
    AssignTimeRange(HoursTimeRange, hours.TimeRange);
    MakeInformerWorkParams(informer, Informer);
    // Both timers start now, so the first informer waits a full interval.
    InformerLastTick = now;
    LastTrafficTick = now;
    // The sequence adds one before it picks, so -1 makes the first pick file 0.
    InformerIndex = -1;
    InformerLastCrc = 0;
    InformerRandom.seed(std::random_device{}());
}

// Slots are counted from midnight: 10:45 is minute 645, which at a 30-minute interval is slot 21,
// begun at 10:30.
int32_t TKAVAnnouncementState::CurrentHourSlot(int32_t correctedMsOfDay) const {
    return correctedMsOfDay / kMsPerMinute / HoursInterval;
}

// Marks the current slot as handled, so the next hour announcement waits for the following slot.
void TKAVAnnouncementState::SetHourSlot(int32_t correctedMsOfDay) {
    if (HoursEnabled) HourSlot = CurrentHourSlot(correctedMsOfDay);
}

TKAVAnnouncementStep TKAVAnnouncementState::AnnouncementTick(int32_t correctedMsOfDay, uint32_t now,
                                                             bool busy) {
    TKAVAnnouncementStep step;
    // Nothing is changed while busy, so a slot that begins meanwhile can still be announced if the
    // line clears within kHourAnnounceLateMs.
    if (busy) return step;
    if (!HoursEnabled && !Informer.Enabled && !Informer.SilenceEnabled) return step;
    const int32_t minuteOfDay = correctedMsOfDay / kMsPerMinute;
    const int32_t h = minuteOfDay / 60;
    const int32_t m = minuteOfDay % 60;

    bool guarded = false;
    if (HoursEnabled && IsTimeInRange(h, m, HoursTimeRange)) {
        const int32_t slot = minuteOfDay / HoursInterval;
        const int32_t startMinute = slot * HoursInterval;
        const int32_t startMs = startMinute * kMsPerMinute;
        if (slot != HourSlot) {
            // Stored before the lateness check, so a slot noticed too late is skipped for good and
            // not tried again on each tick.
            HourSlot = slot;
            if (correctedMsOfDay - startMs <= kHourAnnounceLateMs) {
                // Restarts both informer timers, so no informer follows right behind the hour.
                InformerLastTick = now;
                LastTrafficTick = now;
                step.Kind = ann_Hour;
                // Named after the start of the slot, not the present time, so a tick a few seconds
                // late still picks the right file.
                step.HourName = FormatHourName(startMinute / 60, startMinute % 60, HoursDebug);
                return step;
            }
        }
        // With a 60-minute interval and 120 s of guard time, informers are held back after minute
        // 58. A guard time as long as the interval covers the whole slot.
        const int64_t guardFrom =
            startMs + (static_cast<int64_t>(HoursIntervalSec) - HoursGuardTime) * 1000;
        guarded = correctedMsOfDay > guardFrom;
    }

    if ((Informer.Enabled || Informer.SilenceEnabled) && IsTimeInRange(h, m, Informer.TimeRange)) {
        // Either timer is enough: one runs from the last announcement, the other also restarts
        // with traffic through NoteTraffic.
        const bool due =
            (Informer.Enabled &&
             TickSince(InformerLastTick, now) >= static_cast<uint32_t>(Informer.Interval)) ||
            (Informer.SilenceEnabled &&
             TickSince(LastTrafficTick, now) >= static_cast<uint32_t>(Informer.SilenceInterval));
        if (due) {
            // The timers restart even when the guard time holds the informer back. It is dropped,
            // not saved up to play right after the hour.
            InformerLastTick = now;
            LastTrafficTick = now;
            if (!guarded) step.Kind = ann_Informer;
        }
    }
    return step;
}

// Transmissions shorter than SilenceTime don't count, so a brief key-up does not put off the
// silence informer.
void TKAVAnnouncementState::NoteTraffic(uint32_t durationMs, uint32_t now) {
    if (Informer.SilenceEnabled && durationMs >= static_cast<uint32_t>(Informer.SilenceTime)) {
        LastTrafficTick = now;
    }
}

// Looks for a file other than the last one chosen, for at most as many tries as there are files.
// An empty list returns false and leaves file untouched.
bool TKAVAnnouncementState::ChooseInformerFile(const std::vector<UnicodeString>& files,
                                               UnicodeString& file) {
    const int32_t n = static_cast<int32_t>(files.size());
    if (n == 0) return false;
    if (n == 1) {
        file = files[0];
        return true;
    }
    // With two or three files the order is sequential even in random mode.
    const bool random = n > 3 && Informer.Mode == infm_Random;
    // Random tries draw from the files not tried yet, so the bounded loop
    // still reaches every file once.
    std::vector<int32_t> untried;
    if (random) {
        untried.resize(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) untried[static_cast<size_t>(i)] = i;
    }
    int32_t pick = 0;
    for (int32_t tries = 0; tries < n; ++tries) {
        if (random) {
            std::uniform_int_distribution<size_t> draw(0, untried.size() - 1);
            const size_t k = draw(InformerRandom);
            pick = untried[k];
            // The last entry fills the gap, so removal moves nothing else: drawing position 1 from
            // 0, 1, 2, 3 leaves 0, 3, 2.
            untried[k] = untried.back();
            untried.pop_back();
        } else {
            if (InformerIndex < 0) InformerIndex = -1;
            ++InformerIndex;
            // Wraps to the first file, also when the folder has fewer files than at the last call.
            if (InformerIndex >= n) InformerIndex = 0;
            pick = InformerIndex;
        }
        // The last choice is remembered by its path and not its position, so the check still works
        // when the folder's contents change.
        const uint32_t crc = Crc32UpdateUStr(0, files[static_cast<size_t>(pick)]);
        if (crc != InformerLastCrc) {
            InformerLastCrc = crc;
            break;
        }
    }
    file = files[static_cast<size_t>(pick)];
    return true;
}

UnicodeString TKAVAnnouncementState::HourFilePath(const UnicodeString& exeDir,
                                                  const UnicodeString& name) const {
    // An unset folder falls back to "hours", resolved from exeDir.
    const UnicodeString dir = ExpandPathFrom(HoursDir.empty() ? UnicodeString(u"hours") : HoursDir, exeDir);
    return dir + u"/" + name + u".wav";
}

UnicodeString TKAVAnnouncementState::InformerFolder(const UnicodeString& exeDir) const {
    return ExpandPathFrom(Informer.Dir.empty() ? UnicodeString(u"informer") : Informer.Dir, exeDir);
}

void ListInformerFiles(const UnicodeString& folder, std::vector<UnicodeString>& files) {
    std::vector<AnsiString> list;
    ListDirFiles(UnicodeToSystemCharset(folder), list);
    // The folder's own order is the file system's (hash order on most Linux
    // file systems); a sequence is meant to follow the names.
    std::sort(list.begin(), list.end());
    files.clear();
    files.reserve(list.size());
    for (const AnsiString& path : list) files.push_back(SystemCharsetToUnicode(path));
}

// Takes the configured folder first, then the system's temporary folder, and the program's own
// folder if that is empty.
UnicodeString AnnouncementTempDir(const UnicodeString& extTempDir,
                                  const TKAVSystemParameters& system) {
    if (!extTempDir.empty()) return ExpandPathFrom(extTempDir, system.ExeDir);
    const UnicodeString temp = GetTempDirOf(system);
    return temp.empty() ? system.ExeDir : temp;
}

}  // namespace nuv
