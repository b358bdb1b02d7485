// ctest: threaded
#include "foundation/nuv_pool_buffers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nuv {
namespace {

// Empties the free list into a vector. The result is cut to the number PopMany really delivered,
// so a short list shows up as a smaller size. The caller then holds the buffers and has to push
// them back.
std::vector<void*> TakeAll(TNuvPoolBuffers& pool) {
    std::vector<void*> out(static_cast<size_t>(pool.Count()));
    out.resize(static_cast<size_t>(pool.FreeList().PopMany(out.data(), pool.Count())));
    return out;
}

TEST(PoolBuffers, CarvesEqualBuffersOutOfOneBlock) {
    TNuvPoolBuffers pool(1281, 750);
    EXPECT_EQ(pool.BufferSize(), 1288);
    EXPECT_EQ(pool.Count(), 750);
    EXPECT_EQ(pool.FreeList().Count(), 750);
    EXPECT_EQ(pool.FreeList().Capacity(), 750);
    // The marks lie a quarter of the capacity from either end: 750 / 4 is 187.5, taken as 188, and
    // 750 - 188 is 562.
    EXPECT_EQ(pool.FreeList().LowMark(), 188);
    EXPECT_EQ(pool.FreeList().HighMark(), 562);
    std::vector<void*> all = TakeAll(pool);
    ASSERT_EQ(all.size(), 750u);
    for (size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(static_cast<uint8_t*>(all[i]), pool.Memory() + i * 1288) << i;  // address order
        const uint8_t* b = static_cast<const uint8_t*>(all[i]);
        // Fresh buffers are filled with 0xFF over their whole rounded size, including the 7 bytes
        // beyond the 1281 asked for.
        ASSERT_TRUE(std::all_of(b, b + 1288, [](uint8_t x) { return x == 0xFF; }));
    }
    pool.FreeList().PushMany(all.data(), 750);
}

TEST(PoolBuffers, RoundsTheBufferSizeUpTo8) {
    const struct {
        int32_t asked, size;
    } cases[] = {{1, 8}, {7, 8}, {8, 8}, {9, 16}, {640, 640}, {1281, 1288}};
    for (const auto& c : cases) {
        TNuvPoolBuffers pool(c.asked, 3);
        EXPECT_EQ(pool.BufferSize(), c.size) << c.asked;
        std::vector<void*> all = TakeAll(pool);
        ASSERT_EQ(all.size(), 3u);
        // The distance between neighbours equals the rounded size, so there is no gap or header
        // between buffers.
        EXPECT_EQ(static_cast<uint8_t*>(all[1]) - static_cast<uint8_t*>(all[0]), c.size);
        pool.FreeList().PushMany(all.data(), 3);
    }
}

TEST(PoolBuffers, RefusesEmptyPoolsAndEmptyBuffers) {
    EXPECT_THROW(TNuvPoolBuffers(1281, 0), Exception);
    EXPECT_THROW(TNuvPoolBuffers(0, 10), Exception);
    EXPECT_THROW(TNuvPoolBuffers(-8, 10), Exception);
}

// The free list has exactly one slot per buffer. The first return fills the fourth slot, so the
// second finds none left and throws; the count stays at 4.
TEST(PoolBuffers, ABufferGivenBackTwiceOverflowsTheFreeList) {
    TNuvPoolBuffers pool(64, 4);
    void* b[4];
    ASSERT_EQ(pool.FreeList().PopMany(b, 1), 1);
    pool.ReturnBuffer(b[0]);
    try {
        pool.ReturnBuffer(b[0]);
        ADD_FAILURE();
    } catch (const EPtrBufferErrorOverflow& e) {
        EXPECT_EQ(e.Message(), "pointer buffer overflow");
    }
    EXPECT_EQ(pool.FreeList().Count(), 4);
}

TEST(PoolBuffers, FreeListMarksReachTheOwnersCallbacks) {
    TNuvPoolBuffers pool(64, 100);  // marks 25 and 75
    int lows = 0, highs = 0;
    pool.SetOnFreeLow([&] { ++lows; });
    pool.SetOnFreeHigh([&] { ++highs; });
    std::vector<void*> taken(100);
    // One PopMany that passes the low mark by several buffers still makes a single callback.
    ASSERT_EQ(pool.FreeList().PopMany(taken.data(), 80), 80);  // 100 -> 20
    EXPECT_EQ(lows, 1);
    for (int i = 0; i < 60; ++i) pool.ReturnBuffer(taken[static_cast<size_t>(i)]);  // 20 -> 80
    EXPECT_EQ(highs, 1);
    // Going from 80 to 100 starts above the high mark, so it does not cross it and the callback
    // stays silent.
    pool.FreeList().PushMany(taken.data() + 60, 20);
    EXPECT_EQ(highs, 1);
}

TEST(PoolFifo, BuffersItThrowsAwayGoBackToThePool) {
    TNuvPoolBuffers pool(64, 100);
    void* b[64];
    {
        TNuvPoolFifo fifo(pool, 16);
        EXPECT_EQ(&fifo.Pool(), &pool);
        ASSERT_EQ(pool.FreeList().PopMany(b, 60), 60);
        // The 16 given to the constructor is no upper limit: all 60 buffers are queued, as the
        // counts below show.
        fifo.PushMany(b, 60);
        EXPECT_EQ(pool.FreeList().Count(), 40);
        fifo.Drop(5);
        EXPECT_EQ(pool.FreeList().Count(), 45);
        // After Drop(5) there are 55 queued, so trimming to 50 gives back 5 more. Both calls
        // discard the oldest entries first, which makes b[10] the next one to be popped.
        fifo.TrimTo(50);
        EXPECT_EQ(pool.FreeList().Count(), 50);
        void* p;
        ASSERT_TRUE(fifo.Pop(p));  // a popped buffer is the caller's
        EXPECT_EQ(p, b[10]);
        fifo.Clear();
        // Of the 100 buffers, 49 came back through Clear and only the popped one is still out.
        EXPECT_EQ(pool.FreeList().Count(), 99);
        pool.ReturnBuffer(p);
        ASSERT_EQ(pool.FreeList().PopMany(b, 30), 30);
        fifo.PushMany(b, 30);
    }  // destruction returns the rest
    EXPECT_EQ(pool.FreeList().Count(), 100);
}

TEST(PoolFifo, PoolCallbacksMayUseThePoolDuringADisposal) {
    // A disposal holds the FIFO's lock and then takes the pool's; the pool's
    // lock is already left when its callback runs.
    TNuvPoolBuffers pool(64, 8);  // marks 2 and 6
    TNuvPoolFifo fifo(pool, 16);
    void* b[8];
    ASSERT_EQ(pool.FreeList().PopMany(b, 8), 8);
    fifo.PushMany(b, 8);
    void* grabbed = nullptr;
    pool.SetOnFreeHigh([&] {
        pool.FreeList().PopMany(&grabbed, 1);
        EXPECT_EQ(fifo.Count(), 3);  // readable without the lock; the 6th is still queued
    });
    // The free list starts empty and gains one buffer per discarded entry, so the sixth reaches
    // the high mark 6. The callback takes one buffer out again, which leaves 5.
    fifo.Drop(6);
    ASSERT_NE(grabbed, nullptr);
    EXPECT_EQ(pool.FreeList().Count(), 5);
    // The callback must go before the last return, which brings the free list back to 6: a second
    // run would overwrite grabbed and find 2 entries in the FIFO instead of 3.
    pool.SetOnFreeHigh(nullptr);
    pool.ReturnBuffer(grabbed);
}

// Records what the FIFO throws away, then gives it back as usual.
class StampedFifo : public TNuvPoolFifo {
public:
    StampedFifo(TNuvPoolBuffers& pool, std::function<void(void*)> seen)
        : TNuvPoolFifo(pool, 250), seen_(std::move(seen)) {}
    // Clearing has to happen in this destructor. Once the base destructor runs, virtual calls no
    // longer reach this DeleteData and seen_ is already destroyed, so remaining buffers would go
    // back unrecorded.
    ~StampedFifo() override { ClearNoThrow(); }

protected:
    void DeleteData(void* item) override {
        // Recording comes first: after the base call the buffer is back in the pool, where another
        // thread may take it and overwrite the stamp.
        seen_(item);
        TNuvPoolFifo::DeleteData(item);
    }

private:
    std::function<void(void*)> seen_;
};

// Producers take free buffers, stamp them and queue them in three pool
// FIFOs; consumers take them (or throw them away with Drop, TrimTo and
// Clear) and give them back; a mover shuffles free buffers between the
// free list and a second ring. Every stamp must arrive exactly once and
// every buffer must be back at the end.
TEST(PoolStress, ProducersAndConsumersLoseAndDuplicateNothing) {
    constexpr int kProducers = 3, kConsumers = 3, kFifos = 3;
    constexpr uint64_t kMaxPerProducer = 1u << 21;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);

    TNuvPoolBuffers pool(1281, 750);
    std::atomic<int> lowCalls{0}, highCalls{0};
    pool.SetOnFreeLow([&] { lowCalls.fetch_add(1, std::memory_order_relaxed); });
    pool.SetOnFreeHigh([&] { highCalls.fetch_add(1, std::memory_order_relaxed); });

    // One bit per stamp; a bit set twice is a duplicate.
    std::vector<std::unique_ptr<std::atomic<uint64_t>[]>> bits;
    for (int p = 0; p < kProducers; ++p) {
        bits.emplace_back(new std::atomic<uint64_t>[kMaxPerProducer / 64 + 1]);
        // The array new leaves the atomics without a dependable value before C++20, so each word
        // is zeroed explicitly.
        for (uint64_t w = 0; w <= kMaxPerProducer / 64; ++w) bits[p][w].store(0);
    }
    std::atomic<int> faults{0};
    // Verifies and books one stamp. The id sits in the first 8 bytes and its complement at offset
    // 1280, the last 8 of the 1288-byte buffer, so damage at either end is noticed. The caller
    // must still own the buffer, since its start is overwritten.
    auto arrive = [&](void* buf) {
        uint64_t id, check;
        std::memcpy(&id, buf, 8);
        std::memcpy(&check, static_cast<uint8_t*>(buf) + 1280, 8);
        // The producer number is above bit 40 and the sequence number below it. Producer 2 with
        // sequence 70 therefore lands in bits[2], word 1, bit 6.
        const uint64_t p = id >> 40, seq = id & ((uint64_t(1) << 40) - 1);
        // The range checks also protect the bitmap, which a damaged id would otherwise index out
        // of bounds.
        if (check != ~id || p >= kProducers || seq >= kMaxPerProducer) {
            faults.fetch_add(1);
            return;
        }
        const uint64_t mask = uint64_t(1) << (seq % 64);
        // fetch_or returns the previous word, so of two threads booking the same stamp exactly one
        // sees the bit already set, without a lock.
        if (bits[p][seq / 64].fetch_or(mask) & mask) faults.fetch_add(1);
        std::memset(buf, 0xFF, 8);  // a stale stamp would show up as a duplicate
    };

    // Declared after the pool, the bitmap and arrive's other data, so the FIFOs are destroyed
    // first and can still use them while clearing.
    std::vector<std::unique_ptr<StampedFifo>> fifos;
    for (int i = 0; i < kFifos; ++i) fifos.emplace_back(new StampedFifo(pool, arrive));
    TNuvBufferPtr reserve(300, 4);

    std::atomic<int> producersLeft{kProducers};
    // Each producer writes only its own element, and the elements are read after the join, so no
    // lock is needed.
    std::vector<uint64_t> produced(kProducers, 0);
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            std::mt19937 rng(p);
            void* batch[64];
            uint64_t seq = 0;
            // Each producer sends at least one batch, however the scheduler
            // shares time out (a slow sanitizer build may start it late).
            while ((seq == 0 || std::chrono::steady_clock::now() < deadline) && seq + 64 <= kMaxPerProducer) {
                const int n = pool.FreeList().PopMany(batch, 1 + static_cast<int>(rng() % 64));
                // The pool is finite, so an empty free list is normal here: the producer waits for
                // the consumers to give buffers back.
                if (n == 0) {
                    std::this_thread::yield();
                    continue;
                }
                for (int i = 0; i < n; ++i) {
                    // Sequence numbers run without gaps from 0, which lets the final check expect
                    // every number below produced[p].
                    const uint64_t id = (uint64_t(p) << 40) | seq++, check = ~id;
                    std::memcpy(batch[i], &id, 8);
                    std::memcpy(static_cast<uint8_t*>(batch[i]) + 1280, &check, 8);
                }
                StampedFifo& f = *fifos[rng() % kFifos];
                if (n == 1)
                    f.Push(batch[0]);
                else
                    f.PushMany(batch, n);
            }
            produced[p] = seq;
            // Comes after the last push, so a consumer that reads zero knows that nothing more
            // will be queued.
            producersLeft.fetch_sub(1);
        });
    for (int c = 0; c < kConsumers; ++c)
        threads.emplace_back([&, c] {
            std::mt19937 rng(100 + c);
            void* batch[64];
            for (;;) {
                // Read before the FIFOs are polled: if it is already zero, no push can follow, and
                // empty FIFOs seen afterwards are final.
                const bool last = producersLeft.load() == 0;
                int got = 0;
                for (auto& f : fifos) {
                    const unsigned r = rng() % 100;
                    if (c == 0 && r < 3) {
                        f->Drop(1 + static_cast<int>(rng() % 20));  // thrown away: back through DeleteData
                    } else if (c == 0 && r < 5) {
                        f->TrimTo(static_cast<int>(rng() % 50));
                    } else if (c == 0 && r < 6) {
                        f->Clear();
                    } else {
                        // Odd r pops a batch and even r a single buffer. The r % 4 == 0 branch
                        // below is always even, so ReturnBuffer gets at most one buffer per turn.
                        const int n = r % 2 ? f->PopMany(batch, 64) : (f->Pop(batch[0]) ? 1 : 0);
                        // Stamps are checked before the buffers go back, while no producer can
                        // reuse them.
                        for (int i = 0; i < n; ++i) arrive(batch[i]);
                        if (r % 4 == 0)
                            for (int i = 0; i < n; ++i) pool.ReturnBuffer(batch[i]);
                        else if (n > 0 && pool.FreeList().PushMany(batch, n) != n)
                            faults.fetch_add(1);
                        got += n;
                    }
                }
                if (got == 0) {
                    // A round without pops is not proof of empty queues, since Drop, TrimTo and
                    // Clear add nothing to got; the counts are therefore checked as well.
                    if (last && std::all_of(fifos.begin(), fifos.end(), [](auto& f) { return f->Count() == 0; }))
                        break;
                    std::this_thread::yield();
                }
            }
        });
    threads.emplace_back([&] {  // the mover: the reserve's lock, then the free list's
        void* back[64];
        // Buffers pass through a local array, so the reserve's call has ended before the free
        // list's begins. The two locks are thus not nested in the opposite order to MoveFrom,
        // which could deadlock.
        auto giveBack = [&] {
            int n;
            while ((n = reserve.PopMany(back, 64)) > 0)
                if (pool.FreeList().PushMany(back, n) != n) faults.fetch_add(1);
        };
        while (producersLeft.load() > 0) {
            reserve.MoveFrom(pool.FreeList());
            std::this_thread::yield();
            giveBack();
        }
        giveBack();
    });
    for (auto& t : threads) t.join();

    EXPECT_EQ(faults.load(), 0);
    for (int p = 0; p < kProducers; ++p) {
        // Stops at the first lost stamp of a producer, to avoid a flood of failures.
        for (uint64_t s = 0; s < produced[p]; ++s)
            if (!(bits[p][s / 64].load() & (uint64_t(1) << (s % 64)))) {
                ADD_FAILURE() << "lost stamp " << s << " of producer " << p;
                break;
            }
    }
    EXPECT_EQ(reserve.Count(), 0);
    ASSERT_EQ(pool.FreeList().Count(), 750);
    std::vector<void*> all = TakeAll(pool);
    std::set<void*> distinct(all.begin(), all.end());
    EXPECT_EQ(distinct.size(), 750u);
    for (void* b : all) {
        // 750 distinct addresses, each at a multiple of 1288 inside the block, mean that every
        // buffer carved from it is back exactly once.
        const ptrdiff_t off = static_cast<uint8_t*>(b) - pool.Memory();
        ASSERT_TRUE(off >= 0 && off % 1288 == 0 && off / 1288 < 750) << off;
    }
    pool.FreeList().PushMany(all.data(), 750);
    // The marks' callbacks stay installed to run under contention; whether a
    // mark is crossed at all depends on the scheduler, so only
    // FreeListMarksReachTheOwnersCallbacks counts them.
}

}  // namespace
}  // namespace nuv
