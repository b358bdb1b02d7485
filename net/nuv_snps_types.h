// Which loopback addresses a listener binds: both, IPv4 only, IPv6 only.
#pragma once

#include "foundation/nuv_rtl.h"

namespace nuv {

enum TSynapseListenerIPVersions : uint8_t { ipver_46, ipver_4, ipver_6 };

// "46", "4", "6".
UnicodeString ListenerIPVersionName(TSynapseListenerIPVersions v);

}  // namespace nuv
