/*
 * Buffers received bytes and serves lines, exact counts and whole writes on top of the virtual
 * socket primitives. The readers take what Buffer already holds, then wait and refill through
 * ReadWaitStep and FillBuffer until they are done, stopped, timed out or the peer closes. Each
 * call takes its start tick once, so repeated waits share one deadline. StopFlag links the
 * threads: Abort and Shutdown set it, the loops test it on each round, and ResetState clears it
 * before the connection is used again.
 */
#include "net/nuv_kav_conn.h"

#include <algorithm>
#include <cstring>

#include "foundation/nuv_daemon_util.h"
#include "net/nuv_kav_exception.h"

namespace nuv {

TKAVConnection::TKAVConnection(bool raiseOnPeerClose)
    : Converter(std::make_unique<TAnsiUnicodeConverter>()), RaiseOnPeerClose(raiseOnPeerClose) {
    Params.ReadTimeoutMs = KAVConnDefaultIoTimeoutMs;
    Params.WriteTimeoutMs = KAVConnDefaultIoTimeoutMs;
}

TKAVConnection::~TKAVConnection() = default;

AnsiString TKAVConnection::ErrorCodeText(int32_t code) { return IntToStrA(code); }
AnsiString TKAVConnection::ErrorCodeTextEx(int32_t code) { return IntToStrA(code); }

void TKAVConnection::SetOnConnecting(TOnConnecting h) { OnConnecting = std::move(h); }
void TKAVConnection::SetOnConnected(TOnNotify h) { OnConnected = std::move(h); }
void TKAVConnection::SetOnSocketError(TOnText h) { OnSocketError = std::move(h); }
void TKAVConnection::SetOnProxyConnecting(TOnProxyConnecting h) { OnProxyConnecting = std::move(h); }
void TKAVConnection::SetOnProxyConnected(TOnNotify h) { OnProxyConnected = std::move(h); }
void TKAVConnection::SetOnProxyError(TOnProxyError h) { OnProxyError = std::move(h); }
void TKAVConnection::SetOnReadTimeout(TOnNotify h) { OnReadTimeout = std::move(h); }
void TKAVConnection::SetOnReadError(TOnText h) { OnReadError = std::move(h); }
void TKAVConnection::SetOnWriteError(TOnText h) { OnWriteError = std::move(h); }
void TKAVConnection::SetOnPeerDisconnected(TOnNotify h) { OnPeerDisconnected = std::move(h); }
void TKAVConnection::SetOnDisconnected(TOnNotify h) { OnDisconnected = std::move(h); }
void TKAVConnection::SetOnFatalError(TOnText h) { OnFatalError = std::move(h); }
void TKAVConnection::SetHost(const UnicodeString& host) { Host = host; }
void TKAVConnection::SetPort(int32_t port) { Port = port; }

void TKAVConnection::ResetState() {
    StopFlag = false;
    ClearWake();
    FillEnd = 0;
    ReadPos = 0;
    LastResult = KAV_IO_OK;
}

UnicodeString TKAVConnection::WriteErrorText() { return UnicodeString(); }
UnicodeString TKAVConnection::ReadErrorText() { return UnicodeString(); }
void TKAVConnection::AbortSocket() {}
void TKAVConnection::Flush() {}
AnsiString TKAVConnection::PeerAddressText() { return "not detected"; }
// The base version only prepares the state and opens no socket.
void TKAVConnection::ConnectBlocking() { ResetState(); }

void TKAVConnection::SetConnectionParams(const TKAVConnectionParams& params) {
    Params = params;
    Converter->SetPlatformObject(Params.PlatformObject);
    Converter->SetCharset(Params.ProxyCharset);
}

// Moving both indexes back to 0 once all is read gives the next FillBuffer the whole buffer. With
// ReadPos 10 and FillEnd 16, Consume(6) empties it, while Consume(2) only moves ReadPos to 12.
void TKAVConnection::Consume(int32_t n) noexcept {
    ReadPos += n;
    if (ReadPos >= FillEnd) {
        ReadPos = 0;
        FillEnd = 0;
    }
}

// With a limit of 8000 and 3000 ms elapsed, 5000 remain. The comparison is unsigned and comes
// before the cast, so a huge elapsed value gives 0 and not a negative wait.
int32_t TKAVConnection::TimeLeft(uint32_t startTick, int32_t limitMs) noexcept {
    if (limitMs <= 0) return 0;
    uint32_t elapsed = TickElapsed(startTick, GetTickMs());
    if (elapsed >= static_cast<uint32_t>(limitMs)) return 0;
    return limitMs - static_cast<int32_t>(elapsed);
}

// Free space is counted from FillEnd only, and unread bytes are never moved down: FillEnd 16000
// leaves 384 bytes even if ReadPos is 15000. A full buffer returns without a receive and keeps the
// old LastResult.
void TKAVConnection::FillBuffer() {
    int32_t space = KAVConnBufferSize - FillEnd;
    if (space <= 0) return;
    int32_t count = 0;
    LastResult = Receive(Buffer + FillEnd, space, count);
    switch (LastResult) {
        case KAV_IO_OK:
            if (count > 0) FillEnd += count;
            break;
        case KAV_IO_PEER_CLOSED:
            // A socket closed by Abort or Shutdown from another thread ends the
            // call quietly, as the stop request asks.
            if (RaiseOnPeerClose && !StopFlag) {
                CloseSocket();
                RaisePeerDisconnectedText(ReadErrorText());
            }
            break;
        default: {
            if (StopFlag) break;
            // The text is fetched before CloseSocket, because closing resets the state.
            UnicodeString text = ReadErrorText();
            CloseSocket();
            RaiseReadError(text);
        }
    }
}

int32_t TKAVConnection::Available() {
    FillBuffer();
    return UnreadCount();
}

// Waits for the rest of the caller's deadline, then receives at most once. True means only that
// the caller should look again at the buffer, StopFlag and LastResult; it does not promise new
// bytes.
bool TKAVConnection::ReadWaitStep(uint32_t startTick) {
    switch (WaitReadable(TimeLeft(startTick, Params.ReadTimeoutMs))) {
        case wr_Timeout:
            ReadTimedOut = true;
            if (OnReadTimeout) {
                OnReadTimeout();
                return false;
            }
            RaiseReadTimedout();
        case wr_Interrupt:
            // The wake-up must be cleared, or the next wait could end at once again. Returning
            // true sends the caller back to its StopFlag test.
            ClearWake();
            return true;
        default:
            if (!StopFlag) FillBuffer();
            return true;
    }
}

namespace {

// The two sinks offer the same three operations, so ReadLineInto is written once for both a string
// and a builder.
struct StringSink {
    AnsiString& s;
    int32_t Length() const { return static_cast<int32_t>(s.size()); }
    void Append(const char* p, int32_t n) { s.append(p, static_cast<size_t>(n)); }
    void StripCR() {
        if (!s.empty() && s.back() == '\r') s.pop_back();
    }
};

struct BuilderSink {
    TStringBldA& b;
    int32_t Length() const { return b.Length; }
    void Append(const char* p, int32_t n) { b.AppendBuf(p, n); }
    void StripCR() { b.StripTrailingCR(); }
};

}  // namespace

// Takes the line chunk by chunk until a LF turns up. With maxLength 10, a chunk "abcdefgh"
// followed by "ijkl" CR LF yields "abcdefghij", and the second chunk is still consumed through its
// LF. A stop or a handled time-out returns early with the partial text left in the sink. If the
// peer closes and that does not raise, the text so far counts as the line.
template <class Sink>
void TKAVConnection::ReadLineInto(Sink& sink, int32_t maxLength) {
    ReadTimedOut = false;
    uint32_t start = GetTickMs();
    bool found = false;
    int32_t lfIndex = -1;
    while (!StopFlag) {
        int32_t unread = UnreadCount();
        if (unread > 0) {
            const char* p = Buffer + ReadPos;
            const void* lf = std::memchr(p, '\n', static_cast<size_t>(unread));
            if (lf) {
                lfIndex = static_cast<int32_t>(static_cast<const char*>(lf) - Buffer);
                found = true;
                break;
            }
            int32_t room = std::max(0, maxLength - sink.Length());
            sink.Append(p, std::min(room, unread));
            // The whole chunk is used up, including bytes beyond maxLength, so the buffer is free
            // for the next receive.
            ReadPos = 0;
            FillEnd = 0;
        }
        // Tested only after the buffered bytes were searched, so a line that arrived before the
        // close is still delivered.
        if (LastResult == KAV_IO_PEER_CLOSED) break;
        if (!ReadWaitStep(start)) return;
    }
    if (StopFlag && !found) return;
    if (!found) {
        // The peer closed before a LF came.
        if (LastResult == KAV_IO_PEER_CLOSED && RaiseOnPeerClose) {
            CloseSocket();
            RaisePeerDisconnected();
        }
    } else {
        int32_t n = lfIndex - ReadPos;
        int32_t room = std::max(0, maxLength - sink.Length());
        sink.Append(Buffer + ReadPos, std::min(room, n));
        // The extra 1 skips the LF, and bytes after it stay for the next read.
        Consume(n + 1);
    }
    // Done at the end because CR and LF may arrive in different chunks.
    sink.StripCR();
}

void TKAVConnection::ReadLine(AnsiString& line, int32_t maxLength) {
    line.clear();
    StringSink sink{line};
    ReadLineInto(sink, maxLength);
}

void TKAVConnection::ReadLineToBuffer(TStringBldA& builder, int32_t maxLength) {
    builder.Clear();
    BuilderSink sink{builder};
    ReadLineInto(sink, maxLength);
}

// For 10 bytes with 4 unread, copies 4, waits, then takes up to 6 more and leaves any surplus
// buffered. Callers must compare the result with count, since a short read may be returned without
// an error. The buffer must hold count bytes.
int32_t TKAVConnection::ReadExact(void* buffer, int32_t count) {
    ReadTimedOut = false;
    uint32_t start = GetTickMs();
    char* dst = static_cast<char*>(buffer);
    int32_t copied = 0;
    while (count > 0 && !StopFlag) {
        int32_t n = std::min(UnreadCount(), count);
        if (n > 0) {
            std::memcpy(dst + copied, Buffer + ReadPos, static_cast<size_t>(n));
            Consume(n);
            copied += n;
            count -= n;
            if (count == 0) break;
        }
        if (LastResult == KAV_IO_PEER_CLOSED) break;
        if (!ReadWaitStep(start)) break;
    }
    return copied;
}

// Send may take only part: of 1000 bytes with 600 sent, p moves on by 600 and the other 400 wait
// for a writable socket. The deadline is looked at only between sends, so data accepted at once
// never times out.
void TKAVConnection::WriteAll(const void* buffer, int32_t count) {
    WriteTimedOut = false;
    uint32_t start = GetTickMs();
    const char* p = static_cast<const char*>(buffer);
    while (count > 0 && !StopFlag) {
        int32_t sent = 0;
        uint8_t r = Send(p, count, sent);
        if (r == KAV_IO_OK) {
            p += sent;
            count -= sent;
            if (count <= 0) return;
            switch (WaitWritable(TimeLeft(start, Params.WriteTimeoutMs))) {
                case wr_Timeout:
                    WriteTimedOut = true;
                    RaiseWriteTimedout();
                case wr_Interrupt:
                    ClearWake();
                    break;
                default:
                    break;
            }
        } else if (StopFlag) {
            return;
        } else if (r == KAV_IO_PEER_CLOSED) {
            CloseSocket();
            RaisePeerDisconnected();
        } else {
            UnicodeString text = WriteErrorText();
            CloseSocket();
            RaiseWriteError(text);
        }
    }
}

// Lets a caller turn a time-out that OnReadTimeout handled into the error after all. Call it
// before the next read, which clears ReadTimedOut.
void TKAVConnection::RaiseIfReadTimedOut() {
    if (ReadTimedOut) RaiseReadTimedout();
}

void TKAVConnection::Abort() {
    // Set before the close, so an owner whose blocked call now fails already sees the stop and
    // returns quietly.
    StopFlag = true;
    CloseSocket();
    // Closing resets the state; the stop request must outlive it.
    StopFlag = true;
}

// Unlike Abort, this does not call CloseSocket; the effect on the socket is whatever the concrete
// class does in AbortSocket, which is empty here.
void TKAVConnection::Shutdown() {
    StopFlag = true;
    AbortSocket();
}

}  // namespace nuv
