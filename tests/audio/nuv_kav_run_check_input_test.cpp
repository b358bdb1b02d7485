// The input check of checkinput: one status line per captured block from
// a real FILE entry, the VOX threshold, the CTRL flag of an owner, and a
// pty standing in for a serial port (its modem bits through the seam);
// every failure raises with "RADIO: " in front.
#include "audio/nuv_kav_run_check_input.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <string>

#include "audio/nuv_kav_radio_ifc_com.h"
#include "tests/audio/radio_events.h"
#include "tests/support/fake_modem.h"
#include "tests/support/pty.h"
#include "tests/support/temp_dir.h"

using namespace nuv;
using namespace nuv::test;

namespace {

// Stands in for the program that owns a CTRL line. The test sets the flag directly and the line
// reads it through GetControlFlag.
class FlagOwner : public TKAVRadioIfcOwner {
public:
    uint8_t flag = 0;
    uint8_t GetControlFlag() const override { return flag; }
    void ClearControlFlag() override { flag = 0; }
};

class CheckInput : public TempDirTest {
protected:
    CheckInput() : TempDirTest("check_input") {}
};

TEST_F(CheckInput, FileLineFollowsTheEntry) {
    const std::string path = P("cos");
    TKAVRunCheckInput check(nullptr, U("FILE:" + path));
    // The spec names no wire, so none is selected and the status line covers all wires of the
    // device, which for FILE is a single one.
    EXPECT_EQ(check.SelectedWire(), -1);
    // A wire that is off shows as underscores as long as its name, so the columns keep their place
    // from line to line.
    EXPECT_EQ(A(check.ReadInputs(0)), "____");
    Put(path, "");
    EXPECT_EQ(A(check.ReadInputs(0)), "FILE");
    check.CloseDevice();
    // An input is never touched by open or close.
    EXPECT_TRUE(Exists(path));
    // Reading after CloseDevice raises; it does not open the device again.
    EXPECT_THROW(check.ReadInputs(0), EKAVRunError);
}

TEST_F(CheckInput, InvertedFileWireCarriesThePolarity) {
    const std::string path = P("cos");
    TKAVRunCheckInput check(nullptr, U("FILE:" + path + ":FILE:INVERTED"));
    // The file does not exist yet, which an inverted wire reports as on.
    EXPECT_EQ(A(check.ReadInputs(0)), "FILE");
    Put(path, "");
    EXPECT_EQ(A(check.ReadInputs(0)), "____");
}

TEST_F(CheckInput, VoxAndCtrlLines) {
    // Declared before the checks that hold its address, so it outlives them all.
    FlagOwner owner;
    struct Case {
        const char* spec;
        int32_t level;
        uint8_t flag;
        // The CTRL rows cross level and flag: full level with the flag at 0 stays off, and level 0
        // with the flag at 1 is on. This shows that the level plays no part there.
        const char* line;
    } cases[] = {
        {"VOX:250", 249, 0, "___"},
        {"VOX:250", 250, 0, "VOX"},
        {"VOX:250", 32767, 0, "VOX"},
        {"VOX:250:VOX", 300, 0, "VOX"},
        {"CTRL:CTRL", 32767, 0, "____"},
        {"CTRL:CTRL", 0, 1, "CTRL"},
        {"CTRL:CTRL:CTRL", 0, 1, "CTRL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.spec) + " level " + std::to_string(c.level));
        owner.flag = c.flag;
        TKAVRunCheckInput check(&owner, U(c.spec));
        EXPECT_EQ(A(check.ReadInputs(c.level)), c.line);
    }
}

TEST_F(CheckInput, SerialPortShowsOnlyReadableWires) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    // The fake keeps its state in static members, which outlast a test, so each test that uses it
    // resets it first.
    FakeModem::Reset();
    FakeModem::lines = TIOCM_CTS | TIOCM_CD;
    struct Case {
        const char* wire;
        int lines;
        const char* line;
    } cases[] = {
        {"", TIOCM_CTS | TIOCM_CD, "__ __ CTS DCD ____ ___"},
        {"", 0, "__ __ ___ ___ ____ ___"},
        {":CTS", TIOCM_CTS | TIOCM_CD, "CTS"},
        {":CTS", TIOCM_CD, "___"},
        {":DSR:INVERTED", 0, "DSR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("wire ") + c.wire);
        TKAVRunCheckInput check(nullptr, U("COM:" + pty.Path() + c.wire));
        // The constructor has already opened the pty as a port. The fake must be in place before
        // ReadInputs asks for the modem bits. The cast is valid because a COM spec makes this
        // interface class.
        static_cast<TKAVRadioIfcCom*>(check.Ifc())->ModemIoctl = FakeModem::Ioctl;
        FakeModem::lines = c.lines;
        EXPECT_EQ(A(check.ReadInputs(0)), c.line);
    }
}

TEST_F(CheckInput, ReadFailureRaisesTheDeviceText) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    FakeModem::Reset();
    TKAVRunCheckInput check(nullptr, U("COM:" + pty.Path()));
    static_cast<TKAVRadioIfcCom*>(check.Ifc())->ModemIoctl = FakeModem::Ioctl;
    // Set after construction, so opening succeeds and the failure comes from the read.
    FakeModem::fail = EIO;
    try {
        check.ReadInputs(0);
        FAIL() << "no exception";
    } catch (const EKAVRunError& e) {
        // rfind with position 0 can match at the very start alone, so npos means the message does
        // not begin with RADIO. The prefix tested below comes from failures in the constructor; a
        // failed read carries the plain device text.
        EXPECT_EQ(e.Message().rfind("RADIO", 0), std::string::npos) << e.Message();
        EXPECT_FALSE(e.Message().empty());
    }
}

TEST_F(CheckInput, FailuresRaiseWithTheRadioPrefix) {
    const std::string missing = P("no/such/tty");
    struct Case {
        std::string spec;
        std::string message;  // the start of the message
        // In these rows the wire errors are the run errors. XYZ is reported although the port does
        // not exist either, so the wire name is checked before the device is opened.
        bool runError;        // EKAVRunError rather than the general class
    } cases[] = {
        {"COM:" + missing + ":XYZ", "RADIO: Wire not found on the device: XYZ", true},
        {"COM:" + missing + ":LE", "RADIO: ", true},
        {"COM:" + missing, "RADIO: OPEN DEVICE: " + missing + ": ", false},
        {"CM108:" + missing, "RADIO: OPEN DEVICE: " + missing + ": ", false},
        {"NOSUCH:x", "RADIO: Invalid radio interface type", false},
        {"VOX:abc", "RADIO: OPEN DEVICE: abc", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        try {
            TKAVRunCheckInput check(nullptr, U(c.spec));
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            // A result of 0 means the message begins with the expected text; what follows, such as
            // the system's reason, is left open.
            EXPECT_EQ(e.Message().rfind(c.message, 0), 0u) << e.Message();
            EXPECT_EQ(dynamic_cast<const EKAVRunError*>(&e) != nullptr, c.runError) << e.ClassName();
        }
    }
}

}  // namespace
