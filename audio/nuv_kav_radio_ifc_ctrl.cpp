/*
 * Presents the owner's control flag as one read-only line. The flag is asked of the owner at each
 * read, so no copy of it is kept here.
 */
#include "audio/nuv_kav_radio_ifc_ctrl.h"

namespace nuv {

TKAVRadioIfcCTRL::TKAVRadioIfcCTRL(TKAVRadioIfcOwner* owner, const UnicodeString&,
                                   const UnicodeString&)
    : TKAVRadioIfc(owner, rit_CTRL, u"CTRL", u"CTRL", u"CTRL") {}

TKAVRadioIfcCTRL::~TKAVRadioIfcCTRL() { CloseOnDestroy(); }

void TKAVRadioIfcCTRL::GetInputWires(TKAVIfcWires& wires) const {
    wires.assign(1, TKAVIfcWireRecord{u"CTRL", kWireFlagRead});
}

void TKAVRadioIfcCTRL::GetOutputWires(TKAVIfcWires& wires) const { GetInputWires(wires); }

int32_t TKAVRadioIfcCTRL::GetWire(int32_t, int32_t, uint8_t& value) {
    value = Owner != nullptr && Owner->GetControlFlag() != 0 ? 1 : 0;
    return 0;
}

// Without an owner there is no flag, so this does nothing, just as a read then gives 0.
void TKAVRadioIfcCTRL::ReleaseWire(int32_t) {
    if (Owner != nullptr) Owner->ClearControlFlag();
}

int32_t TKAVRadioIfcCTRL::AttachWire(uint8_t direction, const UnicodeString&, TKAVWireInvertedMode,
                                     const UnicodeString&, const UnicodeString&, int32_t& index) {
    // Direction is tested first, so a refused write request does not use up the single attachment.
    if (direction == kWireDirectionWrite) return kWireInvalidAccess;
    if (Attached_) return kWireAlreadyUsed;
    Attached_ = true;
    index = 0;
    return kWireOk;
}

}  // namespace nuv
