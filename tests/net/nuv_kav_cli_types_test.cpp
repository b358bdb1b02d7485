/*
 * Pins down how configuration text, account fields and client records are turned into typed values
 * and display text. The parsers come in two kinds: the Try forms report success and write through
 * a reference, while the plain forms return a fallback for unknown text. Clamps, text cleaners,
 * list edits and status lines follow, largely as tables walked by a loop that names the failing
 * row. Where a table's expected column is a plain int, -1 means that the parse must fail, which
 * works because the enum values it is compared with are zero or more. Tests share no data; only
 * the text-list test uses the disk, in the directory its base fixture provides.
 */
#include "net/nuv_kav_cli_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include "tests/support/temp_dir.h"

using namespace nuv;

namespace {
// Narrows unit by unit and does no encoding conversion, so the result is faithful for ASCII only.
// It also feeds real comparisons further down, not just failure messages, so expected texts
// compared through it must stay ASCII.
std::string N(const UnicodeString& s) { return std::string(s.begin(), s.end()); }
}  // namespace

TEST(KeywordParsers, ClientListShowMode) {
    // A prefix is accepted once it is unambiguous: N could begin NO or NUMBER and O could begin ON
    // or OFF, so both fail, while NU and OF are enough. Surrounding blanks and letter case are
    // ignored, and NUMBERS shows that extra letters after a full keyword do no harm.
    struct Case {
        const char16_t* text;
        int expected;  // -1: fails
    } cases[] = {
        {u"N", -1},        {u"NU", clsm_NUMBER}, {u"O", -1},         {u"OF", clsm_NONE},
        {u"Y", clsm_NUMBER}, {u"no", clsm_NONE}, {u" on ", clsm_NUMBER}, {u"F", clsm_FULL},
        {u"id", clsm_ID},  {u"", -1},            {u"X", -1},         {u"NUMBERS", clsm_NUMBER},
    };
    for (const auto& c : cases) {
        // 99 matches no expected value, so it shows whether the parser wrote anything. For X the
        // call must return false and v must still be 99.
        TKAVClientListShowMode v = static_cast<TKAVClientListShowMode>(99);
        const bool ok = TryParseClientListShowMode(c.text, v);
        EXPECT_EQ(ok, c.expected >= 0) << N(c.text);
        EXPECT_EQ(static_cast<int>(v), ok ? c.expected : 99) << N(c.text);
    }
}

TEST(KeywordParsers, ProtoListFormatQualityAndModes) {
    struct Case {
        const char16_t* text;
        int expected;
    };
    // Numbers are taken only when they name a format: 0 and 1 work, but 5 and -1 fail instead of
    // being moved into range. The quality table below behaves differently.
    const Case listFormats[] = {
        {u"5", -1}, {u"1", ProtoListFormat2_SPEAKERINFO}, {u"-1", -1}, {u"0", ProtoListFormat2_NOLIST},
        {u"nl", ProtoListFormat2_NOLIST}, {u"CNTR", ProtoListFormat2_SPEAKERINFO},
        {u"diff", ProtoListFormat2_DIFFERENCIAL}, {u"DL", ProtoListFormat2_DIFFERENCIAL}, {u"X", -1}};
    for (const auto& c : listFormats) {
        TKAVCLIProtoListFormat2 v = static_cast<TKAVCLIProtoListFormat2>(99);
        EXPECT_EQ(TryParseProtoListFormat2(c.text, v), c.expected >= 0) << N(c.text);
        // The value is compared on success only, so this table does not settle what a failed parse
        // leaves in v.
        if (c.expected >= 0) {
            EXPECT_EQ(v, c.expected) << N(c.text);
        }
    }
    // Here numbers are clamped: 7 becomes the highest quality and -3 the lowest. Only unknown
    // words such as ULTRA fail.
    const Case qualities[] = {{u"7", acq_SUPER}, {u"-3", acq_NO}, {u"2", acq_MEDIUM}, {u" high", acq_HIGH},
                              {u"s", acq_SUPER}, {u"N", acq_NO}, {u"L", acq_LOW}, {u"ULTRA", -1}};
    for (const auto& c : qualities) {
        TKAVAudioConvertQuality v = static_cast<TKAVAudioConvertQuality>(99);
        EXPECT_EQ(TryParseAudioConvertQuality(c.text, v), c.expected >= 0) << N(c.text);
        if (c.expected >= 0) {
            EXPECT_EQ(v, c.expected) << N(c.text);
        }
    }
    // The second argument is the fallback handed back for unrecognised text.
    EXPECT_EQ(ParseAudioConvertQuality(u"ULTRA", acq_HIGH), acq_HIGH);

    const Case backup[] = {{u"y", bsm_YES}, {u"no", bsm_NO}, {u"FORCED", bsm_FORCED}, {u"X", -1}};
    for (const auto& c : backup) {
        TKAVBackupServerMode v = static_cast<TKAVBackupServerMode>(99);
        EXPECT_EQ(TryParseBackupServerMode(c.text, v), c.expected >= 0) << N(c.text);
        if (c.expected >= 0) {
            EXPECT_EQ(v, c.expected);
        }
    }
    EXPECT_EQ(ParseBackupServerMode(u"?", bsm_FORCED), bsm_FORCED);

    // A leading blank makes this parser fail, whereas the client-list parser accepts " on ".
    // Sharing one trimming helper between them would break one of the two tables.
    const Case dyn[] = {{u"yes", dpm_YES}, {u"N", dpm_NO}, {u"soft", dpm_SOFT}, {u" YES", -1}};
    for (const auto& c : dyn) {
        TKAVDynamicPasswordMode v = static_cast<TKAVDynamicPasswordMode>(99);
        EXPECT_EQ(TryParseDynamicPasswordMode(c.text, v), c.expected >= 0) << N(c.text);
        if (c.expected >= 0) {
            EXPECT_EQ(v, c.expected);
        }
    }
    // Starts at a value other than the expected one, so the check proves that the parser wrote the
    // result.
    TKAVCLIInformerMode im = infm_Sequence;
    EXPECT_TRUE(TryParseInformerMode(u"rand", im));
    EXPECT_EQ(im, infm_Random);
    EXPECT_FALSE(TryParseInformerMode(u"shuffle", im));
    // This parser has no failure report: an unknown word such as medium silently ends as the long
    // format.
    EXPECT_EQ(ParseWriterFileNameFormat(u"s"), kwff_SHORT);
    EXPECT_EQ(ParseWriterFileNameFormat(u"medium"), kwff_LONG);
}

TEST(KeywordParsers, WriterSubdirModeIsExact) {
    // Only complete spellings count, so NONE and n pass but NON fails, and a leading blank is
    // refused. The separators slash, dash and underscore are interchangeable in these rows, and
    // their position picks the layout: YM-D splits off the day, Y_MD splits off the year, and ymd
    // has no split.
    struct Case {
        const char16_t* text;
        int expected;
    } cases[] = {
        {u"y/m/d", kwsm_YYYY_MM_DD}, {u"NONE", kwsm_NONE},          {u"n", kwsm_NONE},
        {u"YM-D", kwsm_YYYYMM_DD},   {u"ymd", kwsm_YYYYMMDD},       {u"YYYY/MMDD", kwsm_YYYY_MMDD},
        {u"Y_MD", kwsm_YYYY_MMDD},   {u" YMD", -1},                 {u"YYYY", -1},
        {u"NON", -1},
    };
    for (const auto& c : cases) {
        TKAVWriterSubdirMode v = static_cast<TKAVWriterSubdirMode>(99);
        EXPECT_EQ(TryParseWriterSubdirMode(c.text, v), c.expected >= 0) << N(c.text);
        if (c.expected >= 0) {
            EXPECT_EQ(v, c.expected) << N(c.text);
        }
    }
    // The Try form refuses YYYY in the table above, so this result is the fallback and not a
    // match.
    EXPECT_EQ(ParseWriterSubdirMode(u"YYYY"), kwsm_YYYY_MM_DD);
}

TEST(KeywordParsers, RecorderDirection) {
    // Empty and unknown texts both give krd_BOTH, so a caller that must tell a typo from a real B
    // needs the Try form.
    struct Case {
        const char16_t* text;
        TKAVRecorderDirection expected;
    } cases[] = {
        {u"s", krd_SERVER},  {u"SERVERS", krd_SERVER}, {u"", krd_BOTH},   {u"X", krd_BOTH},
        {u"radio", krd_RADIO}, {u"B", krd_BOTH},       {u"R", krd_RADIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(N(c.text));
        EXPECT_EQ(StrToRecorderDirection(c.text), c.expected);
    }
    // Preset to something other than the fallback krd_BOTH, so a failed call that wrote the
    // fallback would be noticed.
    TKAVRecorderDirection v = krd_RADIO;
    EXPECT_FALSE(TryStrToRecorderDirection(u"X", v));
    EXPECT_EQ(v, krd_RADIO);
}

TEST(KeywordParsers, StatusInterfaceAndWire) {
    // Anything unrecognised counts as available, including the empty text and the incomplete ABS,
    // although AS and ABSENT are both accepted for absent. Of the digits, 7 also ends as
    // available.
    struct S {
        const char16_t* text;
        TKAVVisibleStatus expected;
    } statuses[] = {{u"1", vs_NotAvailable}, {u"2", vs_Absent}, {u"7", vs_Available}, {u"na", vs_NotAvailable},
                    {u"AS", vs_Absent},      {u"ABSENT", vs_Absent}, {u"ABS", vs_Available}, {u"", vs_Available}};
    for (const auto& c : statuses) EXPECT_EQ(ParseVisibleStatus(c.text), c.expected) << N(c.text);

    // Blanks and case are ignored, but the name must be complete: CM is not taken as a short form
    // of CM108.
    struct R {
        const char16_t* text;
        TKAVRadioIfcType expected;
    } ifcs[] = {{u"cm108", rit_CM108}, {u" COM ", rit_COM}, {u"vox", rit_VOX}, {u"UNKNOWN", rit_UNKNOWN},
                {u"CM", rit_UNKNOWN}, {u"ctrl", rit_CTRL}, {u"file", rit_FILE}};
    for (const auto& c : ifcs) EXPECT_EQ(ParseRadioIfcType(c.text), c.expected) << N(c.text);
    EXPECT_FALSE(KAVRadioIfcTypes[rit_UNKNOWN].Enabled());
    // Relies on the types from rit_COM to rit_CM108 having consecutive values that index the
    // table. A new type placed outside that range would not be checked here.
    for (int i = rit_COM; i <= rit_CM108; ++i) EXPECT_TRUE(KAVRadioIfcTypes[i].Enabled());

    // A number too large for 32 bits still parses and counts as non-zero, so 99999999999 means
    // inverted. Only text that is neither a number nor a known letter fails.
    struct W {
        const char16_t* text;
        int expected;
    } wires[] = {{u"0", wim_NORMAL}, {u"-1", wim_INVERTED}, {u"I", wim_INVERTED}, {u"N", wim_NORMAL},
                 {u"X", -1},         {u"99999999999", wim_INVERTED}};
    for (const auto& c : wires) {
        TKAVWireInvertedMode v = static_cast<TKAVWireInvertedMode>(99);
        EXPECT_EQ(ParseWireInvertedMode(c.text, v), c.expected >= 0) << N(c.text);
        if (c.expected >= 0) {
            EXPECT_EQ(v, c.expected);
        }
    }
}

TEST(Clamps, IntegerTable) {
    // Several clamps treat a special input as a request for the default, which differs from the
    // nearest limit: the DTMF timeout turns -1 into 15 but 0 into the minimum 1, and the server
    // check turns 0 into 10 but 1 into the minimum 3. The skip-short rows fit rounding to
    // multiples of 40 with halves going up: 19 gives 0, 59 gives 40, 60 gives 80, and 9999 stops
    // at 5000.
    struct Case {
        int32_t (*fn)(int32_t);
        const char* name;
        int32_t in;
        int32_t out;
    } cases[] = {
        {ClampPreCapturedTime, "PreCaptured", -1, 0},      {ClampPreCapturedTime, "PreCaptured", 1001, 1000},
        {ClampSkipShortTime, "SkipShort", 59, 40},         {ClampSkipShortTime, "SkipShort", 60, 80},
        {ClampSkipShortTime, "SkipShort", 19, 0},          {ClampSkipShortTime, "SkipShort", 9999, 5000},
        {ClampSquelchSettlingTime, "Squelch", 0, 1},       {ClampSquelchSettlingTime, "Squelch", 10001, 10000},
        {ClampCarrierTime, "Carrier", 6000, 5000},         {ClampDtmfTimeout, "DtmfTimeout", -1, 15},
        {ClampDtmfTimeout, "DtmfTimeout", 0, 1},           {ClampDtmfTimeout, "DtmfTimeout", 61, 60},
        {ClampDtmfCommandReconnectInterval, "DtmfReconn", -1, 2000},
        {ClampDtmfCommandReconnectInterval, "DtmfReconn", 0, 500},
        {ClampDtmfCommandReconnectInterval, "DtmfReconn", 100, 500},
        {ClampCheckServerInterval, "CheckServer", 0, 10},  {ClampCheckServerInterval, "CheckServer", 1, 3},
        {ClampCheckServerInterval, "CheckServer", 301, 300},
        {ClampActivityTimeout, "Activity", 0, 8},          {ClampActivityTimeout, "Activity", -4, 8},
        {ClampActivityTimeout, "Activity", 2, 3},          {ClampActivityTimeout, "Activity", 31, 30},
        {ClampAudioDeadTimeout, "DeadTimeout", 1, 2},      {ClampAudioDeadTimeout, "DeadTimeout", 0, 5},
        {ClampAudioDeadInterval, "DeadInterval", 601, 600}, {ClampOutBufferLimitTime, "OutBuffer", -1, 1200},
        {ClampOutBufferLimitTime, "OutBuffer", 0, 400},    {ClampAudioFactor, "Factor", -1, 2},
        {ClampAudioFactor, "Factor", 0, 1},                {ClampAudioFactor, "Factor", 6, 5},
        {ClampHpfOrder, "HpfOrder", -1, 40},               {ClampHpfOrder, "HpfOrder", 3, 5},
        {ClampDtmfSilenceThreshold, "DtmfSilence", -1, 800}, {ClampDtmfSilenceThreshold, "DtmfSilence", 0, 0},
        {ClampDtmfQualityThreshold, "DtmfQuality", 101, 100}, {ClampDtmfFactor, "DtmfFactor", 21, 20},
        {ClampMaxRecordTime, "MaxRecord", 30, 60},         {ClampMaxRecordTime, "MaxRecord", 0, 3600},
        {ClampHoursInterval, "Hours", 1, 2},               {ClampHoursInterval, "Hours", 2000, 1440},
        {ClampLoopDetectionCount, "LoopCount", -1, 3},     {ClampLoopDetectionCount, "LoopCount", 0, 2},
        {ClampAgcLevel, "AgcLevel", -1, 90},               {ClampAgcLevel, "AgcLevel", 10, 50},
        {ClampAgcLevel, "AgcLevel", 99, 95},               {ClampAgcTimeConst, "AgcTime", 501, 500},
        {ClampAgcMode, "AgcMode", 0x0109, 0x0107},         {ClampAgcMode, "AgcMode", 0x10003, 3},
        {ClampAgcMode, "AgcMode", -1, 2},                  {ClampAgcMode, "AgcMode", 0xFF05, 0xFF05},
    };
    // The AGC mode rows show a packed value. Only the low byte is limited, to 7, and the next byte
    // is kept, so 0x0109 becomes 0x0107 and 0xFF05 stays as it is. Bits above the low sixteen are
    // dropped, so 0x10003 becomes 3, and -1 selects the default 2.
    for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.out) << c.name << " " << c.in;
    // The limit must be applied in 64 bits. Cut to 32 bits first, this input would be 0 and would
    // miss the upper limit.
    EXPECT_EQ(ClampLoopProtectionTime(int64_t{1} << 40), 86400);
    EXPECT_EQ(ClampLoopProtectionTime(-1), 10);
    EXPECT_EQ(ClampLoopDetectionTime(500), 120);
    EXPECT_EQ(ClampCtcssWakeTime(5000u), 1000u);
    EXPECT_EQ(ClampServerReconnectInterval(0u), 3000u);
    // This value is above INT32_MAX, so a comparison done in signed 32-bit arithmetic would see a
    // negative number and miss the upper limit.
    EXPECT_EQ(ClampServerReconnectInterval(4000000000u), 300000u);
    EXPECT_EQ(ParseHoursInterval(u"30"), 30);
    // Text that is no number gives 60.
    EXPECT_EQ(ParseHoursInterval(u"half"), 60);
    EXPECT_EQ(AbsInt(-5), 5);
    // The magnitude 2147483648 does not fit in int32_t, so the result stays negative. Callers
    // cannot rely on a non-negative return for this one input.
    EXPECT_EQ(AbsInt(INT32_MIN), INT32_MIN);  // no overflow trap
    EXPECT_TRUE(IsValidSampleRate(-1));
}

TEST(Clamps, FloatTable) {
    // Zero is judged per function: for the threshold exactly 0 means the default 72 while 0.5
    // rises to the minimum 20, for the filter gain 0 means 1, and for the maximum gain 0 is a real
    // value and -1 asks for the default 30. NAN is false in every ordered comparison, so a clamp
    // made only of less-than and greater-than tests would let it through; it must come out as 1.
    struct Case {
        float (*fn)(float);
        float in;
        float out;
    } cases[] = {
        {ClampAgcThreshold, 0.0f, 72.0f}, {ClampAgcThreshold, 0.5f, 20.0f}, {ClampAgcThreshold, -1.0f, 20.0f},
        {ClampAgcThreshold, 80.0f, 72.0f}, {ClampHpfGain, 0.001f, 0.01f},   {ClampHpfGain, 0.0f, 1.0f},
        {ClampHpfGain, 500.0f, 100.0f},   {ClampAgcMaxGain, -1.0f, 30.0f},  {ClampAgcMaxGain, 0.0f, 0.0f},
        {ClampAgcMaxGain, 61.0f, 60.0f},  {ClampHpfGain, NAN, 1.0f},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(c.fn(c.in), c.out) << c.in;
}

TEST(Agc, DefaultsAndParams) {
    TKAVAgcCfg cfg;
    // Set first so that the next call is seen to overwrite it. The defaults are markers such as -1
    // and 0, not usable settings; the clamps inside MakeAgcParams turn them into real numbers,
    // here a gain of -1 into 30 and a threshold of 0 into 72.
    cfg.AGCEnabled = 1;
    SetAgcBlockDefaults(cfg);
    EXPECT_EQ(cfg.AGCEnabled, -1);
    EXPECT_FLOAT_EQ(cfg.AGCMaxGain, -1.0f);
    EXPECT_FLOAT_EQ(cfg.AGCThreshold, 0.0f);
    TKAVAgcParams p;
    // Flag does not come from the configuration, so MakeAgcParams has to leave the caller's value
    // alone.
    p.Flag = 7;
    MakeAgcParams(true, p, cfg);  // the defaults as the clamps give them
    // The first argument is true, yet the result is off because an AGCEnabled of -1 does not count
    // as on. The last checks show that both the argument and the setting are needed.
    EXPECT_FALSE(p.Enabled);
    EXPECT_EQ(p.Level, 90);
    EXPECT_FLOAT_EQ(p.MaxGain, 30.0f);
    EXPECT_EQ(p.Mode, 2);
    EXPECT_EQ(p.TimeConst, 50);
    EXPECT_FLOAT_EQ(p.Threshold, 72.0f);
    EXPECT_EQ(p.Flag, 7);
    cfg.AGCEnabled = 1;
    MakeAgcParams(true, p, cfg);
    EXPECT_TRUE(p.Enabled);
    MakeAgcParams(false, p, cfg);
    EXPECT_FALSE(p.Enabled);
}

TEST(DeviceNames, UnescapeSentinelQuote) {
    // The source literals double each backslash, so the first row really passes two backslashes
    // and expects one. An unknown escape vanishes together with its letter, turning x\qy into xy,
    // and a lone backslash at the end is dropped.
    struct Case {
        const char16_t* in;
        const char16_t* out;
    } unescapes[] = {{u"a\\\\b", u"a\\b"}, {u"\\g\\s\\t", u"\a \t"}, {u"x\\qy", u"xy"}, {u"end\\", u"end"},
                     {u"plain", u"plain"}};
    for (const auto& c : unescapes) EXPECT_EQ(UnescapeDeviceName(c.in), c.out);
    // Both marker texts become an empty name, so later code has a single test for having no
    // device.
    EXPECT_EQ(NormalizeDeviceSentinel(u"[<{$NOT@EXIST$}>]"), u"");
    EXPECT_EQ(NormalizeDeviceSentinel(u"[<{$IS@EMPTY$}>]"), u"");
    EXPECT_EQ(NormalizeDeviceSentinel(u"/dev/dsp"), u"/dev/dsp");
    EXPECT_EQ(QuoteIfNeeded(u""), u"\"\"");
    EXPECT_EQ(QuoteIfNeeded(u"OSS: USB Audio"), u"\"OSS: USB Audio\"");
    // The no-break space U+00A0 calls for quotes just as an ordinary blank does, and so does the
    // empty text above, which would otherwise disappear from a line.
    EXPECT_EQ(QuoteIfNeeded(u"a\u00a0b"), u"\"a\u00a0b\"");
    EXPECT_EQ(QuoteIfNeeded(u"dsp"), u"dsp");
}

TEST(AccountValues, CleanMarkup) {
    // Trimming comes before token removal: the blank before the closing tag in the first row is
    // not at the end yet, so it survives in the result. Removal repeats until nothing is left to
    // remove: <E<C<PW>L>A>x loses <PW>, then <CL>, then <EA>, and only x remains.
    struct Case {
        const char16_t* in;
        const char16_t* out;
    } cases[] = {
        {u" <CL>AB|C </CL>", u"ABC "},
        {u"<C<PW>L>", u""},            // a token made by a removal goes too
        {u"<E<C<PW>L>A>x", u"x"},
        {u"<</EA>PW>secret", u"secret"},
        {u"<cl>lower", u"<cl>lower"},  // case-sensitive
        {u"a|b||c", u"abc"},
        {u"  plain  ", u"plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(CleanMarkupText(c.in), c.out) << N(c.in);
    // No configured text can leave a token behind.
    for (const char16_t* tok : KAVAccountMarkupTokens) {
        const UnicodeString t(tok);
        // Splits the token at each inner position and puts <PW> in the gap, so removing <PW> joins
        // the halves again. A four-character token gives three such texts, and a single removal
        // pass could leave the rebuilt token in the output.
        for (size_t cut = 1; cut < t.size(); ++cut) {
            const UnicodeString nested = t.substr(0, cut) + u"<PW>" + t.substr(cut);
            EXPECT_EQ(CleanAccountText(nested).find(t), UnicodeString::npos) << N(nested);
        }
    }
}

TEST(AccountValues, Getters) {
    TKAVAccount a;
    a.Callsign = u" DL1ABC ";
    a.OperatorName = u" Hans<PW> ";
    a.City = u"Berlin";
    a.CityPart = u"";
    a.Country = u"Germany";
    a.Description = UnicodeString(70, u'd') + u"<DS>";
    a.EMailAddress = u" <EA>" + UnicodeString(70, u'e') + u" ";
    a.Password = u" pw|1 ";
    // Both parts are cleaned before they are joined, so the blanks and the token around the name
    // do not reach the result.
    EXPECT_EQ(GetAccountCallsignName(a), u"DL1ABC, Hans");
    EXPECT_EQ(GetAccountCity(a), u"Berlin");
    a.CityPart = u" Mitte ";
    EXPECT_EQ(GetAccountCity(a), u"Berlin - Mitte");
    a.City = u"";
    // The dash appears only when both parts have text; with either one empty the other stands
    // alone.
    EXPECT_EQ(GetAccountCity(a), u"Mitte");
    EXPECT_EQ(GetAccountDescription(a), UnicodeString(70, u'd'));  // markup does not use up the 70
    // The limit of 64 is applied after cleaning, so the leading blank and the token use up none of
    // it.
    EXPECT_EQ(GetAccountEMail(a), UnicodeString(64, u'e'));
    EXPECT_EQ(GetAccountPassword(a), u"pw1");
    EXPECT_EQ(GetAccountCountry(a), u"Germany");
    EXPECT_EQ(CleanNetworkName(UnicodeString(40, u'n')), UnicodeString(32, u'n'));
    // With no callsign the comma is left out as well.
    EXPECT_EQ(JoinCallsignNameText(u"", u" Op "), u"Op");
}

TEST(AccountValues, BandText) {
    // Crosslink and PC accounts get a fixed text whatever their band says. A gateway may not show
    // either of those fixed texts as its own band, so it gets the zero frequency instead. The
    // comparison follows the markup removal, otherwise Cross<CL>link would pass as Crosslink. An
    // empty band stays empty.
    struct Case {
        uint8_t type;
        const char16_t* band;
        const char16_t* expected;
    } cases[] = {
        {clt_CROSSLINK, u"145.500", u"Crosslink"}, {clt_PC, u"145.500", u"PC Only"},
        {clt_GATEWAY, u" 145.500FM #12 ", u"145.500FM #12"}, {clt_GATEWAY, u"PC Only", u"000.000FM #00"},
        {clt_GATEWAY, u"Cross<CL>link", u"000.000FM #00"},   {clt_GATEWAY, u"", u""},
    };
    for (const auto& c : cases) {
        TKAVAccount a;
        a.ClientType = c.type;
        a.BandChannel = c.band;
        EXPECT_EQ(GetAccountBandText(a), c.expected) << N(c.band);
    }
    TKAVAccount bad;
    bad.ClientType = 3;
    try {
        GetAccountBandText(bad);
        // Reached only when nothing was thrown, so a silent return for the unknown type fails the
        // test.
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Unknown Account.ClientType");
    }
}

TEST(AccountValues, CopyClearConvert) {
    TKAVAccount a;
    a.Callsign = u"C\tX<CL>";
    a.CharsetName = u"cp\t1";
    a.ExtraText = u"extra";
    a.BandChannel = u"b\nb";
    a.ClientType = clt_GATEWAY;
    TKAVAccount b;
    CopyAccount(b, a);
    // The copy is verbatim: the tab and the token are still there, and cleaning is left to
    // ConvertAccountTexts.
    EXPECT_EQ(b.Callsign, a.Callsign);
    EXPECT_EQ(b.ExtraText, u"extra");
    EXPECT_EQ(b.ClientType, clt_GATEWAY);
    TAnsiUnicodeConverter conv;
    conv.SetCharset(u"ISO-8859-1");
    ConvertAccountTexts(b, conv);
    // The tab becomes a blank and the token is removed, while the line feed in the band text below
    // disappears without a replacement.
    EXPECT_EQ(b.Callsign, u"C X");
    EXPECT_EQ(b.BandChannel, u"bb");
    EXPECT_EQ(b.CharsetName, u"cp\t1");  // not one of the ten
    ClearAccount(b);
    EXPECT_TRUE(b.Callsign.empty() && b.ExtraText.empty() && b.CharsetName.empty());
    // The type was a gateway before, so clearing must reset it along with the texts.
    EXPECT_EQ(b.ClientType, clt_PC);
}

// The tables are indexed by enum value, so reordering an enum or a table alone would attach names
// to the wrong entries.
TEST(NameTables, Texts) {
    EXPECT_EQ(UnicodeString(KAVAudioConvertQualityNames[acq_SUPER]), u"SUPER");
    EXPECT_EQ(UnicodeString(KAVVisibleStatusShortNames[vs_Absent]), u"AB");
    EXPECT_EQ(UnicodeString(KAVClientTypeShortNames[clt_GATEWAY]), u"GW");
    EXPECT_EQ(UnicodeString(KAVClientListShowModeNames[clsm_ID]), u"ID");
    EXPECT_EQ(UnicodeString(KAVRadioIfcTypes[rit_CM108].Name), u"CM108");
}

// ---- Client-list records ------------------------------------------------------

namespace {
TKAVClientsArray Ids(std::initializer_list<const char16_t*> ids) {
    TKAVClientsArray l;
    for (const char16_t* id : ids) {
        TKAVClientRec r;
        r.Id = id;
        // A non-zero number, so that a later reset to zero can be seen in the output of IdsOf.
        r.Sequence = 5;
        l.push_back(r);
    }
    return l;
}
std::string IdsOf(const TKAVClientsArray& l) {
    std::string s;
    // The # marks an entry whose Sequence is not zero.
    for (const auto& r : l) s += N(r.Id) + (r.Sequence ? "#" : "") + " ";
    return s;
}
// An empty result means that nothing was raised, so an exception with an empty message would pass
// for success. Types other than Exception are not caught here.
std::string RaisedText(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "";
}
}  // namespace

TEST(ClientRecords, InsertAndDelete) {
    TKAVClientRec x;
    x.Id = u"x";
    // With two entries, index 2 is valid for inserting, where it appends, but not for deleting.
    // Index and count are checked together: deleting 2 from index 1 would need three entries. A
    // successful call clears the Sequence of the entries, even when the count is 0, which is why
    // those results carry no #.
    struct Case {
        const char* name;
        bool insert;
        int index, count;
        const char* result;  // or the error
    } cases[] = {
        {"insert front", true, 0, 0, "x a b "},
        {"insert at length appends", true, 2, 0, "a b x "},
        {"insert past length", true, 3, 0, "Invalid index"},
        {"insert negative", true, -1, 0, "Invalid index"},
        {"delete 0 keeps entries, numbers reset", false, 1, 0, "a b "},
        {"delete last", false, 1, 1, "a "},
        {"delete 2 at length-1", false, 1, 2, "Invalid delete count"},
        {"delete at length", false, 2, 1, "Invalid index"},
        {"delete negative count", false, 0, -1, "Invalid delete count"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TKAVClientsArray l = Ids({u"a", u"b"});
        const std::string err = RaisedText([&] {
            if (c.insert)
                InsertClientRec(l, x, c.index);
            else
                DeleteClientRecs(l, c.index, c.count);
        });
        if (err.empty()) {
            EXPECT_EQ(IdsOf(l), c.result);
        } else {
            EXPECT_EQ(err, c.result);
            EXPECT_EQ(IdsOf(l), "a# b# ");  // untouched
        }
    }
}

TEST(ClientRecords, IndexOfTextAndFormat) {
    const std::vector<UnicodeString> texts = {u"ALPHA", u"Beta", u"beta"};
    EXPECT_EQ(IndexOfTextCI(texts, u"alpha"), 0);
    // Beta and beta are equal when case is ignored, so the first match, index 1, wins.
    EXPECT_EQ(IndexOfTextCI(texts, u"BETA"), 1);
    EXPECT_EQ(IndexOfTextCI(texts, u"gamma"), -1);

    TKAVClientRec r;
    r.Id = u"77";
    r.Name = u"R1ABC";
    r.Country = u"RU";
    r.City = u"Omsk";
    r.BandChannel = u"145.500";
    r.Description = u"d";
    r.Status = vs_NotAvailable;
    r.Muted = 1;
    r.LoFlag = 1;
    r.ClientType = clt_GATEWAY;
    struct Case {
        const char* format;
        char16_t separator;
        const char* text;
    } cases[] = {
        {"VMLBDOCNI", u'|', "NA|M|LO|145.500|d|R1ABC|Omsk|RU|77"},
        {"O C", u';', "R1ABC; Omsk"},
        {"o\tx t", u',', "R1ABC, GW"},  // lower case, control skipped, unknown skipped
        {"IX", u',', "77,"},            // the last character is not the letter
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        TStringBldU b;
        b.Init(0);
        FormatClientRec(b, r, c.separator, c.format);
        EXPECT_EQ(N(b.ToString()), c.text);
    }
    r.Muted = 0;
    r.LoFlag = 0;
    TStringBldU b;
    b.Init(0);
    FormatClientRec(b, r, u'|', "ML");
    // M prints nothing for an unmuted client but its separator still comes, which keeps the
    // columns aligned. L is last and adds none.
    EXPECT_EQ(N(b.ToString()), "|");
}

TEST(ClientRecords, LogMeterBarLength) {
    struct Case {
        int width, level, expected;
    } cases[] = {{50, 3277, 9}, {50, 32768, 50}, {50, 0, 0}, {50, -5, 0}, {66, 327, 2}, {80, 16384, 47}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(LogMeterBarLength(c.width, c.level), c.expected);
    }
}

class TextListFileTest : public nuv::test::TempDirTest {
protected:
    TextListFileTest() : TempDirTest("tressel_idlist") {}
    // With write set to false the content is ignored and the file is read as an earlier call left
    // it, or not found at all.
    std::string Load(const std::string& content, bool write = true) {
        const std::string path = dir_ + "/ids.txt";
        if (write) nuv::test::PutFile(path, content);
        TKAVSortedAnsiStringList list(false);
        TStringBldA line;
        LoadTextListFile(UnicodeString(path.begin(), path.end()), line, list);
        std::string s;
        for (int32_t i = 0; i < list.Count(); ++i) s += std::string(list.Key(i).c_str()) + " ";
        return s;
    }
};

TEST_F(TextListFileTest, LinesCommentsAndStops) {
    // A 0x01 byte discards its own line and ends the reading, so only 1 is kept; 0x04 also ends it
    // but keeps the text before it, so 2 survives. Two literals are split because a hex escape
    // would otherwise take the following digit as part of itself.
    struct Case {
        const char* name;
        std::string content;
        const char* keys;  // sorted
    } cases[] = {
        {"bom and comment", "\xEF\xBB\xBF; comment\r\n 123 \r\n#x\n\n456", "123 456 "},
        {"bom before an id", "\xEF\xBB\xBF" "9\n", "9 "},
        {"control byte ends", "1\n2\x01\n3\n", "1 "},
        {"0x04 ends", "1\n2\x04" "3\n4\n", "1 2 "},
        {"tab stays inside", "a\tb\n", "a\tb "},
        {"duplicates once", "5\n5\n", "5 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Load(c.content), c.keys);
    }
    // Depends on the last table row having written 5, so a row added at the end changes this
    // expectation.
    EXPECT_EQ(Load("", false), "5 ");  // the last file is still there
    std::remove((dir_ + "/ids.txt").c_str());
    EXPECT_EQ(Load("", false), "");  // missing file: empty, no error
}

TEST(StatusTexts, EveryRoutine) {
    // The peer address is shown only when it is known and differs from the host, and an IPv6 host
    // gets brackets to keep its colons apart from the port. A manager mode or uptime of -1 is left
    // out, but an uptime of 0 is printed; a speech limit of 0 is left out. 3661 seconds is one
    // hour, one minute and one second, with minutes and seconds padded to two digits. The reason
    // text appears only for an offline server, and an unknown server kind prints as a question
    // mark.
    struct Case {
        const char* name;
        UnicodeString text;
        const char* expected;
    } cases[] = {
        {"initiated, main", ProtocolInitiatedText(0, u"kav.example.org", "", 7000, u"Net"),
         "KAV protocol is initiated: MAIN SERVER: kav.example.org:7000:Net"},
        {"initiated, peer is the host", ProtocolInitiatedText(1, u"10.0.0.1", "10.0.0.1", 7000, u"N"),
         "KAV protocol is initiated: BACKUP SERVER: 10.0.0.1:7000:N"},
        {"initiated, peer address", ProtocolInitiatedText(2, u"kav.example.org", "192.0.2.5", 7000, u"N"),
         "KAV protocol is initiated: FORCED SERVER: kav.example.org[192.0.2.5]:7000:N"},
        {"initiated, IPv6 host", ProtocolInitiatedText(0, u"::1", "", 7000, u"N"),
         "KAV protocol is initiated: MAIN SERVER: [::1]:7000:N"},
        {"extensions, nothing else", ProtocolExtensionsText(0x3, -1, -1, 0), "KAV protocol extensions: DIFF"},
        {"extensions, all", ProtocolExtensionsText(0x3, 1, 3661, 120),
         "KAV protocol extensions: DIFF, ManagerMode=NOTIFY, SpeechLimitTime=120, Uptime=1h01m01s"},
        {"extensions with id", ProtocolExtensionsIdText(0x3, u"77", 0), "DIFF, ID=77"},
        {"server info, empty", ServerInfoText(u"", -1, -1), ""},
        {"server info", ServerInfoText(u"2.1", 0, 7), "KAV server info: Quillmar=2.1, ManagerMode=STANDALONE, Uptime=7s"},
        {"server info, uptime only", ServerInfoText(u"", -1, 0), "KAV server info: Uptime=0s"},
        {"access", AccessInfoText(u"x"), "Access information: x"},
        {"check, online backup", CheckServerStatusText(1, u"h", 7000, true, u"why"), "Checking KAV server: BACKUP: h:7000 is ONLINE"},
        {"check, offline", CheckServerStatusText(5, u"h", 7000, false, u"refused"),
         "Checking KAV server: ?: h:7000 is OFFLINE: refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(N(c.text), c.expected);
    }
}
