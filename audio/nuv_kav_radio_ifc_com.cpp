/*
 * Uses a serial port's modem lines as wires; no data is sent or received. DoOpen puts the port in
 * raw mode and keeps the descriptor only if every step succeeds. ReadWire picks one bit from the
 * modem status, and WriteWire changes one bit of it, both through GetBits, while the base class
 * applies inversion.
 */
#include "audio/nuv_kav_radio_ifc_com.h"

#include <fcntl.h>
#include <termios.h>

#include <cerrno>

#include "foundation/nuv_ansi_unicode_converter.h"
#include "foundation/nuv_fileutils.h"

namespace nuv {

const TKAVIfcWireCmdRec TKAVRadioIfcCom::Wires[kWireCount] = {
    {u"ST", true, false, TIOCM_ST},   {u"SR", true, false, TIOCM_SR},
    {u"CTS", true, false, TIOCM_CTS}, {u"DCD", true, false, TIOCM_CD},
    {u"RING", true, false, TIOCM_RI}, {u"DSR", true, false, TIOCM_DSR},
    {u"LE", false, true, TIOCM_LE},   {u"DTR", false, true, TIOCM_DTR},
    {u"RTS", false, true, TIOCM_RTS},
};

TKAVRadioIfcCom::TKAVRadioIfcCom(TKAVRadioIfcOwner* owner, const UnicodeString& device,
                                 const UnicodeString& deviceKey)
    : TKAVRadioIfcTabled(owner, rit_COM, device, deviceKey, Wires, kWireCount) {}

TKAVRadioIfcCom::~TKAVRadioIfcCom() {
    CloseOnDestroy();
    DoClose();
}

int32_t TKAVRadioIfcCom::DoOpen() {
    int32_t fd = -1;
    int32_t code = SerialOpen(RadioDevicePath(Device), fd, O_RDWR);
    if (code != 0) {
        Fd_ = -1;
        return code;
    }
    termios tio{};
    if (::tcgetattr(fd, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::cfsetispeed(&tio, B9600);
        ::cfsetospeed(&tio, B9600);
        // CLOCAL makes the driver ignore carrier detect, so DCD can serve as a plain input; HUPCL
        // lowers DTR and RTS on the last close.
        tio.c_cflag |= HUPCL | CLOCAL;
        if (::tcsetattr(fd, TCSANOW, &tio) == 0) {
            Fd_ = fd;
            return 0;
        }
    }
    // errno is saved first because closing the port may overwrite it.
    code = errno;
    SerialClose(fd);
    Fd_ = -1;
    return code;
}

int32_t TKAVRadioIfcCom::DoClose() {
    if (Fd_ != -1) SerialClose(Fd_);
    Fd_ = -1;
    return 0;
}

int32_t TKAVRadioIfcCom::GetBits(int32_t& bits) const {
    return ModemIoctl != nullptr ? SerialGetModemBitsVia(ModemIoctl, Fd_, bits)
                                 : SerialGetModemBits(Fd_, bits);
}

int32_t TKAVRadioIfcCom::SetBits(int32_t bits) const {
    return ModemIoctl != nullptr ? SerialSetModemBitsVia(ModemIoctl, Fd_, bits)
                                 : SerialSetModemBits(Fd_, bits);
}

int32_t TKAVRadioIfcCom::ReadWire(const TKAVIfcWireCmdRec& wire, bool& bit) {
    int32_t bits = 0;
    const int32_t code = GetBits(bits);
    if (code == 0) bit = (static_cast<uint32_t>(bits) & wire.Bit) != 0;
    return code;
}

// Reads all the lines before writing, so the other outputs keep their state: with only DTR (0x002)
// up, raising RTS (0x004) writes 0x006, and lowering it again writes 0x002. If the read fails,
// nothing is written.
int32_t TKAVRadioIfcCom::WriteWire(const TKAVIfcWireCmdRec& wire, bool value) {
    int32_t bits = 0;
    const int32_t code = GetBits(bits);
    if (code != 0) return code;
    const int32_t bit = static_cast<int32_t>(wire.Bit);
    return SetBits(value ? (bits | bit) : (bits & ~bit));
}

// Reading one wire is enough as a health test: a failing modem call comes back as the code, the
// value is dropped and no output changes.
int32_t TKAVRadioIfcCom::Check() {
    uint8_t value = 0;
    return GetWire(kCheckWire, 0, value);
}

UnicodeString TKAVRadioIfcCom::ErrorText(int32_t code) const {
    if (code == 0) return UnicodeString();
    UnicodeString text = SystemCharsetToUnicode(SerialErrorText(code));
    if (code == EACCES || code == EPERM)
        text += u" (the daemon's user needs read-write access to " + Device +
                u": a udev rule or the dialout group)";
    return text;
}

}  // namespace nuv
