/*
 * Turns configuration texts and numbers into the client's typed settings, cleans account texts,
 * edits client lists and builds log lines. Keyword texts are normalised and matched against small
 * tables; the TryParse functions leave the output untouched when they return false, and their
 * Parse partners then answer a default. Raw numbers go through the Clamp functions, which settle
 * missing and out-of-range values in one place. Account texts are stripped of markup tokens before
 * they are joined or cut to length. No function here keeps state between calls; the tables are
 * constant, and several are indexed directly by enum or record values, so their order matters.
 */
#include "net/nuv_kav_cli_types.h"

#include <cmath>
#include <cstring>
#include <memory>

#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_inifile_utf8.h"
#include "foundation/nuv_types.h"
#include "net/nuv_kav_tag_markup.h"
#include "net/nuv_snps_ipaddr.h"

namespace nuv {

// ---- Name tables ------------------------------------------------------------

const char16_t* const KAVAudioConvertQualityNames[5] = {u"NONE", u"LOW", u"MEDIUM", u"HIGH", u"SUPER"};
const char16_t* const KAVVisibleStatusNames[3] = {u"AVAILABLE", u"NOTAVAILABLE", u"ABSENT"};
// Indexed by a client record's Status in FormatClientRec, which checks for values below 3 first; a
// change of size here needs the same change there.
const char16_t* const KAVVisibleStatusShortNames[3] = {u"AV", u"NA", u"AB"};
// Indexed by ClientType under the same below-3 check in FormatClientRec.
const char16_t* const KAVClientTypeShortNames[3] = {u"CL", u"GW", u"PC"};
const char16_t* const KAVClientTypeNames[3] = {u"CROSSLINK", u"GATEWAY", u"PC"};
const char16_t* const KAVClientListShowModeNames[4] = {u"NO", u"NUMBER", u"FULL", u"ID"};
const char16_t* const KAVWireInvertedModeNames[2] = {u"NORMAL", u"INVERTED"};
const char16_t* const KAVRadioSignalNames[5] = {u"PTT", u"COS", u"LIGHT", u"CONNECT", u"STATIC"};

// The type table holds pointers to these two functions, so a caller asks whether a type is enabled
// by calling through its entry.
bool RadioIfcTypeDisabled() { return false; }
bool RadioIfcTypeEnabled() { return true; }

// Indexed by TKAVRadioIfcType: ParseRadioIfcType turns the index of a matching entry straight into
// the enum value, so the rows must stay in enum order.
const TRadioIfcTypeNameEnabledRec KAVRadioIfcTypes[6] = {
    {u"UNKNOWN", RadioIfcTypeDisabled}, {u"COM", RadioIfcTypeEnabled},  {u"VOX", RadioIfcTypeEnabled},
    {u"FILE", RadioIfcTypeEnabled},     {u"CTRL", RadioIfcTypeEnabled}, {u"CM108", RadioIfcTypeEnabled},
};

// ---- Keyword parsers --------------------------------------------------------

namespace {

// Only ASCII letters are folded, so the result does not depend on the locale.
UnicodeString Norm(const UnicodeString& text) { return AsciiUpperU(TrimU(text)); }

// One accepted word of a setting. Several entries may carry the same value, which is how synonyms
// are made.
struct Keyword {
    const char16_t* word;
    // The shortest abbreviation accepted. It is raised to 2 where a single letter would fit words
    // with different values.
    int32_t minLen;
    // The enum value as an int; it must not be negative, because MatchFirst reports "no match" as
    // -1.
    int value;
};

// The value of the first keyword the text matches as a prefix, or -1.
template <size_t N>
int MatchFirst(const UnicodeString& t, const Keyword (&table)[N]) {
    // Table order decides: when an abbreviation fits several words, the earlier entry wins.
    for (const auto& k : table)
        if (MatchKeywordPrefix(k.word, t, k.minLen)) return k.value;
    return -1;
}

}  // namespace

// Takes a number or a word. A number is never refused but held in 0..4, so "-3" gives 0 and "9"
// gives 4; a word may be shortened to one letter, as the five initials differ.
bool TryParseAudioConvertQuality(const UnicodeString& text, TKAVAudioConvertQuality& value) {
    const UnicodeString t = Norm(text);
    int32_t n = 0;
    if (TryStrToIntU(t, n)) {
        value = static_cast<TKAVAudioConvertQuality>(n < 0 ? 0 : (n > 4 ? 4 : n));
        return true;
    }
    static const Keyword kWords[] = {
        {u"NONE", 1, acq_NO}, {u"LOW", 1, acq_LOW}, {u"MEDIUM", 1, acq_MEDIUM},
        {u"HIGH", 1, acq_HIGH}, {u"SUPER", 1, acq_SUPER}};
    const int v = MatchFirst(t, kWords);
    if (v < 0) return false;
    value = static_cast<TKAVAudioConvertQuality>(v);
    return true;
}

// The result of the call decides, so unusable text gives the caller's default.
TKAVAudioConvertQuality ParseAudioConvertQuality(const UnicodeString& text, TKAVAudioConvertQuality def) {
    TKAVAudioConvertQuality v = def;
    return TryParseAudioConvertQuality(text, v) ? v : def;
}

// "NO" needs no entry of its own, since it is a prefix of "NONE".
bool TryParseBackupServerMode(const UnicodeString& text, TKAVBackupServerMode& value) {
    static const Keyword kWords[] = {{u"YES", 1, bsm_YES}, {u"NONE", 1, bsm_NO}, {u"FORCED", 1, bsm_FORCED}};
    const int v = MatchFirst(Norm(text), kWords);
    if (v < 0) return false;
    value = static_cast<TKAVBackupServerMode>(v);
    return true;
}

TKAVBackupServerMode ParseBackupServerMode(const UnicodeString& text, TKAVBackupServerMode def) {
    TKAVBackupServerMode v = def;
    return TryParseBackupServerMode(text, v) ? v : def;
}

// The text is only upper-cased here, not trimmed as in the parsers that use Norm.
bool TryParseDynamicPasswordMode(const UnicodeString& text, TKAVDynamicPasswordMode& value) {
    static const Keyword kWords[] = {{u"YES", 1, dpm_YES}, {u"NO", 1, dpm_NO}, {u"SOFT", 1, dpm_SOFT}};
    const int v = MatchFirst(AsciiUpperU(text), kWords);
    if (v < 0) return false;
    value = static_cast<TKAVDynamicPasswordMode>(v);
    return true;
}

bool TryParseInformerMode(const UnicodeString& text, TKAVCLIInformerMode& value) {
    static const Keyword kWords[] = {{u"SEQUENCE", 1, infm_Sequence}, {u"RANDOM", 1, infm_Random}};
    const int v = MatchFirst(Norm(text), kWords);
    if (v < 0) return false;
    value = static_cast<TKAVCLIInformerMode>(v);
    return true;
}

bool TryParseWriterFileNameFormat(const UnicodeString& text, TKAVWriterFileNameFormat& value) {
    static const Keyword kWords[] = {{u"LONG", 1, kwff_LONG}, {u"SHORT", 1, kwff_SHORT}};
    const int v = MatchFirst(Norm(text), kWords);
    if (v < 0) return false;
    value = static_cast<TKAVWriterFileNameFormat>(v);
    return true;
}

TKAVWriterFileNameFormat ParseWriterFileNameFormat(const UnicodeString& text) {
    TKAVWriterFileNameFormat v = kwff_LONG;
    return TryParseWriterFileNameFormat(text, v) ? v : kwff_LONG;
}

// Compares whole names, not prefixes: "YYYY" begins names of several different modes, so an
// abbreviation could not tell them apart. The separators '_', '-' and '/' are interchangeable, and
// "Y/M/D" means the same as "YYYY_MM_DD".
bool TryParseWriterSubdirMode(const UnicodeString& text, TKAVWriterSubdirMode& value) {
    static const struct {
        const char16_t* name;
        TKAVWriterSubdirMode mode;
    } kNames[] = {
        {u"NONE", kwsm_NONE},           {u"NO", kwsm_NONE},              {u"N", kwsm_NONE},
        {u"YYYY_MM_DD", kwsm_YYYY_MM_DD}, {u"YYYY-MM-DD", kwsm_YYYY_MM_DD}, {u"YYYY/MM/DD", kwsm_YYYY_MM_DD},
        {u"Y_M_D", kwsm_YYYY_MM_DD},     {u"Y-M-D", kwsm_YYYY_MM_DD},     {u"Y/M/D", kwsm_YYYY_MM_DD},
        {u"YYYYMM_DD", kwsm_YYYYMM_DD},  {u"YYYYMM-DD", kwsm_YYYYMM_DD},  {u"YYYYMM/DD", kwsm_YYYYMM_DD},
        {u"YM_D", kwsm_YYYYMM_DD},       {u"YM-D", kwsm_YYYYMM_DD},       {u"YM/D", kwsm_YYYYMM_DD},
        {u"YYYYMMDD", kwsm_YYYYMMDD},    {u"YMD", kwsm_YYYYMMDD},
        {u"YYYY_MMDD", kwsm_YYYY_MMDD},  {u"YYYY-MMDD", kwsm_YYYY_MMDD},  {u"YYYY/MMDD", kwsm_YYYY_MMDD},
        {u"Y_MD", kwsm_YYYY_MMDD},       {u"Y-MD", kwsm_YYYY_MMDD},       {u"Y/MD", kwsm_YYYY_MMDD},
    };
    // Upper-cased but not trimmed, so a text with blanks around the name equals no entry.
    const UnicodeString t = AsciiUpperU(text);
    for (const auto& n : kNames) {
        if (t == n.name) {
            value = n.mode;
            return true;
        }
    }
    return false;
}

TKAVWriterSubdirMode ParseWriterSubdirMode(const UnicodeString& text) {
    TKAVWriterSubdirMode v = kwsm_YYYY_MM_DD;
    return TryParseWriterSubdirMode(text, v) ? v : kwsm_YYYY_MM_DD;
}

// Takes a number or a word. The two-letter forms "NL", "SI" and "DL" need entries of their own
// because they are not prefixes of the long words.
bool TryParseProtoListFormat2(const UnicodeString& text, TKAVCLIProtoListFormat2& value) {
    const UnicodeString t = Norm(text);
    int32_t n = 0;
    if (TryStrToIntU(t, n)) {
        // A number outside 0..2 is refused, unlike in TryParseAudioConvertQuality, where it is
        // pulled into range.
        if (n < 0 || n > 2) return false;
        value = static_cast<TKAVCLIProtoListFormat2>(n);
        return true;
    }
    static const Keyword kWords[] = {
        {u"NOLIST", 1, ProtoListFormat2_NOLIST},        {u"NONE", 1, ProtoListFormat2_NOLIST},
        {u"NL", 1, ProtoListFormat2_NOLIST},            {u"SPEAKERINFO", 1, ProtoListFormat2_SPEAKERINFO},
        {u"SI", 1, ProtoListFormat2_SPEAKERINFO},       {u"COUNTER", 1, ProtoListFormat2_SPEAKERINFO},
        {u"CNTR", 1, ProtoListFormat2_SPEAKERINFO},     {u"DIFFERENCIAL", 1, ProtoListFormat2_DIFFERENCIAL},
        {u"DIFFLIST", 1, ProtoListFormat2_DIFFERENCIAL}, {u"DL", 1, ProtoListFormat2_DIFFERENCIAL}};
    const int v = MatchFirst(t, kWords);
    if (v < 0) return false;
    value = static_cast<TKAVCLIProtoListFormat2>(v);
    return true;
}

// "N" and "O" alone are refused because NONE and NUMBER, and OFF and ON, share their first letter.
// "NO" therefore gives clsm_NONE and "NU" clsm_NUMBER, while "Y", "F" and "I" are enough for their
// words.
bool TryParseClientListShowMode(const UnicodeString& text, TKAVClientListShowMode& value) {
    static const Keyword kWords[] = {
        {u"NONE", 2, clsm_NONE},   {u"OFF", 2, clsm_NONE},     {u"ON", 2, clsm_NUMBER},
        {u"YES", 1, clsm_NUMBER},  {u"NUMBER", 2, clsm_NUMBER}, {u"FULL", 1, clsm_FULL},
        {u"ID", 1, clsm_ID}};
    const int v = MatchFirst(Norm(text), kWords);
    if (v < 0) return false;
    value = static_cast<TKAVClientListShowMode>(v);
    return true;
}

// Words must match in full, or by one of the listed short forms: AVAILABLE and ABSENT both start
// with "A", so free abbreviations would be ambiguous. Numbers are taken only in 0..2.
bool TryParseVisibleStatus(const UnicodeString& text, TKAVVisibleStatus& value) {
    const UnicodeString t = Norm(text);
    int32_t n = 0;
    if (TryStrToIntU(t, n)) {
        if (n < 0 || n > 2) return false;
        value = static_cast<TKAVVisibleStatus>(n);
    } else if (t == u"AVAILABLE" || t == u"AV") {
        value = vs_Available;
    } else if (t == u"NOTAVAILABLE" || t == u"NA") {
        value = vs_NotAvailable;
    } else if (t == u"ABSENT" || t == u"AB" || t == u"AS") {
        value = vs_Absent;
    } else {
        return false;
    }
    return true;
}

TKAVVisibleStatus ParseVisibleStatus(const UnicodeString& text) {
    TKAVVisibleStatus v = vs_Available;
    return TryParseVisibleStatus(text, v) ? v : vs_Available;
}

TKAVRadioIfcType ParseRadioIfcType(const UnicodeString& text) {
    // Upper-casing and trimming touch different characters, so their order here gives the same
    // text as Norm.
    const UnicodeString t = TrimU(AsciiUpperU(text));
    // Starts after the UNKNOWN entry; the text "UNKNOWN" still ends as rit_UNKNOWN through the
    // fall-through return, as does any unlisted name.
    for (int i = rit_COM; i <= rit_CM108; ++i)
        if (t == KAVRadioIfcTypes[i].Name) return static_cast<TKAVRadioIfcType>(i);
    return rit_UNKNOWN;
}

// Any number other than 0 means inverted, negative ones included; otherwise "I..." or "N..."
// selects the mode. On false the caller's value is kept.
bool ParseWireInvertedMode(const UnicodeString& text, TKAVWireInvertedMode& value) {
    const UnicodeString t = Norm(text);
    int64_t n = 0;
    if (TryStrToInt64U(t, n)) {
        value = n != 0 ? wim_INVERTED : wim_NORMAL;
        return true;
    }
    static const Keyword kWords[] = {{u"INVERTED", 1, wim_INVERTED}, {u"NORMAL", 1, wim_NORMAL}};
    const int v = MatchFirst(t, kWords);
    if (v < 0) return false;
    value = static_cast<TKAVWireInvertedMode>(v);
    return true;
}

bool TryStrToRecorderDirection(const UnicodeString& text, TKAVRecorderDirection& value) {
    static const Keyword kWords[] = {
        {u"SERVER", 1, krd_SERVER}, {u"BOTH", 1, krd_BOTH}, {u"RADIO", 1, krd_RADIO}};
    const int v = MatchFirst(AsciiUpperU(text), kWords);
    if (v < 0) return false;
    value = static_cast<TKAVRecorderDirection>(v);
    return true;
}

// Falls back to both directions when the text names none.
TKAVRecorderDirection StrToRecorderDirection(const UnicodeString& text) {
    TKAVRecorderDirection v = krd_BOTH;
    return TryStrToRecorderDirection(text, v) ? v : krd_BOTH;
}

// ---- Clamps -----------------------------------------------------------------

namespace {

// A negative value takes `negative`, 0 takes `zero`, any other is held in
// lo..hi.
template <class T>
T Rule(T v, T negative, T zero, T lo, T hi) {
    // Negative is tested before the bounds, so a setting left at -1 gets its own default instead
    // of the lower bound. For ClampDtmfTimeout, -1 gives 15, 0 gives 1 and 90 gives 60.
    if (v < 0) return negative;
    if (v == 0) return zero;
    return v < lo ? lo : (v > hi ? hi : v);
}

// NaN compares false with everything, so Rule would hand it back unchanged; it is caught first and
// treated like a negative value.
float RuleF(float v, float negative, float zero, float lo, float hi) {
    if (std::isnan(v)) return negative;
    return Rule(v, negative, zero, lo, hi);
}

}  // namespace

int32_t ClampPreCapturedTime(int32_t ms) { return Rule(ms, 0, 0, 0, 1000); }

// Held in 0..5000, then rounded to the nearest multiple of 40, halves upwards: 19 gives 0, 20
// gives 40, 59 gives 40, 60 gives 80. As 5000 is itself a multiple of 40, rounding cannot pass the
// upper bound.
int32_t ClampSkipShortTime(int32_t ms) {
    const int32_t v = Rule(ms, 0, 0, 0, 5000);
    return (v + 20) / 40 * 40;
}

int32_t ClampSquelchSettlingTime(int32_t ms) { return Rule(ms, 1, 1, 1, 10000); }
// Unsigned, so only the upper bound needs a test.
uint32_t ClampCtcssWakeTime(uint32_t ms) { return ms > 1000 ? 1000 : ms; }
int32_t ClampCarrierTime(int32_t ms) { return Rule(ms, 0, 0, 0, 5000); }
int32_t ClampDtmfTimeout(int32_t seconds) { return Rule(seconds, 15, 1, 1, 60); }
// Negative and zero differ: -1 gives the default 2000, while 0 gives the shortest interval, 500.
int32_t ClampDtmfCommandReconnectInterval(int32_t ms) { return Rule(ms, 2000, 500, 500, 300000); }
// Both -1, the setup record's missing-key value, and 0 give 10 s; 1 and 2 are raised to 3.
int32_t ClampCheckServerInterval(int32_t seconds) { return Rule(seconds, 10, 10, 3, 300); }

// Being unsigned, it has no "not set" value: 0 is simply too small and becomes 3000.
uint32_t ClampServerReconnectInterval(uint32_t ms) {
    return ms < 3000 ? 3000 : (ms > 300000 ? 300000 : ms);
}

int32_t ClampActivityTimeout(int32_t seconds) { return Rule(seconds, 8, 8, 3, 30); }
int32_t ClampAudioDeadTimeout(int32_t seconds) { return Rule(seconds, 5, 5, 2, 10); }
int32_t ClampAudioDeadInterval(int32_t seconds) { return Rule(seconds, 25, 25, 10, 600); }
// Negative gives 1200, but 0 asks for the least and gets 400.
int32_t ClampOutBufferLimitTime(int32_t ms) { return Rule(ms, 1200, 400, 400, 3000); }
int32_t ClampAudioFactor(int32_t blocks) { return Rule(blocks, 2, 1, 1, 5); }
int32_t ClampHpfOrder(int32_t order) { return Rule(order, 40, 5, 5, 40); }
// Zero counts as not set and gives unity gain; the smallest gain that can be asked for is 0.01.
float ClampHpfGain(float gain) { return RuleF(gain, 1.0f, 1.0f, 0.01f, 100.0f); }
// Zero passes through as a valid threshold; only a negative value gets the default 800.
int32_t ClampDtmfSilenceThreshold(int32_t value) { return Rule(value, 800, 0, 0, 32767); }
int32_t ClampDtmfQualityThreshold(int32_t value) { return Rule(value, 25, 5, 5, 100); }
int32_t ClampDtmfFactor(int32_t value) { return Rule(value, 1, 1, 1, 20); }
int32_t ClampMaxRecordTime(int32_t seconds) { return Rule(seconds, 3600, 3600, 60, 86400); }
int32_t ClampHoursInterval(int32_t minutes) { return Rule(minutes, 60, 60, 2, 1440); }

// Text that is not a number gives 60, as do "0" and negative numbers; "1" is raised to 2 and
// "2000" lowered to 1440.
int32_t ParseHoursInterval(const UnicodeString& text) {
    int32_t v = 0;
    if (!TryStrToIntU(TrimU(text), v)) return 60;
    return ClampHoursInterval(v);
}

// The argument is 64 bits wide so that a very long time is clamped before it is narrowed:
// 5000000000 gives 86400 instead of a wrapped int32_t.
int32_t ClampLoopProtectionTime(int64_t seconds) {
    return static_cast<int32_t>(Rule<int64_t>(seconds, 10, 10, 10, 86400));
}
int32_t ClampLoopDetectionTime(int64_t seconds) {
    return static_cast<int32_t>(Rule<int64_t>(seconds, 1, 1, 1, 120));
}
int32_t ClampLoopDetectionCount(int32_t value) { return Rule(value, 3, 2, 2, 120); }
int32_t ClampAgcLevel(int32_t percent) { return Rule(percent, 90, 50, 50, 95); }
// Zero is a real choice here, no extra gain, and is kept; negative values and NaN give 30.
float ClampAgcMaxGain(float db) { return RuleF(db, 30.0f, 0.0f, 0.0f, 60.0f); }
int32_t ClampAgcTimeConst(int32_t ms) { return Rule(ms, 50, 5, 5, 500); }
// The two special cases go to opposite ends: a negative value gives 20, while 0 gives 72. Other
// values are held between them.
float ClampAgcThreshold(float db) { return RuleF(db, 20.0f, 72.0f, 20.0f, 72.0f); }

// Two bytes are packed in the mode. The low byte is limited to 7, the second byte is kept as it is
// and higher bits are dropped: 0x0309 gives 0x0307. A negative mode gives 2.
int32_t ClampAgcMode(int32_t mode) {
    if (mode < 0) return 2;
    const int32_t low = mode & 0xFF;
    return (mode & 0xFF00) | (low > 7 ? 7 : low);
}

// Not set (-1) counts as off, the same as 0.
bool AgcEnabledFromTriState(int32_t value) { return value > 0; }
bool IsValidSampleRate(int32_t) { return true; }
// Negates in unsigned arithmetic because negating INT32_MIN as a signed value would be undefined.
// INT32_MIN has no positive counterpart and comes back unchanged, so a caller may still see a
// negative result for that one input.
int32_t AbsInt(int32_t value) {
    return value < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(value)) : value;
}

// ---- AGC parameters -----------------------------------------------------------

void SetAgcBlockDefaults(TKAVAgcCfg& cfg) { cfg = TKAVAgcCfg{}; }

// Builds the working parameters from the configured ones. `allowed` is the caller's gate: when
// false, AGC is off whatever the configuration says, though the other fields are still filled with
// clamped values.
void MakeAgcParams(bool allowed, TKAVAgcParams& params, const TKAVAgcCfg& cfg) {
    params.Enabled = allowed && AgcEnabledFromTriState(cfg.AGCEnabled);
    params.Level = ClampAgcLevel(cfg.AGCLevel);
    params.MaxGain = ClampAgcMaxGain(cfg.AGCMaxGain);
    params.Mode = ClampAgcMode(cfg.AGCMode);
    params.TimeConst = ClampAgcTimeConst(cfg.AGCTimeConst);
    params.Threshold = ClampAgcThreshold(cfg.AGCThreshold);
}

// ---- Device names -------------------------------------------------------------

UnicodeString UnescapeDeviceName(const UnicodeString& text) {
    UnicodeString out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != u'\\') {
            out += text[i];
            continue;
        }
        // Steps to the character after the backslash; a lone backslash at the end of the text is
        // dropped.
        if (++i >= text.size()) break;
        switch (text[i]) {
            case u'\\': out += u'\\'; break;
            case u'g': out += u'\a'; break;
            case u's': out += u' '; break;
            case u't': out += u'\t'; break;
            // An unknown escape vanishes with its letter, so "a\qb" becomes "ab".
            default: break;
        }
    }
    return out;
}

// Two marker texts stand for "no device"; both become an empty name, so later code has only one
// case to test. The comparison is exact, so case and blanks count.
UnicodeString NormalizeDeviceSentinel(const UnicodeString& text) {
    if (text == u"[<{$NOT@EXIST$}>]" || text == u"[<{$IS@EMPTY$}>]") return UnicodeString();
    return text;
}

// An empty text becomes a pair of quotes so that it still shows as a value of its own; a text
// without blanks is returned bare.
UnicodeString QuoteIfNeeded(const UnicodeString& text) {
    if (text.empty()) return u"\"\"";
    for (char16_t c : text)
        if (IsBlankChar(c)) return u"\"" + text + u"\"";
    return text;
}

// ---- Account values -------------------------------------------------------------

const char16_t* const KAVAccountMarkupTokens[27] = {
    u"<CEF>", u"</CEF>", u"<U8TF>", u"</U8TF>", u"<ID>", u"</ID>", u"<VX>", u"</VX>", u"<CL>",
    u"</CL>", u"<EA>",   u"</EA>",  u"<PW>",    u"</PW>",  u"<ON>", u"</ON>", u"<CT>", u"</CT>",
    u"<BC>",  u"</BC>",  u"<DS>",   u"</DS>",   u"<NN>",   u"</NN>", u"<NT>", u"</NT>", u"|"};

// Removes every account markup token, matched with exact case, and every '|'. Trimming happens
// only before the removal, so "<ID> x" keeps its leading blank; CleanCut trims again where that
// matters.
UnicodeString CleanMarkupText(const UnicodeString& text) {
    UnicodeString t = TrimU(text);
    // One pass can join the pieces of a token ("<C<PW>L>" leaves "<CL>"), so
    // pass again until nothing changes.
    bool changed = true;
    // Ends for any input, because a pass that sets `changed` has also made the text shorter.
    while (changed) {
        changed = false;
        for (const char16_t* token : KAVAccountMarkupTokens) {
            const UnicodeString tok(token);
            size_t pos = t.find(tok);
            // The usual case: a text without this token is neither copied nor allocated anew.
            if (pos == UnicodeString::npos) continue;
            UnicodeString out;
            out.reserve(t.size());
            // Copies the stretches between hits into a new text in one sweep, instead of shifting
            // the rest of the text at every hit.
            size_t from = 0;
            while (pos != UnicodeString::npos) {
                out.append(t, from, pos - from);
                from = pos + tok.size();
                pos = t.find(tok, from);
            }
            // The tail after the last hit.
            out.append(t, from, UnicodeString::npos);
            t = std::move(out);
            changed = true;
        }
    }
    return t;
}

UnicodeString CleanAccountText(const UnicodeString& text) { return CleanMarkupText(text); }

namespace {

// Cleans first, so that tokens do not use up the length, then cuts to n UTF-16 units. The last
// trim is needed because the cut can fall just after a blank and because removed tokens can leave
// blanks at the ends.
UnicodeString CleanCut(const UnicodeString& text, size_t n) {
    UnicodeString t = CleanMarkupText(text);
    if (t.size() > n) t.resize(n);
    return TrimU(t);
}

// The separator appears only between two non-empty parts, so a missing callsign or name leaves no
// stray ", ".
UnicodeString JoinTrimmed(const UnicodeString& a, const UnicodeString& b, const char16_t* sep) {
    const UnicodeString ta = TrimU(a);
    const UnicodeString tb = TrimU(b);
    if (!ta.empty() && !tb.empty()) return ta + sep + tb;
    return ta.empty() ? tb : ta;
}

}  // namespace

// Cleaned after joining, so a token formed across the two parts is removed as well. No length
// limit is applied here.
UnicodeString JoinCallsignNameText(const UnicodeString& callsign, const UnicodeString& name) {
    return CleanMarkupText(JoinTrimmed(callsign, name, u", "));
}

// The limit of 64 holds for the joined text, so a long city name can push out part or all of the
// city part.
UnicodeString JoinCityText(const UnicodeString& city, const UnicodeString& cityPart) {
    return CleanCut(JoinTrimmed(city, cityPart, u" - "), 64);
}

UnicodeString CleanEMailText(const UnicodeString& text) { return CleanCut(text, 64); }
UnicodeString CleanCountryText(const UnicodeString& text) { return CleanCut(text, 64); }
UnicodeString CleanDescriptionText(const UnicodeString& text) { return CleanCut(text, 70); }
UnicodeString CleanNetworkName(const UnicodeString& text) { return CleanCut(text, 32); }
UnicodeString CleanBandChannelText(const UnicodeString& text) { return CleanCut(text, 36); }

UnicodeString GetAccountCallsignName(const TKAVAccount& a) {
    return JoinCallsignNameText(a.Callsign, a.OperatorName);
}
UnicodeString GetAccountEMail(const TKAVAccount& a) { return CleanEMailText(a.EMailAddress); }
UnicodeString GetAccountCity(const TKAVAccount& a) { return JoinCityText(a.City, a.CityPart); }
UnicodeString GetAccountCountry(const TKAVAccount& a) { return CleanCountryText(a.Country); }
UnicodeString GetAccountDescription(const TKAVAccount& a) { return CleanDescriptionText(a.Description); }
// Not cut to a length, but markup tokens and '|' are removed, so a password containing them
// differs from the configured text.
UnicodeString GetAccountPassword(const TKAVAccount& a) { return CleanMarkupText(a.Password); }

// Crosslink and PC clients get fixed texts and their BandChannel is ignored; only a gateway shows
// its own. An unknown client type raises.
UnicodeString GetAccountBandText(const TKAVAccount& a) {
    switch (a.ClientType) {
        case clt_CROSSLINK:
            return u"Crosslink";
        case clt_PC:
            return u"PC Only";
        case clt_GATEWAY: {
            UnicodeString t = CleanBandChannelText(a.BandChannel);
            // A gateway must not pass for one of the other two client types, so a band text equal
            // to either fixed text is replaced.
            if (t == u"Crosslink" || t == u"PC Only") t = u"000.000FM #00";
            return t;
        }
        default:
            throw Exception("Unknown Account.ClientType");
    }
}

// Rewrites the ten text fields in place. Cleaning comes after the charset step, so tokens are
// looked for in the text that will be kept. A text field added to the account must be added to
// this list too, or it stays unprocessed.
void ConvertAccountTexts(TKAVAccount& a, const TAnsiUnicodeConverter& converter) {
    UnicodeString* texts[10] = {&a.Callsign, &a.OperatorName, &a.EMailAddress, &a.City,
                                &a.CityPart, &a.Country,      &a.Password,     &a.DynamicPassword,
                                &a.Description, &a.BandChannel};
    for (UnicodeString* t : texts) *t = CleanMarkupText(SanitizeTextForCharset(*t, converter));
}

void CopyAccount(TKAVAccount& target, const TKAVAccount& source) { target = source; }

void ClearAccount(TKAVAccount& account) { account = TKAVAccount{}; }

}  // namespace nuv

namespace nuv {

namespace {
// Texts and bytes; the report number is 0 in a rebuilt list.
void CopyClientEntry(TKAVClientRec& to, const TKAVClientRec& from) {
    CopyClientRecFields(to, from);
    // Set after the field copy, so no number from the source entry can remain.
    to.Sequence = 0;
}
}  // namespace

// Builds a new list with `rec` at `index` and swaps it in. An index equal to the size appends. The
// old list is untouched until the swap, so an exception leaves it as it was and `rec` may refer to
// one of its own entries. Report numbers become 0 in every entry, not only the new one.
void InsertClientRec(TKAVClientsArray& list, const TKAVClientRec& rec, int32_t index) {
    const int32_t n = static_cast<int32_t>(list.size());
    if (index < 0 || index > n) throw Exception("Invalid index");
    TKAVClientsArray out(static_cast<size_t>(n) + 1);
    for (int32_t i = 0; i < index; ++i) CopyClientEntry(out[size_t(i)], list[size_t(i)]);
    CopyClientEntry(out[size_t(index)], rec);
    for (int32_t i = index; i < n; ++i) CopyClientEntry(out[size_t(i) + 1], list[size_t(i)]);
    list.swap(out);
}

// Removes `count` entries from `index` on. With 5 entries, index 1 and count 2, entry 0 stays and
// entries 3 and 4 become 1 and 2. Remaining entries get report number 0, even when count is 0.
void DeleteClientRecs(TKAVClientsArray& list, int32_t index, int32_t count) {
    const int32_t n = static_cast<int32_t>(list.size());
    // The index must name an existing entry, so on an empty list every call raises.
    if (index < 0 || index >= n) throw Exception("Invalid index");
    // Compared with n - index rather than by adding index and count, a sum that could overflow for
    // a huge count.
    if (count < 0 || count > n - index) throw Exception("Invalid delete count");
    TKAVClientsArray out(static_cast<size_t>(n - count));
    for (int32_t i = 0; i < index; ++i) CopyClientEntry(out[size_t(i)], list[size_t(i)]);
    for (int32_t i = index + count; i < n; ++i) CopyClientEntry(out[size_t(i - count)], list[size_t(i)]);
    list.swap(out);
}

// Ignores case for ASCII letters only; of several equal texts the first is found, and -1 means
// none.
int32_t IndexOfTextCI(const std::vector<UnicodeString>& texts, const UnicodeString& text) {
    const UnicodeString key = AsciiUpperU(text);
    for (size_t i = 0; i < texts.size(); ++i)
        if (AsciiUpperU(texts[i]) == key) return static_cast<int32_t>(i);
    return -1;
}

// Writes the fields named by the letters in `format`, in that order and in either case. With ';'
// as separator "IO" gives "id;name" and "I O" gives "id; name". A blank is copied without a
// separator, while control characters and unknown letters add nothing.
void FormatClientRec(TStringBldU& out, const TKAVClientRec& rec, char16_t separator, const AnsiString& format) {
    const size_t n = format.size();
    for (size_t i = 0; i < n; ++i) {
        char c = format[i];
        // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative
        // and be dropped here as control characters.
        if (static_cast<uint8_t>(c) < 32) continue;
        if (c == ' ') {
            out.AppendSpace();
            continue;
        }
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        switch (c) {
            case 'I': out.AppendStr(rec.Id); break;
            case 'O': out.AppendStr(rec.Name); break;
            case 'N': out.AppendStr(rec.Country); break;
            case 'C': out.AppendStr(rec.City); break;
            case 'B': out.AppendStr(rec.BandChannel); break;
            case 'D': out.AppendStr(rec.Description); break;
            // The range check protects the three-entry name table; a status outside it prints as
            // nothing.
            case 'V': out.AppendStr(rec.Status < 3 ? KAVVisibleStatusShortNames[rec.Status] : u""); break;
            case 'T': out.AppendStr(rec.ClientType < 3 ? KAVClientTypeShortNames[rec.ClientType] : u""); break;
            // An unset flag prints nothing, yet its separator still follows, so the number of
            // columns does not depend on the record.
            case 'M': if (rec.Muted) out.AppendChar(u'M'); break;
            case 'L': if (rec.LoFlag) out.AppendStr(u"LO"); break;
            // Continues the loop, not just the switch, so an unknown letter gets no separator.
            default: continue;
        }
        // Depends on the position in `format`, not on what follows: only its very last character
        // goes without a separator.
        if (i + 1 < n) out.AppendChar(separator);
    }
}

// Fills the list with one key per line, skipping empty lines and those starting with ';' or '#'. A
// file that cannot be opened gives an empty list without an error. Reading stops early at a
// control byte or read error, and the lines before it stay in the list.
void LoadTextListFile(const UnicodeString& fileName, TStringBldA& lineBuffer, TKAVSortedAnsiStringList& list) {
    list.Clear();
    TTextFile f;
    // The reader works in this buffer for as long as the file is open.
    std::unique_ptr<char[]> buffer(new char[16384]);
    if (TryAssignResetTextBuf(f, UnicodeToSystemCharset(fileName), buffer.get(), 16384) != 0) return;
    try {
        AnsiString key;
        bool first = true;
        for (;;) {
            // Both the end of the file and a failed read leave the loop normally, so what has been
            // read so far is kept.
            if (EofText(f)) break;
            if (ReadTextLine(f, lineBuffer) != 0) break;
            const char* p = lineBuffer.Data;
            int32_t len = lineBuffer.Length;
            // A 0x04 byte ends the reader's line without being taken: a control byte.
            const bool stopAfter = f.BufPos < f.BufEnd && f.Buffer[f.BufPos] == '\x04';
            bool control = false;
            for (int32_t i = 0; i < len; ++i) {
                const uint8_t b = static_cast<uint8_t>(p[i]);
                // Tab is the one control byte allowed.
                if (b < 32 && b != 9) control = true;
            }
            // Checked before trimming, which would strip such a byte from either end and hide it.
            if (control) break;
            // A UTF-8 byte order mark is skipped on the first line only; left in place it would
            // become part of the first key or hide a comment sign.
            if (first) {
                first = false;
                if (len >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) {
                    p += 3;
                    len -= 3;
                }
            }
            // Bytes are compared unsigned, so UTF-8 bytes from 0x80 up are not taken for blanks.
            while (len > 0 && static_cast<uint8_t>(p[0]) <= 32) {
                ++p;
                --len;
            }
            while (len > 0 && static_cast<uint8_t>(p[len - 1]) <= 32) --len;
            if (len > 0 && p[0] != ';' && p[0] != '#') {
                MakeWordPaddedKeyBuf(key, p, len);
                list.TryAdd(key, nullptr);
            }
            if (stopAfter) break;
        }
    } catch (...) {
        // An exception must not leave a half-filled list behind for a caller that goes on.
        list.Clear();
        throw;
    }
    TryCloseText(f);
}

// Length of a level bar on a logarithmic scale: 32768 gives the full width, and each tenfold drop
// in level divides it by 2 to the power 2.5, about 5.66. With width 50, a level of 3277 gives 50 /
// 5.66 = 8.8, so 9.
int32_t LogMeterBarLength(int32_t width, int32_t level) {
    // The logarithm needs a positive level; silence gives no bar.
    if (level <= 0) return 0;
    const double v = double(width) / std::pow(2.0, 2.5 * std::log10(32768.0 / double(level)));
    return static_cast<int32_t>(std::nearbyint(v));
}

}  // namespace nuv

namespace nuv {

namespace {
// The mode arrives as a plain number, so values outside the table print as "?" instead of reading
// past it.
const char16_t* ManagerModeName(int32_t mode) {
    static const char16_t* const names[4] = {u"STANDALONE", u"NOTIFY", u"LIGHT", u"KAV"};
    return mode >= 0 && mode < 4 ? names[mode] : u"?";
}

// Puts the comma in front of every part but the first, so callers can leave parts out freely.
void AppendPart(UnicodeString& text, const UnicodeString& part) {
    if (!text.empty()) text += u", ";
    text += part;
}

// Widens byte by byte without a charset conversion, so it is meant for ASCII text such as a
// numeric address.
UnicodeString Widened(const AnsiString& s) { return UnicodeString(s.begin(), s.end()); }
}  // namespace

UnicodeString ProtocolInitiatedText(uint8_t serverKind, const UnicodeString& host, const AnsiString& peerAddress,
                                    int32_t port, const UnicodeString& network) {
    static const char16_t* const kinds[3] = {u"MAIN SERVER", u"BACKUP SERVER", u"FORCED SERVER"};
    const UnicodeString peer = Widened(peerAddress);
    UnicodeString address;
    // The peer address is shown only when it adds something: host "srv" with peer "P" gives
    // "srv[P]:port", while an empty peer, or one equal to the host apart from case, gives the
    // plain host and port.
    if (peer.empty() || AsciiUpperU(peer) == AsciiUpperU(host))
        address = JoinHostPortText(host, IntToStrU(port));
    else
        address = host + u"[" + peer + u"]:" + IntToStrU(port);
    return UnicodeString(u"KAV protocol is initiated: ") + (serverKind < 3 ? kinds[serverKind] : u"?") + u": " +
           address + u":" + network;
}

// Optional parts are left out by value: a negative manager mode or uptime and a speech limit of 0
// or less. An uptime of 0 is shown, as a server may have just started.
UnicodeString ProtocolExtensionsText(uint32_t options, int32_t managerMode, int64_t uptimeSeconds,
                                     int32_t speechLimitTime) {
    UnicodeString t = ProtoOptionsText(options);
    if (managerMode >= 0) AppendPart(t, UnicodeString(u"ManagerMode=") + ManagerModeName(managerMode));
    if (speechLimitTime > 0) AppendPart(t, u"SpeechLimitTime=" + IntToStrU(speechLimitTime));
    if (uptimeSeconds >= 0) AppendPart(t, u"Uptime=" + FormatDuration(uptimeSeconds));
    return u"KAV protocol extensions: " + t;
}

// Unlike ProtocolExtensionsText it returns the bare list without a heading, so it is empty when
// there is nothing to tell.
UnicodeString ProtocolExtensionsIdText(uint32_t options, const UnicodeString& id, int32_t speechLimitTime) {
    UnicodeString t = ProtoOptionsText(options);
    if (!id.empty()) AppendPart(t, u"ID=" + id);
    if (speechLimitTime > 0) AppendPart(t, u"SpeechLimitTime=" + IntToStrU(speechLimitTime));
    return t;
}

// Returns an empty text, without the heading, when no part is known, so a caller can test for
// that.
UnicodeString ServerInfoText(const UnicodeString& familyVersion, int32_t managerMode, int64_t uptimeSeconds) {
    UnicodeString t;
    if (!familyVersion.empty()) t = u"Quillmar=" + familyVersion;
    if (managerMode >= 0) AppendPart(t, UnicodeString(u"ManagerMode=") + ManagerModeName(managerMode));
    if (uptimeSeconds >= 0) AppendPart(t, u"Uptime=" + FormatDuration(uptimeSeconds));
    return t.empty() ? t : u"KAV server info: " + t;
}

UnicodeString AccessInfoText(const UnicodeString& text) { return u"Access information: " + text; }

// The detail is added only for an offline server; for an online one it is ignored.
UnicodeString CheckServerStatusText(uint8_t kind, const UnicodeString& host, int32_t port, bool online,
                                    const UnicodeString& detail) {
    UnicodeString t = u"Checking KAV server: ";
    t += kind == 0 ? u"MAIN" : kind == 1 ? u"BACKUP" : u"?";
    t += u": " + JoinHostPortText(host, IntToStrU(port)) + u" is " + (online ? u"ONLINE" : u"OFFLINE");
    if (!online) t += u": " + detail;
    return t;
}

}  // namespace nuv
