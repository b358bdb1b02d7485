// Shared by the radio interface tests: a recorder of the texts an interface
// reports and of line changes, and 8-bit forms of UTF-16 texts for checks.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "audio/nuv_kav_radio_ifc.h"
#include "foundation/nuv_ascii_str.h"
#include "tests/support/temp_dir.h"

namespace nuv::test {

inline std::string A(const UnicodeString& text) { return NarrowU(text); }
inline UnicodeString U(const std::string& text) { return WidenA(text); }

struct RadioEvents {
    std::vector<std::string> errors;
    std::vector<std::string> infos;
    std::vector<std::pair<int, int>> changes;  // kind, value

    TKAVRadioIfc::TTextEvent Error() {
        return [this](const UnicodeString& t) { errors.push_back(A(t)); };
    }
    TKAVRadioIfc::TTextEvent Info() {
        return [this](const UnicodeString& t) { infos.push_back(A(t)); };
    }
    TKAVRadioIfcLineBase::TChangeEvent Change() {
        return [this](TKAVIfcSignalType kind, uint8_t value) { changes.emplace_back(kind, value); };
    }
    void Clear() {
        errors.clear();
        infos.clear();
        changes.clear();
    }
};

// The two 5-byte reports a CM108 write sends for one pin.
inline std::string Cm108Report(unsigned pin, bool high) {
    return std::string{'\0', '\0', static_cast<char>(high ? pin : 0), static_cast<char>(pin), '\0'};
}

}  // namespace nuv::test
