// The TCP socket: its overrides choose between a direct connect and the
// proxy operations, and give the addresses seen through a proxy.

#include "net/nuv_snps_blcksock.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_sock.h"
#include "foundation/nuv_idna.h"
#include "foundation/nuv_md5.h"
#include "net/nuv_snps_ipaddr.h"
#include "net/nuv_snps_util.h"
#include "foundation/nuv_str_base.h"
#include "foundation/nuv_types.h"
#include "net/nuv_snps_blcksock_shared.h"

namespace nuv {

using namespace blcksock_detail;

namespace {

// Gives 0 for text that is no number or lies outside 0..65535: "8080" gives 8080, while "65536"
// parses but fails the range test. A caller cannot tell "0" from a bad text.
int32_t PortTextNumber(const UnicodeString& text) {
    int32_t v = 0;
    return TryStrToIntU(text, v) && v >= 0 && v <= 65535 ? v : 0;
}

}  // namespace

// ---- TTCPBlockSocket addresses through a proxy ----------------------------

UnicodeString TTCPBlockSocket::LocalAddressText() {
    // A configured proxy is not enough: until SocksActive is set, the base class answers. An HTTP
    // tunnel has no branch here, so its local end comes from the base class too.
    if (ProxyKind() == spt_SocksProxy && SocksActive) return SocksLocalHost;
    return TSocksBlockSocket::LocalAddressText();
}

UnicodeString TTCPBlockSocket::RemoteAddressText() {
    const TSocketProxyType kind = ProxyKind();
    if (kind == spt_SocksProxy && SocksActive) return SocksRemoteHost;
    if (kind == spt_HttpProxy && TunnelOpen) return TunnelRemoteHost;
    return TSocksBlockSocket::RemoteAddressText();
}

int32_t TTCPBlockSocket::LocalPortNumber() {
    if (ProxyKind() == spt_SocksProxy && SocksActive) return PortTextNumber(SocksLocalPort);
    return TSocksBlockSocket::LocalPortNumber();
}

int32_t TTCPBlockSocket::RemotePortNumber() {
    const TSocketProxyType kind = ProxyKind();
    if (kind == spt_SocksProxy && SocksActive) return ResolvePortNumber(Narrow(SocksRemotePort));
    if (kind == spt_HttpProxy && TunnelOpen) return PortTextNumber(TunnelRemotePort);
    return TSocksBlockSocket::RemotePortNumber();
}

// ---- TTCPBlockSocket ------------------------------------------------------------------

TTCPBlockSocket::~TTCPBlockSocket() {
    try {
        CloseConnection();
    } catch (...) {
        // Nothing may leave a destructor; the descriptor is closed below.
    }
    // Reached with an open descriptor if the close above raised or left Handle set. Handle becomes
    // -1 because the base destructors run next and the system may reuse the number.
    if (Handle != -1) {
        SockCloseFd(Handle);
        Handle = -1;
    }
}

// SOCKS wins when both addresses are set. The kind is worked out afresh on each call, so SocksIP
// and HTTPTunnelIP must not change during an asynchronous attempt, or a check would take another
// route than the start.
TSocketProxyType TTCPBlockSocket::ProxyKind() const {
    if (!SocksIP.empty()) return spt_SocksProxy;
    if (!HTTPTunnelIP.empty()) return spt_HttpProxy;
    return spt_NoProxy;
}

void TTCPBlockSocket::CloseConnection() {
    // SHUT_WR ends only the sending side, so input can still be read afterwards. Closing a TCP
    // socket with unread input can make the system send a reset, which may cost the peer data it
    // has not read yet. After an error this step is skipped.
    if (Handle != -1 && LastError == 0) {
        SockShutdown(Handle, SHUT_WR);
        DiscardInput();
    }
    TSocksBlockSocket::CloseConnection();
}

void TTCPBlockSocket::ConnectTo(const UnicodeString& host, const UnicodeString& port) {
    switch (ProxyKind()) {
        case spt_SocksProxy: SocksConnect(host, port); break;
        case spt_HttpProxy: HttpConnect(host, port); break;
        default: TSocksBlockSocket::ConnectTo(host, port); break;
    }
    if (LastError == 0 && OnAfterConnect) OnAfterConnect(this);
}

uint8_t TTCPBlockSocket::ConnectAsyncStart(const UnicodeString& host, const UnicodeString& port) {
    asyncAttempt_ = true;
    switch (ProxyKind()) {
        case spt_SocksProxy: return SocksAsyncStart(host, port);
        case spt_HttpProxy: return HttpAsyncStart(host, port);
        default: return TSocksBlockSocket::ConnectAsyncStart(host, port);
    }
}

uint8_t TTCPBlockSocket::ConnectAsyncCheck() {
    switch (ProxyKind()) {
        case spt_SocksProxy: return SocksAsyncCheck(NowTick());
        case spt_HttpProxy: return HttpAsyncCheck(NowTick());
        default: return TSocksBlockSocket::ConnectAsyncCheck();
    }
}

uint8_t TTCPBlockSocket::ConnectAsyncWait() {
    switch (ProxyKind()) {
        case spt_SocksProxy: throw Exception("Not implemented");
        case spt_HttpProxy: return HttpAsyncWaitAt(NowTick());
        default: return TSocksBlockSocket::ConnectAsyncWait();
    }
}

uint8_t TTCPBlockSocket::ConnectAsyncWaitAt(uint32_t now) {
    switch (ProxyKind()) {
        case spt_SocksProxy: return SocksAsyncWaitAt(now);
        case spt_HttpProxy: return HttpAsyncWaitAt(now);
        default: return TSocksBlockSocket::ConnectAsyncWaitAt(now);
    }
}

void TTCPBlockSocket::ConnectAsyncReset() {
    if (ProxyKind() != spt_NoProxy)
        EndProxyAttempt();
    else
        TSocksBlockSocket::ConnectAsyncReset();
    // The flag is copied and cleared before the handler runs, so a handler that resets again gets
    // no second notice, and one that starts a new attempt keeps its own flag.
    const bool attempt = asyncAttempt_;
    asyncAttempt_ = false;
    if (attempt && LastError == 0 && Handle != -1 && OnAfterConnect) OnAfterConnect(this);
}

void TTCPBlockSocket::ConnectAsyncReportError(int32_t code) {
    asyncAttempt_ = false;
    const TSocketProxyType kind = ProxyKind();
    if (kind == spt_NoProxy) {
        TSocksBlockSocket::ConnectAsyncReset();
        TSocksBlockSocket::ConnectAsyncReportError(code);
        return;
    }
    try {
        // SavedOnStatus doubles as the sign that a proxy attempt has put OnStatus aside. The
        // report must precede EndProxyAttempt, which clears it.
        if (SavedOnStatus && OnProxyStatus) OnProxyStatus(this, kind, HR_Error, SocketErrorText(code));
    } catch (...) {
        // A raising status handler must not leave the attempt's states, timeout and status handler
        // in place.
        EndProxyAttempt();
        throw;
    }
    EndProxyAttempt();
}

void TTCPBlockSocket::EndProxyAttempt() {
    // Clearing the saved handler keeps a second call from overwriting an OnStatus that was set
    // after the first.
    if (SavedOnStatus) {
        OnStatus = SavedOnStatus;
        SavedOnStatus = nullptr;
    }
    HttpAsyncState = 0;
    SocksAsyncState = 0;
    ConnectionTimeout = SavedConnectionTimeout;
    TSocksBlockSocket::ConnectAsyncReset();
}

int32_t TTCPBlockSocket::SocketTypeCode() { return SOCK_STREAM; }
int32_t TTCPBlockSocket::ProtocolCode() { return IPPROTO_TCP; }

}  // namespace nuv
