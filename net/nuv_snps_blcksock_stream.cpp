// Transfers of the blocking socket: sends, receives, the line reader and the
// exact-length readers.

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

// Rounds of DiscardInput at most; a peer that keeps sending does not hold
// up a close.
constexpr int kDiscardRounds = 64;

}  // namespace

// ---- Transfer ---------------------------------------------------------------------

int32_t TBlockSocket::SendBytes(const void* buffer, int32_t length) {
    // Sends in pieces and returns the number of bytes handed to the socket, which is less than
    // length after an error; LastError tells why. OnMonitor sees the whole buffer once, before the
    // first piece.
    if (CheckStopFlag()) return 0;
    ClearLastError();
    if (OnMonitor) OnMonitor(this, true, buffer, length);
    const char* p = static_cast<const char*>(buffer);
    int32_t sent = 0;
    while (sent < length) {
        int32_t piece = length - sent;
        if (piece > SendMaxChunk) piece = SendMaxChunk;
        // A SendMaxChunk of 0 or less would otherwise keep the loop turning without progress.
        if (piece < 1) break;
        ThrottleTransfer(piece, MaxSendBandwidth, NextSendTick, sendTickSetAt_);
        // MSG_NOSIGNAL makes a closed peer show up as an error code instead of a SIGPIPE that
        // could end the process.
        int32_t n = SockSendBuf(Handle, p + sent, piece, MSG_NOSIGNAL);
        CheckResult(n);
        if (LastError == EAGAIN) {
            // Wait for room; a wait that saw room but still found none
            // waits again within the same time limit.
            const uint32_t start = NowTick();
            // The limit counts from the first full buffer of this piece, so a long transfer may
            // wait anew for each piece. A negative NonblockSendTimeout counts as 0 and gives up at
            // once.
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
        // The socket may take less than a piece. With 100000 bytes and a SendMaxChunk of 65536, a
        // first send that takes 40000 is followed by a piece of the remaining 60000.
        sent += n;
        ReportStatus(HR_WriteCount, DecimalU(n));
    }
    RaiseIfError();
    return sent;
}

int32_t TBlockSocket::SendText(const AnsiString& text) {
    return SendBytes(text.data(), static_cast<int32_t>(text.size()));
}

// One receive from the socket, bypassing LineBuffer. The order matters: OnMonitor gets the bytes
// as they arrived, then the filter may change them, so the result can be smaller than the count
// reported.
int32_t TBlockSocket::ReceiveBytes(void* buffer, int32_t length) {
    if (CheckStopFlag()) return 0;
    if (length <= 0) {
        ClearLastError();
        return 0;
    }
    ThrottleTransfer(length, MaxRecvBandwidth, NextRecvTick, recvTickSetAt_);
    int32_t n = SockRecvBuf(Handle, buffer, length, MSG_NOSIGNAL);
    // A result of 0 is an orderly close by the peer, not a failed call, so it is turned into
    // ECONNRESET by hand to end the callers' loops.
    if (n == 0) {
        ClearLastError();
        LastError = ECONNRESET;
    } else {
        CheckResult(n);
    }
    RaiseIfError();
    if (n > 0) {
        ReportStatus(HR_ReadCount, DecimalU(n));
        if (OnMonitor) OnMonitor(this, false, buffer, n);
        n = ApplyReadFilter(buffer, n);
    }
    return n;
}

// The source of data for the line and exact-length readers. It returns whatever is at hand in one
// go; callers put what they do not use back into LineBuffer.
AnsiString TBlockSocket::ReceiveAvailable(int32_t timeoutMs) {
    AnsiString r;
    ClearLastError();
    auto receive = [&](int32_t n) {
        r.resize(static_cast<size_t>(n));
        int32_t got = ReceiveBytes(r.data(), n);
        // Shrinks the text to what was received and left over by the read filter.
        r.resize(got > 0 ? static_cast<size_t>(got) : 0);
    };
    // Leftovers go first to keep the stream in order. The swap empties LineBuffer, which is why
    // callers may later assign or prepend to it without doubling bytes.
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
        // The last line ended in a lone CR or LF whose partner may only arrive now. After "abc\r"
        // a following "\ndef" must become "def", or an empty line would appear. The flags last
        // until data comes, so a timeout between the halves does not lose them.
        if (LastWasCR && r[0] == '\n') r.erase(0, 1);
        if (LastWasLF && !r.empty() && r[0] == '\r') r.erase(0, 1);
        LastWasCR = false;
        LastWasLF = false;
    }
    RaiseIfError();
    return r;
}

// Gathers data until the terminator is in it, returns the text before it and keeps the text behind
// it in LineBuffer. On an error the result is empty and what was gathered stays in LineBuffer for
// a later call.
AnsiString TBlockSocket::ReceiveUntil(int32_t timeoutMs, const AnsiString& terminator) {
    ClearLastError();
    AnsiString result;
    // An empty terminator would match at position 0 of any data.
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
                        // Only a one-byte end can be half of a pair, so only then does
                        // ReceiveAvailable have to look for the partner.
                        if (el == 1) {
                            LastWasCR = data[pos] == '\r';
                            LastWasLF = data[pos] == '\n';
                        }
                    }
                } else {
                    // Searches all of the gathered data, as a terminator may be split: "ab\r" and
                    // then "\ncd" give "ab", with "cd" left over.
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
            // With InterPacketTimeout each wait gets the full time again; otherwise the time is
            // used up across waits, so of 1000 ms a packet after 300 ms leaves 700. A negative
            // timeout is not counted down.
            if (!InterPacketTimeout && timeoutMs >= 0) {
                left -= static_cast<int32_t>(TickElapsed(start, NowTick()));
                if (left <= 0) {
                    LastError = ETIMEDOUT;
                    break;
                }
            }
        }
    } catch (...) {
        // ReceiveAvailable can raise through RaiseIfError; the part of the line already taken out
        // goes back in front.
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

// Passing CR LF is also what lets ReceiveUntil switch to its tolerant line mode when
// ConvertLineEnd is set.
AnsiString TBlockSocket::ReceiveLine(int32_t timeoutMs) {
    AnsiString s = ReceiveUntil(timeoutMs, "\r\n");
    if (LastError != 0) return {};
    return s;
}

// The buffer must have room for count bytes. After a timeout or error the bytes that did arrive
// are still copied and counted, so compare the result with count.
int32_t TBlockSocket::ReceiveExactly(void* buffer, int32_t count, int32_t timeoutMs) {
    AnsiString got;
    const int32_t n = ReceiveExactAppend(got, count, timeoutMs);
    if (n > 0) std::memcpy(buffer, got.data(), static_cast<size_t>(n));
    return n;
}

// Grows the text only by what arrives, so a count a peer announced costs
// no memory beyond the bytes it really sends.
int32_t TBlockSocket::ReceiveExactAppend(AnsiString& into, int32_t count, int32_t timeoutMs) {
    ClearLastError();
    int32_t copied = 0;
    int32_t left = timeoutMs;
    while (copied < count) {
        const uint32_t start = NowTick();
        AnsiString piece = ReceiveAvailable(left);
        if (LastError != 0) break;
        const int32_t take = static_cast<int32_t>(
            std::min<size_t>(piece.size(), static_cast<size_t>(count - copied)));
        into.append(piece.data(), static_cast<size_t>(take));
        copied += take;
        // Too much may arrive at once: for a count of 4 and a piece of 10 bytes, 6 go back in
        // front of LineBuffer.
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
    // A count of 0 or less is an empty success, which the length-prefixed readers and the SOCKS
    // reply rely on.
    if (count <= 0) {
        ClearLastError();
        return {};
    }
    AnsiString r;
    ReceiveExactAppend(r, count, timeoutMs);
    if (LastError != 0) {
        // Keep what arrived for the next read.
        LineBuffer = r + LineBuffer;
        return {};
    }
    return r;
}

// Moves everything available into LineBuffer and takes one byte off its front, so reading byte by
// byte does not cost a socket call each time. A result of 0 may be data or a failure; LastError
// tells them apart.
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

namespace {

// Works by shifts, so the host's own byte order does not matter: 0x01020304 becomes 04 03 02 01,
// or 01 02 03 04 with bigEndian.
AnsiString Int32Bytes(uint32_t v, bool bigEndian) {
    AnsiString r(4, '\0');
    for (int i = 0; i < 4; ++i) r[static_cast<size_t>(bigEndian ? 3 - i : i)] = static_cast<char>(v >> (8 * i));
    return r;
}

// Needs at least 4 bytes in b. The inner cast to uint8_t stops a byte such as 0xFF from spreading
// its sign over the higher bits.
uint32_t Int32From(const AnsiString& b, bool bigEndian) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(static_cast<uint8_t>(b[static_cast<size_t>(bigEndian ? 3 - i : i)])) << (8 * i);
    return v;
}

}  // namespace

int32_t TBlockSocket::SendOneByte(uint8_t b) { return SendBytes(&b, 1); }

int32_t TBlockSocket::SendInt32(int32_t i) {
    const AnsiString b = Int32Bytes(static_cast<uint32_t>(i), false);
    return SendBytes(b.data(), 4);
}

// Size and text are joined and go out through one SendText call; ReceiveLengthBlock reads this
// form, low byte first.
int32_t TBlockSocket::SendLengthBlock(const AnsiString& text) {
    return SendText(Int32Bytes(static_cast<uint32_t>(text.size()), false) + text);
}

// Sends from the stream's current position, not from its start, reading one chunk at a time so
// that a large stream is not held in memory.
void TBlockSocket::SendStreamData(TStream& stream, bool withSize, bool bigEndianSize) {
    ClearLastError();
    const int64_t remaining = stream.GetSize() - stream.GetPosition();
    if (remaining <= 0) return;
    // The size field is 4 bytes and its reader takes it as signed.
    if (withSize && remaining > INT32_MAX) {
        LastError = EMSGSIZE;
        RaiseIfError();
        return;
    }
    const int32_t chunk = SendMaxChunk > 0 ? SendMaxChunk : 65536;
    AnsiString piece;
    bool first = true;
    for (;;) {
        piece.resize(static_cast<size_t>(chunk));
        const int32_t n = stream.Read(piece.data(), chunk);
        if (n <= 0) break;
        // The last read is usually short; without this the unused tail of the buffer would be sent
        // too.
        piece.resize(static_cast<size_t>(n));
        // The size travels in front of the first chunk, and once only. SendBytes splits the piece
        // again if those 4 bytes push it over SendMaxChunk.
        if (first && withSize) piece.insert(0, Int32Bytes(static_cast<uint32_t>(remaining), bigEndianSize));
        first = false;
        SendText(piece);
        if (LastError != 0) break;
    }
}

void TBlockSocket::SendStreamBare(TStream& stream) { SendStreamData(stream, false, false); }
void TBlockSocket::SendStreamSizedLE(TStream& stream) { SendStreamData(stream, true, false); }
void TBlockSocket::SendStreamSizedBE(TStream& stream) { SendStreamData(stream, true, true); }

int32_t TBlockSocket::ReceiveInt32(int32_t timeoutMs) {
    return ReceiveInt32Ordered(timeoutMs, false);
}

// Returns 0 on failure as well as for a received 0, so callers test LastError before they use the
// value.
int32_t TBlockSocket::ReceiveInt32Ordered(int32_t timeoutMs, bool bigEndian) {
    const AnsiString b = ReceiveExactText(4, timeoutMs);
    if (LastError != 0 || b.size() != 4) return 0;
    return static_cast<int32_t>(Int32From(b, bigEndian));
}

// The size and the text each get the full timeoutMs. A size of 0 or less gives an empty text
// without an error.
AnsiString TBlockSocket::ReceiveLengthBlock(int32_t timeoutMs) {
    const int32_t count = ReceiveInt32(timeoutMs);
    if (LastError != 0) return {};
    return ReceiveExactText(count, timeoutMs);
}

// Reads until LastError is set, so the peer's close ends it with ECONNRESET and silence with
// ETIMEDOUT. An error afterwards is therefore the normal end, and the stream holds what came
// before it.
void TBlockSocket::ReceiveStreamAll(TStream& stream, int32_t timeoutMs) {
    ClearLastError();
    while (LastError == 0) {
        const AnsiString piece = ReceiveAvailable(timeoutMs);
        if (!piece.empty()) stream.Write(piece.data(), static_cast<int32_t>(piece.size()));
    }
}

void TBlockSocket::ReceiveStreamSized(TStream& stream, int32_t timeoutMs, bool bigEndian) {
    const int32_t count = ReceiveInt32Ordered(timeoutMs, bigEndian);
    if (LastError != 0 || count <= 0) return;
    // Bounds the memory used for a size the peer announced. With chunks of 65536, a count of
    // 150000 is read as 65536, 65536 and 18928, each with its own timeout.
    const int32_t chunk = SendMaxChunk > 0 ? SendMaxChunk : 65536;
    int32_t left = count;
    while (left > 0) {
        const int32_t want = left < chunk ? left : chunk;
        const AnsiString piece = ReceiveExactText(want, timeoutMs);
        if (LastError != 0) break;
        stream.Write(piece.data(), static_cast<int32_t>(piece.size()));
        // Without an error the piece has exactly want bytes, so want can be subtracted.
        left -= want;
    }
}

void TBlockSocket::ReceiveStreamSizedLE(TStream& stream, int32_t timeoutMs) {
    ReceiveStreamSized(stream, timeoutMs, false);
}

void TBlockSocket::ReceiveStreamSizedBE(TStream& stream, int32_t timeoutMs) {
    ReceiveStreamSized(stream, timeoutMs, true);
}

// MSG_PEEK leaves the bytes in the socket's queue for the next receive. LineBuffer is not
// consulted, and an error gives 0 with LastError set.
int32_t TBlockSocket::PeekBytes(void* buffer, int32_t length) {
    const int32_t n = SockRecvBuf(Handle, buffer, length, MSG_PEEK | MSG_NOSIGNAL);
    CheckResult(n);
    // Nothing to peek at after a wait saw the socket readable: the peer
    // has closed, as for a receive.
    if (n == 0 && length > 0) LastError = ECONNRESET;
    RaiseIfError();
    return n < 0 ? 0 : n;
}

uint8_t TBlockSocket::PeekOneByte(int32_t timeoutMs) {
    uint8_t b = 0;
    if (WaitReadable(timeoutMs)) {
        PeekBytes(&b, 1);
    } else {
        // PeekBytes raises its own errors; this branch has to do it for a wait that lapsed or
        // failed.
        if (LastError == 0) LastError = ETIMEDOUT;
        RaiseIfError();
    }
    return b;
}

// The filter works on a copy and may return another length, but the buffer is only known to hold n
// bytes: 12 bytes made out of 10 are cut to 10, while 4 out of 10 make the count 4.
int32_t TBlockSocket::ApplyReadFilter(void* buffer, int32_t n) {
    if (!OnReadFilter || n <= 0) return n;
    AnsiString value(static_cast<const char*>(buffer), static_cast<size_t>(n));
    OnReadFilter(this, value);
    if (value.size() > static_cast<size_t>(n)) value.resize(static_cast<size_t>(n));
    std::memcpy(buffer, value.data(), value.size());
    return static_cast<int32_t>(value.size());
}

void TBlockSocket::DiscardInput() {
    // Drains what is already there without waiting and without reporting:
    // running dry is the expected end here, not an error.
    SnpsSleep(1);
    // Leftovers in LineBuffer are input too and would otherwise be handed to the next reader.
    LineBuffer.clear();
    char buf[4096];
    for (int round = 0; round < kDiscardRounds && Handle != -1; ++round) {
        int32_t n = PendingByteCount();
        if (n <= 0) break;
        bool ok = true;
        // Reads just the amount counted above; what arrives meanwhile is left to the next round,
        // so the round limit holds.
        while (n > 0) {
            int32_t want = n < static_cast<int32_t>(sizeof(buf)) ? n : static_cast<int32_t>(sizeof(buf));
            // Calls the socket directly, so throttling, monitor and filter are not involved.
            // MSG_DONTWAIT keeps it from blocking if less is there than was counted.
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

}  // namespace nuv
