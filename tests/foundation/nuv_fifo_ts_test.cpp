// ctest: threaded
#include "foundation/nuv_fifo_ts.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nuv {
namespace {

// The items are plain integers carried in pointers and are not dereferenced, so most tests need no
// allocation.
void* Item(intptr_t i) { return reinterpret_cast<void*>(i); }
intptr_t Num(void* p) { return reinterpret_cast<intptr_t>(p); }

// Pushes from up to but not including to, the same half-open range that Range builds for
// comparison.
void PushRange(TFifoThreadSafe& f, intptr_t from, intptr_t to) {
    for (intptr_t i = from; i < to; ++i) f.Push(Item(i));
}

std::vector<intptr_t> PopAll(TFifoThreadSafe& f) {
    std::vector<intptr_t> out;
    void* p;
    while (f.Pop(p)) out.push_back(Num(p));
    return out;
}

std::vector<intptr_t> Range(intptr_t from, intptr_t to) {
    std::vector<intptr_t> v;
    for (intptr_t i = from; i < to; ++i) v.push_back(i);
    return v;
}

// Records every item it is asked to dispose of, with the queue's Count at
// that moment (which shows the batches of Clear), and can be told to raise
// on one item.
class RecordingFifo : public TFifoThreadSafe {
public:
    using TFifoThreadSafe::TFifoThreadSafe;
    // Has to clear here: once this destructor has finished, the recording vectors are gone and a
    // virtual call from the base destructor no longer reaches this DeleteData.
    ~RecordingFifo() override { ClearNoThrow(); }
    std::vector<intptr_t> deleted;
    std::vector<int32_t> countAtDelete;
    intptr_t raiseOn = -1;

protected:
    void DeleteData(void* item) override {
        if (Num(item) == raiseOn) {
            // Reset before the throw, so a later attempt to dispose of the same item succeeds. The
            // throw comes before the recording, so a failed item does not appear in deleted.
            raiseOn = -1;  // once
            throw Exception("dispose failed");
        }
        deleted.push_back(Num(item));
        countAtDelete.push_back(Count());
    }
};

// Runs fn in another thread and tells whether it finished within 10 s: the
// FIFO's lock must be free after an exception.
bool FinishesElsewhere(std::function<void()> fn) {
    // The detached thread shares ownership of the promise, so it stays valid if the wait times out
    // first. A future taken from a promise does not block in its destructor, so a stuck lock gives
    // false instead of hanging the test. A separate thread is used because a lock that lets its
    // holder in again would hide the problem from the same thread.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    std::thread([fn, done] {
        fn();
        done->set_value();
    }).detach();
    return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

TEST(FifoThreadSafe, HoldsChunkCapacityWithinLimits) {
    const struct {
        // Requests are clamped to the range 16 to 4096: -5 becomes 16 and 5000 becomes 4096.
        int32_t asked, held;
    } cases[] = {{0, 16}, {1, 16}, {-5, 16}, {16, 16}, {250, 250}, {4096, 4096}, {5000, 4096}};
    for (const auto& c : cases) {
        TFifoThreadSafe f(c.asked);
        EXPECT_EQ(f.ChunkCapacity(), c.held) << c.asked;
        // Even an empty queue owns one chunk.
        EXPECT_EQ(f.ChunkCountForTest(), 1);
    }
}

TEST(FifoThreadSafe, GrowsInChunksAndGivesItemsInOrder) {
    TFifoThreadSafe f(16);
    PushRange(f, 0, 20);
    EXPECT_EQ(f.Count(), 20);
    // The first chunk takes 16 items and the second the remaining 4.
    EXPECT_EQ(f.ChunkCountForTest(), 2);
    void* out[32];
    ASSERT_EQ(f.PopMany(out, 20), 20);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(Num(out[i]), i);
    EXPECT_EQ(f.Count(), 0);
    EXPECT_EQ(f.ChunkCountForTest(), 1);  // the emptied sole chunk stays...
    EXPECT_EQ(f.HeadReadIndexForTest(), 0);  // ...with both indices back at 0
    EXPECT_EQ(f.HeadWriteIndexForTest(), 0);
}

TEST(FifoThreadSafe, PopManyCrossesChunksAndStopsAtCount) {
    TFifoThreadSafe f(16);
    std::vector<void*> items;
    for (intptr_t i = 0; i < 40; ++i) items.push_back(Item(i));
    f.PushMany(items.data(), 40);
    // 40 items fill two chunks of 16 and put 8 into a third.
    EXPECT_EQ(f.ChunkCountForTest(), 3);
    void* out[64];
    ASSERT_EQ(f.PopMany(out, 10), 10);
    EXPECT_EQ(Num(out[9]), 9);
    // The first chunk has 6 items left, so this call takes those and 14 from the second.
    ASSERT_EQ(f.PopMany(out, 20), 20);  // crosses from the first chunk into the second
    EXPECT_EQ(Num(out[0]), 10);
    EXPECT_EQ(Num(out[19]), 29);
    EXPECT_EQ(f.ChunkCountForTest(), 2);  // the emptied first chunk is gone
    // Asks for more than there is and gets what is left: 2 from the second chunk and 8 from the
    // third.
    ASSERT_EQ(f.PopMany(out, 64), 10);
    EXPECT_EQ(Num(out[9]), 39);
}

TEST(FifoThreadSafe, EmptyAndNonPositiveRequestsChangeNothing) {
    TFifoThreadSafe f(16);
    void* p = Item(77);
    EXPECT_FALSE(f.Pop(p));
    EXPECT_EQ(Num(p), 77);
    f.Push(Item(1));
    void* out[4] = {Item(9), Item(9), Item(9), Item(9)};
    EXPECT_EQ(f.PopMany(out, 0), 0);
    EXPECT_EQ(f.PopMany(out, -3), 0);
    EXPECT_EQ(Num(out[0]), 9);
    // A count of zero or less must add nothing, even though out holds items that could be pushed.
    f.PushMany(out, 0);
    f.PushMany(out, -1);
    EXPECT_EQ(f.Count(), 1);
}

TEST(FifoThreadSafe, AlternatingTrafficWrapsWithinOneChunk) {
    TFifoThreadSafe f(16);
    f.Push(Item(-1));  // keeps the chunk from emptying, so its indices wrap
    for (intptr_t i = 0; i < 100; ++i) {
        f.Push(Item(i));
        void* p;
        ASSERT_TRUE(f.Pop(p));
        // The queue runs one item behind because of the -1 pushed first, so each round returns the
        // item of the round before.
        EXPECT_EQ(Num(p), i - 1);
        ASSERT_EQ(f.ChunkCountForTest(), 1);
    }
    // 100 pops and 101 pushes have passed through 16 slots, which leaves the read index at 4 and
    // the write index at 5.
    EXPECT_EQ(f.HeadReadIndexForTest(), 100 % 16);
    EXPECT_EQ(f.HeadWriteIndexForTest(), 101 % 16);
}

TEST(FifoThreadSafe, DropAndTrimToDisposeOfTheOldest) {
    const struct {
        bool trim;
        int32_t n;
        // Each case starts with items 0 to 19. TrimTo(2) keeps the newest two, so 18 is the oldest
        // left, while Drop(17) leaves 17. A negative TrimTo empties the queue like 0, and a
        // negative Drop does nothing. Drop(16) ends exactly on a chunk boundary.
        intptr_t firstLeft;  // the oldest item left; 20 = none
    } cases[] = {
        {true, 2, 18}, {false, 17, 17}, {true, 20, 0}, {true, 25, 0},  {true, 0, 20},
        {true, -4, 20}, {false, 0, 0},  {false, -1, 0}, {false, 50, 20}, {false, 16, 16},
    };
    for (const auto& c : cases) {
        RecordingFifo f(16);
        PushRange(f, 0, 20);
        if (c.trim)
            f.TrimTo(c.n);
        else
            f.Drop(c.n);
        EXPECT_EQ(f.deleted, Range(0, c.firstLeft)) << c.trim << " " << c.n;
        EXPECT_EQ(PopAll(f), Range(c.firstLeft, 20)) << c.trim << " " << c.n;
    }
}

TEST(FifoThreadSafe, ClearDisposesInQueueOrderInBatchesOf64) {
    const struct {
        int32_t capacity, items;
        std::vector<int32_t> batches;
    } cases[] = {
        {256, 130, {64, 64, 2}},
        {100, 130, {64, 36, 30}},  // a batch never crosses a chunk boundary
        {16, 40, {16, 16, 8}},
    };
    for (const auto& c : cases) {
        RecordingFifo f(c.capacity);
        PushRange(f, 0, c.items);
        f.Clear();
        EXPECT_EQ(f.deleted, Range(0, c.items));
        // During a batch, Count already excludes the whole batch.
        std::vector<int32_t> expect;
        int32_t left = c.items;
        for (int32_t b : c.batches) {
            left -= b;
            // Adds the same remaining count once for each item of the batch. For capacity 100 that
            // gives 66 for 64 items, 30 for the next 36 and 0 for the last 30.
            expect.insert(expect.end(), b, left);
        }
        EXPECT_EQ(f.countAtDelete, expect) << c.capacity;
        EXPECT_EQ(f.ChunkCountForTest(), 1);
    }
}

TEST(FifoThreadSafe, DestructionDisposesOfEveryItemOnce) {
    int disposed = 0;
    class Counting : public TFifoThreadSafe {
    public:
        Counting(int& n) : TFifoThreadSafe(16), n_(n) {}
        // Clears while DeleteData still dispatches to this class; otherwise the integers would not
        // be deleted or counted.
        ~Counting() override { ClearNoThrow(); }

    protected:
        void DeleteData(void* item) override {
            delete static_cast<int*>(item);  // ASan reports a double free or a leak
            ++n_;
        }

    private:
        int& n_;
    };
    {
        Counting f(disposed);
        for (int i = 0; i < 50; ++i) f.Push(new int(i));
        void* p;
        ASSERT_TRUE(f.Pop(p));  // a popped item belongs to the caller
        delete static_cast<int*>(p);
    }
    // 50 were pushed and one was popped and deleted by the caller, so the queue disposes of 49.
    EXPECT_EQ(disposed, 49);
}

TEST(FifoThreadSafe, FailedDisposalInTrimToLeavesItQueuedAndTheLockFree) {
    for (bool trim : {true, false}) {
        RecordingFifo f(16);
        PushRange(f, 0, 20);
        // Both calls would go past item 5, so both must stop there with items 0 to 4 disposed of.
        f.raiseOn = 5;
        EXPECT_THROW(trim ? f.TrimTo(2) : f.Drop(10), Exception);
        EXPECT_EQ(f.deleted, Range(0, 5));
        // Item 5 is still queued, which leaves 5 to 19. Here an item leaves the queue only after
        // its disposal has succeeded, unlike in Clear, which takes out a whole batch first.
        EXPECT_EQ(f.Count(), 15);
        ASSERT_TRUE(FinishesElsewhere([&] { f.Push(Item(20)); }));
        EXPECT_EQ(PopAll(f), Range(5, 21));
    }
}

TEST(FifoThreadSafe, FailedDisposalInClearStillDisposesTheBatch) {
    RecordingFifo f(256);
    PushRange(f, 0, 130);
    f.raiseOn = 3;
    EXPECT_THROW(f.Clear(), Exception);
    // The batch of 64 is out of the queue; its other items were disposed of.
    std::vector<intptr_t> expect = Range(0, 3);
    // Item 3 is missing because its disposal threw, yet the rest of its batch must still be
    // handled.
    for (intptr_t i = 4; i < 64; ++i) expect.push_back(i);
    EXPECT_EQ(f.deleted, expect);
    EXPECT_EQ(f.Count(), 66);
    ASSERT_TRUE(FinishesElsewhere([&] { f.Clear(); }));
    EXPECT_EQ(f.Count(), 0);
    // 63 items from the first batch and the 66 that were still queued. Item 3 had already left the
    // queue, so the second Clear does not try it again.
    EXPECT_EQ(f.deleted.size(), 129u);
}

// Several producers and consumers for a bounded number of items: every
// item arrives exactly once, and each producer's items in its own order.
TEST(FifoThreadSafe, ManyProducersAndConsumersLoseAndDuplicateNothing) {
    constexpr int kProducers = 4, kConsumers = 3;
    constexpr intptr_t kPerProducer = 60000;
    TFifoThreadSafe f(64);
    std::vector<std::vector<intptr_t>> got(kConsumers);
    std::atomic<int> producersLeft{kProducers};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            void* batch[7];
            for (intptr_t i = 0; i < kPerProducer;) {
                int n = 0;
                // Gives each producer its own block of numbers from 1 upwards: producer 0 has 1 to
                // 60000, producer 1 starts at 60001. A number therefore identifies its producer,
                // and 0 is not used.
                for (; n < 7 && i < kPerProducer; ++n, ++i) batch[n] = Item(p * kPerProducer + i + 1);
                // i grows by 7 for each full batch, so its parity alternates and the producer
                // switches between PushMany and single pushes.
                if (i % 2)
                    f.PushMany(batch, n);
                else
                    for (int k = 0; k < n; ++k) f.Push(batch[k]);
            }
            producersLeft.fetch_sub(1);
        });
    for (int c = 0; c < kConsumers; ++c)
        threads.emplace_back([&, c] {
            void* out[50];
            for (;;) {
                // Read before popping: an empty result counts as the end only if every producer
                // had finished before the attempt.
                const bool last = producersLeft.load() == 0;
                // Consumer 0 pops single items, while the others ask for up to 21 and 41, which
                // fits into out.
                int n = c == 0 ? (f.Pop(out[0]) ? 1 : 0) : f.PopMany(out, 1 + c * 20);
                // Each consumer appends to its own vector, and got was sized before the threads
                // started, so this needs no lock.
                for (int k = 0; k < n; ++k) got[c].push_back(Num(out[k]));
                if (n == 0) {
                    if (last) break;
                    std::this_thread::yield();
                }
            }
        });
    for (auto& t : threads) t.join();

    std::vector<uint8_t> seen(kProducers * kPerProducer + 1, 0);
    for (const auto& v : got) {
        // Kept per consumer, because the order in which different consumers record their items
        // says nothing about the queue.
        std::vector<intptr_t> lastOf(kProducers, 0);
        for (intptr_t x : v) {
            ASSERT_GT(x, 0);
            ASSERT_LE(x, kProducers * kPerProducer);
            ASSERT_EQ(seen[x]++, 0) << "duplicate " << x;
            // Subtracting 1 first keeps the last number of a block with its producer: 60000 gives
            // 0 and 60001 gives 1.
            const intptr_t p = (x - 1) / kPerProducer;
            ASSERT_GT(x, lastOf[p]) << "out of order";  // one consumer sees a producer's items in order
            lastOf[p] = x;
        }
    }
    // Starts at 1 because slot 0 belongs to no item.
    for (size_t i = 1; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "lost " << i;
    EXPECT_EQ(f.Count(), 0);
}

}  // namespace
}  // namespace nuv
