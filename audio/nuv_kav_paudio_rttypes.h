// One listed sound device and the naming rules that make every display
// name of a list unique.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/nuv_rtl.h"

namespace nuv {

struct TPaRTNameRec {
    int16_t HostApiIndex = 0;
    int16_t HostApiDeviceIndex = 0;
    int32_t DeviceIndex = -1;  // what a stream is opened with
    UnicodeString HostApiName;
    UnicodeString DeviceName;
    UnicodeString TrimmedName;
    UnicodeString FullName;         // HostApiName ":" DeviceName
    UnicodeString FullTrimmedName;  // HostApiName ":" TrimmedName
    UnicodeString DisplayName;      // FullName, unique within its list
};
using TPaRTNamesArr = std::vector<TPaRTNameRec>;

// True when the text after the first "{" starts with a decimal number > 0.
bool ParseNumberedName(const UnicodeString& name);
// Equal names that are not numbered get " {1}", " {2}", ... in order.
void MakeNamesUnique(std::vector<UnicodeString>& names);

}  // namespace nuv
