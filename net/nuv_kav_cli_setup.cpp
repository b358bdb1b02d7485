/*
 * Turns an INI configuration file into a filled setup structure. LoadSetup takes the sections in
 * turn, each through a small reader bound to that section, which trims and parses a value, falls
 * back on a default and records a warning for text of the wrong form. Many range limits are then
 * applied without a warning. Errors that stop the loading are thrown again with the file's name in
 * front. The other functions work on the loaded setup: they resolve paths, test time ranges,
 * derive the informer's working values and read the old backup-server file.
 */
#include "net/nuv_kav_cli_setup.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>

#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_inifile_utf8.h"
#include "foundation/nuv_kav_classes.h"
#include "foundation/nuv_sock.h"
#include "foundation/nuv_types.h"
#include "net/nuv_snps_ipaddr.h"

#ifndef TRESSEL_DEFAULT_MANAGER_ADDRESS
// A build can define this itself; the value here applies only when it does not.
#define TRESSEL_DEFAULT_MANAGER_ADDRESS ""
#endif

namespace nuv {

// The string is built on the first call and lives as long as the program, so callers may keep the
// reference.
const UnicodeString& DefaultManagerAddress() {
    // ASCII host names only: a packager's setting is copied unit by unit.
    static const UnicodeString address = [] {
        const char* a = TRESSEL_DEFAULT_MANAGER_ADDRESS;
        UnicodeString r;
        // Without the cast a byte from 0x80 up would be sign-extended where char is signed: 0xE9
        // would become U+FFE9 instead of U+00E9.
        for (; *a; ++a) r.push_back(static_cast<unsigned char>(*a));
        return r;
    }();
    return address;
}

// Each row holds the file key, the enable key and the default for that switch. ReadSoundsSection
// stores row i at index i and then picks entries by their csnd_ constants, so the rows must keep
// the order of those constants.
const SoundCfgRec KAVServiceSoundKeys[kKAVServiceSoundCount] = {
    {u"SoundCourtesy", u"EnableCourtesy", true},
    {u"SoundCourtesyEmptyNet", u"EnableCourtesyEmptyNet", false},
    {u"SoundRoger", u"EnableRoger", true},
    {u"SoundNoConnection", u"EnableNoConnection", true},
    {u"SoundReject", u"EnableReject", true},
    {u"SoundConnect", u"EnableConnect", false},
    {u"SoundError", u"EnableError", true},
    {u"SoundRadioBOT", u"EnableRadioBOT", false},
    {u"SoundServerBOT", u"EnableServerBOT", false},
    {u"SoundServerEOT", u"EnableServerEOT", false},
    {u"SoundDisconnect", u"EnableDisconnect", false},
};

// Stores pointers into `setup` and copies nothing: `setup` must outlive `refs`, and later changes
// to it show through them.
void FillSetupSectionRefs(TKAVSetupSectionRefs& refs, const TKAVSetupData& setup) {
    refs.Audio = &setup.Audio;
    refs.Internet = &setup.Internet;
    refs.Server = &setup.Server;
    refs.System = &setup.System;
    refs.Sounds = &setup.Sounds;
    refs.Hours = &setup.Hours;
    refs.Informer = &setup.Informer;
    refs.Message = &setup.Message;
    refs.Recorder = &setup.Recorder;
    refs.Command = &setup.Command;
}

void AddSetupWarning(TSetupWarningsArray& warnings, const UnicodeString& text) {
    warnings.push_back(text);
}

// Starts from the structure's own defaults and then sets the three DTMF tuning values to 0
// explicitly.
void SetAudioDefaults(TKAVAudioParams& audio) {
    audio = TKAVAudioParams{};
    audio.InDtmfSilenceThreshold = 0;
    audio.InDtmfQualityThreshold = 0;
    audio.InDtmfFactor = 0;
}

void SetRecorderDefaults(TKAVWriterCfgParams& recorder) { recorder = TKAVWriterCfgParams{}; }

void SetInformerDefaults(TKAVInformerCfgParams& informer) {
    informer = TKAVInformerCfgParams{};
    informer.ExtDir = u"informer";
}

// Available is carried over the reset, because it is not a setting from the file but a fact the
// caller supplies.
void InitCommandSection(TSection_Command& section) {
    const uint8_t available = section.Available;
    section = TSection_Command{};
    section.Available = available;
}

// ---- Value readers --------------------------------------------------------------

bool TryParseConfigFloat(const UnicodeString& text, float& value) {
    // `value` is written only on success, so a caller's default survives a text that does not
    // parse.
    const UnicodeString t = TrimU(text);
    AnsiString s;
    for (char16_t c : t) {
        // digits, sign, point and exponent only (no "inf", "nan", hex)
        if (!((c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.' || c == u'e' ||
              c == u'E'))
            return false;
        // The check above lets only ASCII through, so the narrowing loses nothing.
        s.push_back(static_cast<char>(c));
    }
    const char* b = s.data();
    const char* e = b + s.size();
    // "+1.5" is parsed as "1.5"; a second plus sign, as in "++1", is refused on the next line.
    if (b < e && *b == '+') ++b;  // from_chars takes no '+'
    if (b == e || *b == '+') return false;
    float r = 0.0f;
    const auto [ptr, ec] = std::from_chars(b, e, r, std::chars_format::general);
    // The whole text must be used up: "1.5.2" stops at the second point and fails. A number too
    // large for a float, such as 1e99, fails through the error code.
    if (ec != std::errc() || ptr != e) return false;
    value = r;
    return true;
}

// Gives the shortest text that reads back as the same float, so 0.1f shows as 0.1 in a warning and
// not as a long row of digits.
UnicodeString ConfigFloatToText(float value) {
    char buf[64];
    const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc()) return u"?";
    return UnicodeString(buf, ptr);
}

// The buffer limits the length: 1.0 in fixed form with a precision of 200 needs 202 characters,
// does not fit and comes back as "?".
UnicodeString ConfigFloatToText(float value, std::chars_format format, int precision) {
    char buf[128];
    const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value, format, precision);
    if (ec != std::errc()) return u"?";
    return UnicodeString(buf, ptr);
}

namespace {

// A value can never hold a control character (the INI reader refuses them),
// so this marks a missing key.
const UnicodeString kMissing(1, u'\x01');

UnicodeString Quoted(const UnicodeString& text) { return u"\"" + text + u"\""; }

// Reads the keys of one section with the rules of the configuration file
// and records a warning for each value of the wrong form.
class TSectionReader {
public:
    // Keeps a reference to `ini`, which must outlive the reader. With null for `warnings` wrong
    // values still fall back, but silently.
    TSectionReader(const TIniFileUTF8& ini, UnicodeString section, TSetupWarningsArray* warnings)
        : Ini_(ini), Section_(std::move(section)), Warnings_(warnings) {}

    // The trimmed value; false when the key is missing or the value empty.
    bool Value(const UnicodeString& key, UnicodeString& text) const {
        const UnicodeString raw = Ini_.ReadRaw(Section_, key, kMissing);
        // A missing key leaves `text` as it was, while an empty value empties it. Both return
        // false, so the typed readers below use the default without a warning.
        if (raw == kMissing) return false;
        text = TrimU(raw);
        return !text.empty();
    }

    // Builds one line such as [Audio].InFactor: "abc" is not a number; 5 used, where 5 stands for
    // the default passed in. `what` and `used` are parts of that sentence, so they must read on
    // from the value.
    void Warn(const UnicodeString& key, const UnicodeString& text, const UnicodeString& what,
              const UnicodeString& used) const {
        if (Warnings_ == nullptr) return;
        // Never shows a password, whatever it is that went wrong.
        const bool secret = IsSecretKey(key);
        AddSetupWarning(*Warnings_, u"[" + Section_ + u"]." + key + u": " +
                                        (secret ? UnicodeString(u"the value") : Quoted(text)) +
                                        u" " + what + u"; " + used + u" used");
    }

    UnicodeString Text(const UnicodeString& key, const UnicodeString& def) const {
        return Ini_.ReadString(Section_, key, def);
    }
    // Leading blanks up to U+0020 removed; the default only when missing.
    UnicodeString TextLeft(const UnicodeString& key, const UnicodeString& def) const {
        return Ini_.ReadStringTrimLeft(Section_, key, def);
    }
    UnicodeString TextUpper(const UnicodeString& key, const UnicodeString& def) const {
        // The default goes through the same trimming and upper-casing as a value from the file.
        // Only ASCII letters change.
        return AsciiUpperU(TrimU(Text(key, def)));
    }

    int32_t Int(const UnicodeString& key, int32_t def) const {
        UnicodeString t;
        if (!Value(key, t)) return def;
        int32_t v = 0;
        if (TryStrToIntU(t, v)) return v;
        // Parsed once more in 64 bits only to choose the wording: 3000000000 is reported as out of
        // range, "12x" as not a number. The default is used either way.
        int64_t wide = 0;
        Warn(key, t,
             TryStrToInt64U(t, wide) ? u"is not a number from -2147483648 to 2147483647"
                                     : u"is not a number",
             IntToStrU(def));
        return def;
    }

    uint32_t UInt(const UnicodeString& key, uint32_t def) const {
        UnicodeString t;
        if (!Value(key, t)) return def;
        // The 64-bit parse lets values above 2147483647 through up to 4294967295 and lets -1 be
        // reported as out of range instead of wrapping to a large number.
        int64_t v = 0;
        const bool number = TryStrToInt64U(t, v);
        if (number && v >= 0 && v <= 4294967295LL) return static_cast<uint32_t>(v);
        Warn(key, t, number ? u"is not a number from 0 to 4294967295" : u"is not a number",
             Int64ToStrU(def));
        return def;
    }

    bool Bool(const UnicodeString& key, bool def) const {
        UnicodeString t;
        if (!Value(key, t)) return def;
        bool v = false;
        if (TryStrToBoolU(t, v)) return v;
        Warn(key, t, u"is not a yes or no", BoolToText(def));
        return def;
    }

    // -1 not set, 0 off, 1 on.
    int32_t TriState(const UnicodeString& key) const {
        UnicodeString t;
        if (!Value(key, t)) return -1;
        bool v = false;
        if (TryStrToBoolU(t, v)) return v ? 1 : 0;
        // A malformed value ends as -1, the same as a missing key, but leaves a warning.
        Warn(key, t, u"is not a yes or no", u"not set");
        return -1;
    }

    float Float(const UnicodeString& key, float def) const {
        UnicodeString t;
        if (!Value(key, t)) return def;
        float v = 0.0f;
        if (TryParseConfigFloat(t, v)) return v;
        Warn(key, t, u"is not a number", ConfigFloatToText(def));
        return def;
    }

    int32_t Port(const UnicodeString& key, int32_t def) const {
        UnicodeString t;
        if (!Value(key, t)) return def;
        int32_t v = 0;
        if (TryStrToPort(t, v)) return v;
        Warn(key, t, u"is not a port from 1 to 65535", IntToStrU(def));
        return def;
    }

    // Keywords: `parse` is handed the trimmed text; `name` is what the
    // warning shows for the value used.
    template <class T, class Parse>
    T Keyword(const UnicodeString& key, T def, Parse parse, const UnicodeString& name) const {
        UnicodeString t;
        if (!Value(key, t)) return def;
        // Starts from the default, and the parser's result counts only if it reports success.
        T v = def;
        if (parse(t, v)) return v;
        Warn(key, t, u"is not a known value", name);
        return def;
    }

    // Seconds of a duration text ("1h30m", "90"); the default (and false in
    // `parsed`) when it does not parse.
    int64_t Duration(const UnicodeString& key, const UnicodeString& defText, int64_t def,
                     TDurationParts& parts, bool& parsed) const {
        UnicodeString t;
        parsed = false;
        // A missing key parses the default text instead, so `parts` and `parsed` are filled as if
        // the user had written it. `def` is needed only when a text does not parse, and `parts`
        // then keeps what it had.
        if (!Value(key, t)) t = defText;
        TDurationParts p;
        if (ParseDuration(t, p)) {
            parts = p;
            parsed = true;
            // "1h30m" gives 5400 and "90" gives 90.
            return DurationToSeconds(p);
        }
        Warn(key, t, u"is not a duration (such as 90, 2m or 1h30m)", Int64ToStrU(def));
        return def;
    }

    void TimeRange(const UnicodeString& key, TKAVTimeRange& range) const {
        // An unset range can mean a missing key or a bad text. The value is therefore looked up
        // again, and only a text that is present leads to a warning.
        ReadTimeRangeKey(Ini_, Section_, key, range);
        UnicodeString t;
        if (range.Set == 0 && Value(key, t))
            Warn(key, t, u"is not a time range (HH:MM-HH:MM)", u"no range (all day)");
    }

    char16_t Delimiter(const UnicodeString& key, char16_t def) const {
        UnicodeString t;
        if (!Value(key, t)) return def;
        // The parser falls back on the default; two different defaults tell
        // a fallback from a real result.
        const char16_t a = ParseDelimiterChar(t, u'\x01');
        const char16_t b = ParseDelimiterChar(t, u'\x02');
        if (a == b) return a;
        Warn(key, t, u"is not a delimiter character", UnicodeString(1, def));
        return def;
    }

    const TIniFileUTF8& Ini() const { return Ini_; }
    const UnicodeString& Section() const { return Section_; }

private:
    // Upper-casing makes the test independent of how the key is written. A new key that holds a
    // password must be added here, or Warn will quote its value.
    static bool IsSecretKey(const UnicodeString& key) {
        const UnicodeString k = AsciiUpperU(key);
        return k == u"PASSWORD" || k == u"DYNAMICPASSWORD" || k == u"PROXYPASSWORD";
    }

    // A reference and not a copy: the reader is meant to live no longer than the INI object.
    const TIniFileUTF8& Ini_;
    UnicodeString Section_;
    TSetupWarningsArray* Warnings_;
};

// Both arguments must have one type, so calls with mixed types name it, as Min<uint32_t> does
// below.
template <class T>
T Min(T a, T b) {
    return a < b ? a : b;
}

// These tables are indexed by enum values to show the default's name in a warning, so their order
// must follow the enums.
const char16_t* const kProxyTypeNames[] = {u"NONE", u"SYSTEM", u"HTTP", u"SOCKS4", u"SOCKS5"};
const char16_t* const kInformerModeNames[] = {u"SEQUENCE", u"RANDOM"};
const char16_t* const kFileNameFormatNames[] = {u"LONG", u"SHORT"};
const char16_t* const kSubdirModeNames[] = {u"NONE", u"Y/M/D", u"YM/D", u"YMD", u"Y/MD"};
const char16_t* const kRecorderDirectionNames[] = {u"BOTH", u"SERVER", u"RADIO"};
const char16_t* const kIPVersionNames[] = {u"46", u"4", u"6"};

// An IP literal in its canonical form (a mapped IPv4 address as IPv4);
// host names unchanged.
UnicodeString CanonicalAddress(const UnicodeString& text) {
    int32_t family = 0;
    // The address family comes back through `family` and is dropped; only the text matters here.
    return NormalizeIpAddress(text, false, family);
}

// ---- Sections ---------------------------------------------------------------------

void ReadAuthSection(const TIniFileUTF8& ini, TKAVAccount& a, uint32_t options,
                     TSetupWarningsArray& warnings) {
    const TSectionReader r(ini, u"Auth", &warnings);
    a.Callsign = r.Text(u"Callsign", u"");
    a.OperatorName = r.Text(u"OperatorName", u"");
    a.EMailAddress = r.Text(u"EMailAddress", u"");
    a.City = r.Text(u"City", u"");
    a.CityPart = r.Text(u"CityPart", u"");
    a.Country = r.Text(u"Country", u"");
    // A placeholder with no letter or digit: the start-up account check
    // refuses it, so a missing password is never sent.
    a.Password = r.Text(u"Password", u"*");
    a.DynamicPassword = r.Text(u"DynamicPassword", u"");
    a.Description = r.Text(u"Description", u"");
    a.BandChannel = r.Text(u"BandChannel", u"");
    a.CharsetName = r.TextUpper(u"CharsetName", u"");
    // An empty charset stops the loading instead of giving a warning, unless the caller passes the
    // option that allows it. LoadSetup adds the file's name to the message.
    if (a.CharsetName.empty() && (options & kSetupAllowEmptyAuthCharset) == 0)
        throw Exception("KAV ANSI charset is not set: " +
                        UnicodeToSystemCharset(u"parameter [Auth].CharsetName") + " is empty ");
    // The text is upper-cased before the parse, so "gateway" works as well as "GATEWAY".
    a.ClientType = r.Keyword<TKAVClientType>(
        u"ClientType", clt_GATEWAY,
        [](const UnicodeString& t, TKAVClientType& v) { return TryParseClientType(AsciiUpperU(t), v); },
        u"GATEWAY");
}

// Serves both directions: the prefix "In" reads InAGCLevel, "Out" reads OutAGCLevel. AGCEnabled
// stays three-valued, so "not set" can still be told from "off".
void ReadAgcBlock(const TSectionReader& r, const UnicodeString& prefix, TKAVAgcCfg& agc) {
    const TKAVAgcCfg def;
    agc.AGCEnabled = r.TriState(prefix + u"AGCEnabled");
    agc.AGCLevel = r.Int(prefix + u"AGCLevel", def.AGCLevel);
    agc.AGCMaxGain = r.Float(prefix + u"AGCMaxGain", def.AGCMaxGain);
    agc.AGCMode = r.Int(prefix + u"AGCMode", def.AGCMode);
    agc.AGCTimeConst = r.Int(prefix + u"AGCTimeConst", def.AGCTimeConst);
    agc.AGCThreshold = r.Float(prefix + u"AGCThreshold", def.AGCThreshold);
}

TKAVAudioConvertQuality ReadQuality(const TSectionReader& r, const UnicodeString& key) {
    return r.Keyword<TKAVAudioConvertQuality>(key, acq_SUPER, TryParseAudioConvertQuality, u"SUPER");
}

void ReadAudioSection(const TIniFileUTF8& ini, TKAVAudioParams& a, TSetupWarningsArray& warnings) {
    const TSectionReader r(ini, u"Audio", &warnings);
    // Defaults come from a fresh structure and not from what `a` holds, so values of an earlier
    // load cannot leak into this one. The other section readers do the same.
    const TKAVAudioParams def;
    a.ThreadPriority = r.Int(u"ThreadPriority", def.ThreadPriority);
    // TextLeft keeps blanks at the end, which may belong to a device name.
    a.InDevice = UnescapeDeviceName(r.TextLeft(u"InDevice", u""));
    a.InSampleRate = r.Int(u"InSampleRate", def.InSampleRate);
    a.InQuality = ReadQuality(r, u"InQuality");
    a.InFactor = r.Int(u"InFactor", def.InFactor);
    a.InGainK = r.Float(u"InGainK", def.InGainK);
    // The cap gives no warning: 5000 quietly becomes 3000.
    a.InMaxTime = Min(r.Int(u"InMaxTime", def.InMaxTime), 3000);
    a.InPreCapturedTime = ClampPreCapturedTime(r.Int(u"InPreCapturedTime", def.InPreCapturedTime));
    a.InCaptureAfterApproval = r.Bool(u"InCaptureAfterApproval", def.InCaptureAfterApproval);
    ReadAgcBlock(r, u"In", a.InAGC);
    a.InHpfEnabled = r.Bool(u"InHpfEnabled", def.InHpfEnabled);
    a.InHpfEngine = r.Bool(u"InHpfEngine", def.InHpfEngine);
    a.InHpfOrder = r.Int(u"InHpfOrder", def.InHpfOrder);
    a.InHpfGain = r.Float(u"InHpfGain", def.InHpfGain);
    a.InDtmfEnabled = r.Bool(u"InDtmfEnabled", def.InDtmfEnabled);
    a.InDtmfSilenceThreshold =
        ClampDtmfSilenceThreshold(r.Int(u"InDtmfSilenceThreshold", def.InDtmfSilenceThreshold));
    a.InDtmfQualityThreshold =
        ClampDtmfQualityThreshold(r.Int(u"InDtmfQualityThreshold", def.InDtmfQualityThreshold));
    a.InDtmfFactor = ClampDtmfFactor(r.Int(u"InDtmfFactor", def.InDtmfFactor));
    a.OutDevice = r.TextLeft(u"OutDevice", u"");
    a.OutSampleRate = r.Int(u"OutSampleRate", def.OutSampleRate);
    a.OutQuality = ReadQuality(r, u"OutQuality");
    a.OutFactor = r.Int(u"OutFactor", def.OutFactor);
    a.OutGainK = r.Float(u"OutGainK", def.OutGainK);
    ReadAgcBlock(r, u"Out", a.OutAGC);
    a.OutHpfEnabled = r.Bool(u"OutHpfEnabled", def.OutHpfEnabled);
    a.OutHpfEngine = r.Bool(u"OutHpfEngine", def.OutHpfEngine);
    a.OutHpfOrder = r.Int(u"OutHpfOrder", def.OutHpfOrder);
    a.OutBufferLimitTime = r.Int(u"OutBufferLimitTime", def.OutBufferLimitTime);
    a.OutDelayLatency = r.Bool(u"OutDelayLatency", def.OutDelayLatency);
    {
        const int32_t v = r.Int(u"OutDelayConst", def.OutDelayConst);
        // A negative value becomes 1 and not 0; 0 itself is kept, and 1500 becomes 1000.
        a.OutDelayConst = v < 0 ? 1 : Min(v, 1000);
    }
    a.AudioDeadScript = TrimU(r.Text(u"AudioDeadScript", u""));
    a.AudioDeadTimeout = ClampAudioDeadTimeout(r.Int(u"AudioDeadTimeout", def.AudioDeadTimeout));
    a.AudioDeadInterval = ClampAudioDeadInterval(r.Int(u"AudioDeadInterval", def.AudioDeadInterval));
    a.AudioNotFoundScript = TrimU(r.Text(u"AudioNotFoundScript", u""));
    {
        const int32_t v = r.Int(u"AudioNotFoundGuardTime", def.AudioNotFoundGuardTime);
        // Zero or less means the standard 5000; otherwise the result lies from 1000 to 60000, so
        // 300 becomes 1000 and 90000 becomes 60000.
        a.AudioNotFoundGuardTime = v <= 0 ? 5000 : (v < 1000 ? 1000 : Min(v, 60000));
    }
    a.GsmPassMode = r.Bool(u"GsmPassMode", def.GsmPassMode);
    a.ReinitAudioEngine = r.Bool(u"ReinitAudioEngine", def.ReinitAudioEngine);
    // This has to come after all keys are read, because it overrides the file: with pass mode on,
    // InSampleRate=44100 still ends as 8000.
    if (a.GsmPassMode) {
        // GSM frames pass through untouched: nothing may change the samples.
        a.InAGC.AGCEnabled = 0;
        a.OutAGC.AGCEnabled = 0;
        a.InHpfEnabled = false;
        a.InHpfEngine = false;
        a.OutHpfEnabled = false;
        a.OutHpfEngine = false;
        a.InDtmfEnabled = false;
        // A factor of 1 leaves the amplitude as it is.
        a.OutGainK = 1.0f;
        // GSM speech is coded at 8000 samples a second; another device rate would need a
        // conversion.
        a.InSampleRate = 8000;
        a.OutSampleRate = 8000;
    }
}

void ReadRadioSection(const TIniFileUTF8& ini, TKAVCfgSection_Radio& rd,
                      TSetupWarningsArray& warnings) {
    const TSectionReader r(ini, u"Radio", &warnings);
    const TKAVCfgSection_Radio def;
    rd.PTT = TrimU(r.Text(u"PTT", u""));
    rd.COS = TrimU(r.Text(u"COS", u""));
    rd.LIGHT = TrimU(r.Text(u"LIGHT", u""));
    rd.STATIC = TrimU(r.Text(u"STATIC", u""));
    rd.CONNECT = TrimU(r.Text(u"CONNECT", u""));
    rd.PttEnabled = r.Bool(u"PttEnabled", def.PttEnabled);
    rd.CosEnabled = r.Bool(u"CosEnabled", def.CosEnabled);
    rd.ResetCosDetectorOnTxReject = r.Bool(u"ResetCosDetectorOnTxReject", def.ResetCosDetectorOnTxReject);
    rd.ResetCosDetectorOnTxRejectDelay =
        r.Int(u"ResetCosDetectorOnTxRejectDelay", def.ResetCosDetectorOnTxRejectDelay);
    // Malformed text first becomes the default and then passes through the clamp like any other
    // value. The clamped keys below follow the same pattern.
    rd.CTCSSWakeTime = ClampCtcssWakeTime(r.UInt(u"CTCSSWakeTime", def.CTCSSWakeTime));
    rd.CarrierCatchTime = r.UInt(u"CarrierCatchTime", def.CarrierCatchTime);
    rd.CarrierLostTime = r.UInt(u"CarrierLostTime", def.CarrierLostTime);
    rd.CourtesyDelay = r.Int(u"CourtesyDelay", def.CourtesyDelay);
    rd.SquelchSettlingTime =
        ClampSquelchSettlingTime(r.Int(u"SquelchSettlingTime", def.SquelchSettlingTime));
    rd.DtmfCommands = TrimU(r.Text(u"DtmfCommands", u""));
    rd.DtmfTimeout = ClampDtmfTimeout(r.Int(u"DtmfTimeout", def.DtmfTimeout));
    rd.DtmfCommandReconnectInterval = ClampDtmfCommandReconnectInterval(
        r.Int(u"DtmfCommandReconnectInterval", def.DtmfCommandReconnectInterval));
    rd.SkipShortTime = ClampSkipShortTime(r.Int(u"SkipShortTime", def.SkipShortTime));
    rd.IdNoSoundListFileName = TrimU(r.Text(u"IdNoSoundListFileName", u""));
}

// The configured proxy charset, or the first of UTF-8, the system charset
// and byte-for-byte conversion that the converter accepts.
void CheckProxyCharset(TKAVInternetParameters& in, TConverterPlatformObject platformObject,
                       TSetupWarningsArray& warnings) {
    const UnicodeString context = u"Parameter [Internet].ProxyCharsetName";
    // A copy, because the field is overwritten while the fallbacks are tried and the warnings must
    // still show the name from the file.
    const UnicodeString configured = in.ProxyCharsetName;
    try {
        // The check reports an unknown name by throwing. If it returns, the configured name stays
        // and no warning is added.
        CheckCharsetName(configured, context, platformObject);
        return;
    } catch (const EAnsiUnicodeConverterInvalidCharsetName&) {
    }
    const UnicodeString prefix =
        u"Unknown charset " + Quoted(configured) + u" for [Internet].ProxyCharsetName replaced with ";
    // The order is the order of preference: the first name that passes the check is kept.
    const UnicodeString fallbacks[] = {u"UTF-8", AsciiUpperU(SystemCharsetToUnicode(SystemCharsetName))};
    for (const UnicodeString& name : fallbacks) {
        // Stored before it is tested; if the test fails, the next round or the final "BIN"
        // replaces it.
        in.ProxyCharsetName = name;
        try {
            CheckCharsetName(name, context, platformObject);
            AddSetupWarning(warnings, prefix + Quoted(name));
            return;
        } catch (const EAnsiUnicodeConverterInvalidCharsetName&) {
        }
    }
    in.ProxyCharsetName = u"BIN";
    // No handler surrounds this last check, so if even this name is refused the exception leaves
    // the function and the loading fails.
    CheckCharsetName(in.ProxyCharsetName, context, platformObject);
    AddSetupWarning(warnings, prefix + u"direct binary conversion");
}

void ReadInternetSection(const TIniFileUTF8& ini, TKAVInternetParameters& in, uint32_t options,
                         TConverterPlatformObject platformObject, TSetupWarningsArray& warnings) {
    const TSectionReader r(ini, u"Internet", &warnings);
    const TKAVInternetParameters def;
    in.ProxyType = r.Keyword<TKAVProxyType>(u"ProxyType", KAV_PROXY_TYPE_NONE, TryParseProxyType,
                                            kProxyTypeNames[KAV_PROXY_TYPE_NONE]);
    in.ProxyAddress = CanonicalAddress(TrimU(r.Text(u"ProxyAddress", u"")));
    in.ProxyPort = r.Port(u"ProxyPort", def.ProxyPort);
    in.ProxyCharsetName = r.TextUpper(u"ProxyCharsetName", def.ProxyCharsetName);
    // An empty name means there is nothing to check. The option lets a caller load the setup
    // without testing the charset at all.
    if (!in.ProxyCharsetName.empty() && (options & kSetupSkipProxyCharsetCheck) == 0)
        CheckProxyCharset(in, platformObject, warnings);
    // Capped at 200 without a warning, so 500 becomes 200; the type is unsigned, so no lower limit
    // is needed.
    in.RxDelay = Min<uint32_t>(r.UInt(u"RxDelay", def.RxDelay), 200);
    in.TxDelay = Min<uint32_t>(r.UInt(u"TxDelay", def.TxDelay), 200);
    in.ConnectTimeout = ClampConnectTimeout(r.Int(u"ConnectTimeout", def.ConnectTimeout));
    in.PreferIPV4 = r.Bool(u"PreferIPV4", def.PreferIPV4);
    in.ProxyConnectTimeout =
        ClampProxyConnectTimeout(r.Int(u"ProxyConnectTimeout", def.ProxyConnectTimeout));
    in.ProxyUsername = TrimU(r.Text(u"ProxyUsername", u""));
    in.ProxyPassword = TrimU(r.Text(u"ProxyPassword", u""));
    in.ActivityTimeout = ClampActivityTimeout(r.Int(u"ActivityTimeout", def.ActivityTimeout));
}

// 0 not set, 1 direct, 2 through the proxy.
uint8_t ReadProxyUseKey(const TSectionReader& r, const UnicodeString& key) {
    const int32_t v = r.TriState(key);
    // TriState's -1, 0 and 1 become 0, 1 and 2, so a malformed value also counts as not set.
    return v < 0 ? 0 : (v == 0 ? 1 : 2);
}

void ReadServerWorkSection(const TIniFileUTF8& ini, TKAVServerParametersWork& w,
                           TSetupWarningsArray& warnings) {
    // Reads the same [Server] section as ReadServerConnSection. LoadSetup passes setup.Server to
    // both, and each fills its own part of it.
    const TSectionReader r(ini, u"Server", &warnings);
    const TKAVServerParametersWork def;
    w.ServerAddress = CanonicalAddress(TrimU(r.Text(u"ServerAddress", u"")));
    w.ServerPort = r.Port(u"ServerPort", def.ServerPort);
    w.Network = TrimU(r.Text(u"Network", u""));
    {
        const int32_t v = r.Int(u"TxStartGap", def.TxStartGap);
        // Kept from 0 to 2000: -5 becomes 0 and 2500 becomes 2000.
        w.TxStartGap = v < 0 ? 0 : Min(v, 2000);
    }
    w.RxAlignEnabled = r.Bool(u"RxAlignEnabled", def.RxAlignEnabled);
    {
        const int32_t v = r.Int(u"RxAlignTime", def.RxAlignTime);
        // Kept from 400 to 1000: 100 becomes 400 and 1500 becomes 1000.
        w.RxAlignTime = v < 400 ? 400 : Min(v, 1000);
    }
    w.RxTxHookScript = TrimU(r.Text(u"RxTxHookScript", u""));
}

void ReadServerConnSection(const TIniFileUTF8& ini, TKAVServerParametersConn& c,
                           TSetupWarningsArray& warnings) {
    const TSectionReader r(ini, u"Server", &warnings);
    const TKAVServerParametersConn def;
    c.ServerReconnectCount =
        ClampServerReconnectCount(r.Int(u"ServerReconnectCount", def.ServerReconnectCount));
    c.ServerReconnectInterval =
        ClampServerReconnectInterval(r.UInt(u"ServerReconnectInterval", def.ServerReconnectInterval));
    c.PretendAsVersion = r.Int(u"PretendAsVersion", def.PretendAsVersion);
    c.VisibleStatus = r.Keyword<TKAVVisibleStatus>(u"VisibleStatus", vs_Available,
                                                   TryParseVisibleStatus, u"AVAILABLE");
    // Three-valued, so a key left out stays distinct from a proxy that is switched off; the same
    // holds for the other two proxy keys.
    c.MainServerUseProxy = ReadProxyUseKey(r, u"MainServerUseProxy");
    c.BackupServerUseProxy = ReadProxyUseKey(r, u"BackupServerUseProxy");
    c.BackupServerMode = r.Keyword<TKAVBackupServerMode>(u"BackupServerMode", bsm_YES,
                                                         TryParseBackupServerMode, u"YES");
    c.ForcedBackupServerAddress = CanonicalAddress(TrimU(r.Text(u"ForcedBackupServerAddress", u"")));
    c.ForcedBackupServerPort = r.Port(u"ForcedBackupServerPort", def.ForcedBackupServerPort);
    c.ForcedBackupServerNetwork = TrimU(r.Text(u"ForcedBackupServerNetwork", u""));
    c.ForcedBackupServerUseProxy = ReadProxyUseKey(r, u"ForcedBackupServerUseProxy");
    const TKAVCLIProtoListFormat2 format = r.Keyword<TKAVCLIProtoListFormat2>(
        u"ProtoListFormat", ProtoListFormat2_NOLIST, TryParseProtoListFormat2, u"NOLIST");
    // One keyword of the file sets two fields. ProtoSpeakerInfo is read only for NOLIST;
    // SPEAKERINFO switches it on by itself, and the differential list switches it off, so
    // ProtoSpeakerInfo=yes has no effect there.
    switch (format) {
        case ProtoListFormat2_NOLIST:
            c.ProtoListFormat = fplf_NOLIST;
            c.ProtoSpeakerInfo = r.Bool(u"ProtoSpeakerInfo", false) ? 1 : 0;
            break;
        case ProtoListFormat2_SPEAKERINFO:
            c.ProtoListFormat = fplf_NOLIST;
            c.ProtoSpeakerInfo = 1;
            break;
        case ProtoListFormat2_DIFFERENCIAL:
            c.ProtoListFormat = fplf_DIFF;
            c.ProtoSpeakerInfo = 0;
            break;
    }
    c.ProtoShortFrames = r.Bool(u"ProtoShortFrames", false) ? 1 : 0;
    c.ProtoExtender1 = r.Bool(u"ProtoExtender1", true) ? 1 : 0;
    // What this client always speaks, whatever the file says.
    c.ProtoSoundAck = 1;
    c.ProtoUnicode = 1;
    c.ProtoTempMuteBlock = 1;
    c.ProtoNetChangeInfo = 1;
    c.ProtoMoveClient = 1;
    c.ProtoCompressList = 0;
    c.CheckServerInterval = r.Int(u"CheckServerInterval", def.CheckServerInterval);
    c.InvalidStaticPasswordScript = TrimU(r.Text(u"InvalidStaticPasswordScript", u""));
    c.InvalidStaticPasswordGuardTime = ClampInvalidPasswordGuardTime(
        r.Int(u"InvalidStaticPasswordGuardTime", def.InvalidStaticPasswordGuardTime));
    c.Zadrot = r.Bool(u"Zadrot", def.Zadrot);
    {
        TDurationParts parts;
        bool parsed = false;
        int64_t v = r.Duration(u"SessionMaxTime", u"0", 0, parts, parsed);
        // The duration is counted in 64 bits but stored in 32; a value the conversion helper
        // rejects is stored as 0.
        c.SessionMaxTime = TryClampInt64ToInt32(v) ? static_cast<int32_t>(v) : 0;
    }
}

void ReadManagerSection(const TIniFileUTF8& ini, TSection_Manager& m, TSetupWarningsArray& warnings) {
    const TSectionReader r(ini, u"Manager", &warnings);
    const TSection_Manager def;
    m.ManagerAddress = TrimU(r.Text(u"ManagerAddress", DefaultManagerAddress()));
    m.ManagerPort = r.Port(u"ManagerPort", def.ManagerPort);
    m.DynamicPasswordMode = r.Keyword<TKAVDynamicPasswordMode>(
        u"DynamicPasswordMode", dpm_YES, TryParseDynamicPasswordMode, u"YES");
    m.Interval = r.UInt(u"Interval", def.Interval);
    m.Latency = r.Int(u"Latency", def.Latency);
}

void ReadMessageSection(const TIniFileUTF8& ini, TSection_Message& m, TSetupWarningsArray& warnings) {
    const TSectionReader r(ini, u"Message", &warnings);
    const TSection_Message def;
    m.PrivateAutoResponse = TrimU(r.Text(u"PrivateAutoResponse", u""));
    m.MessageHookScript = TrimU(r.Text(u"MessageHookScript", u""));
    m.LoopProtection = r.Bool(u"LoopProtection", def.LoopProtection);
    {
        TDurationParts parts;
        bool parsed = false;
        // The default is given twice: the text "60" is parsed when the key is missing, and the
        // number is used when the value does not parse. Both must mean the same time, or a typo
        // would give another default than a missing key.
        const int64_t v = r.Duration(u"LoopProtectionTime", u"60", def.LoopProtectionTime, parts, parsed);
        m.LoopProtectionTime = ClampLoopProtectionTime(v);
        // Remembers the form in which the time was written, which the number of seconds no longer
        // shows. It is false for a value that did not parse.
        m.LoopProtectionTimeSecondsOnly = parsed && DurationIsSecondsOnly(parts);
    }
    {
        TDurationParts parts;
        bool parsed = false;
        const int64_t v = r.Duration(u"LoopDetectionTime", u"6", def.LoopDetectionTime, parts, parsed);
        m.LoopDetectionTime = ClampLoopDetectionTime(v);
    }
    m.LoopDetectionCount = ClampLoopDetectionCount(r.Int(u"LoopDetectionCount", def.LoopDetectionCount));
}

void ReadSystemSection(const TIniFileUTF8& ini, TKAVSystemParameters& s, uint32_t options,
                       TConverterPlatformObject platformObject, TSetupWarningsArray& warnings) {
    const TSectionReader r(ini, u"System", &warnings);
    const TKAVSystemParameters def;
    s.CharsetName = r.TextUpper(u"CharsetName", u"");
    UnicodeString context;
    if (s.CharsetName.empty()) {
        // Without a setting the charset of the console is used. The plain "C" locale names no
        // usable charset, so UTF-8 takes its place.
        s.CharsetName = AsciiUpperU(SystemCharsetToUnicode(ConsoleCharsetName));
        if (s.CharsetName == u"C") s.CharsetName = u"UTF-8";
        // `context` tells the reader of an error where the bad name came from: the environment or
        // the configuration file.
        context = u"environment variable LANG";
    } else {
        context = u"parameter [System].CharsetName";
    }
    // Unlike the proxy charset, a bad name has no fallback here: the exception ends the loading.
    if ((options & kSetupSkipSystemCharsetCheck) == 0)
        CheckCharsetName(s.CharsetName, context, platformObject);
    s.WriteDir = TrimU(r.Text(u"WriteDir", u""));
    s.TempDir = TrimU(r.Text(u"TempDir", u""));
    s.LogFile = TrimU(r.Text(u"LogFile", u""));
    s.PidFile = TrimU(r.Text(u"PidFile", u""));
    s.LogKeepalive = r.Bool(u"LogKeepalive", def.LogKeepalive);
    s.LogSilentBlocks = r.Bool(u"LogSilentBlocks", def.LogSilentBlocks);
    s.LogGotEmptyBuffer = r.Bool(u"LogGotEmptyBuffer", def.LogGotEmptyBuffer);
    s.LogControlSound = r.Bool(u"LogControlSound", def.LogControlSound);
    s.LogExternalSound = r.Bool(u"LogExternalSound", def.LogExternalSound);
    s.LogClientList = r.Keyword<TKAVClientListShowMode>(u"LogClientList", clsm_NUMBER,
                                                        TryParseClientListShowMode, u"NUMBER");
    s.LogClientListDelimiter = r.Delimiter(u"LogClientListDelimiter", u';');
    s.LogRxDelimiter = r.Delimiter(u"LogRxDelimiter", u';');
    s.LogRxLong = r.Bool(u"LogRxLong", def.LogRxLong);
    s.LogCarrier = r.Bool(u"LogCarrier", def.LogCarrier);
    s.LogSkippedAudio = r.Bool(u"LogSkippedAudio", def.LogSkippedAudio);
    s.LogRx = r.Bool(u"LogRx", def.LogRx);
    s.LogRxWaitsPlayStop = r.Bool(u"LogRxWaitsPlayStop", def.LogRxWaitsPlayStop);
    s.LogTx = r.Bool(u"LogTx", def.LogTx);
    s.LogTxWaitsDataEnded = r.Bool(u"LogTxWaitsDataEnded", def.LogTxWaitsDataEnded);
    s.LogTxDataEnded = r.Bool(u"LogTxDataEnded", def.LogTxDataEnded);
    s.LogTiming = r.Bool(u"LogTiming", def.LogTiming);
    s.LogBackupServerMode = r.Bool(u"LogBackupServerMode", def.LogBackupServerMode);
    s.LogCheckServer = r.Bool(u"LogCheckServer", def.LogCheckServer);
    s.LogRecorder = r.Bool(u"LogRecorder", def.LogRecorder);
    s.LogDtmfTones = r.Bool(u"LogDtmfTones", def.LogDtmfTones);
    s.LogDtmfCommands = r.Bool(u"LogDtmfCommands", def.LogDtmfCommands);
    s.LogAudioErrors = r.Bool(u"LogAudioErrors", def.LogAudioErrors);
    s.AudioFilesConvert = r.Bool(u"AudioFilesConvert", def.AudioFilesConvert);
    s.BackupServersFileName = r.Text(u"BackupServersFileName", def.BackupServersFileName);
    s.DynamicPasswordFileName = r.Text(u"DynamicPasswordFileName", def.DynamicPasswordFileName);
    s.LogPtt = r.Bool(u"LogPtt", def.LogPtt);
    s.LogExec = r.Bool(u"LogExec", def.LogExec);
    s.LogReopenLog = r.Bool(u"LogReopenLog", def.LogReopenLog);
    s.GuardTimeFileName = r.Text(u"GuardTimeFileName", def.GuardTimeFileName);
    s.LogCache = r.Bool(u"LogCache", def.LogCache);
    s.LogListener = r.Bool(u"LogListener", def.LogListener);
    s.LogChannelCommands = r.Bool(u"LogChannelCommands", def.LogChannelCommands);
    s.LogReconnectPause = r.Bool(u"LogReconnectPause", def.LogReconnectPause);
    s.LogReinitAudioEngine = r.Bool(u"LogReinitAudioEngine", def.LogReinitAudioEngine);
    s.LogAudioStreamStartStop = r.Bool(u"LogAudioStreamStartStop", def.LogAudioStreamStartStop);
}

void ReadSoundsSection(const TIniFileUTF8& ini, TKAVSoundParameters& s, TSetupWarningsArray& warnings) {
    const TSectionReader r(ini, u"Sounds", &warnings);
    const TKAVSoundParameters def;
    s.SoundsDir = TrimU(r.Text(u"SoundsDir", u""));
    // The index is shared by the key table, SoundFiles and SoundEnabled, so a sound's file and its
    // switch always belong together.
    for (int i = 0; i < kKAVServiceSoundCount; ++i) {
        const SoundCfgRec& k = KAVServiceSoundKeys[i];
        s.SoundFiles[i] = TrimU(r.Text(k.SoundKey, u""));
        s.SoundEnabled[i] = r.Bool(k.EnableKey, k.EnabledByDefault);
    }
    // Runs after the loop because it needs both sounds. With SoundCourtesy=beep.wav, both switches
    // on and no file for the empty network, beep.wav is played there too; a file set for it
    // explicitly is kept.
    if (s.SoundFiles[csnd_CourtesyEmptyNet].empty() && s.SoundEnabled[csnd_Courtesy] &&
        s.SoundEnabled[csnd_CourtesyEmptyNet])
        s.SoundFiles[csnd_CourtesyEmptyNet] = s.SoundFiles[csnd_Courtesy];
    s.ConnectSoundCfgEnabled = r.Bool(u"ConnectSoundCfgEnabled", def.ConnectSoundCfgEnabled);
    s.ConnectSoundCfgFileName = r.Ini().ReadStringDefaults(
        r.Section(), u"ConnectSoundCfgFileName", def.ConnectSoundCfgFileName, def.ConnectSoundCfgFileName);
    s.ConnectSoundSupremacy = r.Bool(u"ConnectSoundSupremacy", def.ConnectSoundSupremacy);
    s.ConnectSoundExtEnabled = r.Bool(u"ConnectSoundExtEnabled", def.ConnectSoundExtEnabled);
    s.ConnectSoundExtScript = TrimU(r.Text(u"ConnectSoundExtScript", u""));
    s.ConnectSoundExtDir = TrimU(r.Text(u"ConnectSoundExtDir", u""));
    s.RogerSoundCfgEnabled = r.Bool(u"RogerSoundCfgEnabled", def.RogerSoundCfgEnabled);
    s.RogerSoundCfgFileName = TrimU(r.Text(u"RogerSoundCfgFileName", def.RogerSoundCfgFileName));
}

void ReadHoursSection(const TIniFileUTF8& ini, TKAVHoursParameters& h, TSetupWarningsArray& warnings) {
    const TSectionReader r(ini, u"Hours", &warnings);
    const TKAVHoursParameters def;
    h.Dir = TrimU(r.Text(u"Dir", u""));
    h.Enabled = r.Bool(u"Enabled", def.Enabled);
    h.Correction = r.Int(u"Correction", def.Correction);
    h.Interval = r.Text(u"Interval", def.Interval);
    {
        // Kept as text for the engine; a typo there would quietly mean 60.
        UnicodeString t;
        int32_t n = 0;
        // Only the warning is decided here. The text in h.Interval stays exactly as the file has
        // it.
        if (r.Value(u"Interval", t) && !TryStrToIntU(t, n))
            r.Warn(u"Interval", t, u"is not a number", u"60");
    }
    {
        UnicodeString t;
        const bool present = r.Value(u"GuardTime", t);
        // The three negative numbers cannot be mistaken for a guard time written in the file as a
        // positive number.
        h.GuardTime = r.Ini().ReadIntegerEx(r.Section(), u"GuardTime", -1, -2, -2);
        int32_t n = 0;
        // The INI object does not know the warnings list, so the text is parsed again just to
        // report a typo.
        if (present && !TryStrToIntU(t, n))
            r.Warn(u"GuardTime", t, u"is not a number", u"the default guard time");
    }
    h.Debug = r.Bool(u"Debug", def.Debug);
    h.ExtEnabled = r.Bool(u"ExtEnabled", def.ExtEnabled);
    h.ExtScript = TrimU(r.Text(u"ExtScript", u""));
    h.ExtDir = TrimU(r.Text(u"ExtDir", u""));
    h.ExtTempDir = TrimU(r.Text(u"ExtTempDir", u""));
    h.ExtKeepEnabled = r.TriState(u"ExtKeepEnabled");
    h.ExtKeepTime = r.Int(u"ExtKeepTime", def.ExtKeepTime);
    r.TimeRange(u"TimeRange", h.TimeRange);
}

void ReadInformerSection(const TIniFileUTF8& ini, TKAVInformerCfgParams& f,
                         TSetupWarningsArray& warnings) {
    const TSectionReader r(ini, u"Informer", &warnings);
    const TKAVInformerCfgParams def;
    // The informer's values are stored nearly as written. Unset switches stay -1, times stay
    // unlimited and in the file's units; MakeInformerWorkParams applies the limits and trims the
    // texts later.
    f.Enabled = r.TriState(u"Enabled");
    f.Interval = r.Int(u"Interval", def.Interval);
    f.Dir = r.Text(u"Dir", def.Dir);
    f.Mode = r.Keyword<TKAVCLIInformerMode>(
        u"Mode", infm_Sequence,
        [](const UnicodeString& t, TKAVCLIInformerMode& v) { return TryParseInformerMode(t, v); },
        kInformerModeNames[infm_Sequence]);
    f.SilenceEnabled = r.TriState(u"SilenceEnabled");
    f.SilenceInterval = r.Int(u"SilenceInterval", def.SilenceInterval);
    f.SilenceTime = r.Int(u"SilenceTime", def.SilenceTime);
    f.ExtEnabled = r.TriState(u"ExtEnabled");
    f.ExtScript = r.Text(u"ExtScript", u"");
    f.ExtDir = r.Text(u"ExtDir", u"");
    f.ExtTempDir = r.Text(u"ExtTempDir", u"");
    r.TimeRange(u"TimeRange", f.TimeRange);
}

void ReadRecorderSection(const TIniFileUTF8& ini, TKAVWriterCfgParams& w, TSetupWarningsArray& warnings) {
    const TSectionReader r(ini, u"Recorder", &warnings);
    const TKAVWriterCfgParams def;
    w.Enabled = r.Bool(u"Enabled", def.Enabled);
    w.Dir = r.Text(u"Dir", def.Dir);
    // The warning's name for the default is taken from the name table by the same enum value, so
    // the two cannot drift apart.
    w.Direction = r.Keyword<TKAVRecorderDirection>(u"Direction", krd_BOTH, TryStrToRecorderDirection,
                                                   kRecorderDirectionNames[krd_BOTH]);
    w.FileNameFormat = r.Keyword<TKAVWriterFileNameFormat>(
        u"FileNameFormat", kwff_LONG, TryParseWriterFileNameFormat, kFileNameFormatNames[kwff_LONG]);
    w.SubdirMode = r.Keyword<TKAVWriterSubdirMode>(u"SubdirMode", kwsm_YYYY_MM_DD,
                                                   TryParseWriterSubdirMode,
                                                   kSubdirModeNames[kwsm_YYYY_MM_DD]);
    w.Script = TrimU(r.Text(u"Script", u""));
    w.MaxRecordTime = ClampMaxRecordTime(r.Int(u"MaxRecordTime", def.MaxRecordTime));
}

// The folder part of the configuration file's absolute name, with '/'.
UnicodeString ConfigDirOf(const UnicodeString& fileName, const UnicodeString& startDir) {
    // A relative name is resolved against the start directory first. "client.ini" started from
    // "/etc/kav" gives "/etc/kav/", with the slash at the end kept.
    const UnicodeString full = ExpandPathFrom(fileName, startDir);
    const size_t slash = full.rfind(u'/');
    return slash == UnicodeString::npos ? UnicodeString(u"/") : full.substr(0, slash + 1);
}

// Prefixes the message with the configuration file's name, keeping the
// exception's class.
template <class E>
[[noreturn]] void RaiseWithFileName(const E&, const AnsiString& prefix, const char* message) {
    // E is the type named in the handler that calls this, not the type originally thrown. A class
    // without a handler of its own in LoadSetup therefore comes out as the base class that caught
    // it.
    throw E(prefix + message);
}

}  // namespace

// Takes the section's name, defaults and limits from the caller, so it is not tied to [Command].
// `warnings` may be null, in which case wrong values are replaced silently.
void ReadCommandSection(const TIniFileUTF8& ini, const UnicodeString& sectionName, bool available,
                        const TSection_CommandDefaults& defaults, TSection_Command& section,
                        TSetupWarningsArray* warnings) {
    const TSectionReader r(ini, sectionName, warnings);
    section.Available = available ? 1 : 0;
    section.CommandEnabled = r.Bool(u"CommandEnabled", defaults.CommandEnabled);
    section.CommandPort = r.Port(u"CommandPort", defaults.CommandPort);
    // The version text is parsed as a number first and cast to the enum only on success. The
    // default also indexes the name table, so it must be one of the three values listed there.
    section.CommandIPVersion = r.Keyword<TSynapseListenerIPVersions>(
        u"CommandIPVersion", defaults.CommandIPVersion,
        [](const UnicodeString& t, TSynapseListenerIPVersions& v) {
            uint8_t n = 0;
            if (!TryParseIPVersion(t, n)) return false;
            v = static_cast<TSynapseListenerIPVersions>(n);
            return true;
        },
        kIPVersionNames[defaults.CommandIPVersion]);
    section.CommandPreferIPv4 = r.Bool(u"CommandPreferIPv4", defaults.CommandPreferIPv4);
    {
        const int32_t v = r.Int(u"CommandLogLevel", defaults.CommandLogLevel);
        // A negative level falls back on the default without a warning, since as a number it was
        // well formed.
        section.CommandLogLevel = v < 0 ? defaults.CommandLogLevel : v;
    }
    // A negative time means the default, and the result is then forced between the two limits, the
    // default included. With limits of 100 and 5000, 20 becomes 100 and 9000 becomes 5000.
    auto timeout = [&](const UnicodeString& key, int32_t def) {
        int32_t v = r.Int(key, def);
        if (v < 0) v = def;
        return v < defaults.TimeoutMin ? defaults.TimeoutMin
                                       : (v > defaults.TimeoutMax ? defaults.TimeoutMax : v);
    };
    section.CommandTimeout1 = timeout(u"CommandTimeout1", defaults.CommandTimeout1);
    section.CommandTimeout2 = timeout(u"CommandTimeout2", defaults.CommandTimeout2);
    section.AmplitudeEnabled = r.Bool(u"AmplitudeEnabled", defaults.AmplitudeEnabled);
    section.AmplitudePort = r.Port(u"AmplitudePort", defaults.AmplitudePort);
}

// Fills `setup` section by section, so an exception leaves the earlier sections already replaced
// and the later ones untouched. A caller must not go on with `setup` after a failure.
void LoadSetup(const UnicodeString& fileName, TKAVSetupData& setup, const UnicodeString& startDir,
               const UnicodeString& exeDir, TConverterPlatformObject platformObject,
               uint32_t options, TSetupWarningsArray& warnings) {
    const AnsiString name = UnicodeToSystemCharset(fileName);
    struct stat st;
    // Tested first, so that a wrong path gives a plain "not found" message instead of an error
    // from the INI reader.
    if (::stat(name.c_str(), &st) != 0)
        throw Exception(FormatA("Configuration file \"%s\" not found", name.c_str()));
    const AnsiString prefix = FormatA("Configuration file \"%s\": ", name.c_str());
    try {
        // Read-only use: nothing is written, so the destructor never saves.
        const TIniFileUTF8 ini(name, true);
        ReadAuthSection(ini, setup.Auth, options, warnings);
        ReadAudioSection(ini, setup.Audio, warnings);
        ReadRadioSection(ini, setup.Radio, warnings);
        ReadInternetSection(ini, setup.Internet, options, platformObject, warnings);
        ReadServerWorkSection(ini, setup.Server, warnings);
        ReadServerConnSection(ini, setup.Server, warnings);
        ReadManagerSection(ini, setup.Manager, warnings);
        ReadMessageSection(ini, setup.Message, warnings);
        setup.System.StartDir = startDir;
        setup.System.ExeDir = ExcludeTrailingSlashesU(exeDir);
        // The start directory serves only to resolve a relative configuration name; ConfigDir is
        // absolute from here on.
        setup.System.ConfigDir = ConfigDirOf(fileName, startDir);
        ReadSystemSection(ini, setup.System, options, platformObject, warnings);
        ReadSoundsSection(ini, setup.Sounds, warnings);
        ReadHoursSection(ini, setup.Hours, warnings);
        ReadInformerSection(ini, setup.Informer, warnings);
        // The recorder is reset as a whole before it is read, so fields for which the section has
        // no key also start from their defaults.
        SetRecorderDefaults(setup.Recorder);
        ReadRecorderSection(ini, setup.Recorder, warnings);
        // The reset must come before the read below, which then sets Available again from the real
        // state of the channel.
        InitCommandSection(setup.Command);
        ReadCommandSection(ini, u"Command", CommandChannelAvailable(), TSection_CommandDefaults{},
                           setup.Command, &warnings);
    } catch (const EIniFileUTF8ExceptionInvalidCharacters& e) {
        // Every handler does the same but names another class, so that callers can still catch by
        // type. The order matters: the first match wins, so a derived class must stand before its
        // base.
        RaiseWithFileName(e, prefix, e.what());
    } catch (const EIniFileUTF8ExceptionWrongFormat& e) {
        RaiseWithFileName(e, prefix, e.what());
    } catch (const EIniFileUTF8Exception& e) {
        RaiseWithFileName(e, prefix, e.what());
    } catch (const EAnsiUnicodeConverterInvalidCharsetName& e) {
        RaiseWithFileName(e, prefix, e.what());
    } catch (const EAnsiUnicodeConverterError& e) {
        RaiseWithFileName(e, prefix, e.what());
    } catch (const EFileExceptionOpenError& e) {
        RaiseWithFileName(e, prefix, e.what());
    } catch (const EFileException& e) {
        RaiseWithFileName(e, prefix, e.what());
    } catch (const EConvertError& e) {
        RaiseWithFileName(e, prefix, e.what());
    } catch (const EOverflow& e) {
        RaiseWithFileName(e, prefix, e.what());
    } catch (const EOutOfMemory& e) {
        RaiseWithFileName(e, prefix, e.what());
    } catch (const Exception& e) {
        // The last resort for other descendants of Exception, which come out as plain Exception.
        // Exceptions outside that family, such as std::bad_alloc, pass through without the file's
        // name.
        RaiseWithFileName(e, prefix, e.what());
    }
}

// ---- [System] paths -----------------------------------------------------------------

UnicodeString GetWorkDir(const TKAVSystemParameters& system) {
    // WriteDir wins if it is set, and a relative one counts from the program's directory, not from
    // the current one: "data/" with "/opt/kav" gives "/opt/kav/data".
    const UnicodeString dir = system.WriteDir.empty() ? system.ExeDir : system.WriteDir;
    return ExcludeTrailingSlashesU(ExpandPathFrom(ExcludeTrailingSlashesU(dir), system.ExeDir));
}

UnicodeString GetWorkFilePath(const TKAVSystemParameters& system, const UnicodeString& fileName) {
    // An empty name is refused here instead of being resolved to the work directory, so callers
    // with an optional name must test it first, as DeleteOldBackupServerFile does.
    if (fileName.empty()) throw Exception("no file name");
    return ExpandPathFrom(fileName, GetWorkDir(system));
}

UnicodeString GetTempDirOf(const TKAVSystemParameters& system) {
    // A configured directory may be relative to the program's directory; only without one is the
    // system's temporary directory used.
    if (!system.TempDir.empty())
        return ExcludeTrailingSlashesU(
            ExpandPathFrom(ExcludeTrailingSlashesU(system.TempDir), system.ExeDir));
    return ExcludeTrailingSlashesU(SystemCharsetToUnicode(GetTempDir()));
}

UnicodeString GetLogFileName(const TKAVSystemParameters& system) {
    // A relative log name counts from the program's directory and does not follow WriteDir.
    return ExpandPathFrom(system.LogFile.empty() ? UnicodeString(u"kavclient.log") : system.LogFile,
                          system.ExeDir);
}

UnicodeString GetPidFileName(const TKAVSystemParameters& system) {
    const UnicodeString name = system.PidFile.empty() ? UnicodeString(u"kavclient.pid") : system.PidFile;
    // A bare name goes to /var/run, so "kav.pid" becomes "/var/run/kav.pid". With a slash in it,
    // as in "./kav.pid", the name is resolved from the program's directory.
    if (name.find(u'/') == UnicodeString::npos) return u"/var/run/" + name;
    return ExpandPathFrom(name, system.ExeDir);
}

// ---- Time ranges ----------------------------------------------------------------------

bool IsValidHHMM(int32_t value) {
    // Needed because -1 / 100 is 0 and -1 % 100 is -1 in C++, so -1 would pass the test below.
    if (value < 0) return false;
    // The number is hours times 100 plus minutes: 2359 passes, 2360 fails on the minutes and 2400
    // on the hours.
    return value / 100 <= 23 && value % 100 <= 59;
}

bool TryParseTimeRangeText(const UnicodeString& text, TKAVTimeRange& range) {
    // Reset first, so that every failed return leaves the range unset, which IsTimeInRange takes
    // as the whole day.
    range = TKAVTimeRange{};
    UnicodeString kept;
    for (char16_t c : TrimU(text)) {
        // Colons and blanks are dropped, so "08:30-17:00" becomes "0830-1700" and gives 830 and
        // 1700. Minutes therefore need two digits: "8:05" gives 805, but "8:5" gives 85 and is
        // refused. A lone "8" means 00:08.
        if (c <= 32 || c == u':') continue;
        if (c != u'-' && !(c >= u'0' && c <= u'9')) return false;
        kept.push_back(c);
    }
    const size_t dash = kept.find(u'-');
    if (dash == UnicodeString::npos) return false;
    const UnicodeString a = kept.substr(0, dash);
    const UnicodeString b = kept.substr(dash + 1);
    int32_t from = 0;
    int32_t to = 0;
    // Plain digits on both sides (a second '-' makes the end no number).
    auto digits = [](const UnicodeString& s) {
        // Nine digits at most keep the number within 32 bits.
        if (s.empty() || s.size() > 9) return false;
        for (char16_t c : s)
            if (c < u'0' || c > u'9') return false;
        return true;
    };
    if (!digits(a) || !digits(b) || !TryStrToIntU(a, from) || !TryStrToIntU(b, to)) return false;
    if (!IsValidHHMM(from) || !IsValidHHMM(to)) return false;
    // Set only after both ends have passed, so a half-parsed range is never marked as valid.
    range.Set = 1;
    range.From = from;
    range.To = to;
    return true;
}

void ReadTimeRangeKey(const TIniFileUTF8& ini, const UnicodeString& section,
                      const UnicodeString& key, TKAVTimeRange& range) {
    range = TKAVTimeRange{};
    const UnicodeString text = ini.ReadString(section, key, u"");
    if (text.empty()) return;
    // The result is ignored on purpose of the interface: a bad text leaves the range unset, just
    // like a missing key. TSectionReader::TimeRange tells the two apart and warns.
    TryParseTimeRangeText(text, range);
}

void AssignTimeRange(TKAVTimeRange& target, const TKAVTimeRange& source) {
    target.Set = source.Set;
    target.From = source.From;
    target.To = source.To;
}

bool IsTimeInRange(int32_t hour, int32_t minute, const TKAVTimeRange& range) {
    // No range means no restriction, so the answer is yes at any time.
    if (range.Set == 0) return true;
    // Uses the same HHMM form as the range: 23:30 becomes 2330.
    const int32_t t = hour * 100 + minute;
    // Both ends belong to the range, to the minute. Equal ends mean that one minute: 1200 to 1200
    // is true only at 12:00.
    if (range.To >= range.From) return range.From <= t && t <= range.To;
    // A start later than the end runs over midnight. From 2200 to 600, 2330 matches the first
    // half, 300 the second and 1200 neither.
    return (range.From <= t && t < 2360) || (0 <= t && t <= range.To);
}

// ---- Informer -------------------------------------------------------------------------

namespace {

// An unset switch (-1) counts as off here.
bool TriStateIsOn(int32_t v) { return v > 0; }

// Limits the seconds before multiplying, so the product cannot overflow: 5 gives 20000, 600 gives
// 600000 and 9000 gives 7200000. A negative value takes `notSet`, which is in seconds and skips
// the limits.
int32_t InformerSecondsToMs(int32_t seconds, int32_t notSet) {
    if (seconds < 0) return notSet * 1000;
    if (seconds < 20) return 20000;
    if (seconds <= 7200) return seconds * 1000;
    return 7200000;
}

// Already in milliseconds. Negative means the default of 2000; otherwise the result lies from 100
// to 5000, so 0 becomes 100.
int32_t ClampInformerSilenceTime(int32_t ms) {
    if (ms < 0) return 2000;
    if (ms < 100) return 100;
    return ms > 5000 ? 5000 : ms;
}

}  // namespace

// Derives the working values from the stored ones and leaves `cfg` unchanged, so it can be run
// again whenever the configuration changes.
void MakeInformerWorkParams(const TKAVInformerCfgParams& cfg, TKAVInformerWorkParams& work) {
    work.Enabled = TriStateIsOn(cfg.Enabled);
    // Unset gives 900 seconds, which is 900000 ms; the silence interval below falls back on 300
    // seconds.
    work.Interval = InformerSecondsToMs(cfg.Interval, 900);
    work.Dir = TrimU(cfg.Dir);
    work.Mode = cfg.Mode;
    work.SilenceEnabled = TriStateIsOn(cfg.SilenceEnabled);
    work.SilenceInterval = InformerSecondsToMs(cfg.SilenceInterval, 300);
    work.SilenceTime = ClampInformerSilenceTime(cfg.SilenceTime);
    work.ExtEnabled = TriStateIsOn(cfg.ExtEnabled);
    work.ExtScript = TrimU(cfg.ExtScript);
    work.ExtDir = TrimU(cfg.ExtDir);
    work.ExtTempDir = TrimU(cfg.ExtTempDir);
    AssignTimeRange(work.TimeRange, cfg.TimeRange);
}

// ---- Old backup-server file -------------------------------------------------------------

namespace {

// Works on raw bytes before any decoding. They are compared as unsigned, because bytes of UTF-8
// letters are 0x80 and above and would count as blanks if taken as negative. A line of blanks only
// gives an empty string.
AnsiString TrimBytes(const AnsiString& s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
    return s.substr(b, e - b);
}

}  // namespace

// Expects three lines: the main server as host and port, the backup host and the backup port. It
// returns true only if all of them fit; on a false result both outputs keep their values.
bool ReadOldBackupServerFile(const TKAVSetupData& setup, const UnicodeString& fileName,
                             UnicodeString& backupHost, int32_t& backupPort) {
    const AnsiString path = UnicodeToSystemCharset(GetWorkFilePath(setup.System, fileName));
    struct stat st;
    // A missing file is an ordinary case and gives false, not an error.
    if (::stat(path.c_str(), &st) != 0) return false;
    TTextFile f;
    AssignResetText(f, path);
    AnsiString lines[3];
    for (AnsiString& line : lines) {
        // A file with fewer than three lines is ignored as a whole.
        if (EofText(f)) return false;
        AnsiString raw;
        ReadTextLn(f, raw);
        line = TrimBytes(raw);
    }
    if (lines[0].empty()) return false;
    // The backup belongs to one main server. If the configured address or port has changed since
    // the file was written, the entry no longer applies and is ignored.
    if (Utf8ToUnicodeIconv(lines[0]) != FormatHostPort(setup.Server.ServerAddress, setup.Server.ServerPort))
        return false;
    int32_t port = 0;
    // The port is checked before either output is written, so a bad third line does not leave a
    // new host beside an old port.
    if (!TryStrToPortA(lines[2], port)) return false;
    backupHost = Utf8ToUnicodeIconv(lines[1]);
    backupPort = port;
    return true;
}

void DeleteOldBackupServerFile(const TKAVSetupData& setup, const UnicodeString& fileName) {
    // Needed because GetWorkFilePath throws on an empty name; here that simply means there is
    // nothing to delete.
    if (fileName.empty()) return;
    // The outcome is not looked at, so the caller does not learn whether a file was removed.
    TryDeleteFile(UnicodeToSystemCharset(GetWorkFilePath(setup.System, fileName)));
}

}  // namespace nuv
