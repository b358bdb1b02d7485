/*
 * Turns the chip's 4-byte input reports into button bits and drives its pins with 5-byte writes,
 * all through one non-blocking descriptor. The base class handles inversion and calls ReadWire or
 * WriteWire with raw values. A read drains the queue into LatestReport_; a successful write is
 * copied to Saved_, which Check sends again.
 */
#include "audio/nuv_kav_radio_ifc_cm108.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nuv {

const TKAVIfcWireCmdRec TKAVRadioIfcCm108::Wires[kWireCount] = {
    {u"VOLUP", true, false, 0x01}, {u"VOLDN", true, false, 0x02},
    {u"GPIO1", false, true, 0x01}, {u"GPIO2", false, true, 0x02},
    {u"GPIO3", false, true, 0x04}, {u"GPIO4", false, true, 0x08},
};

TKAVRadioIfcCm108::TKAVRadioIfcCm108(TKAVRadioIfcOwner* owner, const UnicodeString& device,
                                     const UnicodeString& deviceKey)
    : TKAVRadioIfcTabled(owner, rit_CM108, device, deviceKey, Wires, kWireCount) {}

// Both calls can reach DoClose; a second one finds Fd_ at -1, so the descriptor is closed only
// once.
TKAVRadioIfcCm108::~TKAVRadioIfcCm108() {
    CloseOnDestroy();
    DoClose();
}

int32_t TKAVRadioIfcCm108::DoOpen() {
    const AnsiString path = RadioDevicePath(DeviceKey);
    // O_NONBLOCK lets ReadLatestReport stop with EAGAIN on an empty queue; a blocking read would
    // hold the thread until the next report.
    const int flags = O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    const int fd = OpenFn != nullptr ? OpenFn(path.c_str(), flags) : ::open(path.c_str(), flags);
    if (fd < 0) {
        Fd_ = -1;
        return errno;
    }
    Fd_ = fd;
    return 0;
}

int32_t TKAVRadioIfcCm108::DoClose() {
    if (Fd_ != -1) ::close(Fd_);
    Fd_ = -1;
    return 0;
}

int32_t TKAVRadioIfcCm108::ReadLatestReport() {
    // hidraw hands out one report per read, so one read per pass would
    // always show the report before the newest. Drain what is queued (a
    // pass is bounded by what the buffer holds) and keep the newest.
    for (int32_t reads = 0; reads < kInputBufferSize / kInputReportSize; ++reads) {
        const ssize_t n = ::read(Fd_, Input_ + Fill_, static_cast<size_t>(kInputBufferSize - Fill_));
        if (n < 0) {
            // An empty queue counts as success: LatestReport_ keeps its value, so a held button
            // still reads as pressed between reports.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS) return 0;
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return kCm108EndOfFile;
        Fill_ += static_cast<int32_t>(n);
        // With 6 bytes buffered, byte 0 becomes the latest state and the 2 bytes after the full
        // report move to the front. At most 3 bytes stay behind, so the next read always has room
        // and a result of 0 means end of file.
        int32_t at = 0;
        for (; Fill_ - at >= kInputReportSize; at += kInputReportSize) LatestReport_ = Input_[at];
        std::memmove(Input_, Input_ + at, static_cast<size_t>(Fill_ - at));
        Fill_ -= at;
    }
    return 0;
}

int32_t TKAVRadioIfcCm108::ReadWire(const TKAVIfcWireCmdRec& wire, bool& bit) {
    const int32_t code = ReadLatestReport();
    if (code == 0) bit = (LatestReport_ & wire.Bit) != 0;
    return code;
}

int32_t TKAVRadioIfcCm108::WriteReport(const uint8_t (&report)[kOutputReportSize]) {
    const ssize_t n = ::write(Fd_, report, sizeof report);
    if (n < 0) return errno;
    if (n != kOutputReportSize) return EIO;
    return 0;
}

int32_t TKAVRadioIfcCm108::WriteWire(const TKAVIfcWireCmdRec& wire, bool value) {
    const uint8_t pin = static_cast<uint8_t>(wire.Bit);
    // GPIO3 (0x04) gives 00 00 04 04 00 for high and 00 00 00 04 00 for low; the mask names the
    // pin in both cases.
    const uint8_t report[kOutputReportSize] = {0, 0, static_cast<uint8_t>(value ? pin : 0), pin, 0};
    const int32_t code = WriteReport(report);
    if (code == 0) {
        std::memcpy(Saved_, report, sizeof Saved_);
        Resend_ = true;
    }
    return code;
}

int32_t TKAVRadioIfcCm108::Check() {
    if (Fd_ == -1) return EBADF;
    if (!Resend_) return 0;
    return WriteReport(Saved_);
}

UnicodeString TKAVRadioIfcCm108::ErrorText(int32_t code) const {
    switch (code) {
        case 0: return UnicodeString();
        case kCm108EndOfFile:
            return u"end of file on " + DeviceKey + u": the chip was unplugged or its node removed";
        case EACCES:
        case EPERM:
            return SystemErrorTextU(code) + u" (the daemon's user needs read-write access to " +
                   DeviceKey + u": a udev rule or group membership)";
        case ENOENT:
            return SystemErrorTextU(code) +
                   u" (the chip's node is listed under /sys/class/hidraw/*/device)";
        default: return SystemErrorTextU(code);
    }
}

}  // namespace nuv
