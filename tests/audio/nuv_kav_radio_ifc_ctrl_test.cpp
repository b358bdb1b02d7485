/*
 * Tests the interface whose single input is a flag held by the owner object instead of a device.
 * Reading the line asks the owner for the flag, and releasing it clears the flag there. The last
 * two tests skip the line and pool and attach the wire directly, to reach the missing owner and
 * the attach result codes.
 */
#include "audio/nuv_kav_radio_ifc_ctrl.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/audio/radio_events.h"

using namespace nuv;
using namespace nuv::test;

namespace {

// What the engine offers the CTRL interface: its control flag.
struct Owner : TKAVRadioIfcOwner {
    uint8_t flag = 0;
    uint8_t GetControlFlag() const override { return flag; }
    void ClearControlFlag() override { flag = 0; }
};

TEST(CtrlLine, FollowsTheOwnersFlagAndReleaseClearsIt) {
    Owner owner;
    TKAVRadioIfcPool pool;
    RadioEvents ev;
    UnicodeString error;
    // Wire text "x" and the polarity are accepted but dropped: GetInfo below reports wire CTRL,
    // not inverted.
    auto cos = CreateRadioIfcLine(&owner, ist_COS, u"CTRL:CTRL:x:INVERTED", pool, ev.Info(),
                                  ev.Error(), error);
    ASSERT_TRUE(cos) << A(error);
    // Each value comes twice, so a result latched from an earlier read would show.
    const uint8_t flags[] = {0, 1, 0, 1};
    for (uint8_t f : flags) {
        owner.flag = f;
        uint8_t v = 9;
        ASSERT_EQ(cos->GetValue(0, 0, v), 0);
        EXPECT_EQ(v, f);  // polarity has no effect
    }
    cos->Release();
    EXPECT_EQ(owner.flag, 0);
    const TKAVSignalInfo info = cos->GetInfo();
    EXPECT_EQ(A(info.Device), "CTRL");
    EXPECT_EQ(A(info.DeviceName), "CTRL");
    EXPECT_EQ(A(info.WireName), "CTRL");
    EXPECT_FALSE(info.Inverted);
    EXPECT_TRUE(ev.errors.empty());
}

TEST(CtrlLine, WithoutOwnerReadsOff) {
    TKAVRadioIfcCTRL ctrl(nullptr, u"whatever", u"whatever");
    int32_t index = -1;
    ASSERT_EQ(ctrl.AttachWire(kWireDirectionRead, u"", wim_NORMAL, u"", u"", index), kWireOk);
    uint8_t v = 9;
    EXPECT_EQ(ctrl.GetWire(index, 32767, v), 0);
    EXPECT_EQ(v, 0);
    ctrl.ReleaseWire(index);  // nothing to clear
    // The device text given to the constructor is replaced by the fixed key.
    EXPECT_EQ(A(ctrl.DeviceKey), "CTRL");
}

TEST(CtrlLine, OneReaderNoWriter) {
    TKAVRadioIfcCTRL ctrl(nullptr, u"CTRL", u"CTRL");
    int32_t index = -1;
    // The refused writer must not occupy the wire, or the reader attached next would fail too.
    EXPECT_EQ(ctrl.AttachWire(kWireDirectionWrite, u"", wim_NORMAL, u"", u"", index),
              kWireInvalidAccess);
    EXPECT_EQ(ctrl.AttachWire(kWireDirectionRead, u"", wim_NORMAL, u"", u"", index), kWireOk);
    EXPECT_EQ(ctrl.AttachWire(kWireDirectionRead, u"", wim_NORMAL, u"", u"", index),
              kWireAlreadyUsed);
}

}  // namespace
