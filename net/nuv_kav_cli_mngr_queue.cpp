#include "net/nuv_kav_cli_mngr_queue.h"

#include "foundation/nuv_sock.h"

namespace nuv {

namespace {
// Engine command codes whose records hold a resource of their own.
constexpr uint8_t kCodeSendMessage = 25;      // Owned: the message to send
constexpr uint8_t kCodeMessageSent = 27;      // Owned: the message handed back
constexpr uint8_t kCodeAmplitudeConn = 40;    // Socket: accepted connection
constexpr uint8_t kCodeCommandConn = 41;      // Socket: accepted connection
}  // namespace

void DisposeQueueRecord(TKAVCLIManagerQueueRecord* record) noexcept {
    if (record == nullptr) return;
    switch (record->Code) {
        case kCodeSendMessage:
        case kCodeMessageSent:
            record->Owned.reset();
            break;
        case kCodeAmplitudeConn:
        case kCodeCommandConn:
            SockCloseAndReset(record->Socket);
            break;
        default:
            break;
    }
    delete record;
}

TKAVCLIManagerQueue::~TKAVCLIManagerQueue() { ClearNoThrow(); }

void TKAVCLIManagerQueue::DeleteData(void* item) {
    DisposeQueueRecord(static_cast<TKAVCLIManagerQueueRecord*>(item));
}

void TKAVCLIManagerQueue::PushRecord(TKAVCLIManagerQueueRecordPtr record) {
    if (!record) return;
    Push(record.get());
    record.release();
}

void TKAVCLIManagerQueue::PushRecord(std::unique_ptr<TKAVCLIManagerQueueRecord> record) {
    PushRecord(TKAVCLIManagerQueueRecordPtr(record.release()));
}

bool TKAVCLIManagerQueue::PopRecord(TKAVCLIManagerQueueRecordPtr& record) noexcept {
    void* item = nullptr;
    if (!Pop(item)) return false;
    record.reset(static_cast<TKAVCLIManagerQueueRecord*>(item));
    return true;
}

}  // namespace nuv
