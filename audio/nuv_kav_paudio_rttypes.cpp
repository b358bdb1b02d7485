/*
 * Numbers repeated device names so that a user can tell them apart, leaving names that already
 * carry a number as they are.
 */
#include "audio/nuv_kav_paudio_rttypes.h"

#include <string>

#include "foundation/nuv_ascii_str.h"

namespace nuv {

// Capping value prevents overflow on long digit runs, as only zero matters. "X {0}" fails; "X {12"
// passes without its closing brace.
bool ParseNumberedName(const UnicodeString& name) {
    size_t p = name.find(u'{');
    if (p == UnicodeString::npos) return false;
    uint64_t value = 0;
    size_t i = p + 1, digits = 0;
    for (; i < name.size() && name[i] >= u'0' && name[i] <= u'9'; ++i, ++digits)
        if (value < 1000000000u) value = value * 10 + (name[i] - u'0');
    return digits > 0 && value > 0;
}

void MakeNamesUnique(std::vector<UnicodeString>& names) {
    for (size_t i = 0; i < names.size(); ++i) {
        if (ParseNumberedName(names[i])) continue;
        // A copy, because the numbering loop starts by overwriting names[i] itself.
        const UnicodeString name = names[i];
        bool repeated = false;
        for (size_t j = i + 1; j < names.size() && !repeated; ++j)
            repeated = names[j] == name && !ParseNumberedName(names[j]);
        if (!repeated) continue;
        int number = 0;
        for (size_t j = i; j < names.size(); ++j)
            if (names[j] == name && !ParseNumberedName(names[j]))
                names[j] = name + u" {" + WidenA(std::to_string(++number)) + u"}";
    }
}

}  // namespace nuv
