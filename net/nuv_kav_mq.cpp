/*
 * Adapts a FIFO of untyped pointers to owned messages.
 */
#include "net/nuv_kav_mq.h"

namespace nuv {

bool TKAVMessageQueue::Push(std::unique_ptr<TKAVMessage> message) {
    if (!message) return true;
    if (maxCount_ > 0 && Count() >= maxCount_) return false;
    TFifoThreadSafe::Push(message.get());
    // Released only after the push, so a raising push still frees the message. Another thread may
    // already have popped it; release merely forgets the pointer.
    message.release();
    return true;
}

std::unique_ptr<TKAVMessage> TKAVMessageQueue::Pop() {
    void* item = nullptr;
    if (!TFifoThreadSafe::Pop(item)) return nullptr;
    return std::unique_ptr<TKAVMessage>(static_cast<TKAVMessage*>(item));
}

void TKAVMessageQueue::DeleteData(void* item) { delete static_cast<TKAVMessage*>(item); }

}  // namespace nuv
