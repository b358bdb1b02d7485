// The setup record: every section of the configuration file, one record
// per section, and the loader that fills it once at start-up.
//
// Threads: the main thread loads the record before any other thread
// exists; afterwards it is read-only and every thread reads its sections
// without locks (the engine and its workers through TKAVSetupSectionRefs).
// Member values of each section record are what a missing key gives.
#pragma once

#include <charconv>
#include <cstdint>
#include <vector>

#include "foundation/nuv_ansi_unicode_converter.h"
#include "foundation/nuv_rtl.h"
#include "net/nuv_kav_cli_types.h"
#include "net/nuv_kav_link_attr.h"
#include "net/nuv_kav_types.h"
#include "net/nuv_snps_types.h"

namespace nuv {

class TIniFileUTF8;

// The manager host a packager built in (TRESSEL_DEFAULT_MANAGER_ADDRESS at
// configure time); empty unless one was set, so [Manager] ManagerAddress
// must then be configured.
const UnicodeString& DefaultManagerAddress();

// ---- [Radio] ------------------------------------------------------------------
struct TKAVCfgSection_Radio {
    UnicodeString PTT;      // line specs "type:device:parameter:polarity"; empty: not used
    UnicodeString COS;
    UnicodeString LIGHT;
    UnicodeString CONNECT;
    UnicodeString STATIC;   // ';'-separated list of specs
    uint32_t CTCSSWakeTime = 0;     // ms, at most 1000
    uint32_t CarrierCatchTime = 0;  // ms, clamped by the engine
    uint32_t CarrierLostTime = 0;   // ms, clamped by the engine
    int32_t ResetCosDetectorOnTxRejectDelay = 500;  // ms
    int32_t CourtesyDelay = -1;                     // ms, clamped by the engine
    int32_t SquelchSettlingTime = 1;                // ms, 1..10000
    bool PttEnabled = true;
    bool CosEnabled = true;
    bool ResetCosDetectorOnTxReject = false;
    UnicodeString DtmfCommands;
    int32_t DtmfTimeout = 15;                       // s, 1..60
    int32_t DtmfCommandReconnectInterval = 2000;    // ms, 500..300000
    int32_t SkipShortTime = 0;                      // ms, 0..5000 in steps of 40
    UnicodeString IdNoSoundListFileName;

    bool operator==(const TKAVCfgSection_Radio&) const = default;
};

// ---- [Internet] -----------------------------------------------------------------
struct TKAVInternetParameters {
    UnicodeString ProxyAddress;  // an IP literal in canonical form
    UnicodeString ProxyCharsetName = u"UTF-8";
    UnicodeString ProxyUsername;
    UnicodeString ProxyPassword;
    uint32_t RxDelay = 40;               // ms, at most 200
    uint32_t TxDelay = 60;               // ms, at most 200
    int32_t ConnectTimeout = -1;         // s, clamped by the user
    int32_t ProxyConnectTimeout = -1;    // s, clamped by the user
    int32_t ActivityTimeout = -1;        // s, clamped by the user
    int32_t ProxyPort = -1;              // -1: not set
    TKAVProxyType ProxyType = KAV_PROXY_TYPE_NONE;
    bool PreferIPV4 = true;

    bool operator==(const TKAVInternetParameters&) const = default;
};

// ---- [Manager] ------------------------------------------------------------------
struct TSection_Manager {
    UnicodeString ManagerAddress = DefaultManagerAddress();
    int32_t ManagerPort = 10025;
    TKAVDynamicPasswordMode DynamicPasswordMode = dpm_YES;
    uint32_t Interval = 1000;  // ms
    int32_t Latency = -1;      // ms, the engine gets ClampZeroTo60000 of it

    bool operator==(const TSection_Manager&) const = default;
};

// ---- [Server] -------------------------------------------------------------------
// Proxy use of a server: 0 not set, 1 direct, 2 through the proxy.
struct TKAVServerParametersConn {
    int32_t ServerReconnectCount = 3;         // 2..10
    uint32_t ServerReconnectInterval = 5000;  // ms, 3000..300000
    int32_t PretendAsVersion = 2014004;
    TKAVVisibleStatus VisibleStatus = vs_Available;
    TKAVBackupServerMode BackupServerMode = bsm_YES;
    uint8_t MainServerUseProxy = 0;
    uint8_t BackupServerUseProxy = 0;
    UnicodeString ForcedBackupServerAddress;
    UnicodeString ForcedBackupServerNetwork;
    int32_t ForcedBackupServerPort = -1;
    uint8_t ForcedBackupServerUseProxy = 0;
    TKAVProtoListFormat ProtoListFormat = fplf_NOLIST;
    // Protocol options; the loader sets all but ShortFrames, SpeakerInfo and
    // Extender1 whatever the file says.
    uint8_t ProtoSoundAck = 1;
    uint8_t ProtoUnicode = 1;
    uint8_t ProtoShortFrames = 0;
    uint8_t ProtoCompressList = 0;
    uint8_t ProtoSpeakerInfo = 0;
    uint8_t ProtoTempMuteBlock = 1;
    uint8_t ProtoNetChangeInfo = 1;
    uint8_t ProtoMoveClient = 1;
    uint8_t ProtoExtender1 = 1;
    int32_t CheckServerInterval = -1;             // s, clamped by the server checker
    UnicodeString InvalidStaticPasswordScript;
    int32_t InvalidStaticPasswordGuardTime = 20;  // min, 2..120
    bool Zadrot = false;
    int32_t SessionMaxTime = 0;                   // s, 0: no limit

    bool operator==(const TKAVServerParametersConn&) const = default;
};

struct TKAVServerParametersWork {
    UnicodeString ServerAddress;  // an IP literal in canonical form
    int32_t ServerPort = -1;      // -1: not set
    UnicodeString Network;
    int32_t TxStartGap = 0;       // ms, 0..2000
    bool RxAlignEnabled = false;
    int32_t RxAlignTime = 600;    // ms, 400..1000
    UnicodeString RxTxHookScript;

    bool operator==(const TKAVServerParametersWork&) const = default;
};

// The connection part first, then the work part.
struct TKAVServerParameters : TKAVServerParametersConn, TKAVServerParametersWork {
    bool operator==(const TKAVServerParameters&) const = default;
};

// ---- [Message] ------------------------------------------------------------------
struct TSection_Message {
    UnicodeString PrivateAutoResponse;
    UnicodeString MessageHookScript;
    bool LoopProtection = true;
    bool LoopProtectionTimeSecondsOnly = true;  // the text held no unit above seconds
    int32_t LoopProtectionTime = 60;             // s, 10..86400
    int32_t LoopDetectionTime = 6;               // s, 1..120
    int32_t LoopDetectionCount = 3;              // 2..120

    bool operator==(const TSection_Message&) const = default;
};

// ---- [System] -------------------------------------------------------------------
struct TKAVSystemParameters {
    // Set by the loader, not keys.
    UnicodeString StartDir;   // working directory at start-up
    UnicodeString ExeDir;     // the program's folder, no trailing '/'
    UnicodeString ConfigDir;  // the configuration file's folder, with a trailing '/'
    UnicodeString TempDir;
    UnicodeString CharsetName;  // the effective system charset
    UnicodeString WriteDir;
    UnicodeString LogFile;
    UnicodeString PidFile;
    UnicodeString DynamicPasswordFileName = u"dynpass1.dat";
    UnicodeString BackupServersFileName = u"backupserver1.dat";
    bool LogKeepalive = false;
    bool LogSilentBlocks = false;
    bool LogRxWaitsPlayStop = false;
    bool LogGotEmptyBuffer = false;
    bool LogControlSound = true;
    bool LogExternalSound = true;
    TKAVClientListShowMode LogClientList = clsm_NUMBER;
    char16_t LogClientListDelimiter = u';';
    bool LogCarrier = true;
    bool LogSkippedAudio = false;
    bool LogTiming = false;
    bool LogRx = true;
    char16_t LogRxDelimiter = u';';
    bool LogRxLong = true;
    bool LogTx = true;
    bool LogTxWaitsDataEnded = false;
    bool LogTxDataEnded = false;
    bool LogBackupServerMode = true;
    bool LogCheckServer = true;
    bool LogRecorder = true;
    bool LogDtmfTones = true;
    bool LogDtmfCommands = true;
    bool LogAudioErrors = true;
    bool AudioFilesConvert = true;
    bool LogPtt = false;
    bool LogExec = true;
    bool LogReopenLog = true;
    UnicodeString GuardTimeFileName = u"guardtime.dat";
    bool LogCache = false;
    bool LogListener = true;
    bool LogChannelCommands = false;
    bool LogReconnectPause = true;
    bool LogReinitAudioEngine = false;
    bool LogAudioStreamStartStop = false;

    bool operator==(const TKAVSystemParameters&) const = default;
};

// ---- [Sounds] -------------------------------------------------------------------
// One service sound's keys and whether it plays when its enable key is
// missing.
struct SoundCfgRec {
    const char16_t* SoundKey;
    const char16_t* EnableKey;
    bool EnabledByDefault;
};
// Indexed by TKAVServiceSound.
extern const SoundCfgRec KAVServiceSoundKeys[kKAVServiceSoundCount];

struct TKAVSoundParameters {
    UnicodeString SoundsDir;
    UnicodeString SoundFiles[kKAVServiceSoundCount];  // by TKAVServiceSound
    bool SoundEnabled[kKAVServiceSoundCount] = {true,  false, true,  true,  true, false,
                                               true,  false, false, false, false};
    bool ConnectSoundCfgEnabled = false;
    UnicodeString ConnectSoundCfgFileName = u"connsounds.cfg";
    bool ConnectSoundExtEnabled = false;
    UnicodeString ConnectSoundExtScript;
    UnicodeString ConnectSoundExtDir;
    bool ConnectSoundSupremacy = true;
    bool RogerSoundCfgEnabled = false;
    UnicodeString RogerSoundCfgFileName = u"rogersounds.cfg";

    bool operator==(const TKAVSoundParameters&) const = default;
};

// ---- Time ranges ([Hours] and [Informer]) ----------------------------------------
// A daily window, both ends included; From > To runs past midnight. A
// range that is not set contains every time.
struct TKAVTimeRange {
    uint8_t Set = 0;
    int32_t From = 0;  // HHMM: hour*100 + minute
    int32_t To = 0;

    bool operator==(const TKAVTimeRange&) const = default;
};

// ---- [Hours] --------------------------------------------------------------------
struct TKAVHoursParameters {
    UnicodeString Dir;
    UnicodeString Interval = u"60";  // minutes as text; the engine takes ParseHoursInterval of it
    UnicodeString ExtScript;
    UnicodeString ExtDir;
    UnicodeString ExtTempDir;
    int32_t Correction = 0;
    int32_t GuardTime = -1;      // s; -1 missing, -2 empty or not a number; clamped by the engine
    int32_t ExtKeepEnabled = -1;  // tri-state
    int32_t ExtKeepTime = -1;
    bool Debug = false;
    bool ExtEnabled = false;
    bool Enabled = false;
    TKAVTimeRange TimeRange;

    bool operator==(const TKAVHoursParameters&) const = default;
};

// ---- [Informer] -----------------------------------------------------------------
// As configured; tri-states are -1 (not set), 0 or 1.
struct TKAVInformerCfgParams {
    int32_t Enabled = -1;
    int32_t Interval = -1;  // s
    UnicodeString Dir = u"informer";
    TKAVCLIInformerMode Mode = infm_Sequence;
    int32_t SilenceEnabled = -1;
    int32_t SilenceInterval = -1;  // s
    int32_t SilenceTime = -1;      // ms
    int32_t ExtEnabled = -1;
    UnicodeString ExtScript;
    UnicodeString ExtDir;
    UnicodeString ExtTempDir;
    TKAVTimeRange TimeRange;

    bool operator==(const TKAVInformerCfgParams&) const = default;
};

// The informer's working copy (MakeInformerWorkParams).
struct TKAVInformerWorkParams {
    bool Enabled = false;
    int32_t Interval = 0;  // ms
    UnicodeString Dir;
    TKAVCLIInformerMode Mode = infm_Sequence;
    bool SilenceEnabled = false;
    int32_t SilenceInterval = 0;  // ms
    int32_t SilenceTime = 0;      // ms
    bool ExtEnabled = false;
    UnicodeString ExtScript;
    UnicodeString ExtDir;
    UnicodeString ExtTempDir;
    TKAVTimeRange TimeRange;

    bool operator==(const TKAVInformerWorkParams&) const = default;
};

// ---- [Recorder] -----------------------------------------------------------------
struct TKAVWriterCfgParams {
    bool Enabled = false;
    UnicodeString Dir = u"recorder";
    TKAVRecorderDirection Direction = krd_BOTH;
    TKAVWriterFileNameFormat FileNameFormat = kwff_LONG;
    TKAVWriterSubdirMode SubdirMode = kwsm_YYYY_MM_DD;
    UnicodeString Script;
    int32_t MaxRecordTime = 3600;  // s, 60..86400

    bool operator==(const TKAVWriterCfgParams&) const = default;
};

// ---- [Command] ------------------------------------------------------------------
struct TSection_Command {
    uint8_t Available = 1;  // the local command channel exists on this platform
    bool CommandEnabled = false;
    int32_t CommandPort = 10022;
    TSynapseListenerIPVersions CommandIPVersion = ipver_46;
    bool CommandPreferIPv4 = true;
    int32_t CommandLogLevel = 0;  // kept; nothing depends on it
    int32_t CommandTimeout1 = 1;  // s, 1..5
    int32_t CommandTimeout2 = 2;  // s, 1..5
    bool AmplitudeEnabled = false;
    int32_t AmplitudePort = 10020;

    bool operator==(const TSection_Command&) const = default;
};

// The defaults ReadCommandSection falls back on, and the time-outs' bounds.
struct TSection_CommandDefaults {
    bool CommandEnabled = false;
    int32_t CommandPort = 10022;
    TSynapseListenerIPVersions CommandIPVersion = ipver_46;
    bool CommandPreferIPv4 = true;
    int32_t CommandLogLevel = 0;
    int32_t CommandTimeout1 = 1;
    int32_t CommandTimeout2 = 2;
    bool AmplitudeEnabled = false;
    int32_t AmplitudePort = 10020;
    int32_t TimeoutMin = 1;
    int32_t TimeoutMax = 5;
};

// ---- The whole record -----------------------------------------------------------
struct TKAVSetupData {
    TKAVAccount Auth;
    TKAVAudioParams Audio;
    TKAVCfgSection_Radio Radio;
    TKAVInternetParameters Internet;
    TSection_Manager Manager;
    TKAVServerParameters Server;
    TSection_Message Message;
    TKAVSystemParameters System;
    TKAVSoundParameters Sounds;
    TKAVHoursParameters Hours;
    TKAVInformerCfgParams Informer;
    TKAVWriterCfgParams Recorder;
    TSection_Command Command;

    bool operator==(const TKAVSetupData&) const = default;
};

// The sections the engine reads, handed from the run object to the engine
// and on to the protocol thread. Not owned; valid while the setup record
// lives.
struct TKAVSetupSectionRefs {
    const TKAVAudioParams* Audio = nullptr;
    const TKAVInternetParameters* Internet = nullptr;
    const TKAVServerParameters* Server = nullptr;
    const TKAVSystemParameters* System = nullptr;
    const TKAVSoundParameters* Sounds = nullptr;
    const TKAVHoursParameters* Hours = nullptr;
    const TKAVInformerCfgParams* Informer = nullptr;
    const TSection_Message* Message = nullptr;
    const TKAVWriterCfgParams* Recorder = nullptr;
    const TSection_Command* Command = nullptr;
};
void FillSetupSectionRefs(TKAVSetupSectionRefs& refs, const TKAVSetupData& setup);

// Warnings found while loading and starting, printed once before the run.
using TSetupWarningsArray = std::vector<UnicodeString>;
void AddSetupWarning(TSetupWarningsArray& warnings, const UnicodeString& text);

// ---- Defaults -------------------------------------------------------------------
// A run without a configuration file: the missing-key values, except that
// the DTMF thresholds and factor stay 0.
void SetAudioDefaults(TKAVAudioParams& audio);
// Enabled false, "recorder", both directions, long names, Y/M/D folders,
// no script, 3600 s.
void SetRecorderDefaults(TKAVWriterCfgParams& recorder);
// The missing-key values, with ExtDir "informer" and the range cleared.
void SetInformerDefaults(TKAVInformerCfgParams& informer);
// Every field but the availability flag to the key defaults.
void InitCommandSection(TSection_Command& section);

// ---- Loading --------------------------------------------------------------------
// Loader options.
inline constexpr uint32_t kSetupAllowEmptyAuthCharset = 1;   // an empty [Auth] CharsetName passes
inline constexpr uint32_t kSetupSkipSystemCharsetCheck = 2;  // the [System] charset is not tried
inline constexpr uint32_t kSetupSkipProxyCharsetCheck = 4;   // ProxyCharsetName is not tried

// Fills the record from the configuration file, section by section. Never
// writes the file. A value of the wrong form takes the key's default and
// adds one warning naming [Section].Key, the text and the value used.
// Raises on a missing file ("Configuration file "<name>" not found"), and
// on a syntax error, an empty [Auth] CharsetName or an unknown [System]
// charset with the exception's own class and "Configuration file
// "<name>": " before its text; the record is then partly filled.
void LoadSetup(const UnicodeString& fileName, TKAVSetupData& setup, const UnicodeString& startDir,
               const UnicodeString& exeDir, TConverterPlatformObject platformObject,
               uint32_t options, TSetupWarningsArray& warnings);

// The [Command] keys of `sectionName` over the defaults record. Wrong forms
// add a warning when a warnings array is given.
void ReadCommandSection(const TIniFileUTF8& ini, const UnicodeString& sectionName, bool available,
                        const TSection_CommandDefaults& defaults, TSection_Command& section,
                        TSetupWarningsArray* warnings = nullptr);

// Floating-point keys in every locale: digits, sign, '.', exponent.
bool TryParseConfigFloat(const UnicodeString& text, float& value);
// Printing such values the same way in every locale, with '.': the
// shortest text that reads back as the same value, or the printf-like
// forms ("%.2f": fixed, 2; "%g": general, 6).
UnicodeString ConfigFloatToText(float value);
UnicodeString ConfigFloatToText(float value, std::chars_format format, int precision);

// ---- [System] paths -------------------------------------------------------------
// Folders come without a trailing '/'.
// WriteDir (resolved against ExeDir), else ExeDir.
UnicodeString GetWorkDir(const TKAVSystemParameters& system);
// The name resolved against GetWorkDir; an empty name raises "no file name".
UnicodeString GetWorkFilePath(const TKAVSystemParameters& system, const UnicodeString& fileName);
// TempDir (resolved against ExeDir), else the system's temporary folder.
UnicodeString GetTempDirOf(const TKAVSystemParameters& system);
// LogFile, else "kavclient.log", resolved against ExeDir.
UnicodeString GetLogFileName(const TKAVSystemParameters& system);
// PidFile, else "kavclient.pid"; a bare name goes into /var/run, a relative
// one with a folder below ExeDir.
UnicodeString GetPidFileName(const TKAVSystemParameters& system);

// ---- Time ranges ------------------------------------------------------------------
// "HH:MM-HH:MM": blanks and ':' are dropped, any other character but digits
// and '-' leaves the range cleared, as does an end that is no valid HHMM.
bool TryParseTimeRangeText(const UnicodeString& text, TKAVTimeRange& range);
void ReadTimeRangeKey(const TIniFileUTF8& ini, const UnicodeString& section,
                      const UnicodeString& key, TKAVTimeRange& range);
bool IsValidHHMM(int32_t value);
void AssignTimeRange(TKAVTimeRange& target, const TKAVTimeRange& source);
bool IsTimeInRange(int32_t hour, int32_t minute, const TKAVTimeRange& range);

// Tri-states on only above 0, seconds to ms with the informer's bounds.
void MakeInformerWorkParams(const TKAVInformerCfgParams& cfg, TKAVInformerWorkParams& work);

// ---- The old one-entry backup-server file ------------------------------------------
// Line 1 must name the configured server (host:port), line 2 is the backup
// host, line 3 its port. Only reads; false on any mismatch.
bool ReadOldBackupServerFile(const TKAVSetupData& setup, const UnicodeString& fileName,
                             UnicodeString& backupHost, int32_t& backupPort);
// Deletes it (an empty name does nothing; the result is ignored).
void DeleteOldBackupServerFile(const TKAVSetupData& setup, const UnicodeString& fileName);

}  // namespace nuv
