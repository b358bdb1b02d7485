/*
 * Parses and formats IP address texts, working on bytes in between. Wide text is narrowed first,
 * then read by the strict IPv4 parser or the IPv6 one, and the system's inet_ntop writes the
 * normalised form. The host-and-port functions only look for a colon and a bracket and do not
 * check that the host is valid. No state is kept between calls.
 */
#include "net/nuv_snps_ipaddr.h"

#include <arpa/inet.h>

#include <cstring>

#include "net/nuv_snps_util.h"

namespace nuv {

namespace {

// Units up to U+00FF become their byte, others '?': none of them can be
// part of an address text anyway.
AnsiString Narrow(const UnicodeString& s) {
    AnsiString r;
    r.reserve(s.size());
    for (char16_t c : s) r.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
    return r;
}

UnicodeString Widen(const AnsiString& s) {
    UnicodeString r;
    r.reserve(s.size());
    // Without the cast a signed char such as 0xE9 would be sign-extended to 0xFFE9.
    for (char c : s) r.push_back(static_cast<unsigned char>(c));
    return r;
}

bool ParsePart(const AnsiString& part, uint8_t& out) {
    if (part.empty()) return false;
    uint32_t v = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
        // Tested after each digit, so v never passes 2559 and a long run of digits cannot overflow
        // it.
        if (v > 255) return false;
    }
    out = static_cast<uint8_t>(v);
    return true;
}

AnsiString Ntop(int af, const void* addr) {
    char buf[INET6_ADDRSTRLEN];
    if (!inet_ntop(af, addr, buf, sizeof(buf))) return {};
    return buf;
}

}  // namespace

bool ParseIPv4Bytes(const AnsiString& text, uint8_t (&bytes)[4]) {
    AnsiString rest = text;
    for (int i = 0; i < 3; ++i) {
        AnsiString part = FetchField(rest, ".");
        if (!ParsePart(part, bytes[i])) return false;
    }
    // The rest must be one plain number: "1.2.3.4.5" leaves "4.5" here and fails on the dot,
    // "1.2.3" leaves nothing and fails as empty.
    return ParsePart(rest, bytes[3]);
}

bool ParseIPv4BytesU(const UnicodeString& text, uint8_t (&bytes)[4]) {
    return ParseIPv4Bytes(Narrow(text), bytes);
}

bool IsIPv6TextU(const UnicodeString& text) { return IsIPv6Text(Narrow(text)); }

UnicodeString IPv6RecordText(const uint8_t* bytes16) { return Widen(IPv6BytesToText(bytes16)); }

UnicodeString NormalizeIpAddress(const UnicodeString& text, bool keepMapped, int32_t& family) {
    family = 0;
    if (text.empty()) return text;
    uint8_t b4[4];
    if (ParseIPv4BytesU(text, b4)) {
        AnsiString s = Ntop(AF_INET, b4);
        if (s.empty()) return text;
        family = 4;
        return Widen(s);
    }
    uint8_t b6[16];
    if (!IPv6TextToBytes(Narrow(text), b6)) return text;
    static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    AnsiString s;
    int32_t fam;
    if (!keepMapped && std::memcmp(b6, kMappedPrefix, 12) == 0) {
        s = Ntop(AF_INET, b6 + 12);
        fam = 4;
    } else {
        s = Ntop(AF_INET6, b6);
        fam = 6;
    }
    if (s.empty()) return text;
    // Set only once the text exists, so a nonzero family always comes with a normalised result.
    family = fam;
    return Widen(s);
}

UnicodeString AnyAddressText(const UnicodeString& text) {
    if (text == u"::0") return u"::";
    if (text == u"[::0]") return u"[::]";
    return text;
}

UnicodeString JoinHostPortText(const UnicodeString& host, const UnicodeString& port) {
    if (host.find(u':') == UnicodeString::npos) return host + u":" + port;
    if (host.find(u'[') == UnicodeString::npos) return u"[" + AnyAddressText(host) + u"]:" + port;
    return AnyAddressText(host) + u":" + port;
}

// Builds the same text as JoinHostPortText, and the two must stay in step: host "::0" with port
// "80" gives "[::]:80" in both.
void AppendHostPortText(TStringBldU& builder, const UnicodeString& host, const UnicodeString& port) {
    if (host.find(u':') == UnicodeString::npos) {
        builder.AppendStr(host);
        builder.AppendChar(u':');
    } else if (host.find(u'[') == UnicodeString::npos) {
        builder.AppendChar(u'[');
        builder.AppendStr(AnyAddressText(host));
        builder.AppendStr(u"]:");
    } else {
        builder.AppendStr(AnyAddressText(host));
        builder.AppendChar(u':');
    }
    builder.AppendStr(port);
}

}  // namespace nuv
