/*
 * Manages the memory of recorder items: audio blocks circulate through a locked pool, and other
 * commands are freed one by one. Both FIFOs free what they still hold through their DeleteData
 * overrides, which lead data items back to the pool. The pool must therefore outlive both FIFOs.
 */
#include "audio/nuv_kav_sound_writer_q.h"

namespace nuv {

TKAVSoundWriterDataPool::TKAVSoundWriterDataPool(int32_t keep) : keep_(keep > 0 ? keep : 0) {
    // Reserving here lets Put store a pointer without allocating, which its noexcept relies on.
    idle_.reserve(static_cast<size_t>(keep_));
}

TKAVSoundWriterDataPool::~TKAVSoundWriterDataPool() {
    // Frees idle items only; those handed out have to be put back before this runs.
    for (auto* item : idle_) delete item;
}

TKAVSoundWriterCommandData* TKAVSoundWriterDataPool::Get() {
    TKAVSoundWriterCommandData* item = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!idle_.empty()) {
            item = idle_.back();
            idle_.pop_back();
        }
        // Counted under the same lock as the take, before any allocation; a failed new takes it
        // back below.
        ++outstanding_;
    }
    // Allocation happens outside the lock, so other threads are not held up by it.
    if (item == nullptr) {
        try {
            item = new TKAVSoundWriterCommandData;
        } catch (...) {
            std::lock_guard<std::mutex> guard(lock_);
            --outstanding_;
            throw;
        }
    }
    item->Command = SoundWriterCmdData;
    // A reused item still has its old length. Its old bytes stay in Data, so only the first Length
    // bytes are meaningful.
    item->Length = 0;
    return item;
}

void TKAVSoundWriterDataPool::Put(TKAVSoundWriterCommandData* item) noexcept {
    if (item == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        --outstanding_;
        // Reserved to keep_ at construction: no allocation here.
        if (static_cast<int32_t>(idle_.size()) < keep_) {
            idle_.push_back(item);
            return;
        }
    }
    // Reached when keep_ items are already idle; the memory is freed after the lock is released.
    delete item;
}

int32_t TKAVSoundWriterDataPool::Outstanding() {
    std::lock_guard<std::mutex> guard(lock_);
    return outstanding_;
}

int32_t TKAVSoundWriterDataPool::Idle() {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int32_t>(idle_.size());
}

void DisposeSoundWriterItem(TKAVSoundWriterCommand* item, TKAVSoundWriterDataPool& pool) {
    if (item == nullptr) return;
    switch (item->Command) {
        case SoundWriterCmdPrepare:
            // The structs have no virtual destructor, so the cast to the real type is what gets
            // the strings destroyed.
            delete static_cast<TKAVSoundWriterCommandPrepare*>(item);
            break;
        case SoundWriterCmdData:
            pool.Put(static_cast<TKAVSoundWriterCommandData*>(item));
            break;
        case SoundWriterCmdApprove:
        case SoundWriterCmdDiscard:
        case SoundWriterCmdStop:
            delete item;
            break;
        default:
            throw Exception("SoundWriter: Dispose: Unknown command");
    }
}

TKAVSoundWriterQueue::TKAVSoundWriterQueue(TKAVSoundWriterDataPool& pool)
    : TFifoThreadSafe(128), pool_(pool) {}

// Clearing has to happen here: once the base destructor runs, virtual calls no longer reach this
// class's DeleteData.
TKAVSoundWriterQueue::~TKAVSoundWriterQueue() { ClearNoThrow(); }

void TKAVSoundWriterQueue::DeleteData(void* item) {
    DisposeSoundWriterItem(static_cast<TKAVSoundWriterCommand*>(item), pool_);
}

TKAVSoundWriterDempher::TKAVSoundWriterDempher(TKAVSoundWriterDataPool& pool)
    : TFifoThreadUnSafe(250), pool_(pool) {}

// Cleared here for the same reason as in the queue above.
TKAVSoundWriterDempher::~TKAVSoundWriterDempher() { ClearNoThrow(); }

void TKAVSoundWriterDempher::DeleteData(void* item) {
    auto* c = static_cast<TKAVSoundWriterCommand*>(item);
    if (c == nullptr) return;
    // The command is checked before the cast because the pool must receive nothing but data items.
    if (c->Command != SoundWriterCmdData)
        throw Exception("TKAVSoundWriterDempher.DeleteData: Unknown command");
    pool_.Put(static_cast<TKAVSoundWriterCommandData*>(c));
}

}  // namespace nuv
