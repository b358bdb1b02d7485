// The listener of the daemon's command and amplitude ports: the loopback
// listener thread with the small backlog these ports need. The engine adds
// the "Command" and "Amplitude" bindings, binds its events and starts and
// stops listening; every accepted descriptor goes through the engine's
// queue to the command thread. Threads as the listener base says.
#pragma once

#include <cstdint>

#include "net/nuv_snps_listen_thread.h"

namespace nuv {

class TKAVCLIListenerSNPS : public TSynapseListenerThread {
public:
    // options bit 0: report when each socket starts and stops listening.
    explicit TKAVCLIListenerSNPS(int32_t options);
    ~TKAVCLIListenerSNPS() override;
};

}  // namespace nuv
