/*
 * Passes one-byte commands between threads as heap items in a queue.
 */
#include "net/nuv_kav_checkmain_t.h"

#include <memory>

namespace nuv {

// Cleared here because virtual calls from the base destructor no longer reach DeleteData.
TKAVCLICheckerQueue::~TKAVCLICheckerQueue() { ClearNoThrow(); }

void TKAVCLICheckerQueue::PushCommand(uint8_t command) {
    auto item = std::make_unique<uint8_t>(command);
    Push(item.get());
    item.release();
}

void TKAVCLICheckerQueue::FreeCommand(void* item) noexcept { delete static_cast<uint8_t*>(item); }

void TKAVCLICheckerQueue::DeleteData(void* item) { FreeCommand(item); }

}  // namespace nuv
