// The decisions of the unattended announcements: which hour file is due at
// the start of an interval slot, when the informer takes its turn (every
// interval or after a stretch of silence, held back just before an hour
// announcement), and which informer file plays next. Playing, scripts and
// sound modes stay with the engine; this unit only decides.
//
// Threads: a TKAVAnnouncementState belongs to the engine thread alone.
// The local time and the millisecond tick come in as arguments, so every
// decision can be replayed at any moment of the day without a clock.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "foundation/nuv_rtl.h"
#include "foundation/nuv_types.h"
#include "net/nuv_kav_cli_setup.h"

namespace nuv {

inline constexpr int32_t kMsPerDay = 86400000;

// A slot change seen later than this after the slot's start is not
// announced: the loop stalled, or the station started inside the slot.
inline constexpr int32_t kHourAnnounceLateMs = 200;

// [Hours] GuardTime in seconds: negative 120, below 60 gives 60, at most 300.
int32_t ClampHoursGuardTime(int32_t seconds);

// The local time of day `localNow` in ms, moved by the correction: minus
// `correctionMs`, plus `wakeMs` (the CTCSS wake time rounded to whole
// playback buffers when the radio is enabled, else 0), so the announcement
// starts that much earlier and its first word is heard on the minute.
// Wraps round midnight.
int32_t CorrectedMsOfDay(TDateTime localNow, int32_t correctionMs, uint32_t wakeMs);

// "08_00": hour and minute as two digits each; with `debug` the minute is
// always 00.
UnicodeString FormatHourName(int32_t hour, int32_t minute, bool debug);

enum TKAVAnnouncementKind : uint8_t { ann_None, ann_Hour, ann_Informer };

struct TKAVAnnouncementStep {
    TKAVAnnouncementKind Kind = ann_None;
    UnicodeString HourName;  // ann_Hour: the file's name without folder or ".wav"
};

// The announcement fields the engine owns, named as the engine names them.
struct TKAVAnnouncementState {
    bool HoursEnabled = false;
    bool HoursDebug = false;
    UnicodeString HoursDir;
    int32_t HoursInterval = 60;         // minutes, 2..1440
    int32_t HoursIntervalSec = 3600;
    int32_t HoursGuardTime = 120;       // s
    int32_t HoursCorrection = 0;        // ms, signed
    bool HoursExtEnabled = false;
    UnicodeString HoursExtDir;
    UnicodeString HoursExtScript;
    UnicodeString HoursExtTempDir;
    TKAVTimeRange HoursTimeRange;
    int32_t HourSlot = -1;

    TKAVInformerWorkParams Informer;
    uint32_t InformerLastTick = 0;
    uint32_t LastTrafficTick = 0;
    int32_t InformerIndex = -1;
    uint32_t InformerLastCrc = 0;
    // The informer's random choices; seeded from the system at Init, a test
    // may seed it again.
    std::mt19937 InformerRandom;

    // The engine constructor's copy of [Hours] and [Informer]; both ticks
    // := now.
    void Init(const TKAVHoursParameters& hours, const TKAVInformerCfgParams& informer, uint32_t now);

    // (h*60 + m) div HoursInterval of a corrected time of day.
    int32_t CurrentHourSlot(int32_t correctedMsOfDay) const;
    // Takes the slot running now as already seen, so it is not announced:
    // at the loop's start and whenever the corrected time moves (a new
    // CTCSS wake time, the radio switched on or off). Only when
    // HoursEnabled.
    void SetHourSlot(int32_t correctedMsOfDay);

    // One pass of the engine's loop. `busy`: the link state has LA_BUSY
    // (then nothing is decided, not even a slot change). An hour or
    // informer step has already reset both ticks; the engine then plays
    // (PlayHour with the name, or PlayInformer), which may still find the
    // sound mode unfit and do nothing.
    TKAVAnnouncementStep AnnouncementTick(int32_t correctedMsOfDay, uint32_t now, bool busy);

    // Relayed traffic (a received or sent transmission of `durationMs`)
    // restarts the silence wait when it lasted at least SilenceTime.
    void NoteTraffic(uint32_t durationMs, uint32_t now);

    // The next informer file out of `files` (full paths). Empty: false.
    // One file: that one. Sequence (and any folder of 2 or 3 files): the
    // entry after InformerIndex. Random (more than 3): a random one. A
    // choice whose path has the same CRC-32 as the last one played is
    // replaced by another; after as many tries as there are files the last
    // try stands, so equal checksums cannot hold the engine in a loop.
    bool ChooseInformerFile(const std::vector<UnicodeString>& files, UnicodeString& file);

    // (HoursDir or "hours") resolved against exeDir, '/', name, ".wav".
    UnicodeString HourFilePath(const UnicodeString& exeDir, const UnicodeString& name) const;
    // (Informer.Dir or "informer") resolved against exeDir.
    UnicodeString InformerFolder(const UnicodeString& exeDir) const;
};

// The files of a folder (no sub-folders), full paths sorted by name: the
// order the informer's sequence follows. A missing folder gives none.
void ListInformerFiles(const UnicodeString& folder, std::vector<UnicodeString>& files);

// The temporary folder of an announcement script's runner: `extTempDir`
// resolved against [System] ExeDir when set, else the [System] temporary
// folder, else ExeDir.
UnicodeString AnnouncementTempDir(const UnicodeString& extTempDir, const TKAVSystemParameters& system);

}  // namespace nuv
