// The received-audio ring: a fixed ring of entries under one lock, filled
// by the protocol thread (the only producer) and emptied by the engine
// thread (the only consumer). PCM blocks travel by pointer; after
// construction the ring allocates nothing of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "foundation/nuv_pool_buffers.h"
#include "net/nuv_kav_queue_cmd.h"

namespace nuv {

// A PLAY_DATA entry owns its pool buffer until it is popped; the consumer
// then returns it to the pool. Entries thrown away by Drop and Clear give
// their buffers back to the pool themselves; the destructor does not (the
// pool goes away with the ring's owner).
class TKAVQueueFlat {
public:
    // A capacity below 0 is taken as 0. The pool is not owned.
    TKAVQueueFlat(int32_t capacity, TNuvPoolBuffers& pool);
    ~TKAVQueueFlat() = default;
    TKAVQueueFlat(const TKAVQueueFlat&) = delete;
    TKAVQueueFlat& operator=(const TKAVQueueFlat&) = delete;

    // Producer: copies the fields of the entry's type into the next slot;
    // false (ring unchanged) when the ring is full.
    bool TryPush(const TKAVQueueFlatCmd& entry);

    // Consumer: the oldest entry in place, and in n the number of entries
    // from it on that have its type; nullptr and n = 0 when empty. Nothing
    // is removed; the entry stays valid until the consumer removes it.
    const TKAVQueueFlatCmd* PeekRun(int32_t& n);
    // Moves the oldest entry into `entry` (its type and the fields of that
    // type) and removes it; false when empty.
    bool Pop(TKAVQueueFlatCmd& entry);
    // Moves up to n oldest entries, oldest first, into entries[0..]; returns
    // how many.
    int32_t PopMany(TKAVQueueFlatCmd* entries, int32_t n);
    // Removes up to n oldest entries, giving the PCM buffers back to the
    // pool in batches of at most 128, outside the ring's lock.
    void Drop(int32_t n);
    // Removes every entry, giving the PCM buffers back as Drop does.
    void Clear();

    int32_t Count() const noexcept { return count_.load(std::memory_order_acquire); }
    int32_t Capacity() const noexcept { return capacity_; }
    // PLAY_START and PLAY_STOP entries held.
    int32_t PlayStartCount() const noexcept { return playStartCount_.load(std::memory_order_acquire); }
    int32_t PlayStopCount() const noexcept { return playStopCount_.load(std::memory_order_acquire); }

    static constexpr int32_t kDropBatch = 128;

private:
    // Both run with the lock held. MoveOutLocked hands the oldest entry to
    // `entry`; RemoveLocked empties it and returns its PCM buffer, if any.
    void MoveOutLocked(TKAVQueueFlatCmd& entry);
    void* RemoveLocked();
    void AdvanceReadLocked();

    std::atomic<int32_t> playStartCount_{0};
    std::atomic<int32_t> playStopCount_{0};
    int32_t capacity_;
    TKAVQueueFlatCmdArray slots_;
    int32_t write_ = 0;
    int32_t read_ = 0;
    std::atomic<int32_t> count_{0};
    TNuvPoolBuffers& pool_;
    std::mutex lock_;
};

}  // namespace nuv
