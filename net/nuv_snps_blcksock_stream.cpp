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

}  // namespace nuv
