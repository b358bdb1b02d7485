/*
 * Carries a connection over one TCP socket whose waits run on one waiter. A connect first passes
 * through PrepareConnect, which records the calling thread as owner, releases the old descriptor
 * and puts the parameters on the socket. The socket then calls back into this class: a new
 * descriptor is registered with the waiter, its waits go through WaitHook, and proxy failures
 * become exceptions. Other threads may set flags, shut the descriptor down or signal the waiter,
 * but closing it is left to the owner. The last part reads a proxy address from the environment.
 */
#include "net/nuv_kav_conn_snps.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_sock.h"
#include "foundation/nuv_types.h"
#include "net/nuv_kav_conn_mk.h"
#include "net/nuv_kav_exception.h"
#include "net/nuv_snps_ssfpc.h"

namespace nuv {

namespace {

UnicodeString SocketErrorTextU(int32_t code) {
    return FormatSocketError(code, SystemCharsetToUnicode(OsErrorText(code)));
}

}  // namespace

// The hooks capture this object, so the socket must not call them once destruction has begun; the
// destructor clears them for that reason.
TKAVConnSNPS::TKAVConnSNPS(bool raiseOnPeerClose)
    : TKAVConnection(raiseOnPeerClose),
      Socket(std::make_unique<TTCPBlockSocket>()),
      Waiter(std::make_unique<TWaiter2Socket>(1)) {
    Socket->OnStatus = [this](TBlockSocket*, THookSocketReason r, const UnicodeString& v) {
        HandleSocketStatus(r, v);
    };
    Socket->OnProxyStatus = [this](TBlockSocket*, TSocketProxyType t, THookSocketReason r, const UnicodeString& v) {
        HandleProxyStatus(t, r, v);
    };
    Socket->OnHTTPTunnelConnectAnswer = [this](TBlockSocket*, int32_t code, const AnsiString& text) {
        HandleTunnelAnswer(code, text);
    };
    // The first argument of WaitHook is the event mask for the waiter: 1 for readable, 2 for
    // writable, 8 for a connect in progress.
    Socket->OnExtCanRead = [this](TBlockSocket*, uint32_t t, int32_t& err) { return WaitHook(1, t, err); };
    Socket->OnExtCanWrite = [this](TBlockSocket*, uint32_t t, int32_t& err) { return WaitHook(2, t, err); };
    Socket->OnExtCanConnect = [this](TBlockSocket*, uint32_t t, int32_t& err) { return WaitHook(8, t, err); };
    Socket->OnExtSocketCreated = [this](TBlockSocket*, int32_t fd) { HandleSocketCreated(fd); };
}

// The registration and the live descriptor are withdrawn first, while the descriptor is still
// open. Only then does the socket go, and the waiter goes last.
TKAVConnSNPS::~TKAVConnSNPS() {
    if (WaiterResource) {
        Waiter->Unregister(WaiterResource);
        WaiterResource = nullptr;
    }
    SetLiveFd(-1);
    // The socket's own hooks point here; none may run while it closes.
    Socket->OnStatus = nullptr;
    Socket->OnProxyStatus = nullptr;
    Socket->OnHTTPTunnelConnectAnswer = nullptr;
    Socket->OnExtCanRead = nullptr;
    Socket->OnExtCanWrite = nullptr;
    Socket->OnExtCanConnect = nullptr;
    Socket->OnExtSocketCreated = nullptr;
    Socket.reset();
    Waiter.reset();
}

// ---- Primitives ------------------------------------------------------------

bool TKAVConnSNPS::IsOpen() { return Socket->Handle != -1; }
bool TKAVConnSNPS::IsSocketOpen() { return Socket->Handle != -1; }

UnicodeString TKAVConnSNPS::WriteErrorText() { return SocketErrorTextU(LastSendError); }
UnicodeString TKAVConnSNPS::ReadErrorText() { return SocketErrorTextU(LastReceiveError); }

uint8_t TKAVConnSNPS::Receive(void* buffer, int32_t length, int32_t& count) {
    count = 0;
    // Held bytes are handed out alone, without reading the socket in the same call. With 10 bytes
    // held and a length of 8, the first call gives 8, the second gives 2, and the third goes to
    // the socket.
    AnsiString& held = Socket->LineBuffer;
    if (!held.empty() && length > 0) {
        const int32_t n = std::min<int32_t>(length, static_cast<int32_t>(held.size()));
        std::memcpy(buffer, held.data(), static_cast<size_t>(n));
        held.erase(0, static_cast<size_t>(n));
        count = n;
        LastReceiveError = 0;
        return KAV_IO_OK;
    }
    int32_t n = Socket->ReceiveBytes(buffer, length);
    LastReceiveError = Socket->LastError;
    if (LastReceiveError == 0) {
        count = n > 0 ? n : 0;
        return KAV_IO_OK;
    }
    // Nothing to read yet is no failure: the caller gets KAV_IO_OK with a count of 0, and the code
    // is cleared so that ReadErrorText does not report it.
    if (LastReceiveError == EAGAIN || LastReceiveError == EWOULDBLOCK) {
        LastReceiveError = 0;
        return KAV_IO_OK;
    }
    if (LastReceiveError == ECONNRESET) return KAV_IO_PEER_CLOSED;
    return KAV_IO_ERROR;
}

// A plain non-blocking send: a full socket buffer gives a short count and
// the caller waits on the connection's waiter within its own deadline, so a
// wake-up during a blocked write is harmless.
uint8_t TKAVConnSNPS::Send(const void* buffer, int32_t length, int32_t& count) {
    count = 0;
    if (length <= 0) return KAV_IO_OK;
    // The exchange takes the stop as it tests it, so one stop fails one Send. An empty send has
    // returned above and leaves the flag standing.
    if (Socket->StopFlag.exchange(false)) {
        LastSendError = ECONNABORTED;
        return KAV_IO_ERROR;
    }
    LastSendError = SockSend(Socket->Handle, buffer, length, 0, count);
    // SockSend works on the bare descriptor and bypasses the socket object, so the code is copied
    // there for LastSocketError to find.
    Socket->LastError = LastSendError;
    if (LastSendError == 0) return KAV_IO_OK;
    if (LastSendError == ECONNRESET || LastSendError == EPIPE) return KAV_IO_PEER_CLOSED;
    return KAV_IO_ERROR;
}

// Until the first connect no owner is recorded, and whichever thread asks counts as the owner.
bool TKAVConnSNPS::OnOwnerThread() const {
    const std::thread::id owner = owner_;
    return owner == std::thread::id() || owner == std::this_thread::get_id();
}

// StopFromOtherThread holds the same lock across its shutdown, so clearing the descriptor here
// waits until a shutdown already under way is over.
void TKAVConnSNPS::SetLiveFd(int32_t fd) {
    std::lock_guard<std::mutex> guard(liveFdLock_);
    liveFd_ = fd;
}

// The flag and the shutdown come before the signal, so an owner woken by it already finds the
// connection stopped. A shutdown does not free the descriptor number; that remains for the owner
// to do.
void TKAVConnSNPS::StopFromOtherThread() {
    Socket->StopFlag = true;
    {
        std::lock_guard<std::mutex> guard(liveFdLock_);
        if (liveFd_ >= 0) ::shutdown(liveFd_, SHUT_RDWR);
    }
    Waiter->Signal();
}

// The waiter must let go of the descriptor before it is closed, otherwise it would keep watching a
// number the system may give to something else. A second call finds no registration and skips that
// step.
void TKAVConnSNPS::DetachSocket() {
    if (WaiterResource) {
        Waiter->Unregister(WaiterResource);
        WaiterResource = nullptr;
    }
    SetLiveFd(-1);
    Socket->CloseConnection();
}

void TKAVConnSNPS::CloseSocket() {
    if (!OnOwnerThread()) {
        StopFromOtherThread();
        return;
    }
    DetachSocket();
    ResetState();
}

// Unlike CloseSocket this leaves the connection state as it is and sets the stop flag, so a later
// Send fails with ECONNABORTED. The flag must follow DetachSocket as the last step, and it stays
// until a Send takes it or ApplyConnectionParams clears it.
void TKAVConnSNPS::AbortSocket() {
    if (!OnOwnerThread()) {
        StopFromOtherThread();
        return;
    }
    DetachSocket();
    Socket->StopFlag = true;
}

AnsiString TKAVConnSNPS::PeerAddressText() {
    // Through a proxy the peer would be the proxy, not the server.
    if (!Socket->SocksIP.empty() || !Socket->HTTPTunnelIP.empty()) return AnsiString();
    SocketAddress a{};
    // A closed socket or a failed lookup gives the same empty text as a proxy does, so an empty
    // result does not tell the cases apart.
    if (Socket->Handle == -1 || SockPeerName(Socket->Handle, a) != 0) return AnsiString();
    return SocketAddressText(a);
}

TWaiterResult TKAVConnSNPS::Wait(int32_t ms) { return Waiter->WaitForSignal(ms); }
TWaiterResult TKAVConnSNPS::WaitReadable(int32_t ms) { return WaitFor(ms, 1); }
// The mask 3 joins the read and write bits, so arriving data also ends this wait and a caller must
// not take wr_Descriptor as proof that it can write.
TWaiterResult TKAVConnSNPS::WaitWritable(int32_t ms) { return WaitFor(ms, 3); }

TWaiterResult TKAVConnSNPS::WaitFor(int32_t ms, uint8_t events) {
    // Without a descriptor there is nothing to wait for; the caller's next
    // transfer reports the closed socket.
    if (!WaiterResource) return wr_Error;
    // Bytes the socket kept behind a proxy's reply are ready to be read.
    if ((events & WaiterReadBits) != 0 && !Socket->LineBuffer.empty()) return wr_Descriptor;
    Waiter->SetEvents(WaiterResource, events);
    TWaiter2WaitParams p{nullptr, nullptr, this, ms, 1};
    return Waiter->WaitEx(p);
}

// The stop flag is set only during a blocking connect; at other times the next Send would take it
// and fail, although a wake is meant to end just a wait. wokenInConnect_ is set before the flag,
// so that a connect stopped by the flag can already see that a wake was the reason.
void TKAVConnSNPS::Wake() {
    if (Connecting) {
        wokenInConnect_ = true;
        Socket->StopFlag = true;
    }
    Waiter->Signal();
}

void TKAVConnSNPS::ClearWake() { Waiter->ClearSignal(); }
int32_t TKAVConnSNPS::LastSocketError() { return Socket->LastError; }

// Only wr_Descriptor counts as success. The other results become socket error codes, and EINTR in
// particular is how HandleProxyStatus and ConnectBlocking recognize a wake.
bool TKAVConnSNPS::WaitHook(uint8_t mask, uint32_t timeout, int32_t& err) {
    if (!WaiterResource) {
        err = EBADF;
        return false;
    }
    // The largest unsigned value is passed on as -1, a wait without limit. Other values are capped
    // before the cast to a signed number: 3000000000 cast as it is would become -1294967296.
    int32_t ms = timeout == 0xFFFFFFFFu ? -1
                                        : static_cast<int32_t>(std::min<uint32_t>(timeout, WaiterMaxTimeoutMs));
    Waiter->SetEvents(WaiterResource, mask);
    TWaiter2WaitParams p{nullptr, nullptr, this, ms, 1};
    switch (Waiter->WaitEx(p)) {
        case wr_Timeout: err = ETIMEDOUT; return false;
        case wr_Descriptor: err = 0; return true;
        case wr_Interrupt: err = EINTR; return false;
        case wr_Error: err = Waiter->LastError(); return false;
    }
    err = EINVAL;
    return false;
}

// Runs for each descriptor the socket creates. The registration of the previous one is dropped
// first, so that the waiter watches just the current one.
void TKAVConnSNPS::HandleSocketCreated(int32_t descriptor) {
    if (WaiterResource) {
        Waiter->Unregister(WaiterResource);
        WaiterResource = nullptr;
    }
    WaiterResource = Waiter->Register(this, descriptor);
    SetLiveFd(descriptor);
}

// ---- Reports ---------------------------------------------------------------

void TKAVConnSNPS::HandleSocketStatus(THookSocketReason reason, const UnicodeString& value) {
    if (reason == HR_ResolvingBegin) {
        // The event names the server the connection is for, taken from Host and Port, and not the
        // text the socket passed along.
        if (OnConnecting) OnConnecting(Host, Port);
    } else if (reason == HR_Error) {
        if (OnSocketError) OnSocketError(value);
    }
}

// The proxy's kind, host and port are read back from the socket's own fields, which
// ApplyConnectionParams filled; the value is used only as the error text.
void TKAVConnSNPS::HandleProxyStatus(TSocketProxyType type, THookSocketReason reason, const UnicodeString& value) {
    uint8_t kind = KAV_PROXY_TYPE_NONE;
    UnicodeString host, port;
    if (type == spt_HttpProxy) {
        kind = KAV_PROXY_TYPE_HTTP;
        host = Socket->HTTPTunnelIP;
        port = Socket->HTTPTunnelPort;
    } else if (type == spt_SocksProxy) {
        kind = Socket->SocksType == ST_Socks5 ? KAV_PROXY_TYPE_SOCKS5 : KAV_PROXY_TYPE_SOCKS4;
        host = Socket->SocksIP;
        port = Socket->SocksPort;
    }
    switch (reason) {
        case HR_ResolvingBegin:
            if (OnProxyConnecting) {
                int32_t p = 0;
                // A port text that is not a number is reported as 0, and the event still fires.
                if (!TryStrToIntU(port, p)) p = 0;
                OnProxyConnecting(kind, host, p);
            }
            break;
        case HR_Connect:
            if (OnProxyConnected) OnProxyConnected();
            break;
        case HR_Error:
            // A wake ends a blocking connect as interrupted, whichever step
            // it stopped (ConnectBlocking raises that); EINTR only ever comes
            // from a wait the waiter's signal ended.
            if (Connecting && (Socket->LastError == EINTR ||
                               (Socket->LastError == ECONNABORTED && wokenInConnect_)))
                break;
            RaiseProxyConnectError(kind, value);
        default:
            break;
    }
}

// Answers from 200 to 299 let the connect go on. Others close the socket before the exception
// leaves: 407 is reported as a proxy failure, 503 as a failure to reach the server.
void TKAVConnSNPS::HandleTunnelAnswer(int32_t code, const AnsiString& text) {
    if (code >= 200 && code <= 299) return;
    DetachSocket();
    const UnicodeString msg = u"HTTP Proxy error " + IntToStrU(code) + u": " + Converter->AnsiToUnicode(text);
    // 503 and 504: the proxy was reached, the server behind it was not.
    if (code == 503 || code == 504) RaiseConnectError(msg);
    RaiseProxyConnectError(KAV_PROXY_TYPE_HTTP, msg);
}

// The code arrives by value and its text is made before DetachSocket, so closing the socket cannot
// change which error is reported.
void TKAVConnSNPS::RaiseConnectFailure(int32_t code, const char* prefix) {
    if (code == 0) return;
    UnicodeString text = SocketErrorTextU(code);
    if (prefix) text = WidenA(prefix) + u" " + text;
    DetachSocket();
    RaiseConnectError(text);
}

// ---- Connecting ------------------------------------------------------------

void TKAVConnSNPS::PrepareConnect() {
    owner_ = std::this_thread::get_id();
    DetachSocket();
    ResetState();
    DetachSocket();
    ApplyConnectionParams(*Socket, Params);
}

// The socket is non-blocking, so ConnectTo blocks only inside the wait hooks, where a Wake can
// reach it. OnSocketError is set aside during the connect, so a failure reaches the caller as an
// exception and not through that event as well.
void TKAVConnSNPS::ConnectBlocking() {
    PrepareConnect();
    Socket->SetNonBlocking(true);
    const bool savedRaise = Socket->RaiseExcept;
    Socket->RaiseExcept = false;
    TOnText savedOnSocketError = std::move(OnSocketError);
    OnSocketError = nullptr;
    struct Restore {
        TKAVConnSNPS& c;
        bool raise;
        TOnText& handler;
        // Runs also when a hook throws out of ConnectTo, as a refused tunnel does, so the handler
        // is put back and Connecting cleared on every way out.
        ~Restore() {
            c.Connecting = false;
            c.Socket->RaiseExcept = raise;
            c.OnSocketError = std::move(handler);
        }
    };
    {
        Restore restore{*this, savedRaise, savedOnSocketError};
        // Cleared before Connecting is set: Wake writes this flag only while Connecting is set, so
        // what is dropped here can only be left over from an earlier connect.
        wokenInConnect_ = false;
        Connecting = true;
        Socket->ConnectTo(Host, IntToStrU(Port));
    }
    // A wake that lands between two steps of a proxy exchange stops the next
    // transfer (ECONNABORTED) rather than a wait (EINTR): the connect was
    // interrupted all the same and says so with the same text.
    if (wokenInConnect_.exchange(false) && Socket->LastError == ECONNABORTED) Socket->LastError = EINTR;
    const int32_t e = Socket->LastError;
    // EINTR is let through at this point; LastError is looked at once more after SetNoDelay.
    if (e != 0 && e != EINTR) RaiseConnectFailure(e, nullptr);
    Socket->SetNoDelay(true);
    RaiseConnectFailure(Socket->LastError, "SynaSock.TcpNoDelay:");
    if (OnConnected) OnConnected();
}

// Connecting stays unset here, so a Wake during an asynchronous connect only signals the waiter
// and does not raise the stop flag.
uint8_t TKAVConnSNPS::ConnectAsyncStart() {
    Socket->ConnectAsyncReset();
    PrepareConnect();
    Socket->SetNonBlocking(true);
    return Socket->ConnectAsyncStart(Host, IntToStrU(Port));
}

uint8_t TKAVConnSNPS::ConnectAsyncPoll(uint32_t now) {
    return AsyncReady ? Socket->ConnectAsyncCheck() : Socket->ConnectAsyncWaitAt(now);
}

uint8_t TKAVConnSNPS::ConnectAsyncWaitAt(uint32_t now) { return Socket->ConnectAsyncWaitAt(now); }
void TKAVConnSNPS::ConnectAsyncReset() { Socket->ConnectAsyncReset(); }
void TKAVConnSNPS::ConnectAsyncReportError(int32_t code) { Socket->ConnectAsyncReportError(code); }
int32_t TKAVConnSNPS::ConnectWaitMs() { return Socket->AsyncWaitTime; }
uint8_t TKAVConnSNPS::ConnectWaitEvents() { return Socket->AsyncWaitEvents; }

// The settings reach the socket at once and again in PrepareConnect. Because ApplyConnectionParams
// also clears the stop flag, a call here takes back a pending stop.
void TKAVConnSNPS::SetConnectionParams(const TKAVConnectionParams& params) {
    TKAVConnection::SetConnectionParams(params);
    ApplyConnectionParams(*Socket, params);
}

// ---- System proxy ----------------------------------------------------------

UnicodeString TKAVConnSNPS::GetSystemProxyText() {
    const char* v = std::getenv("HTTP_PROXY");
    // A variable that is set but empty counts as unset, so an empty HTTP_PROXY still lets
    // http_proxy speak.
    if (!v || !*v) v = std::getenv("http_proxy");
    if (!v) return UnicodeString();
    return SystemCharsetToUnicode(v);
}

namespace {

int HexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// %XX escapes of a URL's user part; false on a broken escape.
bool PercentDecode(const UnicodeString& in, UnicodeString& out) {
    // Bytes are gathered and converted together, since one character may span several escapes: in
    // a UTF-8 system "%C3%A4" must become a single letter, not two.
    AnsiString bytes;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == u'%') {
            // Both hex digits must lie inside the text: in "a%41" the last one is at index 3 of 4
            // and passes, while "a%4" is refused.
            if (i + 2 >= in.size()) return false;
            const int h = HexValue(in[i + 1]), l = HexValue(in[i + 2]);
            if (h < 0 || l < 0) return false;
            bytes.push_back(static_cast<char>(h * 16 + l));
            i += 2;
        } else if (in[i] < 0x80) {
            bytes.push_back(static_cast<char>(in[i]));
        } else {
            // Units beyond ASCII were converted from the environment already.
            out += SystemCharsetToUnicode(bytes);
            bytes.clear();
            out.push_back(in[i]);
        }
    }
    out += SystemCharsetToUnicode(bytes);
    return true;
}

// Refuses signs and blanks, and more than five digits, so the number is at most 99999. The caller
// still has to check the port range.
bool AllDigits(const UnicodeString& s) {
    if (s.empty() || s.size() > 5) return false;
    for (char16_t c : s)
        if (c < u'0' || c > u'9') return false;
    return true;
}

}  // namespace

TKAVSystemProxyResult TKAVConnSNPS::ReadSystemProxy(TKAVSystemProxy& proxy) {
    UnicodeString v = TrimU(GetSystemProxyText());
    if (v.empty()) return ksp_None;
    if (v.size() >= 7 && AsciiUpperU(v.substr(0, 7)) == u"HTTP://") {
        v.erase(0, 7);
    } else if (v.find(u"://") != UnicodeString::npos) {
        return ksp_Invalid;  // another scheme: this is no HTTP proxy
    }
    // Only a lone slash may follow the port; a path names no proxy.
    const size_t slash = v.find(u'/');
    if (slash != UnicodeString::npos) {
        if (slash + 1 != v.size()) return ksp_Invalid;
        v.erase(slash);
    }
    UnicodeString user, password;
    // The last @ separates the credentials, so "u:p@ss@host:80" still gives the password p@ss.
    const size_t at = v.rfind(u'@');
    if (at != UnicodeString::npos) {
        const UnicodeString cred = v.substr(0, at);
        v.erase(0, at + 1);
        const size_t colon = cred.find(u':');
        // Without a colon, npos makes substr take the whole part as the user name, and the
        // password stays empty.
        if (!PercentDecode(cred.substr(0, colon), user)) return ksp_Invalid;
        if (colon != UnicodeString::npos && !PercentDecode(cred.substr(colon + 1), password)) return ksp_Invalid;
    }
    UnicodeString host, portText;
    if (!v.empty() && v[0] == u'[') {
        const size_t close = v.find(u']');
        // For "[::1]:3128" the bracket closes at index 4 and the colon must stand at 5; the host
        // is the 3 units from index 1 and the port starts at 6.
        if (close == UnicodeString::npos || close + 1 >= v.size() || v[close + 1] != u':') return ksp_Invalid;
        host = v.substr(1, close - 1);
        portText = v.substr(close + 2);
    } else {
        const size_t colon = v.find(u':');
        // A second colon means an IPv6 address without brackets, where the port could not be told
        // from the address.
        if (colon == UnicodeString::npos || v.find(u':', colon + 1) != UnicodeString::npos) return ksp_Invalid;
        host = v.substr(0, colon);
        portText = v.substr(colon + 1);
    }
    int32_t port = 0;
    if (host.empty() || !AllDigits(portText) || !TryStrToIntU(portText, port) || port < 1 || port > 65535)
        return ksp_Invalid;
    proxy.Host = host;
    proxy.Port = port;
    proxy.User = user;
    proxy.Password = password;
    return ksp_Found;
}

// On false both output arguments are left untouched. Credentials found in the environment are
// dropped here.
bool TKAVConnSNPS::ParseSystemProxy(UnicodeString& host, int32_t& port) {
    TKAVSystemProxy p;
    if (ReadSystemProxy(p) != ksp_Found) return false;
    host = p.Host;
    port = p.Port;
    return true;
}

void ApplyConnectionMaker(TKAVConnection& connection, const TKAVConnectionMaker& maker, uint8_t useProxy) {
    // The record starts from its defaults, without a proxy and with zero time-outs, so nothing of
    // an earlier connection's settings can slip in.
    TKAVConnectionParams params;
    maker.FillConnectionParams(params, useProxy);
    connection.SetConnectionParams(params);
}

}  // namespace nuv
