// The queue of text messages between the protocol thread and the engine:
// received messages go one way, messages to send the other. Any thread may
// push and pop (the FIFO's lock). The queue owns the messages it holds and
// frees those still queued when it is cleared or destroyed.
//
// With a limit, a push that finds the queue full frees its message and says
// so; the limit is exact while one thread pushes (the received messages:
// the protocol thread).
#pragma once

#include <memory>

#include "foundation/nuv_fifo_ts.h"
#include "net/nuv_kav_message.h"

namespace nuv {

class TKAVMessageQueue : public TFifoThreadSafe {
public:
    // maxCount 0: unbounded.
    explicit TKAVMessageQueue(int32_t maxCount = 0) : TFifoThreadSafe(16), maxCount_(maxCount) {}
    ~TKAVMessageQueue() override { ClearNoThrow(); }

    // Ownership passes to the queue (also when pushing raises: the message
    // is then freed). False when the queue was full and the message freed.
    bool Push(std::unique_ptr<TKAVMessage> message);
    // The oldest message, or null when empty; ownership passes to the caller.
    std::unique_ptr<TKAVMessage> Pop();

protected:
    void DeleteData(void* item) override;

private:
    const int32_t maxCount_;
};

}  // namespace nuv
