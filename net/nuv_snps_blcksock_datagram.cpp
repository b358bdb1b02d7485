// Datagrams of the blocking socket and the bandwidth limiter that paces
// every transfer.

#include "net/nuv_snps_blcksock.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "foundation/nuv_types.h"
#include "net/nuv_snps_blcksock_shared.h"
#include "net/nuv_snps_ssfpc.h"
#include "net/nuv_snps_util.h"

namespace nuv {

using namespace blcksock_detail;

namespace {

// The limiter sleeps in steps of this many ms, looking at StopFlag before each.
constexpr int32_t kThrottleStepMs = 250;

}  // namespace

void TBlockSocket::SetMaxBandwidth(int32_t bytesPerSecond) {
    MaxSendBandwidth = bytesPerSecond;
    MaxRecvBandwidth = bytesPerSecond;
}

void TBlockSocket::PauseMs(int32_t ms) { SnpsSleep(ms); }

void TBlockSocket::ThrottleTransfer(int32_t length, int32_t limit, uint32_t& next, uint32_t& setAt) {
    if (StopFlag || limit <= 0) return;
    // Both differences are unsigned tick spans, right across the 2^32 wrap.
    const uint32_t pace = next - setAt;
    const uint32_t elapsed = NowTick() - setAt;
    const int32_t wait = pace > elapsed && pace - elapsed <= INT32_MAX ? static_cast<int32_t>(pace - elapsed) : 0;
    if (wait > 0) {
        ReportStatus(HR_Wait, DecimalU(wait));
        if (!StopFlag && wait % kThrottleStepMs > 0) PauseMs(wait % kThrottleStepMs);
        for (int32_t i = 0; i < wait / kThrottleStepMs && !StopFlag; ++i) PauseMs(kThrottleStepMs);
    }
    // Held below 2^31 ms, as every wait is.
    int64_t ms = static_cast<int64_t>(length < 0 ? 0 : length) * 1000 / limit;
    if (ms > INT32_MAX) ms = INT32_MAX;
    setAt = NowTick();
    next = setAt + static_cast<uint32_t>(ms);
}

int32_t TBlockSocket::SendDatagram(const void* buffer, int32_t length) {
    if (CheckStopFlag()) return 0;
    if (OnMonitor) OnMonitor(this, true, buffer, length);
    ThrottleTransfer(length, MaxSendBandwidth, NextSendTick, sendTickSetAt_);
    const int32_t n = SockSendTo(Handle, buffer, length, MSG_NOSIGNAL, RemoteAddress);
    CheckResult(n);
    RaiseIfError();
    if (n >= 0) ReportStatus(HR_WriteCount, DecimalU(n));
    return n < 0 ? 0 : n;
}

int32_t TBlockSocket::ReceiveDatagram(void* buffer, int32_t length) {
    if (CheckStopFlag()) return 0;
    ThrottleTransfer(length, MaxRecvBandwidth, NextRecvTick, recvTickSetAt_);
    const int32_t n = SockRecvFrom(Handle, buffer, length, MSG_NOSIGNAL, RemoteAddress);
    CheckResult(n);
    RaiseIfError();
    if (n < 0) return 0;
    ReportStatus(HR_ReadCount, DecimalU(n));
    if (OnMonitor) OnMonitor(this, false, buffer, n);
    return n;
}

}  // namespace nuv
