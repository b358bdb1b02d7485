// Carrier sense from the audio level: the "device" of the wire spec is a level
// threshold (VOX:250). The one wire is active while the peak of the latest
// captured block is at or above it.
//
//   Wire  Dir   Value
//   VOX   read  peak (0..32767) >= threshold
//
// A threshold that is not a whole number 0 or more never opens; its error
// names the value. Used by one thread at a time, like every radio interface.
#pragma once

#include <cstdint>

#include "audio/nuv_kav_radio_ifc.h"

namespace nuv {

// Own code: the device text is no valid threshold.
inline constexpr int32_t kVoxInvalidThreshold = -1;

class TKAVRadioIfcVOX final : public TKAVRadioIfc {
public:
    TKAVRadioIfcVOX(TKAVRadioIfcOwner* owner, const UnicodeString& device,
                    const UnicodeString& deviceKey);
    ~TKAVRadioIfcVOX() override;

    int32_t Threshold() const { return Threshold_; }
    bool Valid() const { return Valid_; }

    int32_t DoOpen() override;
    int32_t DoClose() override { return 0; }
    int32_t Check() override { return 0; }
    void GetInputWires(TKAVIfcWires& wires) const override;
    void GetOutputWires(TKAVIfcWires& wires) const override;
    UnicodeString ErrorText(int32_t code) const override;
    int32_t SetWire(int32_t index, uint8_t value) override;
    int32_t GetWire(int32_t index, int32_t level, uint8_t& value) override;
    bool IsInverted(int32_t) const override { return false; }
    bool IsWritable(int32_t) const override { return false; }
    UnicodeString WireName(int32_t) const override { return u"VOX"; }
    // Read only, any number of times; name and polarity are ignored.
    int32_t AttachWire(uint8_t direction, const UnicodeString& name, TKAVWireInvertedMode polarity,
                       const UnicodeString& extra1, const UnicodeString& extra2,
                       int32_t& index) override;

private:
    int32_t Threshold_ = 0;
    bool Valid_ = false;
};

}  // namespace nuv
