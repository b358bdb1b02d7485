// The input check of the "checkinput" tool: one radio interface opened on
// its own (no signaler, no pool, no lines) and, for each captured audio
// block, one status line of its input wires: the wire's name while it is
// active, as many underscores while it is not.
//
// Used by the main thread alone, which serves the engine's level events;
// nothing here locks. Every failure is an exception: the interface gets no
// error event, so its own failures raise too.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/nuv_kav_radio_ifc.h"
#include "foundation/nuv_rtl.h"

namespace nuv {

// Failures of the run object and its tools.
NUV_DECLARE_EXCEPTION(EKAVRunError, Exception);

class TKAVRunCheckInput {
public:
    // owner: what CTRL reads its flag from (the engine; may be null).
    // spec: "type:device[:wire[:polarity[:extra1[:extra2]]]]". Raises with
    // "RADIO: " in front of every message; nothing is left open then.
    TKAVRunCheckInput(TKAVRadioIfcOwner* owner, const UnicodeString& spec);
    ~TKAVRunCheckInput();
    TKAVRunCheckInput(const TKAVRunCheckInput&) = delete;
    TKAVRunCheckInput& operator=(const TKAVRunCheckInput&) = delete;

    // level: peak (0..32767) of the latest captured block, for VOX. A read
    // failure raises EKAVRunError with the interface's text.
    UnicodeString ReadInputs(int32_t level);
    void CloseDevice();

    UnicodeString Device;
    UnicodeString WireName;
    UnicodeString Extra1;
    UnicodeString Extra2;
    TKAVRadioIfcType IfcType = rit_UNKNOWN;
    TKAVWireInvertedMode Polarity = wim_NORMAL;

    int32_t SelectedWire() const { return SelectedWire_; }
    TKAVRadioIfc* Ifc() const { return Ifc_.get(); }

private:
    void Build(TKAVRadioIfcOwner* owner, const UnicodeString& spec);

    std::unique_ptr<TKAVRadioIfc> Ifc_;
    TKAVIfcWires Wires_;
    int32_t SelectedWire_ = -1;
};

}  // namespace nuv
