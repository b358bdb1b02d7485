/*
 * Checks the helpers that parse keywords, ports, delimiters and paths, clamp settings, clean texts
 * and build identifiers and log lines. Most tests walk a local table of inputs and expected
 * results with non-fatal checks, so one wrong row does not hide the next. Where a parser reports
 * success separately from its result, the output variable is preset to a marker, which shows that
 * refused input leaves it alone. The tests share no state; the one that needs a configuration file
 * creates it in a fresh directory and removes both afterwards.
 */
#include "net/nuv_kav_types.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "foundation/nuv_crc.h"
#include "foundation/nuv_inifile_utf8.h"

#include <cstdlib>
#include <fstream>
#include <unistd.h>

using namespace nuv;

TEST(Keywords, MatchKeywordPrefix) {
    struct Case {
        const char16_t* keyword;
        const char16_t* value;
        // The value needs at least minLen characters, and what follows the keyword's own length is
        // ignored: with YES and 1, both Y and YESTERDAY match. NUMBER fails against NONE at its
        // second character. An empty value fails even when minLen is 0, and case counts, so y does
        // not match YES.
        int32_t minLen;
        bool match;
    } cases[] = {
        {u"SYSTEM", u"S", 2, false},    {u"SYSTEM", u"SY", 2, true},
        {u"SYSTEM", u"SYSTEMX", 2, true}, {u"YES", u"YESTERDAY", 1, true},
        {u"YES", u"Y", 1, true},        {u"YES", u"", 1, false},
        {u"YES", u"", 0, false},        {u"YES", u"y", 1, false},
        {u"NONE", u"NUMBER", 1, false}, {u"NONE", u"N", 1, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchKeywordPrefix(c.keyword, c.value, c.minLen), c.match)
            << std::string(c.value, c.value + std::char_traits<char16_t>::length(c.value));
}

TEST(Keywords, ClientType) {
    struct Case {
        const char16_t* text;
        bool ok;
        TKAVClientType type;
    } cases[] = {
        {u"gw", true, clt_GATEWAY},   {u"GATEWAY", true, clt_GATEWAY}, {u"G", true, clt_GATEWAY},
        {u"C", true, clt_CROSSLINK},  {u"cl", true, clt_CROSSLINK},   {u"Crosslink", true, clt_CROSSLINK},
        {u"P", true, clt_PC},         {u"PCONLY", true, clt_PC},       {u"pc", true, clt_PC},
        {u" GW", false, clt_PC},      {u"", false, clt_PC},            {u"X", false, clt_PC},
    };
    for (const auto& c : cases) {
        // The marker 77 must survive a refused text. The row with a leading blank is refused here,
        // while the proxy parser below accepts blanks around its keyword.
        TKAVClientType t = static_cast<TKAVClientType>(77);
        EXPECT_EQ(TryParseClientType(c.text, t), c.ok);
        EXPECT_EQ(t, c.ok ? c.type : static_cast<TKAVClientType>(77));
    }
}

TEST(Keywords, ProxyTypeAndIpVersion) {
    struct Case {
        const char16_t* text;
        bool ok;
        // SOCKS fits both SOCKS4 and SOCKS5, and S fits SYSTEM as well, so both are refused rather
        // than resolved to one of them. SY is enough for SYSTEM, and S4 or S5 names the SOCKS
        // version directly.
        TKAVProxyType type;
    } cases[] = {
        {u"s4", true, KAV_PROXY_TYPE_SOCKS4},  {u"SOCKS4", true, KAV_PROXY_TYPE_SOCKS4},
        {u" socks5 ", true, KAV_PROXY_TYPE_SOCKS5}, {u"S5", true, KAV_PROXY_TYPE_SOCKS5},
        {u"H", true, KAV_PROXY_TYPE_HTTP},     {u"n", true, KAV_PROXY_TYPE_NONE},
        {u"SY", true, KAV_PROXY_TYPE_SYSTEM},  {u"SOCKS", false, KAV_PROXY_TYPE_NONE},
        {u"S", false, KAV_PROXY_TYPE_NONE},    {u"", false, KAV_PROXY_TYPE_NONE},
        {u"FTP", false, KAV_PROXY_TYPE_NONE},
    };
    for (const auto& c : cases) {
        TKAVProxyType t = static_cast<TKAVProxyType>(77);
        EXPECT_EQ(TryParseProxyType(c.text, t), c.ok);
        EXPECT_EQ(t, c.ok ? c.type : static_cast<TKAVProxyType>(77));
    }
    struct V {
        const char16_t* text;
        bool ok;
        // Both orders of the two digits, 46 and 64, give 0; a single 4 gives 1 and a single 6
        // gives 2. The whole trimmed text must match, so 466 is refused although it begins with
        // 46.
        uint8_t value;
    } versions[] = {{u"46", true, 0}, {u" 64 ", true, 0}, {u"4", true, 1}, {u"6", true, 2},
                    {u"5", false, 9}, {u"", false, 9},   {u"466", false, 9}};
    for (const auto& c : versions) {
        uint8_t v = 9;
        EXPECT_EQ(TryParseIPVersion(c.text, v), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : 9);
    }
}

TEST(Ports, AllForms) {
    struct Case {
        std::string text;
        bool ok;
        // Valid ports run from 1 to 65535. Blanks around the number are accepted, but trailing
        // letters are not, and 99999999999 does not fit in 32 bits, so it must be refused instead
        // of wrapping into a plausible port.
        int32_t port;
    } cases[] = {
        {"0", false, 0},      {"65536", false, 0}, {"-1", false, 0},   {"", false, 0},
        {"   ", false, 0},    {" 8080 ", true, 8080}, {"1", true, 1}, {"65535", true, 65535},
        {"80x", false, 0},    {"99999999999", false, 0},
    };
    for (const auto& c : cases) {
        int32_t p = -42;
        EXPECT_EQ(TryStrToPortA(c.text, p), c.ok) << c.text;
        EXPECT_EQ(p, c.ok ? c.port : -42);
        // The marker is set again before each of the three variants; otherwise a port stored by
        // the previous call could hide a variant that reports success without storing anything.
        p = -42;
        EXPECT_EQ(TryStrToPort(UnicodeString(c.text.begin(), c.text.end()), p), c.ok) << c.text;
        EXPECT_EQ(p, c.ok ? c.port : -42);
        p = -42;
        EXPECT_EQ(TryBufToPort(c.text.data(), static_cast<int32_t>(c.text.size()), p), c.ok) << c.text;
        EXPECT_EQ(p, c.ok ? c.port : -42);
    }
    int32_t p = -42;
    // The length decides, not the characters behind the pointer: a span of 0 is empty input even
    // though digits follow.
    EXPECT_FALSE(TryBufToPort("8080", 0, p));
    EXPECT_TRUE(TryBufToPort("80801", 4, p));  // only the span counts
    EXPECT_EQ(p, 8080);
    EXPECT_TRUE(IsValidPort(1));
    EXPECT_FALSE(IsValidPort(0));
    EXPECT_FALSE(IsValidPort(65536));
}

TEST(Delimiter, ParseDelimiterChar) {
    struct Case {
        const char16_t* text;
        // A backslash starts a character code: decimal as in \9, or hexadecimal after x or ux in
        // either case, with a blank allowed before the digits. Codes go up to 65535, so \65535 is
        // accepted, while \65536 and \x10000 yield the fallback. Without a backslash the first
        // character is taken, and a doubled backslash means the backslash itself.
        char16_t expected;
    } cases[] = {
        {u"\\x09", u'\t'}, {u"\\X09", u'\t'}, {u"\\9", u'\t'},   {u"|", u'|'},
        {u"", u';'},       {u"\\", u';'},     {u"\\\\", u'\\'},  {u"\\ux2C", u','},
        {u"\\UX 2c", u','}, {u"\\x10000", u';'}, {u"\\65536", u';'}, {u"\\-1", u';'},
        {u"\\xZZ", u';'},  {u",;", u','},     {u"\\65535", u'\xFFFF'},
    };
    // The second argument is the fallback, returned for an empty text, a lone backslash or a code
    // that cannot be read.
    for (const auto& c : cases) EXPECT_EQ(ParseDelimiterChar(c.text, u';'), c.expected);
}

TEST(Paths, ExpandPathFrom) {
    struct Case {
        const char16_t* path;
        const char16_t* base;
        // Relative paths are joined to the base and then reduced. Four steps up from /etc/q pass
        // the root after two and stay there, giving /b. An empty base counts as the root, and a
        // path ending in .. yields a directory with its trailing slash.
        const char16_t* expected;
    } cases[] = {
        {u"a/../b.cfg", u"/etc/q", u"/etc/q/b.cfg"},
        {u"/x/../y", u"/etc", u"/x/../y"},  // absolute: unchanged
        {u"b.cfg", u"/etc/q/", u"/etc/q/b.cfg"},
        {u"./b.cfg", u"/etc/q", u"/etc/q/b.cfg"},
        {u"../../../../b", u"/etc/q", u"/b"},
        {u"b.cfg", u"", u"/b.cfg"},
        {u"sub/", u"/etc", u"/etc/sub/"},
        {u"a//b", u"/etc", u"/etc/a/b"},
        {u"..", u"/etc/q", u"/etc/"},
    };
    for (const auto& c : cases) EXPECT_EQ(ExpandPathFrom(c.path, c.base), c.expected);
}

TEST(Clamps, SupportRoutines) {
    struct Case {
        int32_t (*fn)(int32_t);
        int32_t in;
        // For the connect timeouts and the guard time, zero or a negative value selects a default
        // instead of the lower bound. ClampConnectTimeout turns 0 into 10 but keeps 1, and
        // ClampInvalidPasswordGuardTime turns 0 into 20 but raises 1 to 2.
        int32_t out;
    } cases[] = {
        {ClampServerReconnectCount, 0, 2},     {ClampServerReconnectCount, 11, 10},
        {ClampServerReconnectCount, 5, 5},     {ClampZeroTo60000, -1, 0},
        {ClampZeroTo60000, 60001, 60000},      {ClampCourtesyDelay, -5, 0},
        {ClampCourtesyDelay, 2001, 2000},      {ClampConnectTimeout, 0, 10},
        {ClampConnectTimeout, -3, 10},         {ClampConnectTimeout, 45, 30},
        {ClampConnectTimeout, 1, 1},           {ClampProxyConnectTimeout, 0, 5},
        {ClampProxyConnectTimeout, 21, 20},    {ClampProxyConnectTimeout, 7, 7},
        {ClampInvalidPasswordGuardTime, 1, 2}, {ClampInvalidPasswordGuardTime, -5, 20},
        {ClampInvalidPasswordGuardTime, 0, 20}, {ClampInvalidPasswordGuardTime, 121, 120},
    };
    for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.out) << c.in;
    int64_t v = -1;
    // A negative value is refused and left as it was. A value too large for 32 bits counts as
    // success and is cut in place, so 5000000000 becomes 2147483647.
    EXPECT_FALSE(TryClampInt64ToInt32(v));
    EXPECT_EQ(v, -1);
    v = 5000000000LL;
    EXPECT_TRUE(TryClampInt64ToInt32(v));
    EXPECT_EQ(v, 2147483647);
    v = 0;
    EXPECT_TRUE(TryClampInt64ToInt32(v));
    EXPECT_EQ(v, 0);
}

TEST(Texts, ClientTypeFromBandText) {
    EXPECT_EQ(ClientTypeFromBandText("PC Only", 7), clt_PC);
    EXPECT_EQ(ClientTypeFromBandText("Crosslink", 9), clt_CROSSLINK);
    // The band text must match exactly, in length and case; anything else, including an empty
    // text, falls back to the gateway type.
    EXPECT_EQ(ClientTypeFromBandText("PC Only ", 8), clt_GATEWAY);
    EXPECT_EQ(ClientTypeFromBandText("pc only", 7), clt_GATEWAY);
    EXPECT_EQ(ClientTypeFromBandText("PC Onl", 6), clt_GATEWAY);
    EXPECT_EQ(ClientTypeFromBandText("", 0), clt_GATEWAY);
}

TEST(Texts, TrimCutAndMessages) {
    // Trimming comes before the cut and again after it: the trimmed text is "abc def", its first
    // four characters are "abc" and a blank, and that blank goes too.
    EXPECT_EQ(TrimCutText(u"  abc def  ", 4), u"abc");
    EXPECT_EQ(TrimCutText(u"  abc def  ", 100), u"abc def");
    EXPECT_EQ(TrimCutText(u"abc", 0), u"");
    // The null character is added through a counted constructor, because a string literal
    // converted by pointer would end at it. Of the control characters here only the tab survives.
    const UnicodeString msg = UnicodeString(u"a\tb\r\nc\x01") + UnicodeString(1, u'\0') + u"d";
    EXPECT_EQ(SanitizeMessageText(msg), u"a\tbcd");
    EXPECT_EQ(SanitizeMessageText(UnicodeString(600, u'x')).size(), 500u);
    // Removed characters do not count against the 500.
    EXPECT_EQ(SanitizeMessageText(UnicodeString(100, u'\n') + UnicodeString(500, u'y')),
              UnicodeString(500, u'y'));
}

TEST(Texts, SanitizeTextForCharset) {
    TAnsiUnicodeConverter latin;
    latin.SetCharset(u"ISO-8859-1");
    // Here a tab becomes a blank, whereas SanitizeMessageText keeps it; CR and LF are dropped by
    // both.
    EXPECT_EQ(SanitizeTextForCharset(u"a\tb\r\nc\u00e9", latin), u"a bc\u00e9");
    // A character the charset lacks keeps its place (the source character stays).
    EXPECT_EQ(SanitizeTextForCharset(u"x\u20acy\n", latin), u"x\u20acy");
    TAnsiUnicodeConverter utf8;
    utf8.SetCharset(u"UTF-8");
    const UnicodeString text = u"K\u00f6ln\t\u20ac\r\n\U0001F600!";
    const UnicodeString out = SanitizeTextForCharset(text, utf8);
    EXPECT_EQ(out, u"K\u00f6ln \u20ac\U0001F600!");
    // Replacing is one for one and the rest is removal, so the result cannot outgrow its source.
    EXPECT_LE(out.size(), text.size());
}

TEST(Texts, CutToAnsiByteLimit) {
    TAnsiUnicodeConverter latin;
    latin.SetCharset(u"ISO-8859-1");
    // The limit counts encoded bytes, not characters; the two agree only where each character
    // takes one byte, as in this charset.
    EXPECT_EQ(CutToAnsiByteLimit(latin, 22, UnicodeString(30, u'a')), std::string(22, 'a'));
    EXPECT_EQ(CutToAnsiByteLimit(latin, 22, u"short"), "short");
    EXPECT_EQ(CutToAnsiByteLimit(latin, 22, u""), "");
    EXPECT_EQ(CutToAnsiByteLimit(latin, 0, u"abc"), "");
    TAnsiUnicodeConverter utf8;
    utf8.SetCharset(u"UTF-8");
    // "abc" + two-byte character straddling the limit of 4: dropped whole.
    EXPECT_EQ(CutToAnsiByteLimit(utf8, 4, u"abc\u00e9"), "abc");
    // Three letters of one byte and one character of two make exactly 5, so a text that fills the
    // limit is kept whole.
    EXPECT_EQ(CutToAnsiByteLimit(utf8, 5, u"abc\u00e9"), "abc\xc3\xa9");
    // A surrogate pair is dropped as a whole, never half of it.
    EXPECT_EQ(CutToAnsiByteLimit(utf8, 6, u"ab\U0001F600"), "ab\xf0\x9f\x98\x80");
    // The last character needs four bytes in UTF-8: 2 + 4 = 6 fits above, but with a limit of 5
    // only the two letters remain.
    EXPECT_EQ(CutToAnsiByteLimit(utf8, 5, u"ab\U0001F600"), "ab");
}

TEST(Texts, WriteTextLine) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(WriteTextLine(f, "first"));
    EXPECT_TRUE(WriteTextLine(f, ""));
    EXPECT_TRUE(WriteTextLineFlush(f, "last"));
    // C requires a flush or a repositioning between writing and reading the same stream; rewinding
    // does this and returns to the start.
    std::rewind(f);
    char buf[64] = {};
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    EXPECT_EQ(std::string(buf, n), "first\n\nlast\n");
    std::fclose(f);
    // A null stream is reported as a failed write instead of being passed on to the C library.
    EXPECT_FALSE(WriteTextLine(nullptr, "x"));
}

TEST(ClientRecords, ClearKeepsSequence) {
    TKAVClientRec r;
    r.Id = u"1";
    r.Name = u"N";
    r.Country = u"C";
    r.City = u"T";
    r.BandChannel = u"B";
    r.Description = u"D";
    // The fields get values that differ from the cleared state, so a field that ClearClientRec
    // skips shows up. Sequence is the exception and must keep its 77.
    r.Sequence = 77;
    r.Status = vs_Absent;
    r.Muted = r.LoFlag = r.Utf8Texts = 1;
    r.ClientType = clt_GATEWAY;
    ClearClientRec(r);
    EXPECT_TRUE(r.Id.empty() && r.Name.empty() && r.Country.empty() && r.City.empty() &&
                r.BandChannel.empty() && r.Description.empty());
    EXPECT_EQ(r.Sequence, 77);
    EXPECT_EQ(r.Status, vs_Available);
    EXPECT_EQ(r.Muted + r.LoFlag + r.Utf8Texts, 0);
    EXPECT_EQ(r.ClientType, clt_PC);
}

TEST(HaltException, CarriesExitCode) {
    try {
        throw EKAVHaltException::CreateFmt(5, "PID file \"%s\" is busy", "/run/x.pid");
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "PID file \"/run/x.pid\" is busy");
        EXPECT_STREQ(e.ClassName(), "EKAVHaltException");
        // The handler catches the base type, so this cast also proves that the thrown object kept
        // its derived type; on a plain Exception the reference cast would throw std::bad_cast.
        EXPECT_EQ(dynamic_cast<const EKAVHaltException&>(e).ExitCode, 5);
    }
}

TEST(ServerId, FromEMail) {
    const UnicodeString a = MakeServerIdFromEMail("user@example.org");
    const UnicodeString b = MakeServerIdFromEMail("User@example.org");
    // An MD5 digest has 128 bits, which take 22 Base64 characters of six bits each; two check
    // characters bring the identifier to 24.
    ASSERT_EQ(a.size(), 24u);
    ASSERT_EQ(b.size(), 24u);
    // The address is hashed with its case intact, so changing one letter's case gives another
    // identifier.
    EXPECT_NE(a, b);
    EXPECT_EQ(a, MakeServerIdFromEMail("user@example.org"));
    // MD5("") = d41d8cd98f00b204e9800998ecf8427e; its Base64 in the [ ]
    // alphabet begins "1B2M2Y8AsgTpgAmY7PhCfg".
    const UnicodeString empty = MakeServerIdFromEMail("");
    EXPECT_EQ(empty.substr(0, 22), u"1B2M2Y8AsgTpgAmY7PhCfg");
    const std::string head(empty.begin(), empty.begin() + 22);
    // The checksum covers the 22 digest characters, not the address. Each of its two bytes then
    // contributes its low six bits as an index into the alphabet, high byte first; the top two
    // bits of each byte are lost.
    const uint16_t crc = Crc16Update(0xADB9, head.data(), 22);
    EXPECT_EQ(empty[22], static_cast<char16_t>(IdAlphabet[(crc >> 8) & 63]));
    EXPECT_EQ(empty[23], static_cast<char16_t>(IdAlphabet[crc & 63]));
    // Whole identifiers worked out apart from this code (MD5, Base64 with
    // "[" and "]", CRC-16 0xA001 reflected from 0xADB9 over 22 characters).
    const struct {
        const char* email;
        const char16_t* id;
    } known[] = {
        {"", u"1B2M2Y8AsgTpgAmY7PhCfgR5"},
        {"test@example.com", u"VVAvQNyLfHaYgLEIdKvJ0AaI"},
        {"Test@Example.com", u"2ZOKaoljc5PA5CSMaPanig5X"},
    };
    for (const auto& k : known) EXPECT_EQ(MakeServerIdFromEMail(k.email), k.id) << k.email;
    // Every character comes from the alphabet (no '+', '/' or padding).
    for (const auto& id : {a, b, empty})
        for (char16_t c : id) EXPECT_NE(std::string(IdAlphabet).find(static_cast<char>(c)), std::string::npos);
}

TEST(LogTexts, RunObjectLines) {
    EXPECT_EQ(BackupServerModeText(true), u"Backup server mode: ON");
    EXPECT_EQ(BackupServerModeText(false), u"Backup server mode: OFF");
    EXPECT_EQ(ConnectingToServerText(u"kav.example", 8100), u"Connecting to KAV Server: kav.example:8100 ...");
    // An IPv6 address is put in brackets, since its own colons would otherwise run into the one
    // before the port.
    EXPECT_EQ(ConnectingToServerText(u"2001:db8::1", 8100), u"Connecting to KAV Server: [2001:db8::1]:8100 ...");
    EXPECT_EQ(ConnectingToProxyText(KAV_PROXY_TYPE_SOCKS5, u"127.0.0.1", 1080),
              u"Connecting to proxy-server: SOCKS5:127.0.0.1:1080 ...");
    EXPECT_EQ(ConnectingToProxyText(KAV_PROXY_TYPE_HTTP, u"::1", 3128),
              u"Connecting to proxy-server: HTTP:[::1]:3128 ...");
    // The address appears only when the flag is true; with false it is left out even though one
    // was passed.
    EXPECT_EQ(DynamicPasswordRequestedText(false, u"x"), u"Dynamic password is requested");
    EXPECT_EQ(DynamicPasswordRequestedText(true, u"a@b"), u"Dynamic password is requested: a@b");
    EXPECT_EQ(StaticPasswordRequestedText(true, u"a@b"), u"Static password is requested: a@b");
}

TEST(Texts, TextToOutputBytes) {
    TAnsiUnicodeConverter latin;
    latin.SetCharset(u"ISO-8859-1");
    EXPECT_EQ(TextToOutputBytes(&latin, u"\u00e9"), "\xe9");
    // A null converter is allowed, and plain ASCII text then comes out unchanged.
    EXPECT_EQ(TextToOutputBytes(nullptr, u"plain"), "plain");
}

TEST(Ports, ReadPortValueFromConfiguration) {
    // This must be a writable array, because mkdtemp replaces the X characters in place with the
    // name it chose.
    char dir[] = "/tmp/tressel-port-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/ports.cfg";
    {
        // The stream lives in its own block so that it is flushed and closed before the file is
        // opened for reading.
        std::ofstream f(path);
        f << "[Command]\nCommandPort = 10023 \nBadPort=0\nWordPort=ten\nEmptyPort=\n";
    }
    {
        TIniFileUTF8 ini(path, true);
        struct Case {
            const char16_t* key;
            int32_t expected;
        } cases[] = {{u"CommandPort", 10023}, {u"BadPort", 10022}, {u"WordPort", 10022},
                     {u"EmptyPort", 10022},   {u"MissingPort", 10022}};
        // Blanks around the value 10023 do no harm. Zero, a word, an empty value and a missing key
        // each give the default 10022.
        for (const auto& c : cases) EXPECT_EQ(ReadPortValue(ini, u"Command", c.key, 10022), c.expected);
    }
    // The file goes first, because rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(dir);
}
