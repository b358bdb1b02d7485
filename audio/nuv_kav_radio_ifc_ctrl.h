// The engine's control flag as a carrier input: the carrier-on and
// carrier-off commands of the command channel set and clear it. Whatever
// device the wire spec names (CTRL:CTRL), the interface is "CTRL".
//
//   Wire  Dir   Value
//   CTRL  read  the owner's control flag (0 without an owner)
//
// One line per interface; releasing it clears the flag. Used by the owner's
// thread only.
#pragma once

#include <cstdint>

#include "audio/nuv_kav_radio_ifc.h"

namespace nuv {

class TKAVRadioIfcCTRL final : public TKAVRadioIfc {
public:
    TKAVRadioIfcCTRL(TKAVRadioIfcOwner* owner, const UnicodeString& device,
                     const UnicodeString& deviceKey);
    ~TKAVRadioIfcCTRL() override;

    int32_t DoOpen() override { return 0; }
    int32_t DoClose() override { return 0; }
    int32_t Check() override { return 0; }
    void GetInputWires(TKAVIfcWires& wires) const override;
    void GetOutputWires(TKAVIfcWires& wires) const override;
    UnicodeString ErrorText(int32_t) const override { return UnicodeString(); }
    int32_t SetWire(int32_t, uint8_t) override { return 0; }
    int32_t GetWire(int32_t index, int32_t level, uint8_t& value) override;
    void ReleaseWire(int32_t index) override;
    bool IsInverted(int32_t) const override { return false; }
    bool IsWritable(int32_t) const override { return false; }
    UnicodeString WireName(int32_t) const override { return u"CTRL"; }
    // Read only, once; name and polarity are ignored.
    int32_t AttachWire(uint8_t direction, const UnicodeString& name, TKAVWireInvertedMode polarity,
                       const UnicodeString& extra1, const UnicodeString& extra2,
                       int32_t& index) override;

private:
    bool Attached_ = false;
};

}  // namespace nuv
