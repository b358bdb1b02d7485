// Client-list snapshots from the engine's thread to the main thread. Each
// item holds one reference to a shared, immutable list, so the protocol may
// replace its own list while a snapshot waits here. Any thread may push and
// pop (the FIFO's lock); items still queued are released with the queue.
#pragma once

#include "foundation/nuv_fifo_ts.h"
#include "net/nuv_kav_queue_cmd.h"

namespace nuv {

class TKAVClientListQueue : public TFifoThreadSafe {
public:
    TKAVClientListQueue() : TFifoThreadSafe(16) {}
    ~TKAVClientListQueue() override { ClearNoThrow(); }

    // Queues a new reference; the caller keeps its own.
    void Push(const TKAVClientsArrayRef& list);
    // True and the oldest snapshot moved into `list`; false leaves it alone.
    bool Pop(TKAVClientsArrayRef& list);
    // Drains the queue (one lock per item, so a snapshot pushed meanwhile is
    // taken too); `list` ends with the newest, the older ones are released.
    // An empty queue leaves `list` as it was.
    void PopLatest(TKAVClientsArrayRef& list);

protected:
    void DeleteData(void* item) override;
};

}  // namespace nuv
