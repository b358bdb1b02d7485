#include "audio/nuv_kav_radio_ifc_com.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "tests/audio/radio_events.h"
#include "tests/support/fake_modem.h"
#include "tests/support/pty.h"

using namespace nuv;
using namespace nuv::test;

namespace {

class ComPort : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.Ok());
        FakeModem::Reset();
    }
    // A line on the pty; with fake=true its modem bits go through the seam.
    std::unique_ptr<TKAVRadioIfcLine> Make(TKAVIfcSignalType kind, const std::string& wire,
                                           bool fake) {
        // An empty line pointer is the refusal signal; the reason arrives in error, which the
        // expectation below prints.
        UnicodeString error;
        auto line = CreateRadioIfcLine(nullptr, kind, U("COM:" + pty_.Path() + ":" + wire), pool_,
                                       events_.Info(), events_.Error(), error);
        EXPECT_TRUE(line) << A(error);
        // Creating a line leaves the port closed, so replacing ModemIoctl here still comes before
        // the first modem call. The cast holds because the spec built above starts with COM.
        if (line && fake) static_cast<TKAVRadioIfcCom*>(line->Ifc())->ModemIoctl = FakeModem::Ioctl;
        return line;
    }

    // Members are destroyed in reverse order: the pool and its interfaces go first, while the
    // event sinks they were given and the pty they may have open still exist.
    Pty pty_;
    RadioEvents events_;
    TKAVRadioIfcPool pool_;
};

TEST_F(ComPort, OpenMakesThePortRaw9600WithHangupAndLocal) {
    auto ptt = Make(ist_PTT, "RTS", true);
    ASSERT_TRUE(ptt);
    ASSERT_EQ(ptt->EnsureOpen(0), 0);
    termios tio{};
    // Both ends of a pty share one set of terminal settings, so the master end shows what the
    // interface set on its own descriptor.
    ASSERT_EQ(tcgetattr(pty_.Master(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), speed_t(B9600));
    EXPECT_EQ(cfgetispeed(&tio), speed_t(B9600));
    // HUPCL drops the modem lines on the last close, and CLOCAL makes the port ignore carrier
    // detect, so a radio cable without DCD still works.
    EXPECT_EQ(tio.c_cflag & (HUPCL | CLOCAL), tcflag_t(HUPCL | CLOCAL));
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
}

// A pty has no modem lines: the real TIOCMGET fails, and so the port fails
// and stays closed until the reopen 3000 ms later.
TEST_F(ComPort, UnreadableLinesFailThePortUntilTheReopen) {
    auto cos = Make(ist_COS, "CTS", false);
    ASSERT_TRUE(cos);
    ASSERT_EQ(cos->EnsureOpen(100), 0);
    auto* com = static_cast<TKAVRadioIfcCom*>(cos->Ifc());
    int probe = 0;
    // The error code depends on the kernel, so a probe on the interface's own descriptor learns it
    // and the expected texts are built from it. It needs the port open, hence EnsureOpen first.
    ASSERT_NE(ioctl(com->Descriptor(), TIOCMGET, &probe), 0);
    const int err = errno;

    // Starting from 1 proves that a failed read sets the value to 0 rather than leaving it alone.
    uint8_t v = 1;
    EXPECT_EQ(cos->GetValue(0, 200, v), err);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(events_.errors.size(), 1u);
    EXPECT_EQ(events_.errors[0], "Getting value for wire CTS: Serial port error [" +
                                     std::to_string(err) + "]: " + std::strerror(err));
    EXPECT_EQ(com->GetState(), ris_Failed);
    EXPECT_EQ(com->Descriptor(), -1);

    // The failure was at tick 200, so 3199 is 2999 ms later and still too early; the read gives 0
    // as its result because nothing was attempted.
    EXPECT_EQ(cos->GetValue(0, 3199, v), 0);  // not ready: no read, no report
    com->Poll(3199);
    EXPECT_EQ(events_.errors.size(), 1u);
    // 3200 - 200 = 3000, the first tick at which the reopen is allowed. Reopening an input does
    // not read its modem bit, so it succeeds even on this pty.
    com->Poll(3200);
    EXPECT_EQ(com->GetState(), ris_Open);
    ASSERT_EQ(events_.infos.size(), 1u);
    EXPECT_EQ(events_.infos[0], "Device is successfully reopened: " + pty_.Path());
    com->Poll(3201);  // the health check reads CTS and fails again
    // A failure found by the health check has no "Getting value for wire" prefix, since no caller
    // asked for a value.
    ASSERT_EQ(events_.errors.size(), 2u);
    EXPECT_EQ(events_.errors[1],
              "Serial port error [" + std::to_string(err) + "]: " + std::strerror(err));
    EXPECT_EQ(com->GetState(), ris_Failed);
}

TEST_F(ComPort, MissingPortNamesTheDevice) {
    UnicodeString error;
    auto ptt = CreateRadioIfcLine(nullptr, ist_PTT, u"COM:/dev/ttyUSB-tressel-none:RTS", pool_,
                                  events_.Info(), events_.Error(), error);
    // A missing port is no reason to refuse the line: the spec is valid, and the device may be
    // plugged in later.
    ASSERT_TRUE(ptt);
    EXPECT_EQ(ptt->EnsureOpen(0), ENOENT);
    ASSERT_EQ(events_.errors.size(), 1u);
    EXPECT_EQ(events_.errors[0],
              "OPEN DEVICE: /dev/ttyUSB-tressel-none: Serial port error [2]: No such file or directory");
}

// An access error carries the fix after the system's text, whole; others
// (a missing port above) are the system's text alone.
TEST(ComTexts, AccessErrorsTellTheFix) {
    // ErrorText needs only the code and the device name, so the interface is used here without
    // being opened.
    TKAVRadioIfcCom com(nullptr, u"/dev/ttyUSB0", u"/dev/ttyUSB0");
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {EACCES, "Serial port error [13]: Permission denied (the daemon's user needs read-write access to "
                 "/dev/ttyUSB0: a udev rule or the dialout group)"},
        {EPERM, "Serial port error [1]: Operation not permitted (the daemon's user needs read-write access "
                "to /dev/ttyUSB0: a udev rule or the dialout group)"},
        {ENOENT, "Serial port error [2]: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(A(com.ErrorText(c.code)), c.text);
    }
}

TEST_F(ComPort, EachInputReadsItsOwnModemBit) {
    const char* wires[] = {"ST", "SR", "CTS", "DCD", "RING", "DSR"};
    const int bits[] = {TIOCM_ST, TIOCM_SR, TIOCM_CTS, TIOCM_CD, TIOCM_RI, TIOCM_DSR};
    // Six wires against six bits: only the diagonal may read 1, so a swapped or overlapping mask
    // shows up with both names.
    for (size_t w = 0; w < 6; ++w) {
        SCOPED_TRACE(wires[w]);
        // A pool of its own gives each wire a new interface, declared before the line so that the
        // line goes first.
        TKAVRadioIfcPool pool;
        UnicodeString error;
        auto line = CreateRadioIfcLine(nullptr, ist_COS, U("COM:" + pty_.Path() + ":" + wires[w]),
                                       pool, events_.Info(), events_.Error(), error);
        ASSERT_TRUE(line);
        static_cast<TKAVRadioIfcCom*>(line->Ifc())->ModemIoctl = FakeModem::Ioctl;
        for (size_t on = 0; on < 6; ++on) {
            // The two output bits stay on throughout, to show that they do not leak into an input.
            FakeModem::lines = bits[on] | TIOCM_DTR | TIOCM_RTS;
            // 9 is neither possible result, so a call that left v untouched would fail the check.
            uint8_t v = 9;
            ASSERT_EQ(line->GetValue(0, 0, v), 0);
            EXPECT_EQ(v, on == w ? 1 : 0) << "lines " << wires[on];
        }
    }
    EXPECT_TRUE(events_.errors.empty());
}

TEST_F(ComPort, InvertedInputReadsTheOpposite) {
    // Lower-case "dcd" also shows that wire names match in either case.
    auto cos = Make(ist_COS, "dcd:INVERTED", true);
    ASSERT_TRUE(cos);
    uint8_t v = 9;
    FakeModem::lines = TIOCM_CD;
    ASSERT_EQ(cos->GetValue(0, 0, v), 0);
    EXPECT_EQ(v, 0);
    // Another input is on while DCD is off: the inverted wire must give 1 from its own bit alone,
    // not from the whole word being zero.
    FakeModem::lines = TIOCM_DSR;
    ASSERT_EQ(cos->GetValue(0, 0, v), 0);
    EXPECT_EQ(v, 1);
}

TEST_F(ComPort, OutputsChangeOnlyTheirOwnBit) {
    struct Case {
        const char* name;
        const char* wire;
        uint8_t value;
        // Full modem words before and after the write, so a lost or added neighbour bit fails the
        // test. For example, 1 on inverted RTS turns RTS|DTR into DTR.
        int before;
        int after;
    } cases[] = {
        {"RTS on keeps DTR and CTS", "RTS", 1, TIOCM_DTR | TIOCM_CTS,
         TIOCM_DTR | TIOCM_CTS | TIOCM_RTS},
        {"RTS off keeps DTR", "RTS", 0, TIOCM_DTR | TIOCM_RTS, TIOCM_DTR},
        {"RTS inverted on clears", "RTS:INVERTED", 1, TIOCM_RTS | TIOCM_DTR, TIOCM_DTR},
        {"RTS inverted off sets", "RTS:1", 0, 0, TIOCM_RTS},
        {"DTR on", "DTR", 1, TIOCM_RTS, TIOCM_RTS | TIOCM_DTR},
        {"LE on", "LE", 1, 0, TIOCM_LE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKAVRadioIfcPool pool;
        UnicodeString error;
        auto line = CreateRadioIfcLine(nullptr, ist_PTT, U("COM:" + pty_.Path() + ":" + c.wire), pool,
                                       events_.Info(), events_.Error(), error);
        ASSERT_TRUE(line);
        static_cast<TKAVRadioIfcCom*>(line->Ifc())->ModemIoctl = FakeModem::Ioctl;
        // Set after creation but before SetValue, which opens the port as well; the counts below
        // therefore cover opening and writing together.
        FakeModem::lines = c.before;
        FakeModem::getCalls = FakeModem::setCalls = 0;
        ASSERT_EQ(line->SetValue(c.value, 0), 0);
        EXPECT_EQ(FakeModem::lines, c.after);
        // The write is one read-modify-write: get the word, change one bit, set it back. Without
        // the get, the other output would be overwritten.
        EXPECT_EQ(FakeModem::getCalls, 1);
        EXPECT_EQ(FakeModem::setCalls, 1);
    }
}

TEST_F(ComPort, FailedWriteKeepsTheValueForTheReopen) {
    auto ptt = Make(ist_PTT, "RTS", true);
    ASSERT_TRUE(ptt);
    // Opened before the fault is switched on, so that the error comes from the write and carries
    // the wire's name.
    ASSERT_EQ(ptt->EnsureOpen(0), 0);
    FakeModem::fail = EIO;
    EXPECT_EQ(ptt->SetValue(1, 10), EIO);
    ASSERT_EQ(events_.errors.size(), 1u);
    EXPECT_EQ(events_.errors[0], "Setting value for wire RTS: Serial port error [5]: Input/output error");
    EXPECT_EQ(ptt->Ifc()->GetState(), ris_Failed);
    FakeModem::fail = 0;
    // 3000 ms after the failure at tick 10. The reopen writes the remembered 1 itself, with no new
    // SetValue.
    ptt->Ifc()->Poll(3010);
    EXPECT_EQ(ptt->Ifc()->GetState(), ris_Open);
    EXPECT_EQ(FakeModem::lines, TIOCM_RTS);
    EXPECT_EQ(ptt->LastValue(), 1);
}

TEST(ComWires, TableNamesAndFlags) {
    TKAVRadioIfcCom com(nullptr, u"/dev/ttyS0", u"/dev/ttyS0");
    TKAVIfcWires in;
    // Despite its name, the call lists the outputs too; flag 1 marks a wire that can be read, 2
    // one that can be written.
    com.GetInputWires(in);
    const std::pair<const char*, uint8_t> expect[] = {{"ST", 1},   {"SR", 1}, {"CTS", 1},
                                                      {"DCD", 1},  {"RING", 1}, {"DSR", 1},
                                                      {"LE", 2},   {"DTR", 2}, {"RTS", 2}};
    ASSERT_EQ(in.size(), 9u);
    for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(A(in[i].Name), expect[i].first);
        EXPECT_EQ(in[i].Flags, expect[i].second);
    }
    EXPECT_EQ(com.ErrorText(0), UnicodeString());
}

}  // namespace
