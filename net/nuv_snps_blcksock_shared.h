// Helpers shared by the source files of the blocking socket classes
// (nuv_snps_blcksock*.cpp); nothing outside them includes this.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_rtl.h"
#include "foundation/nuv_sock.h"
#include "foundation/nuv_types.h"
#include "net/nuv_snps_blcksock.h"
#include "net/nuv_snps_util.h"

namespace nuv::blcksock_detail {

inline UnicodeString Widen(const AnsiString& s) {
    UnicodeString r;
    r.reserve(s.size());
    for (char c : s) r.push_back(static_cast<unsigned char>(c));
    return r;
}

// Units up to U+00FF become their byte, others '?' (ports and address
// literals are ASCII; host names go through IDNA instead).
inline AnsiString Narrow(const UnicodeString& s) {
    AnsiString r;
    r.reserve(s.size());
    for (char16_t c : s) r.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
    return r;
}

inline UnicodeString DecimalU(int64_t v) { return Widen(std::to_string(v)); }

inline UnicodeString SocketErrorText(int32_t code) { return FormatSocketError(code, Widen(OsErrorText(code))); }

inline uint32_t HookTimeout(int32_t ms) { return ms < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(ms); }

// Code of a failed SOCKS negotiation (no socket error behind it).
constexpr int32_t kSocksNegotiationFailed = -2;
// Longest user, password or host name a SOCKS length byte can announce.
constexpr size_t kSocksFieldMax = 255;
// Limits of an HTTP proxy's answer: one line, and the header lines after
// the status line.
constexpr int32_t kHttpAnswerLineMax = 8192;
constexpr int kHttpAnswerHeaderLinesMax = 100;

// Milliseconds left of limit after start, 0 when used up.
inline int32_t MsLeft(uint32_t start, uint32_t now, int32_t limit) {
    const uint32_t el = TickElapsed(start, now);
    if (limit <= 0 || el >= static_cast<uint32_t>(limit)) return 0;
    return limit - static_cast<int32_t>(el);
}

// Sets the per-call reading limits of a proxy exchange and puts the
// owner's back afterwards, also when a hook raises.
struct TProxyReadScope {
    TBlockSocket& s;
    bool interPacket;
    int32_t maxLine;
    explicit TProxyReadScope(TBlockSocket& sock)
        : s(sock), interPacket(sock.InterPacketTimeout), maxLine(sock.MaxLineLength) {
        s.InterPacketTimeout = false;  // one deadline for each whole read
        s.MaxLineLength = kHttpAnswerLineMax;
    }
    ~TProxyReadScope() {
        s.InterPacketTimeout = interPacket;
        s.MaxLineLength = maxLine;
    }
};

}  // namespace nuv::blcksock_detail
