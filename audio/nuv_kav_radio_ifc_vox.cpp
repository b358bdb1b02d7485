/*
 * Derives a carrier bit by comparing the level handed to GetWire with a threshold parsed once in
 * the constructor. A bad threshold does not stop construction; it is held in Valid_ and makes
 * DoOpen fail.
 */
#include "audio/nuv_kav_radio_ifc_vox.h"

#include <cerrno>

#include "foundation/nuv_types.h"

namespace nuv {

TKAVRadioIfcVOX::TKAVRadioIfcVOX(TKAVRadioIfcOwner* owner, const UnicodeString& device,
                                 const UnicodeString& deviceKey)
    : TKAVRadioIfc(owner, rit_VOX, device, deviceKey, device) {
    int32_t n = 0;
    // "250" gives threshold 250, while "-5" or text that is no number leaves Valid_ false. Zero is
    // accepted and makes every level from 0 up read as active.
    if (TryStrToIntU(device, n) && n >= 0) {
        Threshold_ = n;
        Valid_ = true;
    }
}

TKAVRadioIfcVOX::~TKAVRadioIfcVOX() { CloseOnDestroy(); }

int32_t TKAVRadioIfcVOX::DoOpen() { return Valid_ ? 0 : kVoxInvalidThreshold; }

void TKAVRadioIfcVOX::GetInputWires(TKAVIfcWires& wires) const {
    wires.assign(1, TKAVIfcWireRecord{u"VOX", kWireFlagRead});
}

void TKAVRadioIfcVOX::GetOutputWires(TKAVIfcWires& wires) const { GetInputWires(wires); }

UnicodeString TKAVRadioIfcVOX::ErrorText(int32_t code) const {
    if (code == 0) return UnicodeString();
    if (code == kVoxInvalidThreshold)
        return u"invalid VOX threshold \"" + Device +
               u"\": give the peak level (a whole number 0..32767) that means carrier";
    return SystemErrorTextU(code);
}

int32_t TKAVRadioIfcVOX::SetWire(int32_t, uint8_t) { return EACCES; }

int32_t TKAVRadioIfcVOX::GetWire(int32_t, int32_t level, uint8_t& value) {
    // With threshold 250, level 250 gives 1 and 249 gives 0.
    value = Valid_ && level >= Threshold_ ? 1 : 0;
    return 0;
}

int32_t TKAVRadioIfcVOX::AttachWire(uint8_t direction, const UnicodeString&, TKAVWireInvertedMode,
                                    const UnicodeString&, const UnicodeString&, int32_t& index) {
    if (direction == kWireDirectionWrite) return kWireInvalidAccess;
    // Nothing is recorded, so repeated read requests all get index 0.
    index = 0;
    return kWireOk;
}

}  // namespace nuv
