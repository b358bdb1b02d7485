// The queue of text messages between the protocol thread and the engine:
// received messages go one way, messages to send the other. Any thread may
// push and pop (the FIFO's lock). The queue owns the messages it holds and
// frees those still queued when it is cleared or destroyed.
#pragma once

#include <memory>

#include "foundation/nuv_fifo_ts.h"
#include "net/nuv_kav_message.h"

namespace nuv {

class TKAVMessageQueue : public TFifoThreadSafe {
public:
    TKAVMessageQueue() : TFifoThreadSafe(16) {}
    ~TKAVMessageQueue() override { ClearNoThrow(); }

    // Ownership passes to the queue (also when pushing raises: the message
    // is then freed).
    void Push(std::unique_ptr<TKAVMessage> message);
    // The oldest message, or null when empty; ownership passes to the caller.
    std::unique_ptr<TKAVMessage> Pop();

protected:
    void DeleteData(void* item) override;
};

}  // namespace nuv
