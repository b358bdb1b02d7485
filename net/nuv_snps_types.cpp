/*
 * Gives a listener's IP version choice as short text, empty for other values.
 */
#include "net/nuv_snps_types.h"

namespace nuv {

UnicodeString ListenerIPVersionName(TSynapseListenerIPVersions v) {
    switch (v) {
        case ipver_46: return u"46";
        case ipver_4: return u"4";
        case ipver_6: return u"6";
    }
    return {};
}

}  // namespace nuv
