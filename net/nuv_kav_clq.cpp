/*
 * Hands list references through the FIFO as heap copies: Push makes one, Pop moves it out and
 * frees it.
 */
#include "net/nuv_kav_clq.h"

#include <memory>

namespace nuv {

// An item is a heap-held reference (the queue carries plain pointers).
void TKAVClientListQueue::Push(const TKAVClientsArrayRef& list) {
    auto item = std::make_unique<TKAVClientsArrayRef>(list);
    // Ownership passes to the queue after its Push returns, so a Push that throws still frees the
    // copy.
    TFifoThreadSafe::Push(item.get());
    item.release();
}

bool TKAVClientListQueue::Pop(TKAVClientsArrayRef& list) {
    void* p = nullptr;
    if (!TFifoThreadSafe::Pop(p)) return false;
    std::unique_ptr<TKAVClientsArrayRef> item(static_cast<TKAVClientsArrayRef*>(p));
    list = std::move(*item);
    return true;
}

void TKAVClientListQueue::PopLatest(TKAVClientsArrayRef& list) {
    while (Pop(list)) {
    }
}

void TKAVClientListQueue::DeleteData(void* item) { delete static_cast<TKAVClientsArrayRef*>(item); }

}  // namespace nuv
