/*
 * Opens one radio interface from a text spec and renders its input lines as text. The constructor
 * parses, creates, attaches and opens in that order, so a constructed object is ready for repeated
 * ReadInputs calls until CloseDevice. Setup errors leave the constructor as exceptions prefixed
 * with "RADIO: ".
 */
#include "audio/nuv_kav_run_check_input.h"

#include "foundation/nuv_ansi_unicode_converter.h"
#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_fileutils.h"

namespace nuv {

namespace {

AnsiString ToAnsi(const UnicodeString& text) { return UnicodeToSystemCharset(text); }

}  // namespace

TKAVRunCheckInput::TKAVRunCheckInput(TKAVRadioIfcOwner* owner, const UnicodeString& spec) {
    try {
        Build(owner, spec);
    } catch (const EKAVRunError& e) {
        // A constructor that throws gets no destructor call, so the interface is dropped here
        // before the error goes on.
        Ifc_.reset();
        throw EKAVRunError("RADIO: " + e.Message());
    } catch (const Exception& e) {
        Ifc_.reset();
        throw Exception("RADIO: " + e.Message());
    } catch (const std::exception& e) {
        Ifc_.reset();
        throw Exception(AnsiString("RADIO: ") + e.what());
    }
}

TKAVRunCheckInput::~TKAVRunCheckInput() {
    CloseDevice();
    Ifc_.reset();
}

void TKAVRunCheckInput::Build(TKAVRadioIfcOwner* owner, const UnicodeString& spec) {
    const TKAVRadioIfcSpec parsed = ParseRadioIfcSpec(spec);
    IfcType = parsed.Type;
    Device = parsed.Device;
    WireName = parsed.WireName;
    Polarity = parsed.Polarity;
    Extra1 = parsed.Extra1;
    Extra2 = parsed.Extra2;

    Ifc_ = CreateRadioIfc(owner, IfcType, Device, Device);
    if (!Ifc_) throw EKAVRunError("Can not create the interface");

    // -1 stands for no selection: without a wire name nothing is attached, and ReadInputs shows
    // each readable wire.
    SelectedWire_ = -1;
    if (!WireName.empty()) {
        int32_t index = -1;
        const int32_t result =
            Ifc_->AttachWire(kWireDirectionRead, WireName, Polarity, Extra1, Extra2, index);
        if (result != kWireOk)
            throw EKAVRunError(ToAnsi(WireResultText(result) + u": " + WireName));
        SelectedWire_ = index;
    }
    Ifc_->GetInputWires(Wires_);
    // No error event is set on the interface: a failed open raises its
    // "OPEN DEVICE: ..." text.
    Ifc_->Open(GetTickMs());
}

// Active wires appear by name in upper case, inactive ones as underscores of the same length, so
// columns stay aligned. CTS on and DCD off give "CTS ___". The level matters to interfaces that
// derive their bit from audio.
UnicodeString TKAVRunCheckInput::ReadInputs(int32_t level) {
    if (!Ifc_) throw EKAVRunError("Device not specified");
    if (!Ifc_->IsOpen()) throw EKAVRunError("Device not opened");
    UnicodeString line;
    for (int32_t i = 0; i < int32_t(Wires_.size()); ++i) {
        if ((Wires_[size_t(i)].Flags & kWireFlagRead) == 0) continue;
        // The index from AttachWire is used as a position in Wires_.
        if (SelectedWire_ >= 0 && i != SelectedWire_) continue;
        uint8_t value = 0;
        const int32_t code = Ifc_->GetWire(i, level, value);
        if (code != 0) throw EKAVRunError(ToAnsi(Ifc_->ErrorText(code)));
        const UnicodeString& name = Wires_[size_t(i)].Name;
        line += u' ';
        if (value != 0)
            line += AsciiUpperU(name);
        else
            line.append(name.size(), u'_');
    }
    return TrimU(line);
}

void TKAVRunCheckInput::CloseDevice() {
    if (Ifc_) Ifc_->Close();
}

}  // namespace nuv
