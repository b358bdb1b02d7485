// The engine's command record and the thread-safe queue that carries it to
// the engine, to the protocol thread and to the command thread. A record
// has one owner at a time: the poster until Push returns, then the queue,
// then the consumer that popped it, which ends its life with DeleteData (or
// forwards it whole to another queue).
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/nuv_fifo_ts.h"
#include "foundation/nuv_rtl.h"

namespace nuv {

// Base of the objects whose ownership travels with a record (the text
// message of codes 25 and 27).
class TKAVOwnedObject {
public:
    virtual ~TKAVOwnedObject() = default;
};

struct TKAVCLIManagerQueueRecord {
    AnsiString ReplyText;       // ready answer of the command channel (code 24)
    UnicodeString Text1;
    UnicodeString Text2;
    std::unique_ptr<TKAVOwnedObject> Owned;  // freed with the record
    void* ReplyTarget = nullptr;  // who gets the channel answer; never owned
    int32_t Socket = -1;          // handed-over descriptor (codes 40, 41)
    int32_t Int1 = 0;
    int32_t Int2 = 0;             // requester's connection number for channel requests
    int32_t Session = 0;          // the protocol session a report belongs to; 0: none
    uint8_t Code = 0;
    uint8_t ByteArg = 0;
};

// Disposes of one record by its code: codes 25 and 27 free Owned, codes 40
// and 41 close Socket (SockCloseAndReset); then the record is freed.
void DisposeQueueRecord(TKAVCLIManagerQueueRecord* record) noexcept;

struct TKAVCLIManagerQueueRecordDisposer {
    void operator()(TKAVCLIManagerQueueRecord* record) const noexcept { DisposeQueueRecord(record); }
};
// A popped record that is disposed by its code when it goes out of scope;
// release() it to forward it to another queue.
using TKAVCLIManagerQueueRecordPtr =
    std::unique_ptr<TKAVCLIManagerQueueRecord, TKAVCLIManagerQueueRecordDisposer>;

// FIFO of TKAVCLIManagerQueueRecord* (items owned by the queue). Records it
// throws away (Clear, Drop, TrimTo, destruction) go through DeleteData.
class TKAVCLIManagerQueue : public TFifoThreadSafe {
public:
    explicit TKAVCLIManagerQueue(int32_t chunkCapacity) : TFifoThreadSafe(chunkCapacity) {}
    ~TKAVCLIManagerQueue() override;

    // Disposes of one record (DisposeQueueRecord); the consumer calls it
    // after handling a popped record.
    void DeleteData(void* item) override;

    // Typed forms of Push and Pop. PushRecord takes ownership also when it
    // raises (the record is then disposed).
    void PushRecord(TKAVCLIManagerQueueRecordPtr record);
    void PushRecord(std::unique_ptr<TKAVCLIManagerQueueRecord> record);
    bool PopRecord(TKAVCLIManagerQueueRecordPtr& record) noexcept;
};

}  // namespace nuv
