/*
 * Keeps the connection settings in the units connections use and turns them into the parameters of
 * one connect. The constructor and later changes both go through Apply, which clamps the time-outs
 * and stores them in milliseconds. FillConnectionParams reads the stored values without changing
 * them and settles the proxy each time, so a changed environment or activity time-out counts from
 * the next fill.
 */
#include "net/nuv_kav_conn_mk.h"

#include "net/nuv_kav_cli_types.h"
#include "net/nuv_kav_exception.h"
#include "net/nuv_kav_types.h"

namespace nuv {

// PlatformObject is set only here; Apply leaves it alone.
TKAVConnectionMaker::TKAVConnectionMaker(const UnicodeString& proxyCharsetName, uint8_t proxyType,
                                         const UnicodeString& proxyAddress, int32_t proxyPort,
                                         const UnicodeString& proxyUsername, const UnicodeString& proxyPassword,
                                         int32_t connectTimeoutSec, bool preferIPv4, int32_t proxyConnectTimeoutSec,
                                         int32_t activityTimeoutSec, TConverterPlatformObject platformObject)
    : PlatformObject(platformObject) {
    Apply(proxyCharsetName, proxyType, proxyAddress, proxyPort, proxyUsername, proxyPassword, connectTimeoutSec,
          preferIPv4, proxyConnectTimeoutSec, activityTimeoutSec);
}

void TKAVConnectionMaker::Apply(const UnicodeString& proxyCharsetName, uint8_t proxyType,
                                const UnicodeString& proxyAddress, int32_t proxyPort,
                                const UnicodeString& proxyUsername, const UnicodeString& proxyPassword,
                                int32_t connectTimeoutSec, bool preferIPv4, int32_t proxyConnectTimeoutSec,
                                int32_t activityTimeoutSec) {
    ProxyType = proxyType;
    ProxyAddress = proxyAddress;
    ProxyPort = proxyPort;
    ProxyCharsetName = proxyCharsetName;
    ProxyUsername = proxyUsername;
    ProxyPassword = proxyPassword;
    // Clamped in seconds first, then converted: 15, if within the limits, is stored as 15000.
    ConnectTimeoutMs = ClampConnectTimeout(connectTimeoutSec) * 1000;
    PreferIPv4 = preferIPv4;
    ProxyConnectTimeoutMs = ClampProxyConnectTimeout(proxyConnectTimeoutSec) * 1000;
    SetActivityTimeout(activityTimeoutSec);
}

// Both fields come from the same clamped value but are stored one after the other, so a reader on
// another thread should use one of them and not rely on the pair matching.
void TKAVConnectionMaker::SetActivityTimeout(int32_t seconds) {
    const int32_t s = ClampActivityTimeout(seconds);
    ActivityTimeoutSec = s;
    ActivityTimeoutMs = s * 1000;
}

std::unique_ptr<TKAVConnSNPS> TKAVConnectionMaker::NewConnection(bool raiseOnPeerClose) const {
    auto c = std::make_unique<TKAVConnSNPS>(raiseOnPeerClose);
    ApplyConnectionMaker(*c, *this, 0);
    return c;
}

void TKAVConnectionMaker::FillConnectionParams(TKAVConnectionParams& params, uint8_t useProxy) const {
    params.ConnectTimeoutMs = ConnectTimeoutMs;
    params.PreferIPv4 = PreferIPv4;
    params.ProxyConnectTimeoutMs = ProxyConnectTimeoutMs;
    params.ReadTimeoutMs = ActivityTimeoutMs;
    params.WriteTimeoutMs = ActivityTimeoutMs;
    params.PlatformObject = PlatformObject;
    params.ProxyCharset = ProxyCharsetName;

    // Local copies let the system proxy replace the values for this connect while the configured
    // ones stay.
    UnicodeString host = ProxyAddress;
    int32_t port = ProxyPort;
    UnicodeString user = ProxyUsername;
    UnicodeString password = ProxyPassword;
    // With useProxy 1 the type becomes none before the system check, so the environment is not
    // read at all.
    uint8_t type = (useProxy == 0 || useProxy == 2) ? ProxyType : uint8_t(KAV_PROXY_TYPE_NONE);

    if (type == KAV_PROXY_TYPE_SYSTEM) {
        TKAVSystemProxy sys;
        switch (TKAVConnSNPS::ReadSystemProxy(sys)) {
            case ksp_Found:
                type = KAV_PROXY_TYPE_HTTP;
                host = sys.Host;
                port = sys.Port;
                // Credentials written into the variable serve when the
                // configuration gives none.
                if (user.empty() && !sys.User.empty()) {
                    user = sys.User;
                    password = sys.Password;
                }
                break;
            case ksp_Invalid:
                // A proxy the user set but we cannot read must not turn into
                // a silent direct connection.
                RaiseInvalidDefaultProxy();
            default:
                type = KAV_PROXY_TYPE_NONE;
                break;
        }
    }
    // Stored after the lookup, so the connection sees HTTP or none here, not the system type.
    params.ProxyType = type;
    switch (type) {
        case KAV_PROXY_TYPE_NONE:
            // The proxy host, port and credentials in params keep their earlier values; only the
            // type says that no proxy is used.
            return;
        case KAV_PROXY_TYPE_HTTP:
        case KAV_PROXY_TYPE_SOCKS4:
        case KAV_PROXY_TYPE_SOCKS5:
            params.ProxyHost = host;
            params.ProxyPort = port;
            params.ProxyUser = user;
            params.ProxyPassword = password;
            return;
        default:
            RaiseInvalidProxyType();
    }
}

}  // namespace nuv
