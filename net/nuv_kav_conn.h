// The byte-stream connection to a voice server or the system manager: a
// receive buffer with line, exact-count and whole-buffer operations, each
// bounded by one deadline for the whole call, on top of a few primitives
// (receive, send, wait, wake) that a concrete class supplies. One owner
// thread uses a connection; other threads may only call Wake, Abort and
// Shutdown.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/nuv_ansi_unicode_converter.h"
#include "foundation/nuv_rtl.h"
#include "foundation/nuv_str_bld.h"
#include "foundation/nuv_types.h"
#include "net/nuv_kav_conn_params.h"

namespace nuv {

// Size of the receive buffer of a connection.
inline constexpr int32_t KAVConnBufferSize = 16384;
// Read and write time-out of a connection before it gets its parameters.
inline constexpr int32_t KAVConnDefaultIoTimeoutMs = 8000;

// Results of Receive, Send and FillBuffer.
inline constexpr uint8_t KAV_IO_OK = 0;
inline constexpr uint8_t KAV_IO_PEER_CLOSED = 1;
inline constexpr uint8_t KAV_IO_ERROR = 2;
// Results of the connect operations.
inline constexpr uint8_t KAV_CONNECT_DONE = 0;
inline constexpr uint8_t KAV_CONNECT_FAILED = 1;
inline constexpr uint8_t KAV_CONNECT_PENDING = 2;

class TKAVConnection {
public:
    using TOnConnecting = TNuvEvent<void(const UnicodeString& host, int32_t port)>;
    using TOnNotify = TNuvEvent<void()>;
    using TOnText = TNuvEvent<void(const UnicodeString& text)>;
    using TOnProxyConnecting =
        TNuvEvent<void(uint8_t kind, const UnicodeString& proxyHost, int32_t proxyPort)>;
    using TOnProxyError = TNuvEvent<void(uint8_t kind, const UnicodeString& text)>;

    explicit TKAVConnection(bool raiseOnPeerClose);
    virtual ~TKAVConnection();
    TKAVConnection(const TKAVConnection&) = delete;
    TKAVConnection& operator=(const TKAVConnection&) = delete;

    // ---- Fields ---------------------------------------------------------
    uint8_t LastResult = KAV_IO_OK;  // of the last receive attempt of FillBuffer
    bool ReadTimedOut = false;
    bool WriteTimedOut = false;
    // Set from any thread by Abort and Shutdown: reads and writes return at
    // once. Cleared by ResetState (the start of every connect).
    std::atomic<bool> StopFlag{false};
    bool AsyncReady = false;
    std::unique_ptr<TAnsiUnicodeConverter> Converter;  // proxy charset
    // Unread data are Buffer[ReadPos .. FillEnd); both drop to 0 together.
    char Buffer[KAVConnBufferSize];
    int32_t FillEnd = 0;
    int32_t ReadPos = 0;
    UnicodeString Host;
    int32_t Port = 0;
    bool RaiseOnPeerClose;
    TKAVConnectionParams Params;

    TOnConnecting OnConnecting;
    TOnNotify OnConnected;
    TOnText OnSocketError;
    TOnProxyConnecting OnProxyConnecting;
    TOnNotify OnProxyConnected;
    TOnProxyError OnProxyError;
    TOnNotify OnReadTimeout;
    TOnText OnReadError;
    TOnText OnWriteError;
    TOnNotify OnPeerDisconnected;
    TOnNotify OnDisconnected;
    TOnText OnFatalError;

    // ---- Virtual operations -----------------------------------------------
    virtual AnsiString ErrorCodeText(int32_t code);
    virtual AnsiString ErrorCodeTextEx(int32_t code);
    virtual bool IsOpen() = 0;
    virtual void SetOnConnecting(TOnConnecting handler);
    virtual void SetOnConnected(TOnNotify handler);
    virtual void SetOnSocketError(TOnText handler);
    virtual void SetOnProxyConnecting(TOnProxyConnecting handler);
    virtual void SetOnProxyConnected(TOnNotify handler);
    virtual void SetOnProxyError(TOnProxyError handler);
    virtual void SetOnReadTimeout(TOnNotify handler);
    virtual void SetOnReadError(TOnText handler);
    virtual void SetOnWriteError(TOnText handler);
    virtual void SetOnPeerDisconnected(TOnNotify handler);
    virtual void SetOnDisconnected(TOnNotify handler);
    virtual void SetOnFatalError(TOnText handler);
    virtual void SetHost(const UnicodeString& host);
    virtual void SetPort(int32_t port);
    // Clears StopFlag and a pending wake-up, empties the buffer, LastResult 0.
    virtual void ResetState();
    virtual UnicodeString WriteErrorText();
    virtual UnicodeString ReadErrorText();
    // 0 ok (count may be 0), 1 peer closed, 2 error.
    virtual uint8_t Receive(void* buffer, int32_t length, int32_t& count) = 0;
    virtual uint8_t Send(const void* buffer, int32_t length, int32_t& count) = 0;
    virtual void CloseSocket() = 0;
    virtual void AbortSocket();
    virtual void Flush();
    virtual AnsiString PeerAddressText();
    virtual TWaiterResult Wait(int32_t ms) = 0;
    virtual TWaiterResult WaitReadable(int32_t ms) = 0;
    virtual TWaiterResult WaitWritable(int32_t ms) = 0;
    virtual TWaiterResult WaitFor(int32_t ms, uint8_t events) = 0;
    virtual void Wake() = 0;
    virtual void ClearWake() = 0;
    virtual int32_t LastSocketError() = 0;
    virtual void ConnectBlocking();
    virtual uint8_t ConnectAsyncStart() = 0;
    virtual uint8_t ConnectAsyncPoll(uint32_t now) = 0;
    virtual uint8_t ConnectAsyncWaitAt(uint32_t now) = 0;
    virtual void ConnectAsyncReset() = 0;
    virtual void ConnectAsyncReportError(int32_t code) = 0;
    virtual bool IsSocketOpen() = 0;
    virtual int32_t ConnectWaitMs() = 0;
    virtual uint8_t ConnectWaitEvents() = 0;
    // Copies the record, then selects its platform object and charset in the
    // converter (a rejected charset name raises the converter's error).
    virtual void SetConnectionParams(const TKAVConnectionParams& params);

    // ---- Operations -------------------------------------------------------
    void SetAsyncReady(bool flag) { AsyncReady = flag; }
    // One receive attempt into the free end of the buffer.
    void FillBuffer();
    // FillBuffer once, then the count of unread bytes.
    int32_t Available();
    // One line without its LF (and without one CR before it), cut to
    // maxLength bytes; the rest of a long line is consumed.
    void ReadLine(AnsiString& line, int32_t maxLength);
    void ReadLineToBuffer(TStringBldA& builder, int32_t maxLength);
    // Exactly count bytes unless stopped, the peer closed (not raising) or a
    // handled time-out; returns the count copied.
    int32_t ReadExact(void* buffer, int32_t count);
    void WriteAll(const void* buffer, int32_t count);
    void RaiseIfReadTimedOut();
    // Any thread: stop flag, then close (Abort) or shut (Shutdown) the
    // socket so that a blocked call of the owner ends. The flag stays set
    // until the next connect.
    void Abort();
    void Shutdown();

protected:
    int32_t UnreadCount() const noexcept { return FillEnd > ReadPos ? FillEnd - ReadPos : 0; }
    void Consume(int32_t n) noexcept;

private:
    // Time left of a deadline of limitMs started at startTick, never below 0.
    static int32_t TimeLeft(uint32_t startTick, int32_t limitMs) noexcept;
    // The read wait shared by the three readers: false when the call must
    // return at once (a time-out handled by OnReadTimeout).
    bool ReadWaitStep(uint32_t startTick);
    // Appends to the line or builder through a sink; shared by both readers.
    template <class Sink>
    void ReadLineInto(Sink& sink, int32_t maxLength);
};

}  // namespace nuv
