// The product's shared records and small stateless routines: client and
// proxy types, the client-list entry, the [Auth] account, the exception
// that carries an exit code, and the keyword, port, delimiter, path, clamp,
// text and identifier routines of the command line and the configuration.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "foundation/nuv_ansi_unicode_converter.h"
#include "foundation/nuv_rtl.h"

namespace nuv {

class TIniFileUTF8;

enum TKAVClientType : uint8_t { clt_CROSSLINK = 0, clt_GATEWAY = 1, clt_PC = 2 };

enum TKAVProxyType : uint8_t {
    KAV_PROXY_TYPE_NONE = 0,
    KAV_PROXY_TYPE_SYSTEM = 1,
    KAV_PROXY_TYPE_HTTP = 2,
    KAV_PROXY_TYPE_SOCKS4 = 3,
    KAV_PROXY_TYPE_SOCKS5 = 4,
};

enum TKAVVisibleStatus : uint8_t { vs_Available = 0, vs_NotAvailable = 1, vs_Absent = 2 };

// One entry of the server's client list.
struct TKAVClientRec {
    UnicodeString Id;
    UnicodeString Name;
    UnicodeString Country;
    UnicodeString City;
    UnicodeString BandChannel;
    UnicodeString Description;
    int32_t Sequence = 0;        // speaker / cache report number; 0 in lists
    uint8_t Status = vs_Available;
    uint8_t Muted = 0;
    uint8_t LoFlag = 0;          // shown as "LO"
    uint8_t ClientType = clt_PC;
    uint8_t Utf8Texts = 0;       // texts arrived in UTF-8 (compact form)
};

using TKAVClientsArray = std::vector<TKAVClientRec>;

// The [Auth] account.
struct TKAVAccount {
    UnicodeString Callsign;
    UnicodeString OperatorName;
    UnicodeString EMailAddress;
    UnicodeString City;
    UnicodeString CityPart;
    UnicodeString Country;
    UnicodeString Password;
    UnicodeString DynamicPassword;
    UnicodeString Description;
    UnicodeString BandChannel;
    UnicodeString CharsetName;
    uint8_t ClientType = clt_PC;
    UnicodeString ExtraText;  // filled by no key; carried along by copies

    bool operator==(const TKAVAccount&) const = default;
};

// An exception that ends the program with its own exit code.
class EKAVHaltException : public Exception {
public:
    EKAVHaltException(int32_t exitCode, AnsiString message)
        : Exception(std::move(message)), ExitCode(exitCode) {}
    static EKAVHaltException CreateFmt(int32_t exitCode, const char* fmt, ...)
        __attribute__((format(printf, 2, 3)));
    const char* ClassName() const noexcept override { return "EKAVHaltException"; }

    int32_t ExitCode;
};

// ---- Keywords and numbers -------------------------------------------------
// With n the smaller length: false when n < max(minLen, 1), else whether the
// first n characters are equal (case-sensitive).
bool MatchKeywordPrefix(const UnicodeString& keyword, const UnicodeString& value, int32_t minLen);
// Upper-cased, not trimmed: CROSSLINK/CL, PCONLY, GATEWAY/GW.
bool TryParseClientType(const UnicodeString& text, TKAVClientType& value);
// Trimmed and upper-cased: NONE, SYSTEM (2), HTTP, SOCKS4 (6)/S4 (2), SOCKS5 (6)/S5 (2).
bool TryParseProxyType(const UnicodeString& text, TKAVProxyType& value);
// Trimmed: "46" or "64" give 0, "4" gives 1, "6" gives 2.
bool TryParseIPVersion(const UnicodeString& text, uint8_t& value);

bool IsValidPort(int32_t value);
// Trimmed, non-empty, a decimal integer in 1..65535; the port is written
// only on success.
bool TryStrToPort(const UnicodeString& text, int32_t& port);
bool TryStrToPortA(const AnsiString& text, int32_t& port);
bool TryBufToPort(const char* p, int32_t len, int32_t& port);
// The key's value (the decimal default when missing or empty) as a port;
// the default port when that is not a valid port.
int32_t ReadPortValue(const TIniFileUTF8& ini, const UnicodeString& section, const UnicodeString& key,
                      int32_t defaultPort);

// "\UXhhhh", "\Xhhhh" (hex), "\\" (backslash), "\ddd" (decimal), each below
// 0x10000, else the first character; the default for an empty or bad text.
char16_t ParseDelimiterChar(const UnicodeString& text, char16_t defaultChar);

// ---- Paths ----------------------------------------------------------------
// An absolute path unchanged; any other joined to the base directory with
// its "." and ".." steps resolved. An empty base means "/".
UnicodeString ExpandPathFrom(const UnicodeString& path, const UnicodeString& baseDir);

// ---- Clamps ---------------------------------------------------------------
int32_t ClampServerReconnectCount(int32_t value);      // 2..10
int32_t ClampZeroTo60000(int32_t value);               // 0..60000
int32_t ClampCourtesyDelay(int32_t value);             // 0..2000 ms
int32_t ClampConnectTimeout(int32_t seconds);          // <=0: 10; ..30
int32_t ClampProxyConnectTimeout(int32_t seconds);     // <=0: 5; ..20
int32_t ClampInvalidPasswordGuardTime(int32_t value);  // <=0: 20; 2..120
// Negative fails (value unchanged); above INT32_MAX becomes INT32_MAX.
bool TryClampInt64ToInt32(int64_t& value);

// ---- Texts and output -----------------------------------------------------
// "PC Only" gives clt_PC, "Crosslink" clt_CROSSLINK, anything else clt_GATEWAY.
TKAVClientType ClientTypeFromBandText(const char* p, int32_t len);
// The text with TABs as blanks and other control characters (as the
// converter's charset gives them) dropped; never longer than the text.
UnicodeString SanitizeTextForCharset(const UnicodeString& text, const TAnsiUnicodeConverter& converter);
// The text in the converter's charset, shortened by whole characters until
// it takes at most maxBytes bytes. Conversion errors reach the caller.
AnsiString CutToAnsiByteLimit(const TAnsiUnicodeConverter& converter, int32_t maxBytes,
                              const UnicodeString& text);
// Trimmed, cut to its first n units, trimmed again.
UnicodeString TrimCutText(const UnicodeString& text, int32_t n);
// Units 0..8 and 10..31 removed (TAB stays), then the first 500 kept.
UnicodeString SanitizeMessageText(const UnicodeString& text);
// Writes the bytes, then one LF unless writing them failed. False on a
// write error.
bool WriteTextLine(std::FILE* out, const AnsiString& bytes);
bool WriteTextLineFlush(std::FILE* out, const AnsiString& bytes);
bool FlushTextOutput(std::FILE* out);
// Through the converter, or into the console charset when there is none.
AnsiString TextToOutputBytes(const TAnsiUnicodeConverter* converter, const UnicodeString& text);

// ---- Log texts of the run object --------------------------------------------
// "Backup server mode: ON" / "OFF".
UnicodeString BackupServerModeText(bool on);
// "Connecting to KAV Server: host:port ..." (an IPv6 host in brackets).
UnicodeString ConnectingToServerText(const UnicodeString& host, int32_t port);
// "Connecting to proxy-server: TYPE:host:port ...".
UnicodeString ConnectingToProxyText(uint8_t proxyType, const UnicodeString& host, int32_t port);
// "Dynamic password is requested", plus ": " and the detail when withDetail.
UnicodeString DynamicPasswordRequestedText(bool withDetail, const UnicodeString& detail);
UnicodeString StaticPasswordRequestedText(bool withDetail, const UnicodeString& detail);

// ---- Client records -------------------------------------------------------
// Texts empty, status and flags 0, client type clt_PC; Sequence unchanged.
void ClearClientRec(TKAVClientRec& rec);
// The six texts and five bytes of `from`; the target's Sequence stays.
void CopyClientRecFields(TKAVClientRec& to, const TKAVClientRec& from);

// ---- Identifier of an e-mail address ----------------------------------------
// A-Z a-z 0-9 [ ] with "=" padding.
extern const char IdAlphabet[65];
// 22 characters of the Base64 (own alphabet) of MD5(email), then two check
// characters from a CRC-16 of them: 24 characters.
UnicodeString MakeServerIdFromEMail(const AnsiString& email);

}  // namespace nuv
