// Core of the blocking socket: life cycle, options, errors, resolving,
// connecting, serving, waiting and addresses.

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

// Option kinds.
constexpr uint8_t kOptLinger = 0;
// ApplyOption ignores any kind that has no case there, so a kind added here needs its own case as
// well.
constexpr uint8_t kOptNonBlocking = 3;
constexpr uint8_t kOptNoDelay = 6;
constexpr uint8_t kOptReuseAddress = 7;
constexpr uint8_t kOptIPv6Only = 12;

}  // namespace

// SF_Any ends up as AF_UNSPEC, which leaves the choice between IPv4 and IPv6 to the resolver.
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

// Both fields are set because AbortConnection restores family_ from SavedFamily; a family written
// to family_ alone would be lost at the next close.
void TBlockSocket::SetFamily(TSocketFamily f) {
    family_ = f;
    SavedFamily = f;
}

// The handler runs synchronously inside the calling method, so it sees the socket's fields as they
// stand at that step.
void TBlockSocket::ReportStatus(THookSocketReason reason, const UnicodeString& value) {
    if (OnStatus) OnStatus(this, reason, value);
}

uint32_t TBlockSocket::NowTick() { return GetTickMs(); }

// ---- Handles and options -------------------------------------------------------

void TBlockSocket::CloseConnection() { AbortConnection(); }

// Handle goes back to -1 so that a second call cannot close a descriptor number the system may
// have reused. Options still queued are dropped and do not reach the next socket. HR_SocketClose
// is reported even when no descriptor was open.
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
    // Depends on ReadAddresses having just filled RemoteAddress. ApplyOption consults this flag
    // later, when an IPv6-only request arrives.
    UsesIPv6 = AddressFamily(RemoteAddress) == AF_INET6;
}

// Needs an open Handle. The results of the system calls are not examined, so an option the system
// refuses leaves LastError as it was.
void TBlockSocket::ApplyOption(const TSynaOption& o) {
    switch (o.Kind) {
        case kOptLinger: {
            linger l{};
            l.l_onoff = o.Flag ? 1 : 0;
            // The system counts linger in whole seconds and the division rounds down: 1500 ms
            // gives 1, 999 ms gives 0. With l_onoff set, 0 makes the close drop the connection at
            // once instead of waiting.
            l.l_linger = o.Value / 1000;
            SockSetOpt(Handle, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
            break;
        }
        case kOptNonBlocking: {
            // The mode is recorded only when the option is applied, so NonBlocking keeps its old
            // value while a request waits in the queue.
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

// Lets callers set options before a socket exists. CreateHandle applies the queue in the order of
// the calls, so the later of two requests for the same option wins.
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
        // A LastError of 0 also comes through here and yields an empty text.
        LastErrorDesc = GetErrorDescEx();
    }
}

// Turns the -1/errno convention into LastError. Any result other than -1 counts as success,
// including the positive counts of a poll, and wipes the previous error.
int32_t TBlockSocket::CheckResult(int32_t result) {
    // Read first, before any other call can overwrite errno.
    const int saved = errno;
    ClearLastError();
    if (result == -1) {
        LastError = saved;
        AssignErrorDesc();
    }
    return LastError;
}

// Callers may set LastError alone, since the text is filled in here. The two would-block codes
// pass silently but stay in LastError. With RaiseExcept off the method returns normally after a
// real error, which is why callers test LastError again afterwards.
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
    // The negative codes lie outside the positive range of errno, so both kinds can share
    // LastError without clashing.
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
    // Reached by codes that have no row: EPIPE, 32 on Linux, gives "Other socket error (32)".
    return "Other socket error (" + std::to_string(code) + ")";
}

UnicodeString TBlockSocket::GetErrorDescEx() { return Widen(GetErrorDesc(LastError)); }

bool TBlockSocket::CheckStopFlag() {
    // The heartbeat comes first, so a stop requested by its handler is noticed in this same call.
    FireHeartbeat();
    // Reading and clearing are one atomic step, so one request stops one operation and does not
    // linger for the next.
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
    // Works on a copy, so a literal address decides the family for this call only: "::1" selects
    // SF_IP6 while family_ stays SF_Any. Once a socket is open, the configured family is used.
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
        // Errors are only stored here; the calling method raises them after its own clean-up.
        LastError = FillSocketAddress(a, ascii, Narrow(port), AddressFamilyOf(f), ProtocolCode(),
                                      SocketTypeCode(), PreferIP4);
        if (LastError != 0) {
            // Clearing the address would wipe the port too, so the port is carried across and a
            // failed lookup loses only the address.
            const uint16_t keepPort = a.in4.sin_port;
            ClearAddress(a);
            a.in4.sin_port = keepPort;
        }
    }
    // Reported after a failed lookup as well as after a successful one.
    ReportStatus(HR_ResolvingEnd, Widen(SocketAddressText(a)) + u":" + DecimalU(SocketAddressPort(a)));
}

void TBlockSocket::CreateHandle(const SocketAddress& a) {
    // Forgets a stop requested before this attempt, even when the socket already exists and
    // nothing is created.
    StopFlag = false;
    ClearLastError();
    if (Handle != -1) return;
    LineBuffer.clear();
    // Must precede the queued options, because the IPv6-only option is skipped unless this flag is
    // set.
    UsesIPv6 = AddressFamily(a) == AF_INET6;
    int32_t h = SockCreate(AddressFamily(a), SocketTypeCode(), ProtocolCode());
    if (h == -1) {
        LastError = SocketLastError();
    } else {
        Handle = h;
        // This hook gets the raw descriptor before any queued option is applied; OnCreateSocket
        // below runs after them.
        if (OnExtSocketCreated) OnExtSocketCreated(this, Handle);
    }
    RaiseIfError();
    if (LastError != 0) return;
    ReportStatus(HR_SocketCreate, UsesIPv6 ? u"IPv6" : u"IPv4");
    // The queue is emptied before its options are applied. This happens before the caller binds or
    // connects, which address reuse and IPv6-only need in order to take effect.
    std::vector<TSynaOption> pending;
    pending.swap(queuedOptions_);
    for (const auto& o : pending) ApplyOption(o);
    if (OnCreateSocket) OnCreateSocket(this);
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
        // Without a timeout, connect runs in the socket's current mode. On a non-blocking socket
        // LastError then stays EINPROGRESS, so neither ReadAddresses nor HR_Connect follows.
        if (LastError == 0 && ConnectionTimeout <= 0) {
            CheckResult(SockConnect(Handle, a));
        } else if (LastError == 0) {
            // A blocking connect cannot be given a time limit directly, so the socket is made
            // non-blocking, the wait is done by WaitConnected, and the earlier mode is put back on
            // both the normal and the exception path.
            const bool savedNonBlocking = NonBlocking;
            SetNonBlocking(true);
            try {
                CheckResult(SockConnect(Handle, a));
                if (LastError == EAGAIN || LastError == EINPROGRESS) {
                    if (WaitConnected(ConnectionTimeout)) {
                        // Becoming writable only means that the attempt has ended. SO_ERROR tells
                        // how: 0 for connected, or a code such as ECONNREFUSED.
                        int err = 0;
                        socklen_t len = sizeof(err);
                        int32_t r = SockGetOpt(Handle, SOL_SOCKET, SO_ERROR, &err, len);
                        CheckResult(r);
                        if (r == 0) {
                            LastError = err;
                            LastErrorDesc = GetErrorDescEx();
                        }
                    } else if (LastError == 0) {
                        // The wait replaced EINPROGRESS with its own result, so false together
                        // with LastError 0 can only mean that time ran out.
                        LastError = ETIMEDOUT;
                    }
                }
            } catch (...) {
                SetNonBlocking(savedNonBlocking);
                throw;
            }
            // Applying the option does not touch LastError, so the outcome of the connect survives
            // this call.
            SetNonBlocking(savedNonBlocking);
        }
        if (LastError == 0) ReadAddresses();
        // Bytes and line-end state left from an earlier connection would otherwise be read as the
        // start of this one.
        LineBuffer.clear();
        LastWasCR = false;
        LastWasLF = false;
    }
    RaiseIfError();
    if (LastError == 0) ReportStatus(HR_Connect, host + u":" + port);
}

// Returns 0 when connected, 1 on failure and 2 while pending. After 2, AsyncWaitTime and
// AsyncWaitEvents tell the caller what to wait for; ConnectAsyncWait refreshes them and
// ConnectAsyncCheck collects the outcome.
uint8_t TBlockSocket::ConnectAsyncStart(const UnicodeString& host, const UnicodeString& port) {
    SocketAddress a;
    ResolveAddress(host, port, a);
    if (LastError == 0 && SocketAddressPort(a) == 0) LastError = EINVAL;
    const bool resolved = LastError == 0;
    if (resolved && Handle == -1) CreateHandle(a);
    if (resolved && LastError == 0) {
        // Tested only after CreateHandle, because a queued SetNonBlocking takes effect there.
        if (!NonBlocking) throw Exception("Async connect not allowed with blocking mode");
        // Unlike in ConnectTo, a timeout of 0 or less does not mean waiting without limit: the
        // attempt fails at once.
        if (ConnectionTimeout <= 0) {
            LastError = ETIMEDOUT;
        } else {
            CheckResult(SockConnect(Handle, a));
            if (LastError == EAGAIN || LastError == EINPROGRESS) {
                // Pending is the expected outcome, so the caller sees result 2 with LastError 0.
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

// The tick passed in must come from the same clock as NowTick, which set AsyncStartTick.
uint8_t TBlockSocket::ConnectAsyncCheckAt(uint32_t now) { return ConnectAsyncCheckWithin(now); }

// Call it once the socket has become ready: a pending error of 0 is taken as connected. An answer
// within the time limit ends the attempt by setting AsyncState to 0, whether it succeeded or not.
uint8_t TBlockSocket::ConnectAsyncCheckWithin(uint32_t now) {
    if (AsyncState != 1) throw Exception("Invalid mode for direct async connection");
    const uint32_t elapsed = TickElapsed(AsyncStartTick, now);
    // With a timeout of 5000, 4999 ms elapsed still reads the socket's result, while 5000 counts
    // as timed out.
    if (ConnectionTimeout > 0 && elapsed < static_cast<uint32_t>(ConnectionTimeout)) {
        int32_t err = 0;
        int r = SockPendingError(Handle, err);
        // A failure of the query itself takes precedence over the error it was meant to fetch.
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

// Recomputes the time left without touching the socket. With a timeout of 10000, a start at tick
// 1000 and now at 4000, 7000 ms remain. The strict comparison keeps the remainder at 1 or more.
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

// Ends an attempt that timed out, since the timeout returns above leave AsyncState at 1.
void TBlockSocket::ConnectAsyncReset() { AsyncState = 0; }

// Reports the given code through OnStatus and ends the attempt; it neither throws nor changes
// LastError.
void TBlockSocket::ConnectAsyncReportError(int32_t code) {
    ReportStatus(HR_Error, SocketErrorText(code));
    AsyncState = 0;
}

// The end of a connect attempt shows as writability, hence POLLOUT. With a hook installed, nothing
// is raised or reported here and the error is left for ConnectTo to handle.
bool TBlockSocket::WaitConnected(int32_t timeoutMs) {
    if (OnExtCanConnect) {
        ClearLastError();
        // The hook writes its error straight into LastError, so it has to be cleared beforehand.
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
    // Any address with any port asks for nothing the system would not choose itself, so no socket
    // is created and HR_Bind is not reported. The spelling must match exactly: "::" goes through
    // the full bind.
    if (Handle == -1 && family_ == SF_Any && (address == u"0.0.0.0" || address == u"::0") && port == u"0")
        return;
    SocketAddress a;
    ResolveAddress(address, port, a);
    if (LastError == 0) {
        if (Handle == -1) CreateHandle(a);
        if (LastError == 0) {
            CheckResult(SockBind(Handle, a));
            // With port 0 the system picks the port, and reading it back lets LocalPortNumber
            // return the real one.
            ReadLocalAddress();
            LineBuffer.clear();
        }
    }
    RaiseIfError();
    if (LastError == 0) ReportStatus(HR_Bind, address + u":" + port);
}

void TBlockSocket::StartListen(int32_t backlog) {
    // The socket must already exist; unlike BindTo and ConnectTo, this method does not create one.
    CheckResult(SockListen(Handle, backlog));
    ReadAddresses();
    RaiseIfError();
    ReportStatus(HR_Listen, u"");
}

// The new descriptor is returned, not stored, so the caller must close it or attach it to another
// socket object. Handle goes on listening, and RemoteAddress holds the latest client. A failure
// that is not raised returns -1.
int32_t TBlockSocket::AcceptConnection() {
    int32_t r = SockAccept(Handle, RemoteAddress);
    CheckResult(r);
    RaiseIfError();
    ReportStatus(HR_Accept, u"");
    return r;
}

// ---- Waiting ------------------------------------------------------------------------

bool TBlockSocket::WaitReadableOnce(int32_t timeoutMs) {
    // Neither path raises; WaitReadable does that once, after its last step.
    if (OnExtCanRead) {
        ClearLastError();
        return OnExtCanRead(this, HookTimeout(timeoutMs), LastError);
    }
    int32_t r = SockPoll(Handle, POLLIN, timeoutMs);
    CheckResult(r);
    return LastError == 0 && r > 0;
}

void TBlockSocket::FireHeartbeat() {
    if (OnHeartbeat && HeartbeatRate != 0) OnHeartbeat(this);
}

bool TBlockSocket::WaitReadable(int32_t timeoutMs) {
    // The wait is cut into the remainder first, then steps of
    // HeartbeatRate, each after a heartbeat. Without a rate the one step
    // is a last look without waiting.
    int32_t steps = 0;
    int32_t first = timeoutMs;
    // A timeout of -1 waits without end in a single poll, so no heartbeat fires during it.
    // Otherwise 2500 ms at a rate of 1000 gives a first wait of 500 and a step value of 2.
    if (HeartbeatRate > 0 && timeoutMs != -1) {
        steps = timeoutMs / HeartbeatRate;
        first = timeoutMs % HeartbeatRate;
    }
    bool ready = WaitReadableOnce(first);
    for (int32_t i = 0; !ready && i <= steps; ++i) {
        FireHeartbeat();
        // The stop request is used up here and sets no error of its own, so the caller gets the
        // same false as after a timeout.
        if (StopFlag.exchange(false)) break;
        ready = WaitReadableOnce(HeartbeatRate > 0 ? HeartbeatRate : 0);
    }
    RaiseIfError();
    if (ready) ReportStatus(HR_CanRead, u"");
    return ready;
}

bool TBlockSocket::WaitReadableOrBuffered(int32_t timeoutMs) {
    // Buffered bytes have already left the system's queue, so polling would not see them and could
    // wait although data is at hand.
    if (!LineBuffer.empty()) return true;
    return WaitReadable(timeoutMs);
}

bool TBlockSocket::WaitWritable(int32_t timeoutMs) {
    // The hook's answer is returned as it is, with no exception and no HR_CanWrite.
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

// Without a socket or after a failed query the answer is 0, and LastError is not touched. Bytes
// already in LineBuffer are not counted.
int32_t TBlockSocket::PendingByteCount() {
    int n = 0;
    if (Handle == -1 || SockIoctl(Handle, FIONREAD, &n) != 0 || n < 0) return 0;
    // Caps the count, so 100000 waiting bytes are reported as 65536.
    return n > 65536 ? 65536 : n;
}

// ---- Addresses and names ---------------------------------------------------------------

UnicodeString TBlockSocket::LocalAddressText() { return Widen(SocketAddressText(LocalAddress)); }
// Formats the stored address, last set by ReadAddresses or AcceptConnection, without asking the
// system again.
UnicodeString TBlockSocket::RemoteAddressText() { return Widen(SocketAddressText(RemoteAddress)); }
int32_t TBlockSocket::LocalPortNumber() { return SocketAddressPort(LocalAddress); }
int32_t TBlockSocket::RemotePortNumber() { return SocketAddressPort(RemoteAddress); }

// The list is emptied first, so a name that cannot be written in ASCII leaves it empty; LastError
// does not change.
void TBlockSocket::ResolveNameList(const UnicodeString& name, std::vector<AnsiString>& list) {
    list.clear();
    AnsiString ascii;
    if (!TryIdnToAscii(name, ascii)) return;
    ResolveNameToList(ascii, AddressFamilyOf(family_), ProtocolCode(), SocketTypeCode(), list);
}

AnsiString TBlockSocket::ResolveFirstAddress(const UnicodeString& name) {
    std::vector<AnsiString> list;
    ResolveNameList(name, list);
    // An empty string means that nothing was found; otherwise the resolver's order decides which
    // address is first.
    return list.empty() ? AnsiString() : list.front();
}

uint16_t TBlockSocket::ResolvePortNumber(const AnsiString& port) {
    int32_t r = ResolveServicePort(port, AddressFamilyOf(family_), ProtocolCode(), SocketTypeCode());
    // Negative results become 0, the port that ConnectTo refuses, instead of wrapping round to a
    // large port number.
    return r < 0 ? 0 : static_cast<uint16_t>(r);
}

UnicodeString TBlockSocket::LocalHostName() {
    UnicodeString r = IdnToUnicode(HostNameText());
    // Falls back to the loopback address, so the result is never empty.
    return r.empty() ? UnicodeString(u"127.0.0.1") : r;
}

// Resolving and CreateHandle take their type and protocol from these two methods, so both steps
// agree on the kind of socket.
int32_t TBlockSocket::SocketTypeCode() { return 0; }
int32_t TBlockSocket::ProtocolCode() { return 0; }

}  // namespace nuv
