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

namespace nuv {

namespace {

UnicodeString Widen(const AnsiString& s) {
    UnicodeString r;
    r.reserve(s.size());
    for (char c : s) r.push_back(static_cast<unsigned char>(c));
    return r;
}

// Units up to U+00FF become their byte, others '?' (ports and address
// literals are ASCII; host names go through IDNA instead).
AnsiString Narrow(const UnicodeString& s) {
    AnsiString r;
    r.reserve(s.size());
    for (char16_t c : s) r.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
    return r;
}

UnicodeString DecimalU(int64_t v) { return Widen(std::to_string(v)); }

UnicodeString SocketErrorText(int32_t code) { return FormatSocketError(code, Widen(OsErrorText(code))); }

uint32_t HookTimeout(int32_t ms) { return ms < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(ms); }

// Option kinds.
constexpr uint8_t kOptLinger = 0;
constexpr uint8_t kOptNonBlocking = 3;
constexpr uint8_t kOptNoDelay = 6;
constexpr uint8_t kOptReuseAddress = 7;
constexpr uint8_t kOptIPv6Only = 12;

// Rounds of DiscardInput at most; a peer that keeps sending does not hold
// up a close.
constexpr int kDiscardRounds = 64;

}  // namespace

int32_t AddressFamilyOf(TSocketFamily f) {
    switch (f) {
        case SF_IP4: return AF_INET;
        case SF_IP6: return AF_INET6;
        default: return AF_UNSPEC;
    }
}

// ---- Life cycle ---------------------------------------------------------------

TBlockSocket::TBlockSocket() = default;

TBlockSocket::TBlockSocket(const AnsiString& /*stub*/) {}

TBlockSocket::~TBlockSocket() {
    // A subclass closes in its own destructor (where its override still
    // runs); this catches a descriptor left behind.
    if (Handle != -1) AbortConnection();
}

void TBlockSocket::SetFamily(TSocketFamily f) {
    family_ = f;
    SavedFamily = f;
}

void TBlockSocket::ReportStatus(THookSocketReason reason, const UnicodeString& value) {
    if (OnStatus) OnStatus(this, reason, value);
}

uint32_t TBlockSocket::NowTick() { return GetTickMs(); }

// ---- Handles and options -------------------------------------------------------

void TBlockSocket::CloseConnection() { AbortConnection(); }

void TBlockSocket::AbortConnection() {
    if (Handle != -1) {
        SockCloseFd(Handle);
        Handle = -1;
    }
    queuedOptions_.clear();
    family_ = SavedFamily;
    ReportStatus(HR_SocketClose, u"");
}

void TBlockSocket::AttachHandle(int32_t descriptor) {
    Handle = descriptor;
    ReadAddresses();
    UsesIPv6 = AddressFamily(RemoteAddress) == AF_INET6;
}

void TBlockSocket::ApplyOption(const TSynaOption& o) {
    switch (o.Kind) {
        case kOptLinger: {
            linger l{};
            l.l_onoff = o.Flag ? 1 : 0;
            l.l_linger = o.Value / 1000;
            SockSetOpt(Handle, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
            break;
        }
        case kOptNonBlocking: {
            NonBlocking = o.Flag;
            int on = o.Flag ? 1 : 0;
            SockIoctl(Handle, FIONBIO, &on);
            break;
        }
        case kOptNoDelay: {
            int on = o.Flag ? 1 : 0;
            SockSetOpt(Handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            break;
        }
        case kOptReuseAddress: {
            int on = o.Flag ? 1 : 0;
            SockSetOpt(Handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
            break;
        }
        case kOptIPv6Only: {
            // A binding asked to be IPv6-only gets exactly that.
            if (UsesIPv6) {
                int on = o.Flag ? 1 : 0;
                SockSetOpt(Handle, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
            }
            break;
        }
        default: break;
    }
}

void TBlockSocket::QueueOption(const TSynaOption& o) {
    if (Handle == -1)
        queuedOptions_.push_back(o);
    else
        ApplyOption(o);
}

void TBlockSocket::SetNonBlocking(bool flag) { QueueOption({kOptNonBlocking, flag, 0}); }
void TBlockSocket::SetReuseAddress(bool flag) { QueueOption({kOptReuseAddress, flag, 0}); }
void TBlockSocket::SetNoDelay(bool flag) { QueueOption({kOptNoDelay, flag, 0}); }
void TBlockSocket::SetIPv6Only(bool flag) { QueueOption({kOptIPv6Only, flag, 0}); }
void TBlockSocket::SetLingerOption(bool flag, int32_t ms) { QueueOption({kOptLinger, flag, ms}); }

void TBlockSocket::ClearLastError() {
    LastError = 0;
    LastErrorDesc.clear();
}

// ---- Errors -------------------------------------------------------------------

// The would-block codes come with every empty poll of a non-blocking
// socket; their fixed texts are copied into the kept buffer so that polling
// allocates nothing once the buffer has grown.
void TBlockSocket::AssignErrorDesc() {
    if (LastError == EAGAIN || LastError == EINPROGRESS) {
        static const UnicodeString wouldBlock = Widen(GetErrorDesc(EAGAIN));
        static const UnicodeString inProgress = Widen(GetErrorDesc(EINPROGRESS));
        LastErrorDesc.assign(LastError == EAGAIN ? wouldBlock : inProgress);
    } else {
        LastErrorDesc = GetErrorDescEx();
    }
}

int32_t TBlockSocket::CheckResult(int32_t result) {
    const int saved = errno;
    ClearLastError();
    if (result == -1) {
        LastError = saved;
        AssignErrorDesc();
    }
    return LastError;
}

void TBlockSocket::RaiseIfError() {
    AssignErrorDesc();
    if (LastError == 0 || LastError == EAGAIN || LastError == EINPROGRESS) return;
    ReportStatus(HR_Error, SocketErrorText(LastError));
    if (RaiseExcept) throw ESynapseError(FormatSocketErrorCodeA(LastError), LastError, OsErrorText(LastError));
}

AnsiString TBlockSocket::GetErrorDesc(int32_t code) {
    struct Entry {
        int32_t code;
        const char* text;
    };
    static const Entry kTable[] = {
        {-7, "Host not found"},
        {-6, "Valid name, no data record of requested type"},
        {-5, "Disconnect"},
        {-4, "Winsock not initialized"},
        {-3, "Winsock DLL cannot support this application"},
        {-2, "Network subsystem is unusable"},
        {-1, "Too many processes"},
        {ENOENT, "Non authoritative - host not found"},
        {ESRCH, "Non recoverable error"},
        {EINTR, "Interrupted system call"},
        {EBADF, "Bad file descriptor"},
        {EACCES, "Permission denied"},
        {EFAULT, "Bad address"},
        {EINVAL, "Invalid argument"},
        {EMFILE, "Too many open files"},
        {EAGAIN, "Operation would block"},
        {EINPROGRESS, "Operation now in progress"},
        {EALREADY, "Operation already in progress"},
        {ENOTSOCK, "Socket operation on nonsocket"},
        {EDESTADDRREQ, "Destination address required"},
        {EMSGSIZE, "Message too long"},
        {EPROTOTYPE, "Protocol wrong type for Socket"},
        {ENOPROTOOPT, "Protocol not available"},
        {EPROTONOSUPPORT, "Protocol not supported"},
        {ESOCKTNOSUPPORT, "Socket not supported"},
        {EOPNOTSUPP, "Operation not supported on Socket"},
        {EPFNOSUPPORT, "Protocol family not supported"},
        {EAFNOSUPPORT, "Address family not supported"},
        {EADDRINUSE, "Address already in use"},
        {EADDRNOTAVAIL, "Can't assign requested address"},
        {ENETDOWN, "Network is down"},
        {ENETUNREACH, "Network is unreachable"},
        {ENETRESET, "Network dropped connection on reset"},
        {ECONNABORTED, "Software caused connection abort"},
        {ECONNRESET, "Connection reset by peer"},
        {ENOBUFS, "No Buffer space available"},
        {EISCONN, "Socket is already connected"},
        {ENOTCONN, "Socket is not connected"},
        {ESHUTDOWN, "Can't send after Socket shutdown"},
        {ETOOMANYREFS, "Too many references:can't splice"},
        {ETIMEDOUT, "Connection timed out"},
        {ECONNREFUSED, "Connection refused"},
        {ELOOP, "Too many levels of symbolic links"},
        {ENAMETOOLONG, "File name is too long"},
        {EHOSTDOWN, "Host is down"},
        {EHOSTUNREACH, "No route to host"},
        {ENOTEMPTY, "Directory is not empty"},
        {EUSERS, "Too many users"},
        {EDQUOT, "Disk quota exceeded"},
        {ESTALE, "Stale NFS file handle"},
        {EREMOTE, "Too many levels of remote in path"},
    };
    if (code == 0) return {};
    for (const auto& e : kTable)
        if (e.code == code) return e.text;
    return "Other socket error (" + std::to_string(code) + ")";
}

UnicodeString TBlockSocket::GetErrorDescEx() { return Widen(GetErrorDesc(LastError)); }

bool TBlockSocket::CheckStopFlag() {
    if (!StopFlag.exchange(false)) return false;
    LastError = ECONNABORTED;
    RaiseIfError();
    return true;
}

// ---- Resolving and creating -----------------------------------------------------

void TBlockSocket::ResolveAddress(const UnicodeString& host, const UnicodeString& port, SocketAddress& a) {
    ReportStatus(HR_ResolvingBegin, host + u":" + port);
    ClearLastError();
    ClearAddress(a);
    TSocketFamily f = family_;
    if (Handle == -1 && family_ == SF_Any) {
        const AnsiString h = Narrow(host);
        if (IsIPv4Text(h))
            f = SF_IP4;
        else if (IsIPv6Text(h))
            f = SF_IP6;
    }
    AnsiString ascii;
    if (!TryIdnToAscii(host, ascii)) {
        // A name that cannot be written in ASCII has no address.
        LastError = SockErrHostNotFound;
    } else {
        LastError = FillSocketAddress(a, ascii, Narrow(port), AddressFamilyOf(f), ProtocolCode(),
                                      SocketTypeCode(), PreferIP4);
        if (LastError != 0) {
            const uint16_t keepPort = a.in4.sin_port;
            ClearAddress(a);
            a.in4.sin_port = keepPort;
        }
    }
    ReportStatus(HR_ResolvingEnd, Widen(SocketAddressText(a)) + u":" + DecimalU(SocketAddressPort(a)));
}

void TBlockSocket::CreateHandle(const SocketAddress& a) {
    StopFlag = false;
    ClearLastError();
    if (Handle != -1) return;
    LineBuffer.clear();
    UsesIPv6 = AddressFamily(a) == AF_INET6;
    int32_t h = SockCreate(AddressFamily(a), SocketTypeCode(), ProtocolCode());
    if (h == -1) {
        LastError = SocketLastError();
    } else {
        Handle = h;
        if (OnExtSocketCreated) OnExtSocketCreated(this, Handle);
    }
    RaiseIfError();
    if (LastError != 0) return;
    ReportStatus(HR_SocketCreate, UsesIPv6 ? u"IPv6" : u"IPv4");
    std::vector<TSynaOption> pending;
    pending.swap(queuedOptions_);
    for (const auto& o : pending) ApplyOption(o);
}

void TBlockSocket::ReadAddresses() {
    ReadLocalAddress();
    SockPeerName(Handle, RemoteAddress);
}

void TBlockSocket::ReadLocalAddress() { SockLocalName(Handle, LocalAddress); }

// ---- Connecting -----------------------------------------------------------------

void TBlockSocket::ConnectTo(const UnicodeString& host, const UnicodeString& port) {
    SocketAddress a;
    ResolveAddress(host, port, a);
    // Port 0 names no service to connect to.
    if (LastError == 0 && SocketAddressPort(a) == 0) LastError = EINVAL;
    if (LastError == 0) {
        if (Handle == -1) CreateHandle(a);
        if (LastError == 0 && ConnectionTimeout <= 0) {
            CheckResult(SockConnect(Handle, a));
        } else if (LastError == 0) {
            const bool savedNonBlocking = NonBlocking;
            SetNonBlocking(true);
            try {
                CheckResult(SockConnect(Handle, a));
                if (LastError == EAGAIN || LastError == EINPROGRESS) {
                    if (WaitConnected(ConnectionTimeout)) {
                        int err = 0;
                        socklen_t len = sizeof(err);
                        int32_t r = SockGetOpt(Handle, SOL_SOCKET, SO_ERROR, &err, len);
                        CheckResult(r);
                        if (r == 0) {
                            LastError = err;
                            LastErrorDesc = GetErrorDescEx();
                        }
                    } else if (LastError == 0) {
                        LastError = ETIMEDOUT;
                    }
                }
            } catch (...) {
                SetNonBlocking(savedNonBlocking);
                throw;
            }
            SetNonBlocking(savedNonBlocking);
        }
        if (LastError == 0) ReadAddresses();
        LineBuffer.clear();
        LastWasCR = false;
        LastWasLF = false;
    }
    RaiseIfError();
    if (LastError == 0) ReportStatus(HR_Connect, host + u":" + port);
}

uint8_t TBlockSocket::ConnectAsyncStart(const UnicodeString& host, const UnicodeString& port) {
    SocketAddress a;
    ResolveAddress(host, port, a);
    if (LastError == 0 && SocketAddressPort(a) == 0) LastError = EINVAL;
    const bool resolved = LastError == 0;
    if (resolved && Handle == -1) CreateHandle(a);
    if (resolved && LastError == 0) {
        if (!NonBlocking) throw Exception("Async connect not allowed with blocking mode");
        if (ConnectionTimeout <= 0) {
            LastError = ETIMEDOUT;
        } else {
            CheckResult(SockConnect(Handle, a));
            if (LastError == EAGAIN || LastError == EINPROGRESS) {
                ClearLastError();
                AsyncStartTick = NowTick();
                AsyncWaitTime = ConnectionTimeout;
                AsyncWaitEvents = kAsyncWaitConnect;
                AsyncState = 1;
                return 2;
            }
            if (LastError == 0) ReadAddresses();
        }
    }
    if (resolved) {
        LineBuffer.clear();
        LastWasCR = false;
        LastWasLF = false;
    }
    RaiseIfError();
    if (LastError != 0) {
        ReportStatus(HR_Error, SocketErrorText(LastError));
        return 1;
    }
    ReportStatus(HR_Connect, host + u":" + port);
    return 0;
}

uint8_t TBlockSocket::ConnectAsyncCheck() { return ConnectAsyncCheckAt(NowTick()); }

uint8_t TBlockSocket::ConnectAsyncCheckAt(uint32_t now) { return ConnectAsyncCheckWithin(now); }

uint8_t TBlockSocket::ConnectAsyncCheckWithin(uint32_t now) {
    if (AsyncState != 1) throw Exception("Invalid mode for direct async connection");
    const uint32_t elapsed = TickElapsed(AsyncStartTick, now);
    if (ConnectionTimeout > 0 && elapsed < static_cast<uint32_t>(ConnectionTimeout)) {
        int32_t err = 0;
        int r = SockPendingError(Handle, err);
        LastError = r != 0 ? r : err;
        LastErrorDesc = GetErrorDescEx();
        AsyncState = 0;
        if (LastError == 0) {
            ReadAddresses();
            return 0;
        }
        return 1;
    }
    LastError = ETIMEDOUT;
    LastErrorDesc = GetErrorDescEx();
    return 1;
}

uint8_t TBlockSocket::ConnectAsyncWait() { return ConnectAsyncWaitAt(NowTick()); }

uint8_t TBlockSocket::ConnectAsyncWaitAt(uint32_t now) {
    if (AsyncState != 1) throw Exception("Invalid mode for direct async connection");
    const uint32_t elapsed = TickElapsed(AsyncStartTick, now);
    if (ConnectionTimeout > 0 && elapsed < static_cast<uint32_t>(ConnectionTimeout)) {
        AsyncWaitTime = ConnectionTimeout - static_cast<int32_t>(elapsed);
        AsyncWaitEvents = kAsyncWaitConnect;
        return 2;
    }
    LastError = ETIMEDOUT;
    LastErrorDesc = GetErrorDescEx();
    return 1;
}

void TBlockSocket::ConnectAsyncReset() { AsyncState = 0; }

void TBlockSocket::ConnectAsyncReportError(int32_t code) {
    ReportStatus(HR_Error, SocketErrorText(code));
    AsyncState = 0;
}

bool TBlockSocket::WaitConnected(int32_t timeoutMs) {
    if (OnExtCanConnect) {
        ClearLastError();
        bool ready = OnExtCanConnect(this, HookTimeout(timeoutMs), LastError);
        if (LastError != 0) LastErrorDesc = GetErrorDescEx();
        return ready;
    }
    int32_t r = SockPoll(Handle, POLLOUT, timeoutMs);
    CheckResult(r);
    RaiseIfError();
    bool ready = LastError == 0 && r > 0;
    if (ready) ReportStatus(HR_CanWrite, u"");
    return ready;
}

// ---- Serving ----------------------------------------------------------------------

void TBlockSocket::BindTo(const UnicodeString& address, const UnicodeString& port) {
    ClearLastError();
    if (Handle == -1 && family_ == SF_Any && (address == u"0.0.0.0" || address == u"::0") && port == u"0")
        return;
    SocketAddress a;
    ResolveAddress(address, port, a);
    if (LastError == 0) {
        if (Handle == -1) CreateHandle(a);
        if (LastError == 0) {
            CheckResult(SockBind(Handle, a));
            ReadLocalAddress();
            LineBuffer.clear();
        }
    }
    RaiseIfError();
    if (LastError == 0) ReportStatus(HR_Bind, address + u":" + port);
}

void TBlockSocket::StartListen(int32_t backlog) {
    CheckResult(SockListen(Handle, backlog));
    ReadAddresses();
    RaiseIfError();
    ReportStatus(HR_Listen, u"");
}

int32_t TBlockSocket::AcceptConnection() {
    int32_t r = SockAccept(Handle, RemoteAddress);
    CheckResult(r);
    RaiseIfError();
    ReportStatus(HR_Accept, u"");
    return r;
}

// ---- Transfer ---------------------------------------------------------------------

int32_t TBlockSocket::SendBytes(const void* buffer, int32_t length) {
    if (CheckStopFlag()) return 0;
    ClearLastError();
    const char* p = static_cast<const char*>(buffer);
    int32_t sent = 0;
    while (sent < length) {
        int32_t piece = length - sent;
        if (piece > SendMaxChunk) piece = SendMaxChunk;
        if (piece < 1) break;
        int32_t n = SockSendBuf(Handle, p + sent, piece, MSG_NOSIGNAL);
        CheckResult(n);
        if (LastError == EAGAIN) {
            // Wait for room; a wait that saw room but still found none
            // waits again within the same time limit.
            const uint32_t start = NowTick();
            for (;;) {
                const uint32_t el = TickElapsed(start, NowTick());
                const int32_t left = el >= static_cast<uint32_t>(NonblockSendTimeout < 0 ? 0 : NonblockSendTimeout)
                                         ? 0
                                         : NonblockSendTimeout - static_cast<int32_t>(el);
                if (left <= 0 || !WaitWritable(left)) {
                    LastError = ETIMEDOUT;
                    break;
                }
                n = SockSendBuf(Handle, p + sent, piece, MSG_NOSIGNAL);
                CheckResult(n);
                if (LastError != EAGAIN) break;
            }
        }
        if (LastError != 0) break;
        sent += n;
        ReportStatus(HR_WriteCount, DecimalU(n));
    }
    RaiseIfError();
    return sent;
}

int32_t TBlockSocket::SendText(const AnsiString& text) {
    return SendBytes(text.data(), static_cast<int32_t>(text.size()));
}

int32_t TBlockSocket::ReceiveBytes(void* buffer, int32_t length) {
    if (CheckStopFlag()) return 0;
    if (length <= 0) {
        ClearLastError();
        return 0;
    }
    int32_t n = SockRecvBuf(Handle, buffer, length, MSG_NOSIGNAL);
    if (n == 0) {
        ClearLastError();
        LastError = ECONNRESET;
    } else {
        CheckResult(n);
    }
    RaiseIfError();
    if (n > 0) ReportStatus(HR_ReadCount, DecimalU(n));
    return n;
}

AnsiString TBlockSocket::ReceiveAvailable(int32_t timeoutMs) {
    AnsiString r;
    ClearLastError();
    auto receive = [&](int32_t n) {
        r.resize(static_cast<size_t>(n));
        int32_t got = ReceiveBytes(r.data(), n);
        r.resize(got > 0 ? static_cast<size_t>(got) : 0);
    };
    if (!LineBuffer.empty()) {
        r.swap(LineBuffer);
    } else {
        int32_t n = PendingByteCount();
        if (n > 0) {
            receive(n);
        } else if (WaitReadable(timeoutMs)) {
            n = PendingByteCount();
            if (n == 0)
                LastError = ECONNRESET;  // readable with nothing to read: the peer closed
            else
                receive(n);
        } else if (LastError == 0) {
            LastError = ETIMEDOUT;
        }
    }
    if (ConvertLineEnd && !r.empty()) {
        if (LastWasCR && r[0] == '\n') r.erase(0, 1);
        if (LastWasLF && !r.empty() && r[0] == '\r') r.erase(0, 1);
        LastWasCR = false;
        LastWasLF = false;
    }
    RaiseIfError();
    return r;
}

AnsiString TBlockSocket::ReceiveUntil(int32_t timeoutMs, const AnsiString& terminator) {
    ClearLastError();
    AnsiString result;
    if (terminator.empty()) return result;
    const bool lineMode = ConvertLineEnd && terminator == "\r\n";
    AnsiString data;
    int32_t left = timeoutMs;
    bool found = false;
    size_t pos = 0, endLen = 0;
    try {
        for (;;) {
            const uint32_t start = NowTick();
            data += ReceiveAvailable(left);
            if (LastError != 0) break;
            if (!data.empty()) {
                if (lineMode) {
                    int32_t el = 0;
                    int32_t p = FindLineEnd(data.data(), static_cast<int32_t>(data.size()), el);
                    if (p >= 0) {
                        found = true;
                        pos = static_cast<size_t>(p);
                        endLen = static_cast<size_t>(el);
                        if (el == 1) {
                            LastWasCR = data[pos] == '\r';
                            LastWasLF = data[pos] == '\n';
                        }
                    }
                } else {
                    size_t p = data.find(terminator);
                    if (p != AnsiString::npos) {
                        found = true;
                        pos = p;
                        endLen = terminator.size();
                    }
                }
            }
            // The limit applies to the line (or what is gathered of it), not
            // to further lines that arrived with it.
            const size_t lineLen = found ? pos : data.size();
            if (MaxLineLength != 0 && lineLen > static_cast<size_t>(MaxLineLength)) {
                LastError = ENOBUFS;
                found = false;
                break;
            }
            if (found) break;
            if (!InterPacketTimeout && timeoutMs >= 0) {
                left -= static_cast<int32_t>(TickElapsed(start, NowTick()));
                if (left <= 0) {
                    LastError = ETIMEDOUT;
                    break;
                }
            }
        }
    } catch (...) {
        LineBuffer = data + LineBuffer;
        throw;
    }
    if (found) {
        result = data.substr(0, pos);
        data.erase(0, pos + endLen);
    }
    LineBuffer = data;
    RaiseIfError();
    return result;
}

AnsiString TBlockSocket::ReceiveLine(int32_t timeoutMs) {
    AnsiString s = ReceiveUntil(timeoutMs, "\r\n");
    if (LastError != 0) return {};
    return s;
}

int32_t TBlockSocket::ReceiveExactly(void* buffer, int32_t count, int32_t timeoutMs) {
    ClearLastError();
    char* out = static_cast<char*>(buffer);
    int32_t copied = 0;
    int32_t left = timeoutMs;
    while (copied < count) {
        const uint32_t start = NowTick();
        AnsiString piece = ReceiveAvailable(left);
        if (LastError != 0) break;
        const int32_t take = static_cast<int32_t>(
            std::min<size_t>(piece.size(), static_cast<size_t>(count - copied)));
        std::memcpy(out + copied, piece.data(), static_cast<size_t>(take));
        copied += take;
        if (static_cast<size_t>(take) < piece.size()) LineBuffer = piece.substr(static_cast<size_t>(take)) + LineBuffer;
        if (copied >= count) break;
        if (!InterPacketTimeout && timeoutMs >= 0) {
            left -= static_cast<int32_t>(TickElapsed(start, NowTick()));
            if (left <= 0) {
                LastError = ETIMEDOUT;
                break;
            }
        }
    }
    return copied;
}

AnsiString TBlockSocket::ReceiveExactText(int32_t count, int32_t timeoutMs) {
    if (count <= 0) {
        ClearLastError();
        return {};
    }
    AnsiString r(static_cast<size_t>(count), '\0');
    int32_t got = ReceiveExactly(r.data(), count, timeoutMs);
    r.resize(static_cast<size_t>(got));
    if (LastError != 0) {
        // Keep what arrived for the next read.
        LineBuffer = r + LineBuffer;
        return {};
    }
    return r;
}

uint8_t TBlockSocket::ReceiveOneByte(int32_t timeoutMs) {
    ClearLastError();
    uint8_t b = 0;
    if (LineBuffer.empty()) LineBuffer = ReceiveAvailable(timeoutMs);
    if (LastError == 0 && !LineBuffer.empty()) {
        b = static_cast<uint8_t>(LineBuffer[0]);
        LineBuffer.erase(0, 1);
    }
    RaiseIfError();
    return b;
}

void TBlockSocket::DiscardInput() {
    // Drains what is already there without waiting and without reporting:
    // running dry is the expected end here, not an error.
    SnpsSleep(1);
    LineBuffer.clear();
    char buf[4096];
    for (int round = 0; round < kDiscardRounds && Handle != -1; ++round) {
        int32_t n = PendingByteCount();
        if (n <= 0) break;
        bool ok = true;
        while (n > 0) {
            int32_t want = n < static_cast<int32_t>(sizeof(buf)) ? n : static_cast<int32_t>(sizeof(buf));
            int32_t got = SockRecvBuf(Handle, buf, want, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (got <= 0) {
                ok = false;
                break;
            }
            n -= got;
        }
        if (!ok) break;
    }
    ClearLastError();
}

// ---- Waiting ------------------------------------------------------------------------

bool TBlockSocket::WaitReadableOnce(int32_t timeoutMs) {
    if (OnExtCanRead) {
        ClearLastError();
        return OnExtCanRead(this, HookTimeout(timeoutMs), LastError);
    }
    int32_t r = SockPoll(Handle, POLLIN, timeoutMs);
    CheckResult(r);
    return LastError == 0 && r > 0;
}

bool TBlockSocket::WaitReadable(int32_t timeoutMs) {
    bool ready = WaitReadableOnce(timeoutMs);
    if (!ready) {
        // One more look without waiting, unless a stop was asked for.
        if (!StopFlag.exchange(false)) ready = WaitReadableOnce(0);
    }
    RaiseIfError();
    if (ready) ReportStatus(HR_CanRead, u"");
    return ready;
}

bool TBlockSocket::WaitReadableOrBuffered(int32_t timeoutMs) {
    if (!LineBuffer.empty()) return true;
    return WaitReadable(timeoutMs);
}

bool TBlockSocket::WaitWritable(int32_t timeoutMs) {
    if (OnExtCanWrite) {
        ClearLastError();
        return OnExtCanWrite(this, HookTimeout(timeoutMs), LastError);
    }
    int32_t r = SockPoll(Handle, POLLOUT, timeoutMs);
    CheckResult(r);
    RaiseIfError();
    bool ready = LastError == 0 && r > 0;
    if (ready) ReportStatus(HR_CanWrite, u"");
    return ready;
}

int32_t TBlockSocket::PendingByteCount() {
    int n = 0;
    if (Handle == -1 || SockIoctl(Handle, FIONREAD, &n) != 0 || n < 0) return 0;
    return n > 65536 ? 65536 : n;
}

// ---- Addresses and names ---------------------------------------------------------------

UnicodeString TBlockSocket::LocalAddressText() { return Widen(SocketAddressText(LocalAddress)); }
UnicodeString TBlockSocket::RemoteAddressText() { return Widen(SocketAddressText(RemoteAddress)); }
int32_t TBlockSocket::LocalPortNumber() { return SocketAddressPort(LocalAddress); }
int32_t TBlockSocket::RemotePortNumber() { return SocketAddressPort(RemoteAddress); }

void TBlockSocket::ResolveNameList(const UnicodeString& name, std::vector<AnsiString>& list) {
    list.clear();
    AnsiString ascii;
    if (!TryIdnToAscii(name, ascii)) return;
    ResolveNameToList(ascii, AddressFamilyOf(family_), ProtocolCode(), SocketTypeCode(), list);
}

AnsiString TBlockSocket::ResolveFirstAddress(const UnicodeString& name) {
    std::vector<AnsiString> list;
    ResolveNameList(name, list);
    return list.empty() ? AnsiString() : list.front();
}

uint16_t TBlockSocket::ResolvePortNumber(const AnsiString& port) {
    int32_t r = ResolveServicePort(port, AddressFamilyOf(family_), ProtocolCode(), SocketTypeCode());
    return r < 0 ? 0 : static_cast<uint16_t>(r);
}

UnicodeString TBlockSocket::LocalHostName() {
    UnicodeString r = IdnToUnicode(HostNameText());
    return r.empty() ? UnicodeString(u"127.0.0.1") : r;
}

int32_t TBlockSocket::SocketTypeCode() { return 0; }
int32_t TBlockSocket::ProtocolCode() { return 0; }

// ---- TTCPBlockSocket addresses through a proxy ----------------------------

namespace {

int32_t PortTextNumber(const UnicodeString& text) {
    int32_t v = 0;
    return TryStrToIntU(text, v) && v >= 0 && v <= 65535 ? v : 0;
}

}  // namespace

UnicodeString TTCPBlockSocket::LocalAddressText() {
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
    if (Handle != -1) {
        SockCloseFd(Handle);
        Handle = -1;
    }
}

TSocketProxyType TTCPBlockSocket::ProxyKind() const {
    if (!SocksIP.empty()) return spt_SocksProxy;
    if (!HTTPTunnelIP.empty()) return spt_HttpProxy;
    return spt_NoProxy;
}

void TTCPBlockSocket::CloseConnection() {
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
        if (SavedOnStatus && OnProxyStatus) OnProxyStatus(this, kind, HR_Error, SocketErrorText(code));
    } catch (...) {
        EndProxyAttempt();
        throw;
    }
    EndProxyAttempt();
}

void TTCPBlockSocket::EndProxyAttempt() {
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

// ---- SOCKS negotiation ----------------------------------------------------------------

namespace {

// Code of a failed SOCKS negotiation (no socket error behind it).
constexpr int32_t kSocksNegotiationFailed = -2;
// Longest user, password or host name a SOCKS length byte can announce.
constexpr size_t kSocksFieldMax = 255;
// Limits of an HTTP proxy's answer: one line, and the header lines after
// the status line.
constexpr int32_t kHttpAnswerLineMax = 8192;
constexpr int kHttpAnswerHeaderLinesMax = 100;
// Waiter event mask that is ready at once on a connected socket.
constexpr uint8_t kAsyncWaitWritable = 2;

AnsiString PortBytes(uint16_t p) {
    AnsiString r;
    r.push_back(static_cast<char>(p >> 8));
    r.push_back(static_cast<char>(p & 0xFF));
    return r;
}

uint16_t PortFrom(const AnsiString& r, size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(r[at]) << 8) | static_cast<uint8_t>(r[at + 1]));
}

AnsiString DottedText(const AnsiString& r, size_t at) {
    return std::to_string(static_cast<uint8_t>(r[at])) + "." + std::to_string(static_cast<uint8_t>(r[at + 1])) + "." +
           std::to_string(static_cast<uint8_t>(r[at + 2])) + "." + std::to_string(static_cast<uint8_t>(r[at + 3]));
}

// Milliseconds left of limit after start, 0 when used up.
int32_t MsLeft(uint32_t start, uint32_t now, int32_t limit) {
    const uint32_t el = TickElapsed(start, now);
    if (limit <= 0 || el >= static_cast<uint32_t>(limit)) return 0;
    return limit - static_cast<int32_t>(el);
}

// An IPv6 text in brackets, as a host in a request line or status value.
UnicodeString BracketIPv6(const UnicodeString& host) {
    if (IsIPv6TextU(host)) return u"[" + host + u"]";
    return host;
}

// Bytes below 33 cut from both ends.
AnsiString TrimControls(const AnsiString& s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<uint8_t>(s[b]) < 33) ++b;
    while (e > b && static_cast<uint8_t>(s[e - 1]) < 33) --e;
    return s.substr(b, e - b);
}

}  // namespace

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

AnsiString TSocksBlockSocket::SocksEncodeAddress(const UnicodeString& host, const UnicodeString& port) {
    const uint16_t p = ResolvePortNumber(Narrow(port));
    const AnsiString h = SocksResolver ? DefaultUnicodeToAnsi(host) : ResolveFirstAddress(host);
    uint8_t a4[4];
    uint8_t a6[16];
    AnsiString r;
    if (SocksType == ST_Socks4) {
        const AnsiString userId = DefaultUnicodeToAnsi(SocksUsername);
        // A zero byte would end the field early and shift the rest.
        if (userId.find('\0') != AnsiString::npos) return {};
        r = PortBytes(p);
        if (IPv4TextToBytes(h, a4)) {
            r.append(reinterpret_cast<const char*>(a4), 4);
            r += userId;
            r.push_back('\0');
        } else {
            if (h.empty() || h.find('\0') != AnsiString::npos) return {};
            r.append("\0\0\0\1", 4);  // 0.0.0.1: the name follows
            r += userId;
            r.push_back('\0');
            r += h;
            r.push_back('\0');
        }
        return r;
    }
    if (IPv4TextToBytes(h, a4)) {
        r.push_back('\x01');
        r.append(reinterpret_cast<const char*>(a4), 4);
    } else if (IPv6TextToBytes(h, a6)) {
        r.push_back('\x04');
        r.append(reinterpret_cast<const char*>(a6), 16);
    } else {
        if (h.empty() || h.size() > kSocksFieldMax) return {};
        r.push_back('\x03');
        r.push_back(static_cast<char>(h.size()));
        r += h;
    }
    r += PortBytes(p);
    return r;
}

bool TSocksBlockSocket::SocksNegotiate() {
    return SocksNegotiateWithin(NowTick(), SocksTimeout);
}

bool TSocksBlockSocket::SocksNegotiateWithin(uint32_t start, int32_t limit) {
    SocksActive = false;
    if (SocksType == ST_Socks4) {
        SocksActive = true;
        return true;
    }
    const AnsiString user = DefaultUnicodeToAnsi(SocksUsername);
    const AnsiString pass = DefaultUnicodeToAnsi(SocksPassword);
    if (user.size() > kSocksFieldMax || pass.size() > kSocksFieldMax) return false;
    SendText(user.empty() ? AnsiString("\x05\x01\x00", 3) : AnsiString("\x05\x02\x02\x00", 4));
    if (LastError != 0) return false;
    const AnsiString r = ReceiveExactText(2, MsLeft(start, NowTick(), limit));
    if (LastError != 0 || r.size() < 2 || r[0] != '\x05') return false;
    if (r[1] == '\x00') {
        SocksActive = true;
        return true;
    }
    if (r[1] != '\x02' || user.empty()) return false;  // a method we did not offer
    if (!SocksSendCredentials(user, pass)) return false;
    return SocksReadAuthReply(start, limit);
}

bool TSocksBlockSocket::SocksSendCredentials(const AnsiString& user, const AnsiString& pass) {
    AnsiString m;
    m.push_back('\x01');
    m.push_back(static_cast<char>(user.size()));
    m += user;
    m.push_back(static_cast<char>(pass.size()));
    m += pass;
    SendText(m);
    return LastError == 0;
}

bool TSocksBlockSocket::SocksReadAuthReply(uint32_t start, int32_t limit) {
    const AnsiString r = ReceiveExactText(2, MsLeft(start, NowTick(), limit));
    // The sub-negotiation has its own version number, 1.
    if (LastError != 0 || r.size() < 2 || r[0] != '\x01' || r[1] != '\x00') return false;
    SocksActive = true;
    return true;
}

bool TSocksBlockSocket::SocksSendRequest(uint8_t command, const UnicodeString& host, const UnicodeString& port) {
    const AnsiString addr = SocksEncodeAddress(host, port);
    if (addr.empty()) return false;  // a field does not fit its length
    AnsiString m;
    m.push_back(SocksType == ST_Socks4 ? '\x04' : '\x05');
    m.push_back(static_cast<char>(command));
    if (SocksType == ST_Socks5) m.push_back('\x00');
    m += addr;
    SendText(m);
    return LastError == 0;
}

bool TSocksBlockSocket::SocksReadReply() { return SocksReadReplyWithin(NowTick(), SocksTimeout); }

bool TSocksBlockSocket::SocksReadReplyWithin(uint32_t start, int32_t limit) {
    SocksReplyHost.clear();
    SocksReplyPort.clear();
    SocksReplyCode = -1;
    auto read = [&](int32_t n) -> AnsiString {
        const int32_t left = MsLeft(start, NowTick(), limit);
        if (left <= 0 && n > 0) {
            LastError = ETIMEDOUT;
            return {};
        }
        return ReceiveExactText(n, left);
    };
    AnsiString r;
    bool accepted;
    if (SocksType == ST_Socks4) {
        r = read(8);
        if (LastError != 0 || r.size() < 8 || r[0] != '\x00') return false;
        SocksReplyCode = static_cast<uint8_t>(r[1]);
        accepted = SocksReplyCode == 90;  // the only SOCKS4 grant
    } else {
        r = read(4);
        if (LastError != 0 || r.size() < 4 || r[0] != '\x05') return false;
        AnsiString addr;
        switch (r[3]) {
            case 1: addr = read(4); break;
            case 3: {
                const AnsiString n = read(1);
                if (LastError != 0 || n.size() != 1) return false;
                addr = n + read(static_cast<uint8_t>(n[0]));
                break;
            }
            case 4: addr = read(16); break;
            default: return false;
        }
        if (LastError != 0) return false;
        r += addr;
        r += read(2);
        if (LastError != 0) return false;
        SocksReplyCode = static_cast<uint8_t>(r[1]);
        accepted = SocksReplyCode == 0;  // the only SOCKS5 success
    }
    if (!accepted) return false;
    SocksDecodeReply(r);
    return true;
}

void TSocksBlockSocket::SocksDecodeReply(const AnsiString& reply) {
    uint16_t port = 0;
    AnsiString host;
    if (SocksType == ST_Socks4) {
        if (reply.size() >= 8) {
            port = PortFrom(reply, 2);
            host = DottedText(reply, 4);
        }
    } else if (reply.size() >= 4) {
        switch (reply[3]) {
            case 1:
                if (reply.size() > 9) {
                    host = DottedText(reply, 4);
                    port = PortFrom(reply, 8);
                }
                break;
            case 3: {
                const size_t n = static_cast<uint8_t>(reply[4]);
                if (reply.size() >= n + 7) {
                    host = reply.substr(5, n);
                    port = PortFrom(reply, 5 + n);
                }
                break;
            }
            case 4:
                if (reply.size() >= 22) {
                    SocksReplyHost = IPv6RecordText(reinterpret_cast<const uint8_t*>(reply.data() + 4));
                    SocksReplyPort = DecimalU(PortFrom(reply, 20));
                    return;
                }
                break;
            default:
                break;
        }
    }
    SocksReplyHost = Widen(host);
    SocksReplyPort = DecimalU(port);
}

// ---- Proxy connects ---------------------------------------------------------------------

void TTCPBlockSocket::ProxyStatusFilter(THookSocketReason reason, const UnicodeString& value) {
    const TSocketProxyType kind = ProxyKind();
    if (reason == HR_ResolvingBegin || reason == HR_Connect) {
        if (kind == spt_NoProxy) throw Exception("Proxy handlers can not be called on direct connections");
        if (!OnProxyStatus) return;
        if (kind == spt_HttpProxy)
            OnProxyStatus(this, kind, reason, JoinHostPortText(HTTPTunnelIP, HTTPTunnelPort));
        else
            OnProxyStatus(this, kind, reason, JoinHostPortText(SocksIP, SocksPort));
    } else if (reason == HR_Error) {
        if (kind != spt_NoProxy && OnProxyStatus)
            OnProxyStatus(this, kind, HR_Error, value);
        else if (SavedOnStatus)
            SavedOnStatus(this, HR_Error, value);
    }
}

void TTCPBlockSocket::InstallProxyFilter() {
    SavedOnStatus = OnStatus;
    OnStatus = [this](TBlockSocket*, THookSocketReason r, const UnicodeString& v) { ProxyStatusFilter(r, v); };
}

void TTCPBlockSocket::RestoreOwnerStatus() {
    if (SavedOnStatus) {
        OnStatus = SavedOnStatus;
        SavedOnStatus = nullptr;
    }
}

void TTCPBlockSocket::ReportToOwner(THookSocketReason reason, const UnicodeString& value) {
    if (SavedOnStatus) SavedOnStatus(this, reason, value);
}

bool TTCPBlockSocket::HttpSendRequest(const UnicodeString& host, uint16_t port) {
    AnsiString asciiHost;
    if (!TryIdnToAscii(BracketIPv6(host), asciiHost)) {
        // A name without an ASCII form names no server to ask the proxy for;
        // it fails as any name without an address does.
        LastError = SockErrHostNotFound;
        RaiseIfError();
        return false;
    }
    SendText("CONNECT " + asciiHost + ":" + std::to_string(port) + " HTTP/1.0\r\n");
    RaiseIfError();
    if (LastError != 0) return false;
    if (!HTTPTunnelUser.empty()) {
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

int32_t TTCPBlockSocket::HttpReadStatus(uint32_t start, int32_t limit, AnsiString& reason) {
    const int32_t left = MsLeft(start, NowTick(), limit);
    if (left <= 0) {
        LastError = ETIMEDOUT;
        return -1;
    }
    const AnsiString line = TrimControls(ReceiveUntil(left, "\n"));
    if (LastError != 0) return -1;
    int32_t code = -1;
    if (line.size() > 11 && line.compare(0, 5, "HTTP/") == 0) {
        if (!TryStrToIntA(line.substr(9, 3), code)) code = -1;
    }
    reason = line.size() > 12 ? TrimControls(line.substr(12)) : AnsiString();
    return code;
}

bool TTCPBlockSocket::HttpReadHeaders(uint32_t start, int32_t limit) {
    for (int i = 0; i <= kHttpAnswerHeaderLinesMax; ++i) {
        const int32_t left = MsLeft(start, NowTick(), limit);
        if (left <= 0) {
            LastError = ETIMEDOUT;
            return false;
        }
        const AnsiString line = TrimControls(ReceiveUntil(left, "\n"));
        if (LastError != 0) return false;
        if (line.empty()) return true;
    }
    LastError = ENOBUFS;  // an answer without end
    return false;
}

void TTCPBlockSocket::HttpConnect(const UnicodeString& host, const UnicodeString& port) {
    const uint16_t portNumber = ResolvePortNumber(Narrow(port));
    const UnicodeString portText = DecimalU(portNumber);
    InstallProxyFilter();
    try {
        TSocksBlockSocket::ConnectTo(HTTPTunnelIP, HTTPTunnelPort);
    } catch (...) {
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
    int32_t code = -1;
    if (HttpSendRequest(host, portNumber)) code = HttpReadStatus(start, HTTPTunnelTimeout, reason);
    ReportStatus(HR_ResolvingEnd, h);
    if (LastError == 0) {
        if (OnHTTPTunnelConnectAnswer) OnHTTPTunnelConnectAnswer(this, code, reason);
        if (code < 200 || code > 299) {
            LastError = ECONNREFUSED;
            if (code == 504)
                ReportStatus(HR_Error, GetErrorDescEx());
            else if (OnProxyStatus)
                OnProxyStatus(this, spt_HttpProxy, HR_Error, GetErrorDescEx());
        } else {
            TunnelOpen = true;
            if (HttpReadHeaders(start, HTTPTunnelTimeout)) {
                ReportStatus(HR_Connect, h + u":" + portText);
                TunnelRemoteHost = host;
                TunnelRemotePort = portText;
            }
        }
    }
    RaiseIfError();
}

void TTCPBlockSocket::SocksConnect(const UnicodeString& host, const UnicodeString& port) {
    TSocksBlockSocket::ConnectTo(SocksIP, SocksPort);
    if (LastError == 0) {
        TProxyReadScope scope(*this);
        const uint32_t start = NowTick();
        bool ok = SocksNegotiateWithin(start, SocksTimeout) && SocksSendRequest(1, host, port) &&
                  SocksReadReplyWithin(start, SocksTimeout);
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
    AsyncWaitTime = ConnectionTimeout;
    AsyncWaitEvents = kAsyncWaitWritable;
    return 2;
}

uint8_t TTCPBlockSocket::ProxyTcpCheck(uint32_t now) {
    if (!proxyTcpPending_) return 0;
    proxyTcpPending_ = false;
    return TSocksBlockSocket::ConnectAsyncCheckAt(now);
}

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
    TargetHost = host;
    InstallProxyFilter();
    TargetPort = ResolvePortNumber(Narrow(port));
    state = 1;
    SavedConnectionTimeout = ConnectionTimeout;
    ConnectionTimeout = timeout;
    try {
        return ProxyTcpStarted(TSocksBlockSocket::ConnectAsyncStart(proxyHost, proxyPort));
    } catch (...) {
        EndProxyAttempt();
        throw;
    }
}

uint8_t TTCPBlockSocket::HttpAsyncStart(const UnicodeString& host, const UnicodeString& port) {
    return ProxyAsyncStart(HttpAsyncState, HTTPTunnelTimeout, HTTPTunnelIP, HTTPTunnelPort, host, port);
}

uint8_t TTCPBlockSocket::HttpAsyncCheck(uint32_t now) {
    if (HttpAsyncState == 1) {
        const int32_t elapsed = static_cast<int32_t>(TickElapsed(AsyncStartTick, now));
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
    const int32_t limit = HTTPTunnelTimeout + ConnectionTimeout;
    const UnicodeString h = BracketIPv6(TargetHost);
    if (MsLeft(AsyncStartTick, now, limit) <= 0) {
        ReportToOwner(HR_ResolvingEnd, h);
        LastError = ETIMEDOUT;
        RaiseIfError();
        return 1;
    }
    AnsiString reason;
    int32_t code;
    {
        TProxyReadScope scope(*this);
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
    return ProxyWaitOrTimeOut(MsLeft(AsyncStartTick, now, HTTPTunnelTimeout + ConnectionTimeout), kAsyncWaitReadable);
}

uint8_t TTCPBlockSocket::SocksAsyncStart(const UnicodeString& host, const UnicodeString& port) {
    return ProxyAsyncStart(SocksAsyncState, SocksTimeout, SocksIP, SocksPort, host, port);
}

uint8_t TTCPBlockSocket::SocksAsyncFail(int32_t code) {
    if (LastError == 0) LastError = code;
    RaiseIfError();
    return 1;
}

uint8_t TTCPBlockSocket::SocksAsyncRequest() {
    if (!SocksSendRequest(1, TargetHost, DecimalU(TargetPort))) return SocksAsyncFail(kSocksNegotiationFailed);
    if (MsLeft(AsyncStartTick, NowTick(), SocksTimeout) <= 0) return SocksAsyncFail(ETIMEDOUT);
    ConnectionTimeout = SavedConnectionTimeout;
    SocksAsyncState = 4;
    AsyncWaitEvents = kAsyncWaitReadable;
    AsyncStartTick = NowTick();
    AsyncWaitTime = ConnectionTimeout;
    return 2;
}

uint8_t TTCPBlockSocket::SocksAsyncCheck(uint32_t now) {
    TProxyReadScope scope(*this);
    switch (SocksAsyncState) {
        case 1: {
            if (MsLeft(AsyncStartTick, now, SocksTimeout) <= 0) return SocksAsyncFail(ETIMEDOUT);
            if (ProxyTcpCheck(now) != 0) return SocksAsyncFail(ETIMEDOUT);
            if (OnProxyStatus) OnProxyStatus(this, spt_SocksProxy, HR_Connect, TargetHost);
            SocksActive = false;
            if (SocksType == ST_Socks4) {
                SocksActive = true;
                return SocksAsyncRequest();
            }
            const AnsiString user = DefaultUnicodeToAnsi(SocksUsername);
            const AnsiString pass = DefaultUnicodeToAnsi(SocksPassword);
            if (user.size() > kSocksFieldMax || pass.size() > kSocksFieldMax)
                return SocksAsyncFail(kSocksNegotiationFailed);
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
            const AnsiString r = ReceiveExactText(2, left);
            if (LastError != 0) return SocksAsyncFail(0);
            const bool offeredAuth = !SocksUsername.empty();
            if (r.size() < 2 || r[0] != '\x05') return SocksAsyncFail(kSocksNegotiationFailed);
            if (r[1] == '\x00') {
                SocksActive = true;
                return SocksAsyncRequest();
            }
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
        case 1: return ProxyTcpWaitAt(now, SocksTimeout);
        case 2:
        case 3: limit = SocksTimeout; break;
        case 4: limit = SocksTimeout + ConnectionTimeout; break;
        default: throw Exception("Invalid http proxy async status");
    }
    return ProxyWaitOrTimeOut(MsLeft(AsyncStartTick, now, limit), kAsyncWaitReadable);
}

}  // namespace nuv
