/*
 * Covers what the radio interface types share: parsing the spec text, making interfaces, attaching
 * lines through a pool, and the cycle of opening, failing and reopening. A spec is parsed, the
 * pool finds or makes the interface for its type and device, and the line takes one wire on it.
 * The device opens on first use; after a failure, Poll retries it and restores the outputs.
 * Interfaces belong to the pool and stay there after their last line has gone. Fake modem bits,
 * ptys and symbolic links stand in for hardware, and ticks are passed as arguments.
 */
#include "audio/nuv_kav_radio_ifc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "audio/nuv_kav_radio_ifc_cm108.h"
#include "audio/nuv_kav_radio_ifc_com.h"
#include "tests/audio/radio_events.h"
#include "tests/support/fake_modem.h"
#include "tests/support/pty.h"
#include "tests/support/raised.h"
#include "tests/support/temp_dir.h"

using namespace nuv;
using namespace nuv::test;

namespace {

// ---- Spec text ----------------------------------------------------------------

TEST(ParseRadioIfcSpec, FieldsAndErrors) {
    // The later fields have defaults, so an error case gives only its spec and text. The fields
    // are separated by colons: type, device, wire, polarity and two extras.
    struct Case {
        const char* name;
        const char* spec;
        const char* error;  // nullptr: parses
        TKAVRadioIfcType type = rit_UNKNOWN;
        const char* device = "";
        const char* wire = "";
        TKAVWireInvertedMode polarity = wim_NORMAL;
        const char* extra1 = "";
        const char* extra2 = "";
    } cases[] = {
        {"one field", "COM", "Invalid radio interface configuration: \"COM\"", rit_UNKNOWN},
        {"empty", "", "Invalid radio interface configuration: \"\"", rit_UNKNOWN},
        {"unknown type", "XYZ:/dev/x", "Invalid radio interface type: \"XYZ\"", rit_UNKNOWN},
        {"UNKNOWN is no type", "UNKNOWN:/dev/x", "Invalid radio interface type: \"UNKNOWN\"",
         rit_UNKNOWN},
        {"bad polarity", "COM:/dev/cuau0:RTS:SIDEWAYS", "Invalid wire mode: \"SIDEWAYS\"",
         rit_UNKNOWN},
        {"blanks and case", " com : /dev/cuau0 : rts : i ", nullptr, rit_COM, "/dev/cuau0", "rts",
         wim_INVERTED, "", ""},
        {"escaped colon", "FILE:/tmp/a\\:b", nullptr, rit_FILE, "/tmp/a:b", "", wim_NORMAL, "", ""},
        {"empty polarity", "COM:/dev/ttyUSB0:RTS:", nullptr, rit_COM, "/dev/ttyUSB0", "RTS",
         wim_NORMAL, "", ""},
        {"polarity 1", "COM:/dev/ttyUSB0:RTS:1", nullptr, rit_COM, "/dev/ttyUSB0", "RTS",
         wim_INVERTED, "", ""},
        {"polarity 0", "COM:/dev/ttyUSB0:RTS:0", nullptr, rit_COM, "/dev/ttyUSB0", "RTS",
         wim_NORMAL, "", ""},
        {"polarity word", "CM108:/dev/hidraw0:VOLDN:INVERTED", nullptr, rit_CM108,
         "/dev/hidraw0", "VOLDN", wim_INVERTED, "", ""},
        {"VOX has no wire", "VOX:250", nullptr, rit_VOX, "250", "", wim_NORMAL, "", ""},
        {"FILE has no wire", "FILE:/run/ptt", nullptr, rit_FILE, "/run/ptt", "", wim_NORMAL, "",
         ""},
        {"CTRL has no wire", "CTRL:CTRL", nullptr, rit_CTRL, "CTRL", "", wim_NORMAL, "", ""},
        {"extras, more ignored", "CM108:/dev/hidraw0:GPIO3:N:x\\;:y:z", nullptr, rit_CM108,
         "/dev/hidraw0", "GPIO3", wim_NORMAL, "x;", "y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error != nullptr) {
            // A bad spec is reported by raising, not through a result, and the message quotes the
            // offending field as it was typed.
            const Raised r = Catch([&] { ParseRadioIfcSpec(U(c.spec)); });
            EXPECT_TRUE(r.raised);
            EXPECT_EQ(r.className, "Exception");
            EXPECT_EQ(r.message, c.error);
            continue;
        }
        // Blanks around fields are trimmed and the type matches in either case, while the wire
        // text keeps its case: " com : /dev/cuau0 : rts : i " gives COM, "rts", inverted. A
        // backslash takes the next character literally, so "/tmp/a\:b" stays one device field and
        // "x\;" becomes "x;". Fields after the second extra are dropped, like "z" in the last
        // case.
        const TKAVRadioIfcSpec s = ParseRadioIfcSpec(U(c.spec));
        EXPECT_EQ(s.Type, c.type);
        EXPECT_EQ(A(s.Device), c.device);
        EXPECT_EQ(A(s.WireName), c.wire);
        EXPECT_EQ(s.Polarity, c.polarity);
        EXPECT_EQ(A(s.Extra1), c.extra1);
        EXPECT_EQ(A(s.Extra2), c.extra2);
    }
}

TEST(WireResultText, CodesAndUnknown) {
    const char* texts[] = {"ok",
                           "Device not found",
                           "Not implemented",
                           "Wire not found on the device",
                           "Wire already used on the device",
                           "Invalid access to wire on the device"};
    for (int32_t code = 0; code <= 5; ++code) EXPECT_EQ(A(WireResultText(code)), texts[code]);
    // -1 and 6 lie just outside the valid range 0 to 5; such a code raises instead of giving a
    // text.
    for (int32_t code : {-1, 6, 100}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(MessageOf([&] { WireResultText(code); }), "unknown error code");
    }
}

TEST(CreateRadioIfc, KindsAndTexts) {
    struct Case {
        TKAVRadioIfcType type;
        const char* typeName;
        const char* device;
        // Equals the device text except for CTRL, which replaces any text with its own name, so
        // that the pool can hold just one of it.
        const char* deviceKey;  // what the interface keeps
    } cases[] = {
        {rit_COM, "COM", "/dev/ttyUSB0", "/dev/ttyUSB0"},
        {rit_VOX, "VOX", "250", "250"},
        {rit_FILE, "FILE", "/tmp/ptt", "/tmp/ptt"},
        {rit_CTRL, "CTRL", "anything", "CTRL"},
        {rit_CM108, "CM108", "/dev/hidraw-none", "/dev/hidraw-none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typeName);
        std::unique_ptr<TKAVRadioIfc> ifc = CreateRadioIfc(nullptr, c.type, U(c.device), U(c.device));
        ASSERT_TRUE(ifc);
        EXPECT_EQ(ifc->IfcType, c.type);
        EXPECT_EQ(A(ifc->TypeName), c.typeName);
        EXPECT_EQ(A(ifc->DeviceKey), c.deviceKey);
        EXPECT_EQ(A(ifc->DeviceName), c.deviceKey);
        EXPECT_EQ(ifc->GetState(), ris_Closed);  // creating never touches the device
    }
    // An unknown type gives an empty pointer and does not raise, so a caller has to check the
    // result.
    EXPECT_FALSE(CreateRadioIfc(nullptr, rit_UNKNOWN, u"x", u"x"));
}

// ---- Lines, pool and the open/fail/reopen cycle ----------------------------------

class RadioIfcBase : public TempDirTest {
protected:
    RadioIfcBase() : TempDirTest("radio_ifc") {}
    void SetUp() override {
        // The base SetUp has to be called by hand, because overriding it replaces the temporary
        // folder's own preparation.
        TempDirTest::SetUp();
        FakeModem::Reset();
    }

    std::unique_ptr<TKAVRadioIfcLine> Make(TKAVIfcSignalType kind, const std::string& spec) {
        error_.clear();
        return CreateRadioIfcLine(nullptr, kind, U(spec), pool_, events_.Info(), events_.Error(),
                                  error_);
    }
    // A COM line whose modem bits go through the fake lines.
    std::unique_ptr<TKAVRadioIfcLine> MakeCom(TKAVIfcSignalType kind, const std::string& spec) {
        auto line = Make(kind, spec);
        // A refused line is empty and has no interface to patch. Lines that share a device set the
        // same pointer again, which changes nothing.
        if (line) static_cast<TKAVRadioIfcCom*>(line->Ifc())->ModemIoctl = FakeModem::Ioctl;
        return line;
    }

    // The sinks come before the pool so that they still exist when the pool destroys its
    // interfaces.
    RadioEvents events_;
    UnicodeString error_;
    TKAVRadioIfcPool pool_;
};

TEST_F(RadioIfcBase, TwoWiresShareOneDeviceAndDescriptor) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    auto ptt = MakeCom(ist_PTT, "COM:" + pty.Path() + ":RTS");
    // Type and wire are in lower case on purpose: the pool must still find the interface made for
    // the first line.
    auto light = MakeCom(ist_LIGHT, "com:" + pty.Path() + ":dtr:INVERTED");
    ASSERT_TRUE(ptt) << A(error_);
    ASSERT_TRUE(light) << A(error_);
    EXPECT_EQ(ptt->Ifc(), light->Ifc());
    EXPECT_EQ(pool_.Count(), 1);
    EXPECT_EQ(pool_.Find(rit_COM, U(pty.Path())), ptt->Ifc());

    // Not opened by creating the lines; opened once by the first use.
    EXPECT_EQ(ptt->Ifc()->GetState(), ris_Closed);
    EXPECT_EQ(ptt->SetValue(1, 100), 0);
    auto* com = static_cast<TKAVRadioIfcCom*>(ptt->Ifc());
    // The descriptor is noted so that the second line's write can be shown to reuse it; a reopen
    // could otherwise pass unnoticed.
    const int32_t fd = com->Descriptor();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(light->SetValue(1, 110), 0);
    EXPECT_EQ(com->Descriptor(), fd);
    EXPECT_EQ(FakeModem::lines, TIOCM_RTS);  // DTR inverted: 1 clears it
    EXPECT_TRUE(events_.errors.empty());

    const TKAVSignalInfo info = light->GetInfo();
    EXPECT_EQ(info.IfcType, rit_COM);
    // The name comes from the interface's wire table, so the "dtr" of the spec is reported in
    // upper case.
    EXPECT_EQ(A(info.WireName), "DTR");
    EXPECT_EQ(A(info.DeviceKey), pty.Path());
    EXPECT_TRUE(info.Inverted);
    EXPECT_TRUE(info.Opened);
}

TEST_F(RadioIfcBase, AttachRefusalsGiveTheirText) {
    // No such device exists. Attaching checks wires against a table and does not open anything, so
    // these refusals do not depend on hardware.
    const std::string dev = P("ttyNone");
    auto ptt = Make(ist_PTT, "COM:" + dev + ":RTS");
    ASSERT_TRUE(ptt);
    struct Case {
        const char* name;
        TKAVIfcSignalType kind;
        std::string spec;
        std::string error;
    } cases[] = {
        {"same wire again", ist_LIGHT, "COM:" + dev + ":rts",
         "WRITE: wire \"COM:" + dev + ":rts:NORMAL\": Wire already used on the device"},
        {"input for writing", ist_CONNECT, "COM:" + dev + ":CTS:1",
         "WRITE: wire \"COM:" + dev + ":CTS:INVERTED\": Invalid access to wire on the device"},
        {"output for reading", ist_COS, "COM:" + dev + ":DTR",
         "READ: wire \"COM:" + dev + ":DTR:NORMAL\": Invalid access to wire on the device"},
        {"unknown wire", ist_PTT, "COM:" + dev + ":XYZ",
         "WRITE: wire \"COM:" + dev + ":XYZ:NORMAL\": Wire not found on the device"},
        {"VOX is not written", ist_PTT, "VOX:250",
         "WRITE: wire \"VOX:250::NORMAL\": Invalid access to wire on the device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Make(c.kind, c.spec));
        // The quoted spec mixes typed and parsed parts: "rts" keeps its case, polarity "1" prints
        // as INVERTED, and a missing wire leaves an empty field, as in "VOX:250::NORMAL".
        EXPECT_EQ(A(error_), c.error);
    }
    // The refusals leave the interfaces in the pool; the first line works on.
    EXPECT_EQ(pool_.Count(), 2);
    EXPECT_TRUE(ptt->HasIfc());
}

TEST_F(RadioIfcBase, SpecErrorsRaiseFromLineCreation) {
    // A malformed spec raises out of CreateRadioIfcLine, unlike a refused attach, which gives an
    // empty line and a text. Callers have to handle both.
    EXPECT_EQ(MessageOf([&] { Make(ist_PTT, "COM"); }),
              "Invalid radio interface configuration: \"COM\"");
    EXPECT_EQ(pool_.Count(), 0);
}

// A failed device is retried no sooner than 3000 ms after its failure, however
// often it is polled or used; the reopen re-drives the outputs.
TEST_F(RadioIfcBase, RetryNotBefore3000MsAlsoAcrossTheWrap) {
    // The second start, 0xFFFFF000, lies 4096 ms before the 32-bit wrap, so t0 + 6000 comes out as
    // 1904. The third puts t0 + 3000 at exactly 0, so a fail tick of 0 must count as a time and
    // not as "no failure". Elapsed time therefore has to be an unsigned difference, not a
    // comparison of ticks.
    const uint32_t starts[] = {1000, 0xFFFFF000u, 0xFFFFFFFFu - 2999u};
    for (uint32_t t0 : starts) {
        SCOPED_TRACE(t0);
        TKAVRadioIfcPool pool;
        RadioEvents ev;
        UnicodeString err;
        // A link whose target appears later plays a device that is plugged in while the program
        // runs.
        const std::string link = P("hidraw_link");
        unlink(link.c_str());
        auto ptt = CreateRadioIfcLine(nullptr, ist_PTT, U("CM108:" + link + ":GPIO3"), pool,
                                      ev.Info(), ev.Error(), err);
        ASSERT_TRUE(ptt);
        ptt->OnChange = ev.Change();
        TKAVRadioIfc* ifc = ptt->Ifc();

        // SetValue gives 0 although opening failed: the value is remembered for the reopen, and
        // the failure shows in the event and the state.
        EXPECT_EQ(ptt->SetValue(1, t0), 0);  // the value is kept
        ASSERT_EQ(ev.errors.size(), 1u);
        // rfind with position 0 tests for a prefix; what may follow the system's text is left
        // open.
        EXPECT_EQ(ev.errors[0].rfind("OPEN DEVICE: " + link + ": No such file or directory", 0), 0u)
            << ev.errors[0];
        EXPECT_EQ(ifc->GetState(), ris_Failed);
        EXPECT_EQ(ifc->GetFailTick(), t0);

        // Steps of 97 end at 2910, so 31 rounds call Poll, SetValue and EnsureOpen inside the
        // waiting time. None may try the device, report again or move the fail tick; EnsureOpen
        // just repeats the stored error.
        for (uint32_t dt = 0; dt < 3000; dt += 97) {
            ifc->Poll(t0 + dt);
            ptt->SetValue(1, t0 + dt);
            EXPECT_EQ(ptt->EnsureOpen(t0 + dt), ENOENT);
        }
        ifc->Poll(t0 + 2999);
        EXPECT_EQ(ev.errors.size(), 1u);

        ifc->Poll(t0 + 3000);  // tried again: still missing
        EXPECT_EQ(ev.errors.size(), 2u);
        // The second failure starts a new wait, so the next attempt is due at t0 + 6000.
        EXPECT_EQ(ifc->GetFailTick(), t0 + 3000);

        Pty pty;
        ASSERT_TRUE(pty.Ok());
        // The device now exists, but it must stay untouched until the wait is over.
        ASSERT_EQ(symlink(pty.Path().c_str(), link.c_str()), 0);
        ifc->Poll(t0 + 5999);
        EXPECT_EQ(ifc->GetState(), ris_Failed);
        // The state alone would not reveal an early write, so the master end is checked for stray
        // bytes as well.
        EXPECT_TRUE(pty.Quiet(20));

        ifc->Poll(t0 + 6000);
        EXPECT_EQ(ifc->GetState(), ris_Open);
        EXPECT_EQ(ev.errors.size(), 2u);
        ASSERT_EQ(ev.infos.size(), 1u);
        EXPECT_EQ(ev.infos[0], "Device is successfully reopened: " + link);
        // Refreshed without a new request, and the change reported.
        EXPECT_EQ(pty.Receive(5), Cm108Report(0x04, true));
        ASSERT_EQ(ev.changes.size(), 1u);
        // One change, although SetValue was called many times: while the device was down the
        // requests reached no wire.
        EXPECT_EQ(ev.changes[0], std::make_pair(int(ist_PTT), 1));

        ifc->Poll(t0 + 6001);  // the health check re-sends; no second reopen text
        EXPECT_EQ(pty.Receive(5), Cm108Report(0x04, true));
        EXPECT_EQ(ev.infos.size(), 1u);
        // Closes the device while the pty, declared later and so destroyed earlier, is still
        // there.
        ptt.reset();
        unlink(link.c_str());
    }
}

TEST_F(RadioIfcBase, OpeningFromClosedReportsNoReopening) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    auto ptt = MakeCom(ist_PTT, "COM:" + pty.Path() + ":RTS");
    ASSERT_TRUE(ptt);
    // Opens the port as a side effect, which gives CloseDevice something to close.
    ptt->SetValue(1, 5);
    ptt->CloseDevice();
    EXPECT_EQ(ptt->Ifc()->GetState(), ris_Closed);
    ptt->Ifc()->Poll(10);  // a closed device stays closed
    EXPECT_EQ(ptt->Ifc()->GetState(), ris_Closed);
    // Opening on request goes ahead at once, since the 3000 ms wait applies to a failed device and
    // this one was closed.
    EXPECT_EQ(ptt->EnsureOpen(20), 0);
    EXPECT_EQ(ptt->Ifc()->GetState(), ris_Open);
    // The "reopened" text belongs to recovery from a failure; a plain close and open stays silent.
    EXPECT_TRUE(events_.infos.empty());
    EXPECT_TRUE(events_.errors.empty());
}

TEST_F(RadioIfcBase, RemovingTheLastLineClosesTheDevice) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    auto ptt = MakeCom(ist_PTT, "COM:" + pty.Path() + ":RTS");
    auto light = MakeCom(ist_LIGHT, "COM:" + pty.Path() + ":DTR");
    ASSERT_TRUE(ptt && light);
    ptt->SetValue(1, 0);
    auto* com = static_cast<TKAVRadioIfcCom*>(ptt->Ifc());
    ASSERT_EQ(com->GetState(), ris_Open);
    // The DTR line still needs the port, so dropping the RTS line only shortens the interface's
    // list of lines.
    ptt.reset();
    EXPECT_EQ(com->GetState(), ris_Open);
    EXPECT_EQ(com->GetLines().size(), 1u);
    light.reset();
    // The com pointer outlives both lines because the pool owns the interface.
    EXPECT_EQ(com->GetState(), ris_Closed);
    EXPECT_EQ(com->Descriptor(), -1);
    EXPECT_EQ(pool_.Find(rit_COM, U(pty.Path())), com);  // stays until the pool goes
}

TEST_F(RadioIfcBase, WithoutErrorEventFailuresRaise) {
    // Made without a pool or event handlers, so a failure has nowhere to go but an exception.
    std::unique_ptr<TKAVRadioIfc> ifc = CreateRadioIfc(nullptr, rit_CM108, U(P("none")), U(P("none")));
    const Raised r = Catch([&] { ifc->Open(42); });
    EXPECT_TRUE(r.raised);
    EXPECT_EQ(r.message.rfind("OPEN DEVICE: " + P("none") + ": No such file or directory", 0), 0u)
        << r.message;
    // State and error code are already set when the exception leaves Open, so a caller that
    // catches it can still inspect them.
    EXPECT_EQ(ifc->GetState(), ris_Failed);
    EXPECT_EQ(ifc->GetLastError(), ENOENT);
}

TEST_F(RadioIfcBase, ControlInterfaceIsOneWhateverItsDeviceText) {
    auto cos = Make(ist_COS, "CTRL:CTRL");
    ASSERT_TRUE(cos);
    // Filed under "CTRL" too: found, and its one wire is taken.
    EXPECT_FALSE(Make(ist_COS, "CTRL:other"));
    // The text keeps the device as typed, "other", although the interface found was the one filed
    // under CTRL.
    EXPECT_EQ(A(error_), "READ: wire \"CTRL:other::NORMAL\": Wire already used on the device");
    EXPECT_EQ(pool_.Count(), 1);
}

TEST_F(RadioIfcBase, LineOutlivingItsInterfaceIsEmpty) {
    auto ptt = Make(ist_PTT, "FILE:" + P("ptt"));
    ASSERT_TRUE(ptt);
    // Destroys the interface while the line is still held. The line must have been detached, or
    // the calls below would follow a dangling pointer.
    pool_.FreeAll();
    EXPECT_FALSE(ptt->HasIfc());
    EXPECT_EQ(ptt->GetIfcType(), rit_UNKNOWN);
    EXPECT_EQ(ptt->GetWireName(), UnicodeString());
    // Without an interface, writes and reads succeed and do nothing, and a read gives 0 instead of
    // leaving the 7 in v.
    EXPECT_EQ(ptt->SetValue(1, 0), 0);
    uint8_t v = 7;
    EXPECT_EQ(ptt->GetValue(0, 0, v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_FALSE(ptt->GetInfo().Opened);
}

}  // namespace
