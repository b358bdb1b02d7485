/*
 * Gathers helpers around settings, client records and log output: lenient parsing of keywords,
 * ports and delimiters, textual path resolution, range clamps, text cleaning and cutting, line
 * output, ready-made log texts and the server id. The Try... functions change their result
 * argument on success alone, so a caller's default survives bad input. TextToOutputBytes turns
 * text into the kind of bytes that the line writers take. The two client record functions have to
 * cover the same fields.
 */
#include "net/nuv_kav_types.h"

#include <cstdarg>
#include <cstring>

#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_crc.h"
#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_hex.h"
#include "foundation/nuv_inifile_utf8.h"
#include "foundation/nuv_md5.h"
#include "foundation/nuv_types.h"
#include "net/nuv_kav_texts.h"
#include "net/nuv_snps_ipaddr.h"

namespace nuv {

// Returns the exception by value and leaves the throw to the caller. The text is finished before
// va_end, since the argument list is not usable after it.
EKAVHaltException EKAVHaltException::CreateFmt(int32_t exitCode, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    AnsiString message = FormatAV(fmt, ap);
    va_end(ap);
    return EKAVHaltException(exitCode, std::move(message));
}

// ---- Keywords and numbers -------------------------------------------------

bool MatchKeywordPrefix(const UnicodeString& keyword, const UnicodeString& value, int32_t minLen) {
    // Compares just the shorter length, so either string may be the prefix: for "SYSTEM" with
    // minLen 2, "SY" and "SYSTEMX" match and "S" does not. An empty value fails, as at least one
    // character is required. Case matters, so the parsers below upper-case first.
    const size_t n = std::min(keyword.size(), value.size());
    const size_t need = minLen < 1 ? 1 : static_cast<size_t>(minLen);
    if (n < need) return false;
    return keyword.compare(0, n, value, 0, n) == 0;
}

bool TryParseClientType(const UnicodeString& text, TKAVClientType& value) {
    // The text is not trimmed here, unlike in TryParseProxyType. "CL" and "GW" are keywords of
    // their own because they are no prefixes of the long words; "C" alone already gives
    // clt_CROSSLINK.
    const UnicodeString t = AsciiUpperU(text);
    if (MatchKeywordPrefix(u"CROSSLINK", t, 1) || MatchKeywordPrefix(u"CL", t, 1)) {
        value = clt_CROSSLINK;
    } else if (MatchKeywordPrefix(u"PCONLY", t, 1)) {
        value = clt_PC;
    } else if (MatchKeywordPrefix(u"GATEWAY", t, 1) || MatchKeywordPrefix(u"GW", t, 1)) {
        value = clt_GATEWAY;
    } else {
        return false;
    }
    return true;
}

bool TryParseProxyType(const UnicodeString& text, TKAVProxyType& value) {
    // The minimum lengths settle the words that begin with S: "S" is refused, "SY" is SYSTEM, and
    // "SOCKS" needs its digit because it fits both versions.
    const UnicodeString t = AsciiUpperU(TrimU(text));
    if (MatchKeywordPrefix(u"NONE", t, 1))
        value = KAV_PROXY_TYPE_NONE;
    else if (MatchKeywordPrefix(u"SYSTEM", t, 2))
        value = KAV_PROXY_TYPE_SYSTEM;
    else if (MatchKeywordPrefix(u"HTTP", t, 1))
        value = KAV_PROXY_TYPE_HTTP;
    else if (MatchKeywordPrefix(u"SOCKS4", t, 6) || MatchKeywordPrefix(u"S4", t, 2))
        value = KAV_PROXY_TYPE_SOCKS4;
    else if (MatchKeywordPrefix(u"SOCKS5", t, 6) || MatchKeywordPrefix(u"S5", t, 2))
        value = KAV_PROXY_TYPE_SOCKS5;
    else
        return false;
    return true;
}

bool TryParseIPVersion(const UnicodeString& text, uint8_t& value) {
    const UnicodeString t = TrimU(text);
    // Both spellings give 0, so the order of the digits carries no preference into the result.
    if (t == u"46" || t == u"64")
        value = 0;
    else if (t == u"4")
        value = 1;
    else if (t == u"6")
        value = 2;
    else
        return false;
    return true;
}

bool IsValidPort(int32_t value) { return value >= 1 && value <= 65535; }

bool TryStrToPort(const UnicodeString& text, int32_t& port) {
    const UnicodeString t = TrimU(text);
    int32_t v = 0;
    if (t.empty() || !TryStrToIntU(t, v) || !IsValidPort(v)) return false;
    port = v;
    return true;
}

bool TryStrToPortA(const AnsiString& text, int32_t& port) {
    const AnsiString t = TrimA(text);
    int32_t v = 0;
    if (t.empty() || !TryStrToIntA(t, v) || !IsValidPort(v)) return false;
    port = v;
    return true;
}

bool TryBufToPort(const char* p, int32_t len, int32_t& port) {
    if (p == nullptr || len <= 0) return false;
    if (TrimBuf(p, len) <= 0) return false;
    int32_t v = 0;
    if (!TryBufToInt(p, len, v) || !IsValidPort(v)) return false;
    port = v;
    return true;
}

int32_t ReadPortValue(const TIniFileUTF8& ini, const UnicodeString& section, const UnicodeString& key,
                      int32_t defaultPort) {
    // The default goes in as text and through the same parse as a stored value. A default outside
    // 1..65535 still comes back unchanged, since the failure path returns it.
    const UnicodeString text = TrimU(ini.ReadString(section, key, IntToStrU(defaultPort)));
    int32_t port = defaultPort;
    return TryStrToPort(text, port) ? port : defaultPort;
}

char16_t ParseDelimiterChar(const UnicodeString& text, char16_t defaultChar) {
    if (text.empty()) return defaultChar;
    const UnicodeString up = AsciiUpperU(text.substr(0, 3));
    auto hexRest = [&](size_t from) {
        uint32_t v = 0;
        // The result is one UTF-16 unit, so "\x10000" gives the default while "\x09" gives a tab.
        if (TryHexToUInt32(text.substr(from), v) && v < 0x10000) return static_cast<char16_t>(v);
        return defaultChar;
    };
    if (up.compare(0, 3, u"\\UX") == 0) return hexRest(3);
    if (up.compare(0, 2, u"\\X") == 0) return hexRest(2);
    // Must come before the general backslash case, which would try to read the second backslash as
    // a number.
    if (up.compare(0, 2, u"\\\\") == 0) return u'\\';
    if (up[0] == u'\\') {
        int32_t v = 0;
        if (TryStrToIntU(text.substr(1), v) && v >= 0 && v < 0x10000) return static_cast<char16_t>(v);
        return defaultChar;
    }
    return text[0];
}

// ---- Paths ----------------------------------------------------------------

UnicodeString ExpandPathFrom(const UnicodeString& path, const UnicodeString& baseDir) {
    // An absolute path comes back as it is, with "." and ".." steps unresolved.
    if (!path.empty() && path[0] == u'/') return path;
    UnicodeString joined = baseDir.empty() ? UnicodeString(u"/") : baseDir;
    if (joined[0] != u'/') joined.insert(joined.begin(), u'/');
    if (joined.back() != u'/') joined += u'/';
    joined += path;
    // Resolve "." and ".." and empty steps; ".." never climbs above "/".
    std::vector<UnicodeString> steps;
    size_t pos = 0;
    // "/home/app" with "../cfg/./a.ini" gives the steps home, cfg and a.ini, and so
    // "/home/cfg/a.ini". The work is on text alone, so links on disk are not followed. The last
    // step moves pos past the size and ends the loop.
    while (pos <= joined.size()) {
        size_t slash = joined.find(u'/', pos);
        if (slash == UnicodeString::npos) slash = joined.size();
        const UnicodeString step = joined.substr(pos, slash - pos);
        if (step == u"..") {
            if (!steps.empty()) steps.pop_back();
        } else if (!step.empty() && step != u".") {
            steps.push_back(step);
        }
        pos = slash + 1;
    }
    UnicodeString out;
    for (const auto& s : steps) {
        out += u'/';
        out += s;
    }
    // An ending of "/", "/." or "/.." names a directory, so the result keeps a slash: "/a/b" with
    // ".." gives "/a/".
    const bool trailing = joined.back() == u'/' ||
                          (joined.size() >= 2 && joined.compare(joined.size() - 2, 2, u"/.") == 0) ||
                          (joined.size() >= 3 && joined.compare(joined.size() - 3, 3, u"/..") == 0);
    if (out.empty() || trailing) out += u'/';
    return out;
}

// ---- Clamps ---------------------------------------------------------------

namespace {
int32_t Hold(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
}  // namespace

int32_t ClampServerReconnectCount(int32_t value) { return Hold(value, 2, 10); }
int32_t ClampZeroTo60000(int32_t value) { return Hold(value, 0, 60000); }
int32_t ClampCourtesyDelay(int32_t value) { return Hold(value, 0, 2000); }
// Zero and below take a default instead of the lower bound: 0 gives 10, 1 stays 1, 45 gives 30.
// The next two follow the same scheme with defaults 5 and 20; a guard time of 1 is raised to 2.
int32_t ClampConnectTimeout(int32_t seconds) { return seconds <= 0 ? 10 : Hold(seconds, 1, 30); }
int32_t ClampProxyConnectTimeout(int32_t seconds) { return seconds <= 0 ? 5 : Hold(seconds, 1, 20); }
int32_t ClampInvalidPasswordGuardTime(int32_t value) { return value <= 0 ? 20 : Hold(value, 2, 120); }

bool TryClampInt64ToInt32(int64_t& value) {
    // A negative value is refused and left as it was; a large one is cut and still counts as
    // success: 3000000000 becomes 2147483647.
    if (value < 0) return false;
    if (value > INT32_MAX) value = INT32_MAX;
    return true;
}

// ---- Texts and output -----------------------------------------------------

TKAVClientType ClientTypeFromBandText(const char* p, int32_t len) {
    // The length is tested before memcmp so that no byte past len is read. Case and blank must
    // match exactly; null, empty and other texts count as clt_GATEWAY.
    if (p != nullptr && len == 7 && std::memcmp(p, "PC Only", 7) == 0) return clt_PC;
    if (p != nullptr && len == 9 && std::memcmp(p, "Crosslink", 9) == 0) return clt_CROSSLINK;
    return clt_GATEWAY;
}

namespace {
// Tab is left out because the callers treat it differently: SanitizeTextForCharset turns it into a
// blank, SanitizeMessageText keeps it.
bool IsControlUnit(char16_t c) { return c < 32 && c != 9; }
}  // namespace

UnicodeString SanitizeTextForCharset(const UnicodeString& text, const TAnsiUnicodeConverter& converter) {
    const AnsiString bytes = converter.UnicodeToAnsi(text);
    UnicodeString out;
    out.reserve(text.size());
    if (bytes.size() == text.size()) {
        // One byte per unit: the charset decides what is a control character.
        for (size_t i = 0; i < bytes.size(); ++i) {
            // Without the unsigned type, bytes above 127 would be negative where char is signed,
            // and would be dropped as control characters.
            const uint8_t b = static_cast<uint8_t>(bytes[i]);
            if (b == 9)
                out += u' ';
            else if (b >= 32)
                out += text[i];
        }
        return out;
    }
    // Multi-byte charsets: byte and unit positions differ, so judge the units.
    for (char16_t c : text) {
        if (c == 9)
            out += u' ';
        else if (!IsControlUnit(c))
            out += c;
    }
    return out;
}

AnsiString CutToAnsiByteLimit(const TAnsiUnicodeConverter& converter, int32_t maxBytes,
                              const UnicodeString& text) {
    if (text.empty() || maxBytes <= 0) return AnsiString();
    UnicodeString t = text;
    // No charset gives fewer bytes than characters, so longer texts cannot fit.
    if (t.size() > static_cast<size_t>(maxBytes)) {
        t.resize(static_cast<size_t>(maxBytes));
    }
    auto dropLast = [&t]() {
        t.pop_back();
        // Never leave half of a surrogate pair behind.
        if (!t.empty() && t.back() >= 0xD800 && t.back() <= 0xDBFF) t.pop_back();
    };
    if (!t.empty() && t.back() >= 0xD800 && t.back() <= 0xDBFF) t.pop_back();
    AnsiString out = converter.UnicodeToAnsi(t);
    // Shortens by one character per round and converts afresh, since the bytes per character
    // depend on the charset. With two bytes each, a limit of 5 and six characters, the text is cut
    // to 5 units (10 bytes), then goes through 8 and 6 to 4 bytes. The empty test guards pop_back
    // in dropLast.
    while (out.size() > static_cast<size_t>(maxBytes) && !t.empty()) {
        dropLast();
        out = converter.UnicodeToAnsi(t);
    }
    if (out.size() > static_cast<size_t>(maxBytes)) out.clear();
    return out;
}

UnicodeString TrimCutText(const UnicodeString& text, int32_t n) {
    UnicodeString t = TrimU(text);
    if (n < 0) n = 0;
    if (t.size() > static_cast<size_t>(n)) t.resize(static_cast<size_t>(n));
    return TrimU(t);
}

UnicodeString SanitizeMessageText(const UnicodeString& text) {
    UnicodeString out;
    out.reserve(std::min<size_t>(text.size(), 500));
    for (char16_t c : text) {
        if (IsControlUnit(c)) continue;
        out += c;
        // Counts kept units, so dropped control characters do not use up the 500.
        if (out.size() == 500) break;
    }
    return out;
}

bool WriteTextLine(std::FILE* out, const AnsiString& bytes) {
    if (out == nullptr) return false;
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) return false;
    return std::fputc('\n', out) != EOF;
}

bool WriteTextLineFlush(std::FILE* out, const AnsiString& bytes) {
    const bool ok = WriteTextLine(out, bytes);
    // The flush is called first so that it also happens after a failed write; with the operands
    // swapped, && would skip it.
    return FlushTextOutput(out) && ok;
}

bool FlushTextOutput(std::FILE* out) { return out != nullptr && std::fflush(out) == 0; }

AnsiString TextToOutputBytes(const TAnsiUnicodeConverter* converter, const UnicodeString& text) {
    return converter != nullptr ? converter->UnicodeToAnsi(text) : UnicodeToConsoleCharset(text);
}

// ---- Log texts ------------------------------------------------------------

UnicodeString BackupServerModeText(bool on) {
    return UnicodeString(u"Backup server mode: ") + (on ? u"ON" : u"OFF");
}

UnicodeString ConnectingToServerText(const UnicodeString& host, int32_t port) {
    return MsgConnectingToServer() + u": " + JoinHostPortText(host, IntToStrU(port)) + u" ...";
}

UnicodeString ConnectingToProxyText(uint8_t proxyType, const UnicodeString& host, int32_t port) {
    static const char16_t* const kNames[5] = {u"NONE", u"SYSTEM", u"HTTP", u"SOCKS4", u"SOCKS5"};
    // The type is the index into kNames, so the order of the names matters, and a new type needs
    // both an entry and a higher bound. 5 and above appear as a number.
    const UnicodeString type = proxyType < 5 ? UnicodeString(kNames[proxyType]) : IntToStrU(proxyType);
    return MsgConnectingToProxyServer() + u": " + type + u":" + JoinHostPortText(host, IntToStrU(port)) +
           u" ...";
}

UnicodeString DynamicPasswordRequestedText(bool withDetail, const UnicodeString& detail) {
    UnicodeString s = u"Dynamic password is requested";
    // withDetail decides, not the detail: true with an empty detail still adds ": ".
    if (withDetail) s += u": " + detail;
    return s;
}

UnicodeString StaticPasswordRequestedText(bool withDetail, const UnicodeString& detail) {
    UnicodeString s = u"Static password is requested";
    if (withDetail) s += u": " + detail;
    return s;
}

// ---- Client records -------------------------------------------------------

void ClearClientRec(TKAVClientRec& rec) {
    // This and CopyClientRecFields name the same eleven fields; a field added to the record but
    // not here would keep its old value.
    rec.Id.clear();
    rec.Name.clear();
    rec.Country.clear();
    rec.City.clear();
    rec.BandChannel.clear();
    rec.Description.clear();
    rec.Status = vs_Available;
    rec.Muted = 0;
    rec.LoFlag = 0;
    rec.ClientType = clt_PC;
    rec.Utf8Texts = 0;
}

void CopyClientRecFields(TKAVClientRec& to, const TKAVClientRec& from) {
    to.Id = from.Id;
    to.Name = from.Name;
    to.Country = from.Country;
    to.City = from.City;
    to.BandChannel = from.BandChannel;
    to.Description = from.Description;
    to.Status = from.Status;
    to.Muted = from.Muted;
    to.LoFlag = from.LoFlag;
    to.ClientType = from.ClientType;
    to.Utf8Texts = from.Utf8Texts;
}

// ---- Identifier -----------------------------------------------------------

const char IdAlphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789[]";

UnicodeString MakeServerIdFromEMail(const AnsiString& email) {
    const TMd5Digest digest = Md5Str(email);
    // 16 bytes give 22 significant characters (22 * 6 = 132 bits for 128) and two '=' of padding,
    // which the cut to 22 drops.
    const AnsiString b64 = Base64EncodeWith(digest.data(), 16, IdAlphabet, '=');
    if (b64.size() < 22) throw Exception("Invalid source id length");
    AnsiString id = b64.substr(0, 22);
    // The checksum runs over the 22 characters, not the digest, so it can be recomputed from the
    // id alone. Another start value would change the id of the same address.
    const uint16_t crc = Crc16Update(0xADB9, id.data(), 22);
    // Six bits from each CRC byte index the 64-character alphabet: 0x1234 gives 18 and 52, so
    // "S0". The id ends up 24 characters long.
    id += IdAlphabet[(crc >> 8) & 63];
    id += IdAlphabet[crc & 63];
    return UnicodeString(id.begin(), id.end());
}

}  // namespace nuv
