// The HID side of a CM108-family USB sound chip as a radio interface, through
// the Linux hidraw node of the chip (/dev/hidrawN). The chip has no report
// IDs, so hidraw reads give the bare 4-byte input report and a write is
// report ID 0 followed by the 4-byte output report.
//
//   Wire    Dir    Bit   Report
//   VOLUP   read   0x01  input byte 0 (volume-up button)
//   VOLDN   read   0x02  input byte 0 (volume-down button)
//   GPIO1   write  0x01  output: 00 00 data mask 00
//   GPIO2   write  0x02  (data = the pin's bit when high, else 0;
//   GPIO3   write  0x04   mask = the pin's bit: this pin is an output)
//   GPIO4   write  0x08
//
// Other chips that answer the same reports work the same way. Each write
// names only its own pin; the health check re-sends the last report written.
//
// Used by one thread at a time, like every radio interface.
#pragma once

#include <cstdint>

#include "audio/nuv_kav_radio_ifc.h"

namespace nuv {

// Own code: the node gave end of file (the chip went away).
inline constexpr int32_t kCm108EndOfFile = -1;

class TKAVRadioIfcCm108 final : public TKAVRadioIfcTabled {
public:
    static constexpr int32_t kInputBufferSize = 300;
    static constexpr int32_t kInputReportSize = 4;
    static constexpr int32_t kOutputReportSize = 5;
    static constexpr int32_t kWireCount = 6;
    static const TKAVIfcWireCmdRec Wires[kWireCount];

    // Opens the node: path and flags as for open(2); the descriptor or -1
    // with errno set. Tests hand in a stand-in that gives a socket.
    using TOpenFn = int (*)(const char* path, int flags);

    TKAVRadioIfcCm108(TKAVRadioIfcOwner* owner, const UnicodeString& device,
                      const UnicodeString& deviceKey);
    ~TKAVRadioIfcCm108() override;

    TOpenFn OpenFn = nullptr;  // nullptr: open(2)

    int32_t DoOpen() override;
    int32_t DoClose() override;
    // Re-sends the last GPIO report; EBADF when closed.
    int32_t Check() override;
    UnicodeString ErrorText(int32_t code) const override;

    int32_t Descriptor() const { return Fd_; }

protected:
    int32_t ReadWire(const TKAVIfcWireCmdRec& wire, bool& bit) override;
    int32_t WriteWire(const TKAVIfcWireCmdRec& wire, bool value) override;

private:
    // Takes every queued report and keeps the newest one's button byte.
    int32_t ReadLatestReport();
    int32_t WriteReport(const uint8_t (&report)[kOutputReportSize]);

    int32_t Fd_ = -1;
    uint8_t Input_[kInputBufferSize] = {};
    int32_t Fill_ = 0;
    uint8_t LatestReport_ = 0;
    uint8_t Saved_[kOutputReportSize] = {};
    bool Resend_ = false;
};

}  // namespace nuv
