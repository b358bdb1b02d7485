// The line collector over a socket descriptor.
#pragma once

#include "foundation/nuv_collector_base.h"

namespace nuv {

class TCollectorSocket : public TCollectorBase {
public:
    using TCollectorBase::TCollectorBase;

    // The descriptor to read from; not owned, set by the owner.
    int32_t Socket = -1;

protected:
    // Receives with MSG_NOSIGNAL: would-block is 0 bytes (colrr_OK), the
    // peer's close is colrr_EOF (so is a probe of length 0: a socket answers
    // it with 0 bytes), anything else colrr_Error with the system's text.
    TCollectorReadResult ReadData(void* buffer, int32_t length, int32_t& count) override;
};

}  // namespace nuv
