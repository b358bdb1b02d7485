// The system's TCP socket classes. TBlockSocket owns at most one socket
// descriptor and offers name resolution of UTF-16 host names (through
// IDNA), a blocking connect, a connect bounded by a time-out, an
// asynchronous connect driven from the owner's own event loop, bind,
// listen and accept, sends and receives with time-outs, a line reader,
// options that may be requested before the descriptor exists, status
// events, and wait hooks through which an owner replaces every readiness
// wait of the socket by a wait on its own event waiter.
//
// TSocksBlockSocket and TTCPBlockSocket add the proxy settings and route
// the connect operations through the proxy negotiation when a proxy is
// set. Only TTCPBlockSocket is ever created.
//
// Error codes are the platform's errno values (compared by name: EAGAIN,
// EINPROGRESS, ETIMEDOUT ...), plus -7 for a host without an address and
// -2 for a failed SOCKS negotiation. EAGAIN and EINPROGRESS are never
// reported as errors. The peer closing the connection gives ECONNRESET, a
// stop request ECONNABORTED, a line longer than MaxLineLength ENOBUFS, and
// every time-out ETIMEDOUT. A send or receive asked for more than the
// bandwidth limit allows waits in steps of 250 ms that end when StopFlag
// is set; a readiness wait is cut into steps of HeartbeatRate ms with
// OnHeartbeat between them.
//
// The source is split by concern: nuv_snps_blcksock.cpp (life cycle,
// options, errors, resolving, connecting, serving, waiting, addresses),
// _stream (sends, receives, the line, exact-length, number, length-block
// and stream readers and writers, peeks, the read filter), _datagram
// (datagrams and the bandwidth limiter), _socks
// (the SOCKS messages and their exchange), _tcp (TTCPBlockSocket's choice
// between a direct and a proxied operation, addresses through a proxy),
// _proxy (HTTP CONNECT and SOCKS connects, blocking and asynchronous,
// and listen and accept through SOCKS);
// _shared.h holds the helpers these files share.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "foundation/nuv_mapped_memory_stream.h"
#include "foundation/nuv_rtl.h"
#include "net/nuv_snps_ssfpc.h"

namespace nuv {

enum TSocketFamily : uint8_t { SF_Any, SF_IP4, SF_IP6 };
// AF_UNSPEC, AF_INET, AF_INET6.
int32_t AddressFamilyOf(TSocketFamily f);

enum THookSocketReason : uint8_t {
    HR_ResolvingBegin,
    HR_ResolvingEnd,
    HR_SocketCreate,
    HR_SocketClose,
    HR_Bind,
    HR_Connect,
    HR_CanRead,
    HR_CanWrite,
    HR_Listen,
    HR_Accept,
    HR_ReadCount,
    HR_WriteCount,
    HR_Wait,
    HR_Error
};

class TBlockSocket;

using THookSocketStatus = TNuvEvent<void(TBlockSocket* sender, THookSocketReason reason, const UnicodeString& value)>;
// Blocks at most timeout ms (0xFFFFFFFF: no limit); true when ready. May
// store an errno value in err (ETIMEDOUT on a time-out, EINTR when woken).
using THookExtWaitFor = TNuvEvent<bool(TBlockSocket* sender, uint32_t timeout, int32_t& err)>;
using THookExtSocketCreated = TNuvEvent<void(TBlockSocket* sender, int32_t socket)>;
// May change the received bytes; a longer result is cut to the count read.
using THookDataFilter = TNuvEvent<void(TBlockSocket* sender, AnsiString& value)>;
using THookCreateSocket = TNuvEvent<void(TBlockSocket* sender)>;
using THookHeartbeat = TNuvEvent<void(TBlockSocket* sender)>;
// Sees every buffer sent (writing) or received.
using THookMonitor = TNuvEvent<void(TBlockSocket* sender, bool writing, const void* buffer, int32_t length)>;

// Waiter event masks the owner is asked to wait for.
constexpr uint8_t kAsyncWaitReadable = 1;
constexpr uint8_t kAsyncWaitConnect = 8;

// One requested socket option.
struct TSynaOption {
    uint8_t Kind;  // 0 linger, 3 non-blocking, 6 no-delay, 7 reuse address, 12 IPv6 only
    bool Flag;
    int32_t Value;
};

// The socket error exception (raised only while RaiseExcept is set).
class ESynapseError : public Exception {
public:
    ESynapseError(AnsiString message, int32_t code, AnsiString errorMessage)
        : Exception(std::move(message)), ErrorCode(code), ErrorMessage(std::move(errorMessage)) {}
    const char* ClassName() const noexcept override { return "ESynapseError"; }
    int32_t ErrorCode;
    AnsiString ErrorMessage;
};

class TBlockSocket {
public:
    TBlockSocket();
    explicit TBlockSocket(const AnsiString& stub);
    virtual ~TBlockSocket();
    TBlockSocket(const TBlockSocket&) = delete;
    TBlockSocket& operator=(const TBlockSocket&) = delete;

    // ---- Events (called only when set) ----
    THookSocketStatus OnStatus;
    THookExtWaitFor OnExtCanRead;
    THookExtWaitFor OnExtCanWrite;
    THookExtWaitFor OnExtCanConnect;
    // Called with each new descriptor before any option is applied and
    // before any status report, so the owner can register it first.
    THookExtSocketCreated OnExtSocketCreated;
    THookDataFilter OnReadFilter;
    // Called with each new descriptor after its queued options are applied.
    THookCreateSocket OnCreateSocket;
    THookMonitor OnMonitor;
    // Called between the steps of a readiness wait and before each
    // transfer, while HeartbeatRate is not 0.
    THookHeartbeat OnHeartbeat;

    // ---- State ----
    SocketAddress LocalAddress{};
    SocketAddress RemoteAddress{};
    AnsiString LineBuffer;  // received, not yet handed out
    bool RaiseExcept = true;
    bool NonBlocking = false;     // the mode last applied
    int32_t MaxLineLength = 0;    // 0: unlimited
    // Bytes per second, 0: unlimited; the earliest tick of the next transfer.
    int32_t MaxSendBandwidth = 0;
    int32_t MaxRecvBandwidth = 0;
    uint32_t NextSendTick = 0;
    uint32_t NextRecvTick = 0;
    bool ConvertLineEnd = false;  // lines may end in CR, LF, CR LF or LF CR
    bool LastWasCR = false;
    bool LastWasLF = false;
    TSocketFamily SavedFamily = SF_Any;
    bool UsesIPv6 = false;
    bool PreferIP4 = true;
    bool InterPacketTimeout = true;  // time-outs of multi-read calls per wait
    int32_t SendMaxChunk = 65536;
    // May be set from another thread to end the running or the next
    // transfer; the owner's thread clears it when it acts on it.
    std::atomic<bool> StopFlag{false};
    int32_t NonblockSendTimeout = 15000;
    int32_t HeartbeatRate = 0;      // ms between heartbeats; 0: none
    int32_t ConnectionTimeout = 0;  // ms; 0: plain blocking connect
    int32_t Handle = -1;
    int32_t LastError = 0;
    UnicodeString LastErrorDesc;
    // Asynchronous connect.
    uint8_t AsyncWaitEvents = 0;
    uint32_t AsyncStartTick = 0;
    int32_t AsyncWaitTime = 0;
    uint8_t AsyncState = 0;  // 1 while a connect is pending

    TSocketFamily Family() const { return family_; }
    virtual void SetFamily(TSocketFamily f);
    // Options queued while there is no descriptor, in request order.
    const std::vector<TSynaOption>& QueuedOptions() const { return queuedOptions_; }

    // ---- Handles and options ----
    virtual void CloseConnection();
    virtual void AbortConnection();
    virtual void AttachHandle(int32_t descriptor);
    void SetNonBlocking(bool flag);
    void SetReuseAddress(bool flag);
    void SetNoDelay(bool flag);
    void SetIPv6Only(bool flag);
    void SetLingerOption(bool flag, int32_t ms);
    void ClearLastError();
    // Sets both bandwidth limits (bytes per second, 0: unlimited).
    void SetMaxBandwidth(int32_t bytesPerSecond);

    // ---- Connecting (port: decimal 1..65535 or a service name) ----
    virtual void ConnectTo(const UnicodeString& host, const UnicodeString& port);
    // 0 connected at once, 1 failed (LastError set), 2 pending.
    virtual uint8_t ConnectAsyncStart(const UnicodeString& host, const UnicodeString& port);
    // After the owner's wait saw the socket ready: 0 connected, 1 failed.
    virtual uint8_t ConnectAsyncCheck();
    virtual uint8_t ConnectAsyncCheckAt(uint32_t now);
    // After the owner's wait ended without readiness: 2 keep waiting
    // (AsyncWaitTime, AsyncWaitEvents), 1 timed out (ETIMEDOUT).
    virtual uint8_t ConnectAsyncWait();
    virtual uint8_t ConnectAsyncWaitAt(uint32_t now);
    virtual void ConnectAsyncReset();
    virtual void ConnectAsyncReportError(int32_t code);
    bool WaitConnected(int32_t timeoutMs);

    // ---- Serving ----
    void BindTo(const UnicodeString& address, const UnicodeString& port);
    virtual void StartListen(int32_t backlog);
    virtual int32_t AcceptConnection();

    // ---- Transfer ----
    virtual int32_t SendBytes(const void* buffer, int32_t length);
    int32_t SendText(const AnsiString& text);
    int32_t SendOneByte(uint8_t b);
    // 4 bytes, little-endian.
    int32_t SendInt32(int32_t i);
    // The length as SendInt32 does, then the text, in one send.
    int32_t SendLengthBlock(const AnsiString& text);
    // From the stream's position to its end in pieces of SendMaxChunk,
    // stopping at the first error; withSize puts the remaining size in 4
    // bytes (big-endian when asked, else little-endian) before the first
    // piece. An exhausted stream sends nothing, not even the size; one with
    // more than 2^31 - 1 bytes left cannot be sized (EMSGSIZE).
    virtual void SendStreamData(TStream& stream, bool withSize, bool bigEndianSize);
    void SendStreamBare(TStream& stream);
    void SendStreamSizedLE(TStream& stream);
    void SendStreamSizedBE(TStream& stream);
    // Bytes received; 0 when stopped or the peer closed; -1 on an error
    // (including EAGAIN on a non-blocking socket, which is no error).
    virtual int32_t ReceiveBytes(void* buffer, int32_t length);
    AnsiString ReceiveAvailable(int32_t timeoutMs);
    AnsiString ReceiveUntil(int32_t timeoutMs, const AnsiString& terminator);
    AnsiString ReceiveLine(int32_t timeoutMs);
    int32_t ReceiveExactly(void* buffer, int32_t count, int32_t timeoutMs);
    AnsiString ReceiveExactText(int32_t count, int32_t timeoutMs);
    uint8_t ReceiveOneByte(int32_t timeoutMs);
    // 4 bytes, little-endian; 0 on an error.
    int32_t ReceiveInt32(int32_t timeoutMs);
    // A ReceiveInt32 count, then that many bytes.
    AnsiString ReceiveLengthBlock(int32_t timeoutMs);
    // Appends what arrives to the stream until an error (the peer closing,
    // a time-out) ends it.
    void ReceiveStreamAll(TStream& stream, int32_t timeoutMs);
    // A 4-byte count (little- or big-endian), then that many bytes in
    // pieces of SendMaxChunk, stopping at the first error.
    void ReceiveStreamSizedLE(TStream& stream, int32_t timeoutMs);
    void ReceiveStreamSizedBE(TStream& stream, int32_t timeoutMs);
    // Bytes waiting in the socket, copied and left there; ECONNRESET when
    // the peer has closed.
    int32_t PeekBytes(void* buffer, int32_t length);
    // The next byte, left in the socket; 0 and ETIMEDOUT when none came.
    uint8_t PeekOneByte(int32_t timeoutMs);
    // One datagram to RemoteAddress / from any sender, whose address lands
    // in RemoteAddress.
    int32_t SendDatagram(const void* buffer, int32_t length);
    int32_t ReceiveDatagram(void* buffer, int32_t length);
    void DiscardInput();

    // ---- Waiting (-1: no limit) ----
    bool WaitReadableOnce(int32_t timeoutMs);
    bool WaitReadable(int32_t timeoutMs);
    bool WaitReadableOrBuffered(int32_t timeoutMs);
    bool WaitWritable(int32_t timeoutMs);
    // Bytes in the system's receive buffer, at most 65536; 0 on failure.
    virtual int32_t PendingByteCount();

    // ---- Addresses and names ----
    virtual UnicodeString LocalAddressText();
    virtual UnicodeString RemoteAddressText();
    virtual int32_t LocalPortNumber();
    virtual int32_t RemotePortNumber();
    // Address texts of a name; empty when it does not resolve.
    void ResolveNameList(const UnicodeString& name, std::vector<AnsiString>& list);
    AnsiString ResolveFirstAddress(const UnicodeString& name);
    // 0 when the text is no valid port.
    uint16_t ResolvePortNumber(const AnsiString& port);
    UnicodeString LocalHostName();
    virtual int32_t SocketTypeCode();
    virtual int32_t ProtocolCode();

    // ---- Errors ----
    int32_t CheckResult(int32_t result);
    void RaiseIfError();
    static AnsiString GetErrorDesc(int32_t code);
    virtual UnicodeString GetErrorDescEx();
    // LastErrorDesc for LastError, without allocating for the would-block codes.
    void AssignErrorDesc();

protected:
    void ReportStatus(THookSocketReason reason, const UnicodeString& value);
    // The current tick; a seam for tests of the time-outs.
    virtual uint32_t NowTick();
    // One pause of the bandwidth limiter; a seam for tests of its steps.
    virtual void PauseMs(int32_t ms);
    // Waits until the limit lets length bytes go, then sets next to when
    // the following transfer may start and setAt to now. The wait is what
    // is left of the pace from setAt to next, so a next tick set long ago
    // (or never) reads as passed at any age of the tick counter. It is
    // made of 250 ms steps that end when StopFlag is set; the flag stays
    // set, so the transfer goes on whole and the next one stops (cutting a
    // send short would leave half a message on the stream).
    void ThrottleTransfer(int32_t length, int32_t limit, uint32_t& next, uint32_t& setAt);
    void FireHeartbeat();
    // Passes n received bytes through OnReadFilter; the new count.
    int32_t ApplyReadFilter(void* buffer, int32_t n);
    // Appends up to count received bytes to into; the count appended.
    int32_t ReceiveExactAppend(AnsiString& into, int32_t count, int32_t timeoutMs);
    int32_t ReceiveInt32Ordered(int32_t timeoutMs, bool bigEndian);
    void ReceiveStreamSized(TStream& stream, int32_t timeoutMs, bool bigEndian);
    // Resolves host and port into a; LastError 0, -7 or EINVAL.
    void ResolveAddress(const UnicodeString& host, const UnicodeString& port, SocketAddress& a);
    void CreateHandle(const SocketAddress& a);
    void ReadAddresses();
    void ReadLocalAddress();
    bool CheckStopFlag();
    void QueueOption(const TSynaOption& o);
    void ApplyOption(const TSynaOption& o);
    uint8_t ConnectAsyncCheckWithin(uint32_t now);

private:
    TSocketFamily family_ = SF_Any;
    // When the limiter last set NextSendTick and NextRecvTick.
    uint32_t sendTickSetAt_ = 0;
    uint32_t recvTickSetAt_ = 0;
    std::vector<TSynaOption> queuedOptions_;
};

// ---- Proxy classes ---------------------------------------------------------

enum TSocksType : uint8_t { ST_Socks5, ST_Socks4 };

// Adds the SOCKS proxy settings and the results of the last negotiation.
class TSocksBlockSocket : public TBlockSocket {
public:
    TSocksBlockSocket() = default;

    UnicodeString SocksIP;  // empty: no SOCKS proxy
    UnicodeString SocksPort = u"1080";
    int32_t SocksTimeout = 60000;
    UnicodeString SocksUsername;
    UnicodeString SocksPassword;
    bool SocksActive = false;
    bool SocksResolver = true;
    int32_t SocksReplyCode = 0;
    UnicodeString SocksReplyHost;
    UnicodeString SocksReplyPort;
    UnicodeString SocksLocalHost;
    UnicodeString SocksLocalPort;
    UnicodeString SocksRemoteHost;
    UnicodeString SocksRemotePort;
    TSocksType SocksType = ST_Socks5;

    // SOCKS5 method selection and user/password authentication; nothing
    // for SOCKS4. A user or password longer than 255 bytes fails it.
    bool SocksNegotiate();
    // Command 1 CONNECT, 2 BIND. False when the send failed or a field does
    // not fit its length byte (then nothing is sent).
    bool SocksSendRequest(uint8_t command, const UnicodeString& host, const UnicodeString& port);
    // Reads and checks one reply; a reply code counts only for its own
    // version (SOCKS4: 90, SOCKS5: 0).
    bool SocksReadReply();
    // The address part of a request; empty when a field does not fit.
    AnsiString SocksEncodeAddress(const UnicodeString& host, const UnicodeString& port);
    void SocksDecodeReply(const AnsiString& reply);

protected:
    // The same exchanges with one deadline (limit ms after start) for all
    // of their reads.
    bool SocksNegotiateWithin(uint32_t start, int32_t limit);
    bool SocksSendCredentials(const AnsiString& user, const AnsiString& pass);
    bool SocksReadAuthReply(uint32_t start, int32_t limit);
    bool SocksReadReplyWithin(uint32_t start, int32_t limit);
};

enum TSocketProxyType : uint8_t { spt_NoProxy, spt_HttpProxy, spt_SocksProxy };

using THookSocketProxyStatus =
    TNuvEvent<void(TBlockSocket* sender, TSocketProxyType proxyType, THookSocketReason reason, const UnicodeString& value)>;
using THookHTTPTunnelConnectAnswer = TNuvEvent<void(TBlockSocket* sender, int32_t answerCode, const AnsiString& answerText)>;
using THookAfterConnect = TNuvEvent<void(TBlockSocket* sender)>;

// The TCP socket the system creates everywhere. A SOCKS proxy is used when
// SocksIP is set, else an HTTP proxy when HTTPTunnelIP is set, else none;
// every connect operation tests in that order and hands a proxied connect
// to the proxy operations below.
class TTCPBlockSocket : public TSocksBlockSocket {
public:
    TTCPBlockSocket() = default;
    ~TTCPBlockSocket() override;

    THookAfterConnect OnAfterConnect;
    THookSocketProxyStatus OnProxyStatus;
    THookHTTPTunnelConnectAnswer OnHTTPTunnelConnectAnswer;

    UnicodeString HTTPTunnelIP;  // empty: no HTTP proxy
    UnicodeString HTTPTunnelPort;
    bool TunnelOpen = false;
    UnicodeString TunnelRemoteHost;
    UnicodeString TunnelRemotePort;
    UnicodeString HTTPTunnelUser;  // empty: no credentials are sent
    UnicodeString HTTPTunnelPass;
    int32_t HTTPTunnelTimeout = 30000;
    UnicodeString TargetHost;
    uint16_t TargetPort = 0;
    THookSocketStatus SavedOnStatus;  // the owner's handler during a proxy attempt
    uint8_t HttpAsyncState = 0;
    uint8_t SocksAsyncState = 0;
    int32_t SavedConnectionTimeout = 0;

    TSocketProxyType ProxyKind() const;

    // Shuts the sending side down and drains the input before closing.
    void CloseConnection() override;
    void ConnectTo(const UnicodeString& host, const UnicodeString& port) override;
    uint8_t ConnectAsyncStart(const UnicodeString& host, const UnicodeString& port) override;
    uint8_t ConnectAsyncCheck() override;
    uint8_t ConnectAsyncWait() override;
    uint8_t ConnectAsyncWaitAt(uint32_t now) override;
    void ConnectAsyncReset() override;
    void ConnectAsyncReportError(int32_t code) override;
    int32_t SocketTypeCode() override;
    int32_t ProtocolCode() override;
    // With a SOCKS proxy: StartListen asks the proxy to listen for us (BIND)
    // and keeps the address it listens on in SocksLocalHost and
    // SocksLocalPort; AcceptConnection waits for the proxy's second reply,
    // which names the peer that connected, and returns this socket's own
    // descriptor, through which that peer is now reached. Failures of the
    // exchange without a socket error give LastError ESRCH.
    void StartListen(int32_t backlog) override;
    int32_t AcceptConnection() override;
    // Through a proxy the socket's own addresses are those of the proxy
    // link: these give the proxy's bound address as the local end and the
    // server asked for as the remote end (the open tunnel's target for an
    // HTTP proxy, which names no local end). Only a proxy that is set and
    // whose last connect reached it counts, so a later direct connect of
    // the same socket shows its real addresses.
    UnicodeString LocalAddressText() override;
    UnicodeString RemoteAddressText() override;
    int32_t LocalPortNumber() override;
    int32_t RemotePortNumber() override;

protected:
    // Proxy connects. Each runs the whole negotiation (blocking forms) or
    // one step of it (asynchronous forms) with the results of the
    // operation it stands in for.
    virtual void SocksConnect(const UnicodeString& host, const UnicodeString& port);
    virtual void HttpConnect(const UnicodeString& host, const UnicodeString& port);
    virtual uint8_t SocksAsyncStart(const UnicodeString& host, const UnicodeString& port);
    virtual uint8_t SocksAsyncCheck(uint32_t now);
    virtual uint8_t SocksAsyncWaitAt(uint32_t now);
    virtual uint8_t HttpAsyncStart(const UnicodeString& host, const UnicodeString& port);
    virtual uint8_t HttpAsyncCheck(uint32_t now);
    virtual uint8_t HttpAsyncWaitAt(uint32_t now);
    // Ends a proxy attempt: the owner's status handler back in OnStatus,
    // both asynchronous states 0, ConnectionTimeout restored, and the base
    // asynchronous state reset.
    virtual void EndProxyAttempt();

private:
    // Stands in for the owner's OnStatus during a proxy attempt.
    void ProxyStatusFilter(THookSocketReason reason, const UnicodeString& value);
    void InstallProxyFilter();
    void RestoreOwnerStatus();
    void ReportToOwner(THookSocketReason reason, const UnicodeString& value);
    bool HttpSendRequest(const UnicodeString& host, uint16_t port);
    // The status code (-1 for an unreadable line) and the reason text.
    int32_t HttpReadStatus(uint32_t start, int32_t limit, AnsiString& reason);
    bool HttpReadHeaders(uint32_t start, int32_t limit);
    // After the TCP connect to the proxy was started / found ready / waited
    // for. A connect that completed at once still leaves the negotiation
    // to run, so the attempt stays pending.
    uint8_t ProxyTcpStarted(uint8_t result);
    uint8_t ProxyTcpCheck(uint32_t now);
    uint8_t ProxyTcpWaitAt(uint32_t now, int32_t limit);
    // Waits `left` more ms for events, or fails with ETIMEDOUT when none is left.
    uint8_t ProxyWaitOrTimeOut(int32_t left, uint8_t events);
    // Starts an asynchronous proxy attempt: the TCP connect to the proxy,
    // with the attempt's state set to 1 and its time-out in force.
    uint8_t ProxyAsyncStart(uint8_t& state, int32_t timeout, const UnicodeString& proxyHost,
                            const UnicodeString& proxyPort, const UnicodeString& host, const UnicodeString& port);
    uint8_t SocksAsyncRequest();
    uint8_t SocksAsyncFail(int32_t code);

    bool proxyTcpPending_ = false;  // the TCP connect to the proxy is still pending
    // An asynchronous connect was started and not yet reset: only its end
    // fires OnAfterConnect, not the reset an owner makes before starting.
    bool asyncAttempt_ = false;
};

}  // namespace nuv
