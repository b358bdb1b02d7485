/*
 * Passes received audio, talkers and client lists from one producer thread to one consumer thread
 * through a fixed ring. A push fills the slot at write_ and then raises the count; removal empties
 * the slot at read_, advances it and lowers the count. All changes to the ring happen under the
 * lock, while the atomic counters can be read without it. Pop and PopMany hand contents to the
 * caller, whereas Drop and Clear discard them and return the buffers to the pool.
 */
#include "net/nuv_kav_qflat.h"

#include <utility>

namespace nuv {

namespace {

// Hands the slot's texts to the caller by swapping, so that neither side
// allocates; the slot is cleared afterwards.
void SwapTalkerOut(TKAVClientRec& to, TKAVClientRec& from) {
    to.Id.swap(from.Id);
    to.Name.swap(from.Name);
    to.Country.swap(from.Country);
    to.City.swap(from.City);
    to.BandChannel.swap(from.BandChannel);
    to.Description.swap(from.Description);
    to.Status = from.Status;
    to.Muted = from.Muted;
    to.LoFlag = from.LoFlag;
    to.ClientType = from.ClientType;
    to.Utf8Texts = from.Utf8Texts;
}

}  // namespace

// capacity_ is declared before slots_, so it is already clamped when it sizes the array. A
// capacity of -5 gives an empty ring on which every push returns false.
TKAVQueueFlat::TKAVQueueFlat(int32_t capacity, TNuvPoolBuffers& pool)
    : capacity_(capacity < 0 ? 0 : capacity), slots_(size_t(capacity_)), pool_(pool) {}

bool TKAVQueueFlat::TryPush(const TKAVQueueFlatCmd& entry) {
    std::lock_guard<std::mutex> guard(lock_);
    const int32_t count = count_.load(std::memory_order_relaxed);
    if (count >= capacity_) return false;
    TKAVQueueFlatCmd& slot = slots_[size_t(write_)];
    slot.Cmd = entry.Cmd;
    switch (entry.Cmd) {
        case QCMD_PLAY_START:
            CopyClientRecFields(slot.Talker, entry.Talker);
            // Raised before the entry count, so a reader without the lock can briefly see a start
            // that Count() does not include yet.
            playStartCount_.fetch_add(1, std::memory_order_release);
            break;
        case QCMD_PLAY_STOP:
            slot.Stats = entry.Stats;
            playStopCount_.fetch_add(1, std::memory_order_release);
            break;
        case QCMD_PLAY_DATA:
            // Only the pointer is copied. After a successful push the ring owns the buffer; when
            // the push returns false it is still the caller's.
            slot.Buffer = entry.Buffer;
            break;
        case QCMD_CLIENTSLIST:
            // Shares the snapshot by reference; the list itself is not copied.
            slot.Clients.Clients = entry.Clients.Clients;
            break;
        default:
            break;
    }
    if (++write_ >= capacity_) write_ = 0;
    // A plain store is enough because removals also change the count under this lock. It must stay
    // after the slot writes, which it publishes to PeekRun.
    count_.store(count + 1, std::memory_order_release);
    return true;
}

// Only the consumer removes entries, and the producer writes only past the
// entries the count has published (its release store follows the slot
// writes): the run is scanned without the lock, so the producer never waits
// for it.
const TKAVQueueFlatCmd* TKAVQueueFlat::PeekRun(int32_t& n) {
    const int32_t count = Count();
    n = 0;
    if (count == 0) return nullptr;
    const TKAVQueueFlatCmd& first = slots_[size_t(read_)];
    int32_t i = read_;
    // The run may wrap: with capacity 4, read_ at 3 and DATA, DATA, STOP in slots 3, 0 and 1, n
    // becomes 2. The pointer returned covers only the first entry, so the caller cannot index past
    // the ring's end from it.
    while (n < count && slots_[size_t(i)].Cmd == first.Cmd) {
        ++n;
        if (++i >= capacity_) i = 0;
    }
    return &first;
}

void TKAVQueueFlat::AdvanceReadLocked() {
    slots_[size_t(read_)].Cmd = QCMD_NONE;
    if (++read_ >= capacity_) read_ = 0;
    // Lowered last, once the slot is emptied, because the count is what makes the slot free for
    // the producer.
    count_.fetch_sub(1, std::memory_order_release);
}

void TKAVQueueFlat::MoveOutLocked(TKAVQueueFlatCmd& entry) {
    TKAVQueueFlatCmd& slot = slots_[size_t(read_)];
    entry.Cmd = slot.Cmd;
    switch (slot.Cmd) {
        case QCMD_PLAY_START:
            SwapTalkerOut(entry.Talker, slot.Talker);
            // After the swap the slot holds the caller's previous texts, which must not linger
            // there.
            ClearClientRec(slot.Talker);
            playStartCount_.fetch_sub(1, std::memory_order_release);
            break;
        case QCMD_PLAY_STOP:
            entry.Stats = slot.Stats;
            playStopCount_.fetch_sub(1, std::memory_order_release);
            break;
        case QCMD_PLAY_DATA:
            entry.Buffer = slot.Buffer;
            // The caller owns the buffer now; a pointer left here would give it two owners.
            slot.Buffer = nullptr;
            break;
        case QCMD_CLIENTSLIST:
            entry.Clients.Clients = std::move(slot.Clients.Clients);
            slot.Clients.Clients.reset();
            break;
        default:
            break;
    }
    AdvanceReadLocked();
}

// Hands the buffer back instead of returning it to the pool itself, since the ring's lock is held
// here.
void* TKAVQueueFlat::RemoveLocked() {
    TKAVQueueFlatCmd& slot = slots_[size_t(read_)];
    void* buffer = nullptr;
    switch (slot.Cmd) {
        case QCMD_PLAY_START:
            ClearClientRec(slot.Talker);
            playStartCount_.fetch_sub(1, std::memory_order_release);
            break;
        case QCMD_PLAY_STOP:
            playStopCount_.fetch_sub(1, std::memory_order_release);
            break;
        case QCMD_PLAY_DATA:
            buffer = slot.Buffer;
            slot.Buffer = nullptr;
            break;
        case QCMD_CLIENTSLIST:
            slot.Clients.Clients.reset();
            break;
        default:
            break;
    }
    AdvanceReadLocked();
    return buffer;
}

bool TKAVQueueFlat::Pop(TKAVQueueFlatCmd& entry) {
    // Only the consumer removes entries, so a count seen here cannot shrink.
    if (Count() == 0) return false;
    std::lock_guard<std::mutex> guard(lock_);
    MoveOutLocked(entry);
    return true;
}

int32_t TKAVQueueFlat::PopMany(TKAVQueueFlatCmd* entries, int32_t n) {
    if (n <= 0 || Count() == 0) return 0;
    // One lock covers the whole batch, so the producer waits until all n entries are moved.
    std::lock_guard<std::mutex> guard(lock_);
    int32_t moved = 0;
    while (moved < n && count_.load(std::memory_order_relaxed) > 0) MoveOutLocked(entries[moved++]);
    return moved;
}

void TKAVQueueFlat::Drop(int32_t n) {
    void* buffers[kDropBatch];
    int32_t removed = 0;
    while (removed < n && Count() > 0) {
        int32_t collected = 0;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Only PCM buffers count towards the batch, since other entries leave nothing to
            // collect. Dropping 300 PLAY_DATA entries takes the lock three times, for 128, 128 and
            // 44.
            while (removed < n && collected < kDropBatch && count_.load(std::memory_order_relaxed) > 0) {
                void* buffer = RemoveLocked();
                ++removed;
                if (buffer != nullptr) buffers[collected++] = buffer;
            }
        }
        if (collected > 0) pool_.FreeList().PushMany(buffers, collected);
    }
}

// As Drop: the buffers go back in batches, outside the ring's lock, so the
// producer is not held up while the pool takes them.
void TKAVQueueFlat::Clear() {
    while (Count() > 0) Drop(Count());
}

}  // namespace nuv
