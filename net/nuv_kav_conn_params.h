// The settings one outgoing TCP connection is made with (time-outs, the
// address-family preference and an optional HTTP CONNECT or SOCKS proxy),
// and the routine that puts them on a socket before it connects.
#pragma once

#include <cstdint>

#include "foundation/nuv_ansi_unicode_converter.h"
#include "foundation/nuv_rtl.h"
#include "net/nuv_kav_types.h"

namespace nuv {

class TTCPBlockSocket;

struct TKAVConnectionParams {
    int32_t ConnectTimeoutMs = 0;       // TCP connect
    int32_t ProxyConnectTimeoutMs = 0;  // the proxy exchange
    int32_t ReadTimeoutMs = 0;          // one read operation, whole call
    int32_t WriteTimeoutMs = 0;         // one WriteAll, whole call
    uint8_t ProxyType = KAV_PROXY_TYPE_NONE;  // TKAVProxyType; never SYSTEM here
    UnicodeString ProxyHost;
    int32_t ProxyPort = 0;
    UnicodeString ProxyUser;            // empty: no proxy authentication
    UnicodeString ProxyPassword;
    UnicodeString ProxyCharset;         // charset of the proxy's answer texts
    TConverterPlatformObject PlatformObject = nullptr;
    bool PreferIPv4 = false;
};

// Clears every proxy setting of the socket, then sets the time-out, the
// family preference and the proxy the record names. The socket must not be
// connected; the settings take effect at its next connect. A proxy type
// outside HTTP/SOCKS4/SOCKS5 leaves the socket without a proxy. Raises
// nothing.
void ApplyConnectionParams(TTCPBlockSocket& socket, const TKAVConnectionParams& params);

}  // namespace nuv
