// One line mapped to the existence of a file, so that external scripts can
// key or read the station (FILE:/run/tressel/ptt).
//
//   Wire  Dir         Value
//   FILE  read/write  the path exists (any kind of entry, links not followed)
//                     XOR inverted
//
// An output line creates the file empty for active and deletes it for
// inactive; opening and closing the device leave it inactive, so a keyed
// transmitter never stays keyed after the daemon stops. The file is created
// without following a link at the path: a link planted in a shared folder
// is refused, never written through. One line per interface.
//
// Used by one thread at a time, like every radio interface.
#pragma once

#include <cstdint>

#include "audio/nuv_kav_radio_ifc.h"

namespace nuv {

// Own code: a file operation failed; ErrorText gives its text.
inline constexpr int32_t kFileIfcFailed = -1;

class TKAVRadioIfcFILE final : public TKAVRadioIfc {
public:
    TKAVRadioIfcFILE(TKAVRadioIfcOwner* owner, const UnicodeString& device,
                     const UnicodeString& deviceKey);
    ~TKAVRadioIfcFILE() override;

    const AnsiString& Path() const { return Path_; }

    int32_t DoOpen() override;
    int32_t DoClose() override;
    int32_t Check() override;
    void GetInputWires(TKAVIfcWires& wires) const override;
    void GetOutputWires(TKAVIfcWires& wires) const override;
    UnicodeString ErrorText(int32_t code) const override;
    int32_t SetWire(int32_t index, uint8_t value) override;
    int32_t GetWire(int32_t index, int32_t level, uint8_t& value) override;
    // An input line's file goes back to its inactive state.
    void ReleaseWire(int32_t index) override;
    bool IsInverted(int32_t) const override { return Inverted_; }
    bool IsWritable(int32_t) const override { return Output_; }
    UnicodeString WireName(int32_t) const override { return DeviceKey; }
    // Once per interface; the name is ignored.
    int32_t AttachWire(uint8_t direction, const UnicodeString& name, TKAVWireInvertedMode polarity,
                       const UnicodeString& extra1, const UnicodeString& extra2,
                       int32_t& index) override;

private:
    // Errno of creating the file empty (no link followed), or 0.
    int32_t CreateEmpty() const;
    AnsiString CreateErrorText(int32_t code) const;
    // Brings an output to its inactive state; results ignored.
    void MakeInactive() const;

    const AnsiString Path_;
    UnicodeString LastErrorText_;
    bool Output_ = false;
    bool Inverted_ = false;
    bool Attached_ = false;
};

}  // namespace nuv
