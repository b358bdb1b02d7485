#include "engine/nuv_kav_cli_listener.h"

namespace nuv {

TKAVCLIListenerSNPS::TKAVCLIListenerSNPS(int32_t options) : TSynapseListenerThread(options) {
    // One user at a time is served; a short queue is plenty.
    Backlog = 5;
}

TKAVCLIListenerSNPS::~TKAVCLIListenerSNPS() {
    // The thread body uses the members of this object: stop it first.
    TerminateAndWake();
    WaitFor();
}

}  // namespace nuv
