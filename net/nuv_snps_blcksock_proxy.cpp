// Proxied connects of the TCP socket: HTTP CONNECT and SOCKS, blocking and
// asynchronous.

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

// Waiter event mask that is ready at once on a connected socket.
constexpr uint8_t kAsyncWaitWritable = 2;

// An IPv6 text in brackets, as a host in a request line or status value.
UnicodeString BracketIPv6(const UnicodeString& host) {
    // The brackets keep the colons of the address apart from the one before the port: "::1" with
    // port 443 ends up as "[::1]:443".
    if (IsIPv6TextU(host)) return u"[" + host + u"]";
    return host;
}

// Bytes below 33 cut from both ends.
AnsiString TrimControls(const AnsiString& s) {
    // The cast to unsigned matters: where char is signed, bytes from 128 up would be negative and
    // would be cut as well. A text made only of such low bytes comes out empty, because the second
    // loop stops where the first one ended.
    size_t b = 0, e = s.size();
    while (b < e && static_cast<uint8_t>(s[b]) < 33) ++b;
    while (e > b && static_cast<uint8_t>(s[e - 1]) < 33) --e;
    return s.substr(b, e - b);
}

}  // namespace

// ---- Proxy connects ---------------------------------------------------------------------

void TTCPBlockSocket::ProxyStatusFilter(THookSocketReason reason, const UnicodeString& value) {
    // Runs as OnStatus while the TCP connect to the proxy is made. Begin and connect events go to
    // OnProxyStatus with the proxy's host and port in place of the given value, errors are passed
    // on, and every other reason is dropped.
    const TSocketProxyType kind = ProxyKind();
    if (reason == HR_ResolvingBegin || reason == HR_Connect) {
        // The kind is worked out afresh on each event, so clearing the proxy settings during an
        // attempt ends here.
        if (kind == spt_NoProxy) throw Exception("Proxy handlers can not be called on direct connections");
        if (!OnProxyStatus) return;
        if (kind == spt_HttpProxy)
            OnProxyStatus(this, kind, reason, JoinHostPortText(HTTPTunnelIP, HTTPTunnelPort));
        else
            OnProxyStatus(this, kind, reason, JoinHostPortText(SocksIP, SocksPort));
    } else if (reason == HR_Error) {
        // An error falls back to the owner's ordinary handler when no proxy handler is set, so it
        // is not lost.
        if (kind != spt_NoProxy && OnProxyStatus)
            OnProxyStatus(this, kind, HR_Error, value);
        else if (SavedOnStatus)
            SavedOnStatus(this, HR_Error, value);
    }
}

// Needs a RestoreOwnerStatus between two calls while the owner has a handler. A second call in a
// row would save the filter itself as the owner's handler, and a forwarded error would then call
// itself without end.
void TTCPBlockSocket::InstallProxyFilter() {
    SavedOnStatus = OnStatus;
    OnStatus = [this](TBlockSocket*, THookSocketReason r, const UnicodeString& v) { ProxyStatusFilter(r, v); };
}

// Emptying SavedOnStatus makes a repeated call do nothing, so the error paths and the normal end
// may both come through here.
void TTCPBlockSocket::RestoreOwnerStatus() {
    if (SavedOnStatus) {
        OnStatus = SavedOnStatus;
        SavedOnStatus = nullptr;
    }
}

// Goes past the filter, which would drop HR_ResolvingEnd and would turn HR_ResolvingBegin into a
// report about the proxy's own address.
void TTCPBlockSocket::ReportToOwner(THookSocketReason reason, const UnicodeString& value) {
    if (SavedOnStatus) SavedOnStatus(this, reason, value);
}

// Sends the request in up to three pieces. RaiseIfError returns normally while RaiseExcept is off,
// so LastError is tested again after each piece and a failed send is not followed by the next one.
bool TTCPBlockSocket::HttpSendRequest(const UnicodeString& host, uint16_t port) {
    AnsiString asciiHost;
    if (!TryIdnToAscii(BracketIPv6(host), asciiHost)) {
        // A name without an ASCII form names no server to ask the proxy for;
        // it fails as any name without an address does.
        LastError = SockErrHostNotFound;
        RaiseIfError();
        return false;
    }
    // For host example.org and port 443 this sends "CONNECT example.org:443 HTTP/1.0". The header
    // stays open until the empty line sent last, which leaves room for the credentials.
    SendText("CONNECT " + asciiHost + ":" + std::to_string(port) + " HTTP/1.0\r\n");
    RaiseIfError();
    if (LastError != 0) return false;
    if (!HTTPTunnelUser.empty()) {
        // User and password are joined by a colon before encoding: "a" and "b" become "a:b" and
        // travel as "YTpi".
        SendText("Proxy-Authorization: Basic " +
                 Base64Encode(DefaultUnicodeToAnsi(HTTPTunnelUser) + ":" + DefaultUnicodeToAnsi(HTTPTunnelPass)) +
                 "\r\n");
        RaiseIfError();
        if (LastError != 0) return false;
    }
    SendText("\r\n");
    RaiseIfError();
    return LastError == 0;
}

// Leaves errors in LastError without raising them itself, so the callers can report first. A line
// that arrives but can't be read gives -1 with LastError still 0, which the callers' 200 to 299
// test then refuses.
int32_t TTCPBlockSocket::HttpReadStatus(uint32_t start, int32_t limit, AnsiString& reason) {
    const int32_t left = MsLeft(start, NowTick(), limit);
    if (left <= 0) {
        LastError = ETIMEDOUT;
        return -1;
    }
    const AnsiString line = TrimControls(ReceiveUntil(left, "\n"));
    if (LastError != 0) return -1;
    int32_t code = -1;
    // Works by fixed columns: in "HTTP/1.1 200 OK" the code stands at 9 to 11 and the reason
    // starts at 12. At least 12 characters are therefore needed before the code is cut out.
    if (line.size() > 11 && line.compare(0, 5, "HTTP/") == 0) {
        if (!TryStrToIntA(line.substr(9, 3), code)) code = -1;
    }
    reason = line.size() > 12 ? TrimControls(line.substr(12)) : AnsiString();
    return code;
}

bool TTCPBlockSocket::HttpReadHeaders(uint32_t start, int32_t limit) {
    // The bound is inclusive, so the largest allowed number of header lines may still be followed
    // by the empty line that ends them.
    for (int i = 0; i <= kHttpAnswerHeaderLinesMax; ++i) {
        // The remaining time is worked out again for each line from the same start, so many short
        // lines can't stretch the time-out.
        const int32_t left = MsLeft(start, NowTick(), limit);
        if (left <= 0) {
            LastError = ETIMEDOUT;
            return false;
        }
        const AnsiString line = TrimControls(ReceiveUntil(left, "\n"));
        if (LastError != 0) return false;
        // Reading must stop exactly at the empty line, since whatever follows it already belongs
        // to the tunnelled connection.
        if (line.empty()) return true;
    }
    LastError = ENOBUFS;  // an answer without end
    return false;
}

// Connects to the proxy with the filter in place, then asks for the tunnel and judges the answer
// with the owner's handler back. The filter covers only the TCP connect.
void TTCPBlockSocket::HttpConnect(const UnicodeString& host, const UnicodeString& port) {
    // The request line needs a number, so a service name is turned into its port before anything
    // is sent.
    const uint16_t portNumber = ResolvePortNumber(Narrow(port));
    const UnicodeString portText = DecimalU(portNumber);
    InstallProxyFilter();
    try {
        TSocksBlockSocket::ConnectTo(HTTPTunnelIP, HTTPTunnelPort);
    } catch (...) {
        // A failed connect may raise, and the filter would then stay installed after the attempt
        // was over.
        RestoreOwnerStatus();
        throw;
    }
    RestoreOwnerStatus();
    if (LastError != 0) return;
    TunnelOpen = false;
    const UnicodeString h = BracketIPv6(host);
    ReportStatus(HR_ResolvingBegin, h);
    TProxyReadScope scope(*this);
    // One deadline covers the whole answer, so a proxy that drips bytes
    // cannot hold the connect beyond it.
    const uint32_t start = NowTick();
    AnsiString reason;
    // Stays -1 when the request could not be sent; LastError then keeps the answer from being
    // judged at all.
    int32_t code = -1;
    if (HttpSendRequest(host, portNumber)) code = HttpReadStatus(start, HTTPTunnelTimeout, reason);
    ReportStatus(HR_ResolvingEnd, h);
    if (LastError == 0) {
        if (OnHTTPTunnelConnectAnswer) OnHTTPTunnelConnectAnswer(this, code, reason);
        // Any code outside 200 to 299 becomes ECONNREFUSED, so 407 and an unreadable status line
        // (-1) fail alike.
        if (code < 200 || code > 299) {
            LastError = ECONNREFUSED;
            // 504 means that the proxy answered but the server behind it did not, so it is
            // reported as an ordinary socket error and not as a proxy error.
            if (code == 504)
                ReportStatus(HR_Error, GetErrorDescEx());
            else if (OnProxyStatus)
                OnProxyStatus(this, spt_HttpProxy, HR_Error, GetErrorDescEx());
        } else {
            TunnelOpen = true;
            // Uses the same start as the status line: if that took 10 s of 30 s, the headers have
            // 20 s left.
            if (HttpReadHeaders(start, HTTPTunnelTimeout)) {
                ReportStatus(HR_Connect, h + u":" + portText);
                TunnelRemoteHost = host;
                TunnelRemotePort = portText;
            }
        }
    }
    // Raising comes last so that the handlers above have run and the tunnel fields are settled
    // before an exception leaves the method.
    RaiseIfError();
}

void TTCPBlockSocket::SocksConnect(const UnicodeString& host, const UnicodeString& port) {
    TSocksBlockSocket::ConnectTo(SocksIP, SocksPort);
    if (LastError == 0) {
        TProxyReadScope scope(*this);
        const uint32_t start = NowTick();
        // The steps run in order and the first failure skips the rest. Negotiation and reply share
        // one start, so SocksTimeout bounds both together and not each.
        bool ok = SocksNegotiateWithin(start, SocksTimeout) && SocksSendRequest(1, host, port) &&
                  SocksReadReplyWithin(start, SocksTimeout);
        // The general code is set only when no socket error explains the failure, so a time-out or
        // a reset stays visible.
        if (!ok && LastError == 0) LastError = kSocksNegotiationFailed;
        SocksLocalHost = SocksReplyHost;
        SocksLocalPort = SocksReplyPort;
        SocksRemoteHost = host;
        SocksRemotePort = port;
    }
    RaiseIfError();
    if (LastError == 0) ReportStatus(HR_Connect, host + u":" + port);
}

uint8_t TTCPBlockSocket::ProxyTcpStarted(uint8_t result) {
    if (result == 2) {
        proxyTcpPending_ = true;
        return 2;
    }
    proxyTcpPending_ = false;
    if (result != 0) return result;
    // The proxy took the connection at once: the negotiation still has to
    // run, so report "pending" and let the first check start it. A
    // connected socket is writable, so the owner's wait ends at once.
    AsyncStartTick = NowTick();
    // ProxyAsyncStart has already put the proxy's time-out into ConnectionTimeout, so this is the
    // proxy's limit and not the owner's.
    AsyncWaitTime = ConnectionTimeout;
    AsyncWaitEvents = kAsyncWaitWritable;
    return 2;
}

// Answers 0 without asking the base class when the connect had completed at once. The flag is
// cleared before the base check, so it is down even if that check raises.
uint8_t TTCPBlockSocket::ProxyTcpCheck(uint32_t now) {
    if (!proxyTcpPending_) return 0;
    proxyTcpPending_ = false;
    return TSocksBlockSocket::ConnectAsyncCheckAt(now);
}

// While the TCP connect is pending the base class decides what to wait for; otherwise only
// writability is awaited, to get the first check called.
uint8_t TTCPBlockSocket::ProxyTcpWaitAt(uint32_t now, int32_t limit) {
    if (proxyTcpPending_) return TSocksBlockSocket::ConnectAsyncWaitAt(now);
    return ProxyWaitOrTimeOut(MsLeft(AsyncStartTick, now, limit), kAsyncWaitWritable);
}

uint8_t TTCPBlockSocket::ProxyWaitOrTimeOut(int32_t left, uint8_t events) {
    if (left > 0) {
        AsyncWaitTime = left;
        AsyncWaitEvents = events;
        return 2;
    }
    LastError = ETIMEDOUT;
    RaiseIfError();
    return 1;
}

uint8_t TTCPBlockSocket::ProxyAsyncStart(uint8_t& state, int32_t timeout, const UnicodeString& proxyHost,
                                         const UnicodeString& proxyPort, const UnicodeString& host,
                                         const UnicodeString& port) {
    // The later checks receive no host or port, so the target is kept here for the request they
    // send.
    TargetHost = host;
    InstallProxyFilter();
    TargetPort = ResolvePortNumber(Narrow(port));
    state = 1;
    // Must be saved before the next line overwrites it. The base connect reads ConnectionTimeout,
    // which is how the proxy's time-out reaches it.
    SavedConnectionTimeout = ConnectionTimeout;
    ConnectionTimeout = timeout;
    try {
        return ProxyTcpStarted(TSocksBlockSocket::ConnectAsyncStart(proxyHost, proxyPort));
    } catch (...) {
        // Puts back the handler, the states and the time-out before the exception goes on, so the
        // next connect starts from the owner's settings.
        EndProxyAttempt();
        throw;
    }
}

uint8_t TTCPBlockSocket::HttpAsyncStart(const UnicodeString& host, const UnicodeString& port) {
    return ProxyAsyncStart(HttpAsyncState, HTTPTunnelTimeout, HTTPTunnelIP, HTTPTunnelPort, host, port);
}

uint8_t TTCPBlockSocket::HttpAsyncCheck(uint32_t now) {
    // State 1 finishes the TCP connect and sends the request; state 2 reads the answer. Each call
    // does one state, and a result of 2 sends the owner back to waiting with the new events and
    // time.
    if (HttpAsyncState == 1) {
        const int32_t elapsed = static_cast<int32_t>(TickElapsed(AsyncStartTick, now));
        // A negative span counts as run out, just like one that has reached the limit.
        if (elapsed < 0 || elapsed >= HTTPTunnelTimeout) {
            LastError = ETIMEDOUT;
            RaiseIfError();
            return 1;
        }
        if (ProxyTcpCheck(now) != 0) {
            RaiseIfError();
            return 1;
        }
        TunnelOpen = false;
        const UnicodeString h = BracketIPv6(TargetHost);
        if (OnProxyStatus) OnProxyStatus(this, spt_HttpProxy, HR_Connect, h);
        if (!HttpSendRequest(TargetHost, TargetPort)) return 1;
        // Takes a fresh tick because the handler and the sends above have used up time since now
        // was read.
        const int32_t left = MsLeft(AsyncStartTick, NowTick(), HTTPTunnelTimeout);
        if (left <= 0) {
            LastError = ETIMEDOUT;
            RaiseIfError();
            return 1;
        }
        ReportToOwner(HR_ResolvingBegin, h);
        HttpAsyncState = 2;
        AsyncWaitTime = left;
        AsyncWaitEvents = kAsyncWaitReadable;
        return 2;
    }
    if (HttpAsyncState != 2) throw Exception("Invalid http proxy async status");
    // ConnectionTimeout still holds the proxy's time-out in this state, so with the default 30000
    // the limit is 60000 ms, counted from AsyncStartTick.
    const int32_t limit = HTTPTunnelTimeout + ConnectionTimeout;
    const UnicodeString h = BracketIPv6(TargetHost);
    if (MsLeft(AsyncStartTick, now, limit) <= 0) {
        // Closes the HR_ResolvingBegin reported when the request was sent, so the owner sees the
        // pair even on a time-out.
        ReportToOwner(HR_ResolvingEnd, h);
        LastError = ETIMEDOUT;
        RaiseIfError();
        return 1;
    }
    AnsiString reason;
    int32_t code;
    {
        TProxyReadScope scope(*this);
        // The handler is taken out while the status line is read, so status events of that read
        // reach nobody. Both the normal and the exception path must put it back, or the attempt
        // would go on without its filter.
        THookSocketStatus filter = std::move(OnStatus);
        OnStatus = nullptr;
        try {
            code = HttpReadStatus(AsyncStartTick, limit, reason);
        } catch (...) {
            OnStatus = std::move(filter);
            throw;
        }
        OnStatus = std::move(filter);
    }
    if (LastError != 0) {
        const UnicodeString text = SocketErrorText(LastError);
        if (OnProxyStatus) OnProxyStatus(this, spt_HttpProxy, HR_Error, text);
        return 1;
    }
    ReportToOwner(HR_ResolvingEnd, h);
    if (OnHTTPTunnelConnectAnswer) OnHTTPTunnelConnectAnswer(this, code, reason);
    if (code >= 200 && code <= 299) {
        TunnelOpen = true;
        bool ok;
        {
            TProxyReadScope scope(*this);
            // The headers are measured against the same start and limit as the status line, so the
            // two share one time span.
            ok = HttpReadHeaders(AsyncStartTick, limit);
        }
        if (!ok) {
            const UnicodeString text = SocketErrorText(LastError);
            if (OnProxyStatus) OnProxyStatus(this, spt_HttpProxy, HR_Error, text);
            return 1;
        }
        if (OnProxyStatus) OnProxyStatus(this, spt_HttpProxy, HR_Connect, h);
        TunnelRemoteHost = TargetHost;
        TunnelRemotePort = DecimalU(TargetPort);
        RestoreOwnerStatus();
        return 0;
    }
    LastError = ECONNREFUSED;
    // Has to come before the 504 report: with the filter still in OnStatus, that error would go to
    // OnProxyStatus instead of the owner's handler.
    RestoreOwnerStatus();
    if (code == 504)
        ReportStatus(HR_Error, SocketErrorText(ECONNREFUSED));
    else if (OnProxyStatus)
        OnProxyStatus(this, spt_HttpProxy, HR_Error, SocketErrorText(ECONNREFUSED));
    return 1;
}

uint8_t TTCPBlockSocket::HttpAsyncWaitAt(uint32_t now) {
    if (HttpAsyncState == 1) return ProxyTcpWaitAt(now, HTTPTunnelTimeout);
    if (HttpAsyncState != 2) throw Exception("Invalid http proxy async status");
    // Uses the same sum as the check in state 2, so waiting and checking run out together.
    return ProxyWaitOrTimeOut(MsLeft(AsyncStartTick, now, HTTPTunnelTimeout + ConnectionTimeout), kAsyncWaitReadable);
}

uint8_t TTCPBlockSocket::SocksAsyncStart(const UnicodeString& host, const UnicodeString& port) {
    return ProxyAsyncStart(SocksAsyncState, SocksTimeout, SocksIP, SocksPort, host, port);
}

// The code is only a fallback: a socket error already in LastError is kept. Callers pass 0 when
// LastError is known to be set.
uint8_t TTCPBlockSocket::SocksAsyncFail(int32_t code) {
    if (LastError == 0) LastError = code;
    RaiseIfError();
    return 1;
}

uint8_t TTCPBlockSocket::SocksAsyncRequest() {
    if (!SocksSendRequest(1, TargetHost, DecimalU(TargetPort))) return SocksAsyncFail(kSocksNegotiationFailed);
    if (MsLeft(AsyncStartTick, NowTick(), SocksTimeout) <= 0) return SocksAsyncFail(ETIMEDOUT);
    // The negotiation is over, so the owner's own time-out applies again, and the clock restarts
    // below because the proxy now has to reach the target.
    ConnectionTimeout = SavedConnectionTimeout;
    SocksAsyncState = 4;
    AsyncWaitEvents = kAsyncWaitReadable;
    AsyncStartTick = NowTick();
    AsyncWaitTime = ConnectionTimeout;
    return 2;
}

// The states run 1 (TCP connect, greeting), 2 (method reply), 3 (authentication reply) and 4
// (connect reply). SOCKS4 goes from 1 straight to 4, and SOCKS5 without authentication skips 3.
uint8_t TTCPBlockSocket::SocksAsyncCheck(uint32_t now) {
    TProxyReadScope scope(*this);
    switch (SocksAsyncState) {
        case 1: {
            if (MsLeft(AsyncStartTick, now, SocksTimeout) <= 0) return SocksAsyncFail(ETIMEDOUT);
            if (ProxyTcpCheck(now) != 0) return SocksAsyncFail(ETIMEDOUT);
            if (OnProxyStatus) OnProxyStatus(this, spt_SocksProxy, HR_Connect, TargetHost);
            SocksActive = false;
            // SOCKS4 has no method selection, so the request is the first thing sent.
            if (SocksType == ST_Socks4) {
                SocksActive = true;
                return SocksAsyncRequest();
            }
            const AnsiString user = DefaultUnicodeToAnsi(SocksUsername);
            const AnsiString pass = DefaultUnicodeToAnsi(SocksPassword);
            // Checked before the first byte goes out, because each field later follows a single
            // length byte, which can't hold more than 255.
            if (user.size() > kSocksFieldMax || pass.size() > kSocksFieldMax)
                return SocksAsyncFail(kSocksNegotiationFailed);
            // Version 5, the number of methods, then the methods: 0 is no authentication, 2 is
            // user and password. The lengths are given explicitly because the zero byte would
            // otherwise end the literal early.
            SendText(user.empty() ? AnsiString("\x05\x01\x00", 3) : AnsiString("\x05\x02\x02\x00", 4));
            if (LastError != 0) return SocksAsyncFail(0);
            ReportToOwner(HR_ResolvingBegin, TargetHost);
            SocksAsyncState = 2;
            AsyncWaitEvents = kAsyncWaitReadable;
            AsyncWaitTime = MsLeft(AsyncStartTick, NowTick(), SocksTimeout);
            return 2;
        }
        case 2: {
            const int32_t left = MsLeft(AsyncStartTick, now, SocksTimeout);
            if (left <= 0) return SocksAsyncFail(ETIMEDOUT);
            // The method reply is exactly two bytes, the version and the chosen method.
            const AnsiString r = ReceiveExactText(2, left);
            if (LastError != 0) return SocksAsyncFail(0);
            const bool offeredAuth = !SocksUsername.empty();
            if (r.size() < 2 || r[0] != '\x05') return SocksAsyncFail(kSocksNegotiationFailed);
            // The proxy may choose no authentication even when credentials were offered; they are
            // then not sent.
            if (r[1] == '\x00') {
                SocksActive = true;
                return SocksAsyncRequest();
            }
            // Refuses a method that was not offered, including 2 when there is no user name, and
            // the 0xFF by which a proxy turns all methods down.
            if (r[1] != '\x02' || !offeredAuth) return SocksAsyncFail(kSocksNegotiationFailed);
            if (!SocksSendCredentials(DefaultUnicodeToAnsi(SocksUsername), DefaultUnicodeToAnsi(SocksPassword)))
                return SocksAsyncFail(0);
            const int32_t rest = MsLeft(AsyncStartTick, NowTick(), SocksTimeout);
            if (rest <= 0) return SocksAsyncFail(ETIMEDOUT);
            SocksAsyncState = 3;
            AsyncWaitEvents = kAsyncWaitReadable;
            AsyncWaitTime = rest;
            return 2;
        }
        case 3:
            if (MsLeft(AsyncStartTick, now, SocksTimeout) <= 0) return SocksAsyncFail(ETIMEDOUT);
            if (!SocksReadAuthReply(AsyncStartTick, SocksTimeout)) return SocksAsyncFail(kSocksNegotiationFailed);
            return SocksAsyncRequest();
        case 4:
            if (MsLeft(AsyncStartTick, now, ConnectionTimeout) <= 0) return SocksAsyncFail(ETIMEDOUT);
            if (!SocksReadReplyWithin(AsyncStartTick, ConnectionTimeout))
                return SocksAsyncFail(kSocksNegotiationFailed);
            // The reply names the address the proxy bound for this connection, which is kept as
            // the local end; the remote end is the target asked for.
            SocksLocalHost = SocksReplyHost;
            SocksLocalPort = SocksReplyPort;
            SocksRemoteHost = TargetHost;
            SocksRemotePort = DecimalU(TargetPort);
            return 0;
        default:
            throw Exception("Invalid http proxy async status");
    }
}

uint8_t TTCPBlockSocket::SocksAsyncWaitAt(uint32_t now) {
    int32_t limit;
    switch (SocksAsyncState) {
        // State 1 is apart from the others because it waits for the connect or for writability,
        // while the later states wait for bytes from the proxy.
        case 1: return ProxyTcpWaitAt(now, SocksTimeout);
        case 2:
        case 3: limit = SocksTimeout; break;
        case 4: limit = SocksTimeout + ConnectionTimeout; break;
        default: throw Exception("Invalid http proxy async status");
    }
    return ProxyWaitOrTimeOut(MsLeft(AsyncStartTick, now, limit), kAsyncWaitReadable);
}


// ---- Listening through SOCKS --------------------------------------------------------------

void TTCPBlockSocket::StartListen(int32_t backlog) {
    // Anything but a SOCKS proxy, an HTTP proxy included, listens directly on the socket itself.
    if (ProxyKind() != spt_SocksProxy) {
        TSocksBlockSocket::StartListen(backlog);
        return;
    }
    // The proxy listens for us; the request names where we are. A socket
    // bound to no address in particular (or to none yet) gives the
    // machine's name.
    UnicodeString address = LocalAddressText();
    if (address.empty() || address == u"0.0.0.0") address = LocalHostName();
    // Address and port are read before the connect below makes this socket the link to the proxy,
    // so they describe it as the owner bound it.
    const UnicodeString port = DecimalU(LocalPortNumber());
    TSocksBlockSocket::ConnectTo(SocksIP, SocksPort);
    if (LastError == 0) {
        // Only the first of the two BIND replies is read here; it tells where the proxy listens.
        // AcceptConnection reads the second.
        const bool ok = SocksNegotiate() && SocksSendRequest(2, address, port) && SocksReadReply();
        if (!ok && LastError == 0) LastError = ESRCH;
    }
    SocksLocalHost = SocksReplyHost == u"0.0.0.0" ? SocksIP : SocksReplyHost;
    SocksLocalPort = SocksReplyPort;
    // No peer is known yet; clearing these keeps a peer of an earlier connection from showing
    // until AcceptConnection fills them.
    SocksRemoteHost.clear();
    SocksRemotePort.clear();
    RaiseIfError();
    ReportStatus(HR_Listen, u"");
}

int32_t TTCPBlockSocket::AcceptConnection() {
    // Without an active negotiation there is no second reply to wait for, so the ordinary accept
    // is used.
    if (ProxyKind() != spt_SocksProxy || !SocksActive) return TSocksBlockSocket::AcceptConnection();
    // The proxy's second reply comes when a peer has connected to it.
    if (!SocksReadReply() && LastError == 0) LastError = ESRCH;
    SocksRemoteHost = SocksReplyHost;
    SocksRemotePort = SocksReplyPort;
    RaiseIfError();
    ReportStatus(HR_Accept, u"");
    // No new descriptor comes into being: the result and Handle are the same one, so closing
    // either ends both.
    return LastError == 0 ? Handle : -1;
}

}  // namespace nuv
