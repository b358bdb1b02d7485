// Configuration value types: the keyword parsers with their name tables,
// the clamps that keep every configured number in its range, the AGC
// parameter records, the device-name routines, and the account values that
// are cleaned of markup before they go into a login line or a request.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/nuv_ansi_unicode_converter.h"
#include "foundation/nuv_rtl.h"
#include "foundation/nuv_kav_classes.h"
#include "foundation/nuv_str_bld.h"
#include "net/nuv_kav_types.h"

namespace nuv {

// ---- Enumerations -----------------------------------------------------------
enum TKAVAudioConvertQuality : uint8_t { acq_NO, acq_LOW, acq_MEDIUM, acq_HIGH, acq_SUPER };
enum TKAVBackupServerMode : uint8_t { bsm_YES, bsm_NO, bsm_FORCED };
enum TKAVDynamicPasswordMode : uint8_t { dpm_NO, dpm_SOFT, dpm_YES };
enum TKAVCLIInformerMode : uint8_t { infm_Sequence, infm_Random };
enum TKAVWriterFileNameFormat : uint8_t { kwff_LONG, kwff_SHORT };
enum TKAVWriterSubdirMode : uint8_t {
    kwsm_NONE,
    kwsm_YYYY_MM_DD,
    kwsm_YYYYMM_DD,
    kwsm_YYYYMMDD,
    kwsm_YYYY_MMDD,
};
enum TKAVCLIProtoListFormat2 : uint8_t {
    ProtoListFormat2_NOLIST,
    ProtoListFormat2_SPEAKERINFO,
    ProtoListFormat2_DIFFERENCIAL,
};
enum TKAVClientListShowMode : uint8_t { clsm_NONE, clsm_NUMBER, clsm_FULL, clsm_ID };
enum TKAVRadioIfcType : uint8_t { rit_UNKNOWN, rit_COM, rit_VOX, rit_FILE, rit_CTRL, rit_CM108 };
enum TKAVWireInvertedMode : uint8_t { wim_NORMAL, wim_INVERTED };
enum TKAVRecorderDirection : uint8_t { krd_BOTH, krd_SERVER, krd_RADIO };

// The service sounds; the index into the [Sounds] names and switches.
enum TKAVServiceSound : uint8_t {
    csnd_Courtesy,
    csnd_CourtesyEmptyNet,
    csnd_RadioEOT,
    csnd_NoConnection,
    csnd_Reject,
    csnd_Connect,
    csnd_Error,
    csnd_RadioBOT,
    csnd_ServerBOT,
    csnd_ServerEOT,
    csnd_Disconnect,
};
constexpr int kKAVServiceSoundCount = 11;

// ---- Name tables ------------------------------------------------------------
extern const char16_t* const KAVAudioConvertQualityNames[5];   // NONE LOW MEDIUM HIGH SUPER
extern const char16_t* const KAVVisibleStatusNames[3];         // AVAILABLE NOTAVAILABLE ABSENT
extern const char16_t* const KAVVisibleStatusShortNames[3];    // AV NA AB
extern const char16_t* const KAVClientTypeShortNames[3];       // CL GW PC
extern const char16_t* const KAVClientTypeNames[3];            // CROSSLINK GATEWAY PC
extern const char16_t* const KAVClientListShowModeNames[4];    // NO NUMBER FULL ID
extern const char16_t* const KAVWireInvertedModeNames[2];      // NORMAL INVERTED
extern const char16_t* const KAVRadioSignalNames[5];           // PTT COS LIGHT CONNECT STATIC

bool RadioIfcTypeDisabled();  // false
bool RadioIfcTypeEnabled();   // true
struct TRadioIfcTypeNameEnabledRec {
    const char16_t* Name;
    bool (*Enabled)();
};
// Indexed by TKAVRadioIfcType; UNKNOWN is the one disabled type.
extern const TRadioIfcTypeNameEnabledRec KAVRadioIfcTypes[6];

// ---- Keyword parsers --------------------------------------------------------
// Unless said otherwise: trimmed, ASCII upper-cased, keywords tried in order
// as prefixes (MatchKeywordPrefix, minimum 1); the out value is written only
// on success.
bool TryParseAudioConvertQuality(const UnicodeString& text, TKAVAudioConvertQuality& value);
TKAVAudioConvertQuality ParseAudioConvertQuality(const UnicodeString& text, TKAVAudioConvertQuality def);
bool TryParseBackupServerMode(const UnicodeString& text, TKAVBackupServerMode& value);
TKAVBackupServerMode ParseBackupServerMode(const UnicodeString& text, TKAVBackupServerMode def);
// Upper-cased only (the loader trims first).
bool TryParseDynamicPasswordMode(const UnicodeString& text, TKAVDynamicPasswordMode& value);
bool TryParseInformerMode(const UnicodeString& text, TKAVCLIInformerMode& value);
bool TryParseWriterFileNameFormat(const UnicodeString& text, TKAVWriterFileNameFormat& value);
TKAVWriterFileNameFormat ParseWriterFileNameFormat(const UnicodeString& text);  // kwff_LONG
// Exactly one of the 23 names ("Y/M/D", "YYYYMMDD", "NONE", ...), upper-cased,
// not trimmed, no prefixes.
bool TryParseWriterSubdirMode(const UnicodeString& text, TKAVWriterSubdirMode& value);
TKAVWriterSubdirMode ParseWriterSubdirMode(const UnicodeString& text);  // kwsm_YYYY_MM_DD
bool TryParseProtoListFormat2(const UnicodeString& text, TKAVCLIProtoListFormat2& value);
bool TryParseClientListShowMode(const UnicodeString& text, TKAVClientListShowMode& value);
// An integer 0..2 or exactly one of the names and short forms.
bool TryParseVisibleStatus(const UnicodeString& text, TKAVVisibleStatus& value);
// Anything unknown gives vs_Available.
TKAVVisibleStatus ParseVisibleStatus(const UnicodeString& text);
// Exactly COM, VOX, FILE, CTRL or CM108; anything else rit_UNKNOWN.
TKAVRadioIfcType ParseRadioIfcType(const UnicodeString& text);
// A 64-bit integer (non-zero: inverted) or INVERTED / NORMAL.
bool ParseWireInvertedMode(const UnicodeString& text, TKAVWireInvertedMode& value);
// Upper-cased, prefixes of SERVER, BOTH, RADIO in that order; false when
// none matches (the value is then left alone).
bool TryStrToRecorderDirection(const UnicodeString& text, TKAVRecorderDirection& value);
// As above, krd_BOTH when nothing matches.
TKAVRecorderDirection StrToRecorderDirection(const UnicodeString& text);

// ---- Clamps -----------------------------------------------------------------
// Negative values (not set) take the key's default; a few keys give 0 its
// own substitute; everything else is held in the key's range.
int32_t ClampPreCapturedTime(int32_t ms);               // 0..1000
int32_t ClampSkipShortTime(int32_t ms);                 // 0..5000, nearest 40
int32_t ClampSquelchSettlingTime(int32_t ms);           // 1..10000
uint32_t ClampCtcssWakeTime(uint32_t ms);               // 0..1000
int32_t ClampCarrierTime(int32_t ms);                   // 0..5000
int32_t ClampDtmfTimeout(int32_t seconds);              // <0: 15; 1..60
int32_t ClampDtmfCommandReconnectInterval(int32_t ms);  // <0: 2000; 500..300000
int32_t ClampCheckServerInterval(int32_t seconds);      // <=0: 10; 3..300
uint32_t ClampServerReconnectInterval(uint32_t ms);     // 3000..300000
int32_t ClampActivityTimeout(int32_t seconds);          // <=0: 8; 3..30
int32_t ClampAudioDeadTimeout(int32_t seconds);         // <=0: 5; 2..10
int32_t ClampAudioDeadInterval(int32_t seconds);        // <=0: 25; 10..600
int32_t ClampOutBufferLimitTime(int32_t ms);            // <0: 1200; 400..3000
int32_t ClampAudioFactor(int32_t blocks);               // <0: 2; 1..5
int32_t ClampHpfOrder(int32_t order);                   // <0: 40; 5..40
float ClampHpfGain(float gain);                         // <=0: 1.0; 0.01..100
int32_t ClampDtmfSilenceThreshold(int32_t value);       // <0: 800; 0..32767
int32_t ClampDtmfQualityThreshold(int32_t value);       // <0: 25; 5..100
int32_t ClampDtmfFactor(int32_t value);                 // <=0: 1; 1..20
int32_t ClampMaxRecordTime(int32_t seconds);            // <=0: 3600; 60..86400
int32_t ClampHoursInterval(int32_t minutes);            // <=0: 60; 2..1440
// A decimal integer clamped, 60 for any other text.
int32_t ParseHoursInterval(const UnicodeString& text);
int32_t ClampLoopProtectionTime(int64_t seconds);       // <=0: 10; 10..86400
int32_t ClampLoopDetectionTime(int64_t seconds);        // <=0: 1; 1..120
int32_t ClampLoopDetectionCount(int32_t value);         // <0: 3; 2..120
int32_t ClampAgcLevel(int32_t percent);                 // <0: 90; 50..95
float ClampAgcMaxGain(float db);                        // <0: 30; 0..60
int32_t ClampAgcTimeConst(int32_t ms);                  // <0: 50; 5..500
float ClampAgcThreshold(float db);                      // <0: 20; 0: 72; 20..72
// Low byte held to 0..7, bits 8..15 kept, higher bits dropped; <0: 2.
int32_t ClampAgcMode(int32_t mode);
bool AgcEnabledFromTriState(int32_t value);             // true only above 0
bool IsValidSampleRate(int32_t rate);                   // every rate
int32_t AbsInt(int32_t value);

// ---- AGC parameters -----------------------------------------------------------
// The six AGC keys of one direction.
struct TKAVAgcCfg {
    int32_t AGCEnabled = -1;  // tri-state
    int32_t AGCLevel = -1;
    float AGCMaxGain = -1.0f;
    int32_t AGCMode = -1;
    int32_t AGCTimeConst = -1;
    float AGCThreshold = 0.0f;

    bool operator==(const TKAVAgcCfg&) const = default;
};
void SetAgcBlockDefaults(TKAVAgcCfg& cfg);

// What the AGC of one direction receives.
struct TKAVAgcParams {
    uint8_t Flag = 0;  // the caller's own
    bool Enabled = false;
    int32_t Level = 0;       // percent
    float MaxGain = 0.0f;    // dB
    int32_t Mode = 0;
    int32_t TimeConst = 0;   // ms
    float Threshold = 0.0f;  // dB
};
// Enabled = allowed and the tri-state; the rest clamped; Flag untouched.
void MakeAgcParams(bool allowed, TKAVAgcParams& params, const TKAVAgcCfg& cfg);

// ---- [Audio] section ---------------------------------------------------------
// The sound card settings. Member values are what a missing key gives;
// SetAudioDefaults (nuv_kav_cli_setup) gives those of a run without a
// configuration file. Written only by the loader before any thread starts.
struct TKAVAudioParams {
    int32_t ThreadPriority = -1;
    UnicodeString InDevice;
    int32_t InSampleRate = 44100;  // a negative rate stays; printouts show its absolute value
    TKAVAudioConvertQuality InQuality = acq_SUPER;
    int32_t InFactor = 2;          // device buffer in 40 ms blocks
    float InGainK = 1.0f;
    int32_t InMaxTime = 0;         // ms, at most 3000
    int32_t InPreCapturedTime = -1;
    bool InCaptureAfterApproval = false;
    TKAVAgcCfg InAGC;
    bool InHpfEnabled = false;
    bool InHpfEngine = false;
    int32_t InHpfOrder = -1;
    float InHpfGain = 1.0f;
    bool InDtmfEnabled = false;
    int32_t InDtmfSilenceThreshold = 800;
    int32_t InDtmfQualityThreshold = 25;
    int32_t InDtmfFactor = 1;
    UnicodeString OutDevice;
    int32_t OutSampleRate = 44100;
    TKAVAudioConvertQuality OutQuality = acq_SUPER;
    int32_t OutFactor = 2;
    float OutGainK = 1.0f;
    TKAVAgcCfg OutAGC;
    bool OutHpfEnabled = false;
    bool OutHpfEngine = false;
    int32_t OutHpfOrder = -1;
    int32_t OutDelayConst = 1;      // ms, 1..1000
    bool OutDelayLatency = true;
    int32_t OutBufferLimitTime = -1;
    UnicodeString AudioDeadScript;
    int32_t AudioDeadTimeout = 5;    // s
    int32_t AudioDeadInterval = 25;  // s
    UnicodeString AudioNotFoundScript;
    int32_t AudioNotFoundGuardTime = 5000;  // ms
    bool GsmPassMode = false;
    bool ReinitAudioEngine = false;

    bool operator==(const TKAVAudioParams&) const = default;
};

// ---- Device names -------------------------------------------------------------
// "\\" -> "\", "\g" -> BEL, "\s" -> blank, "\t" -> TAB; a backslash before
// any other character drops both; a final backslash is dropped.
UnicodeString UnescapeDeviceName(const UnicodeString& text);
// The two sentinel texts become empty; anything else unchanged.
UnicodeString NormalizeDeviceSentinel(const UnicodeString& text);
// "" -> two double quotes; a text holding a blank or control character in
// double quotes; anything else unchanged.
UnicodeString QuoteIfNeeded(const UnicodeString& text);

// ---- Account values -------------------------------------------------------------
// The 27 markup tokens and separator of the login line.
extern const char16_t* const KAVAccountMarkupTokens[27];
// Trimmed, then every token removed, case-sensitively, until none is left
// (so that removing one cannot join the pieces of another); not trimmed
// again.
UnicodeString CleanMarkupText(const UnicodeString& text);
UnicodeString CleanAccountText(const UnicodeString& text);
// Each trimmed, joined by ", " when both are set, then cleaned.
UnicodeString JoinCallsignNameText(const UnicodeString& callsign, const UnicodeString& name);
// Each trimmed, joined by " - " when both are set, cleaned, cut to 64, trimmed.
UnicodeString JoinCityText(const UnicodeString& city, const UnicodeString& cityPart);
UnicodeString CleanEMailText(const UnicodeString& text);        // 64
UnicodeString CleanCountryText(const UnicodeString& text);      // 64
UnicodeString CleanDescriptionText(const UnicodeString& text);  // 70
UnicodeString CleanNetworkName(const UnicodeString& text);      // 32
UnicodeString CleanBandChannelText(const UnicodeString& text);  // 36

UnicodeString GetAccountCallsignName(const TKAVAccount& account);
UnicodeString GetAccountEMail(const TKAVAccount& account);
UnicodeString GetAccountCity(const TKAVAccount& account);
UnicodeString GetAccountCountry(const TKAVAccount& account);
UnicodeString GetAccountDescription(const TKAVAccount& account);
UnicodeString GetAccountPassword(const TKAVAccount& account);
// "Crosslink", "PC Only", or the cleaned band text of a gateway ("000.000FM
// #00" in place of either of those two words); raises Exception "Unknown
// Account.ClientType" for any other type.
UnicodeString GetAccountBandText(const TKAVAccount& account);
// The first ten texts (not CharsetName) through SanitizeTextForCharset and
// CleanMarkupText, in place.
void ConvertAccountTexts(TKAVAccount& account, const TAnsiUnicodeConverter& converter);
void CopyAccount(TKAVAccount& target, const TKAVAccount& source);
// Every text empty, ClientType clt_PC.
void ClearAccount(TKAVAccount& account);

// ---- Client-list records --------------------------------------------------------
// Both build a new array and leave the old one untouched when they raise.
// Copied entries take the six texts and five bytes; Sequence is 0 in the
// new array.
// index 0..length, else Exception "Invalid index".
void InsertClientRec(TKAVClientsArray& list, const TKAVClientRec& rec, int32_t index);
// index 0..length-1, else "Invalid index"; count 0..length-index, else
// "Invalid delete count".
void DeleteClientRecs(TKAVClientsArray& list, int32_t index, int32_t count);
// The first entry equal after ASCII upper-casing both; -1 when none.
int32_t IndexOfTextCI(const std::vector<UnicodeString>& texts, const UnicodeString& text);
// Appends the record's columns as the format letters say (ASCII case
// ignored): I O N C B D texts, V status and T type short forms, M "M" when
// muted, L "LO"; a blank appends a blank; each letter but the format's last
// character is followed by the separator; other characters are skipped.
void FormatClientRec(TStringBldU& out, const TKAVClientRec& rec, char16_t separator, const AnsiString& format);

// One identifier per line into the sorted list (padded keys): a missing or
// unreadable file gives an empty list and no error; a read error or a line
// with a control byte other than TAB ends the load with the lines taken so
// far. A leading UTF-8 byte-order mark is removed; lines are trimmed; empty
// lines and lines starting with ';' or '#' are skipped; duplicates stay once.
void LoadTextListFile(const UnicodeString& fileName, TStringBldA& lineBuffer, TKAVSortedAnsiStringList& list);

// ---- Status texts ---------------------------------------------------------------
// "KAV protocol is initiated: MAIN SERVER: host:port:network" (kind 0 main,
// 1 backup, 2 forced); a peer address other than the host shows as
// "host[address]:port".
UnicodeString ProtocolInitiatedText(uint8_t serverKind, const UnicodeString& host, const AnsiString& peerAddress,
                                    int32_t port, const UnicodeString& network);
// "KAV protocol extensions: <option bits>, ManagerMode=.., SpeechLimitTime=..,
// Uptime=.."; a negative mode or uptime and a limit of 0 or less are left out.
UnicodeString ProtocolExtensionsText(uint32_t options, int32_t managerMode, int64_t uptimeSeconds,
                                     int32_t speechLimitTime);
// The option bits, then "ID=" and "SpeechLimitTime=" when set (no prefix).
UnicodeString ProtocolExtensionsIdText(uint32_t options, const UnicodeString& id, int32_t speechLimitTime);
// "KAV server info: Quillmar=.., ManagerMode=.., Uptime=.."; empty when
// nothing is known.
UnicodeString ServerInfoText(const UnicodeString& familyVersion, int32_t managerMode, int64_t uptimeSeconds);
UnicodeString AccessInfoText(const UnicodeString& text);
// "Checking KAV server: MAIN: host:port is ONLINE" / "... is OFFLINE: detail".
UnicodeString CheckServerStatusText(uint8_t kind, const UnicodeString& host, int32_t port, bool online,
                                    const UnicodeString& detail);

// Bar length of the logarithmic level meter: 0 for level <= 0, else
// width / 2^(2.5 * log10(32768 / level)) rounded half to even.
int32_t LogMeterBarLength(int32_t width, int32_t level);

}  // namespace nuv
