/*
 * Copies a parameter record onto a socket by plain field assignment; nothing is sent or connected
 * here.
 */
#include "net/nuv_kav_conn_params.h"

#include "foundation/nuv_types.h"
#include "net/nuv_snps_blcksock.h"

namespace nuv {

void ApplyConnectionParams(TTCPBlockSocket& socket, const TKAVConnectionParams& params) {
    socket.PreferIP4 = params.PreferIPv4;
    socket.ConnectionTimeout = params.ConnectTimeoutMs;
    // With exceptions off, a failed connect leaves its code in LastError, where ConnectBlocking
    // looks for it.
    socket.RaiseExcept = false;
    // Drops a stop left behind by an earlier AbortSocket or Wake, so that it does not carry over
    // into the next connect.
    socket.StopFlag = false;
    // Clearing every proxy field is what makes a socket that once used a
    // proxy connect directly again.
    socket.HTTPTunnelIP.clear();
    socket.HTTPTunnelUser.clear();
    socket.HTTPTunnelPass.clear();
    socket.SocksIP.clear();
    socket.SocksUsername.clear();
    socket.SocksPassword.clear();
    switch (params.ProxyType) {
        case KAV_PROXY_TYPE_HTTP:
            socket.HTTPTunnelIP = params.ProxyHost;
            socket.HTTPTunnelPort = IntToStrU(params.ProxyPort);
            // The password is copied only together with a user name; a record with a password but
            // no user leaves both fields empty.
            if (!params.ProxyUser.empty()) {
                socket.HTTPTunnelUser = params.ProxyUser;
                socket.HTTPTunnelPass = params.ProxyPassword;
            }
            socket.HTTPTunnelTimeout = params.ProxyConnectTimeoutMs;
            break;
        case KAV_PROXY_TYPE_SOCKS4:
        case KAV_PROXY_TYPE_SOCKS5:
            socket.SocksIP = params.ProxyHost;
            // Only the two SOCKS types reach this line, so whatever is not SOCKS4 is SOCKS5.
            socket.SocksType = params.ProxyType == KAV_PROXY_TYPE_SOCKS4 ? ST_Socks4 : ST_Socks5;
            socket.SocksPort = IntToStrU(params.ProxyPort);
            if (!params.ProxyUser.empty()) {
                socket.SocksUsername = params.ProxyUser;
                socket.SocksPassword = params.ProxyPassword;
            }
            socket.SocksTimeout = params.ProxyConnectTimeoutMs;
            socket.SocksResolver = true;
            break;
        default:
            break;
    }
}

}  // namespace nuv
