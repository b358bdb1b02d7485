// The connection maker: holds the [Internet] settings every connection
// needs, creates socket connections and fills the parameters of each
// connect, resolving the "system" proxy type from the environment.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/nuv_ansi_unicode_converter.h"
#include "foundation/nuv_rtl.h"
#include "net/nuv_kav_conn_params.h"
#include "net/nuv_kav_conn_snps.h"

namespace nuv {

class TKAVConnectionMaker {
public:
    // Takes the [Internet] section record of the configuration (any record
    // with the fields named below; the record type itself belongs to the
    // configuration layer). Time-outs are in seconds, not yet clamped.
    template <class TInternetParams>
    TKAVConnectionMaker(const TInternetParams& settings, TConverterPlatformObject platformObject)
        : TKAVConnectionMaker(settings.ProxyCharsetName, settings.ProxyType, settings.ProxyAddress,
                              settings.ProxyPort, settings.ProxyUsername, settings.ProxyPassword,
                              settings.ConnectTimeout, settings.PreferIPV4, settings.ProxyConnectTimeout,
                              settings.ActivityTimeout, platformObject) {}
    TKAVConnectionMaker(const UnicodeString& proxyCharsetName, uint8_t proxyType, const UnicodeString& proxyAddress,
                        int32_t proxyPort, const UnicodeString& proxyUsername, const UnicodeString& proxyPassword,
                        int32_t connectTimeoutSec, bool preferIPv4, int32_t proxyConnectTimeoutSec,
                        int32_t activityTimeoutSec, TConverterPlatformObject platformObject);

    TConverterPlatformObject PlatformObject;
    uint8_t ProxyType = 0;  // TKAVProxyType as configured
    UnicodeString ProxyAddress;
    int32_t ProxyPort = -1;
    UnicodeString ProxyCharsetName;
    UnicodeString ProxyUsername;
    UnicodeString ProxyPassword;
    int32_t ConnectTimeoutMs = 0;
    bool PreferIPv4 = true;
    int32_t ProxyConnectTimeoutMs = 0;
    // Written by the engine's thread at run time, read by the owners of
    // connections: plain 32-bit values without a lock.
    std::atomic<int32_t> ActivityTimeoutSec{0};
    std::atomic<int32_t> ActivityTimeoutMs{0};

    void SetActivityTimeout(int32_t seconds);
    // Takes new [Internet] settings (the same record as the constructor);
    // only while no connection is being made.
    template <class TInternetParams>
    void Apply(const TInternetParams& settings) {
        Apply(settings.ProxyCharsetName, settings.ProxyType, settings.ProxyAddress, settings.ProxyPort,
              settings.ProxyUsername, settings.ProxyPassword, settings.ConnectTimeout, settings.PreferIPV4,
              settings.ProxyConnectTimeout, settings.ActivityTimeout);
    }
    void Apply(const UnicodeString& proxyCharsetName, uint8_t proxyType, const UnicodeString& proxyAddress,
               int32_t proxyPort, const UnicodeString& proxyUsername, const UnicodeString& proxyPassword,
               int32_t connectTimeoutSec, bool preferIPv4, int32_t proxyConnectTimeoutSec,
               int32_t activityTimeoutSec);
    // A new socket connection with this maker's parameters; the caller owns it.
    std::unique_ptr<TKAVConnSNPS> NewConnection(bool raiseOnPeerClose) const;
    // useProxy: 0 or 2 use the configured proxy, 1 (or anything else) none.
    // Raises EKAVErrorInvalidDefaultProxy when the system proxy of the
    // environment is set but unusable, EKAVErrorInvalidProxyType for a
    // configured type outside 0..4.
    void FillConnectionParams(TKAVConnectionParams& params, uint8_t useProxy) const;
};

}  // namespace nuv
