// The modem-control lines of a serial port as a radio interface
// (/dev/ttyUSB0, /dev/ttyS0, /dev/ttyACM0). The port is opened raw at 9600
// baud with HUPCL and CLOCAL; no data is sent or read, only the lines.
//
//   Wire   Dir    Modem bit
//   ST     read   TIOCM_ST   (secondary transmit)
//   SR     read   TIOCM_SR   (secondary receive)
//   CTS    read   TIOCM_CTS
//   DCD    read   TIOCM_CD
//   RING   read   TIOCM_RI
//   DSR    read   TIOCM_DSR
//   LE     write  TIOCM_LE   (line enable)
//   DTR    write  TIOCM_DTR
//   RTS    write  TIOCM_RTS
//
// A write reads all bits, changes its own and writes them back. The health
// check reads CTS: a port that can no longer be read has failed.
//
// Used by one thread at a time, like every radio interface.
#pragma once

#include <cstdint>

#include "audio/nuv_kav_radio_ifc.h"
#include "foundation/nuv_serial.h"

namespace nuv {

class TKAVRadioIfcCom final : public TKAVRadioIfcTabled {
public:
    static constexpr int32_t kWireCount = 9;
    static constexpr int32_t kCheckWire = 2;  // CTS
    static const TKAVIfcWireCmdRec Wires[kWireCount];

    TKAVRadioIfcCom(TKAVRadioIfcOwner* owner, const UnicodeString& device,
                    const UnicodeString& deviceKey);
    ~TKAVRadioIfcCom() override;

    // The modem-bit ioctl; nullptr: the system's (SerialGetModemBits and
    // SerialSetModemBits).
    TModemIoctl ModemIoctl = nullptr;

    int32_t DoOpen() override;
    int32_t DoClose() override;
    int32_t Check() override;
    // "Serial port error [%d]: %s".
    UnicodeString ErrorText(int32_t code) const override;

    int32_t Descriptor() const { return Fd_; }

protected:
    int32_t ReadWire(const TKAVIfcWireCmdRec& wire, bool& bit) override;
    int32_t WriteWire(const TKAVIfcWireCmdRec& wire, bool value) override;

private:
    int32_t GetBits(int32_t& bits) const;
    int32_t SetBits(int32_t bits) const;

    int32_t Fd_ = -1;
};

}  // namespace nuv
