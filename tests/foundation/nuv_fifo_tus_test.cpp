/*
 * Exercises a first-in-first-out queue of raw pointers that keeps its items in chunks. The tests
 * push small integers cast to pointers, so a value doubles as its expected position. Chunk counts
 * and head indices show when storage is reused. Two subclasses replace the disposal hook: one
 * records each item and how many were still queued, the other deletes heap integers.
 */
#include "foundation/nuv_fifo_tus.h"

#include <vector>

#include <gtest/gtest.h>

namespace nuv {
namespace {

void* Item(intptr_t i) { return reinterpret_cast<void*>(i); }
intptr_t Num(void* p) { return reinterpret_cast<intptr_t>(p); }

class Recording : public TFifoThreadUnSafe {
public:
    using TFifoThreadUnSafe::TFifoThreadUnSafe;
    // Clearing has to happen here: once the base destructor runs, virtual calls no longer reach
    // this class's DeleteData.
    ~Recording() override { ClearNoThrow(); }
    std::vector<intptr_t> deleted;
    std::vector<int32_t> countAtDelete;

protected:
    void DeleteData(void* item) override {
        deleted.push_back(Num(item));
        countAtDelete.push_back(Count());
    }
};

TEST(FifoThreadUnSafe, RaisesSmallChunkCapacityTo16WithoutUpperBound) {
    const struct {
        int32_t asked, held;
    } cases[] = {{0, 16}, {-5, 16}, {15, 16}, {16, 16}, {5000, 5000}, {40000, 40000}};
    for (const auto& c : cases) EXPECT_EQ(TFifoThreadUnSafe(c.asked).ChunkCapacity(), c.held) << c.asked;
}

TEST(FifoThreadUnSafe, GrowsInChunksAndGivesItemsInOrder) {
    TFifoThreadUnSafe f(16);
    for (intptr_t i = 0; i < 20; ++i) f.Push(Item(i));
    // The first 16 items filled one chunk and four more opened a second, where these three also
    // fit, so 23 items take two chunks.
    std::vector<void*> more = {Item(20), Item(21), Item(22)};
    f.PushMany(more.data(), 3);
    f.PushMany(more.data(), 0);
    EXPECT_EQ(f.Count(), 23);
    EXPECT_EQ(f.ChunksForTest().ChunkCountForTest(), 2);
    void* out[32];
    EXPECT_EQ(f.PopMany(out, 0), 0);
    ASSERT_EQ(f.PopMany(out, 32), 23);
    for (int i = 0; i < 23; ++i) EXPECT_EQ(Num(out[i]), i);
    // Draining the queue keeps one chunk and sets its indices back to zero.
    EXPECT_EQ(f.ChunksForTest().ChunkCountForTest(), 1);
    EXPECT_EQ(f.ChunksForTest().HeadReadIndexForTest(), 0);
    EXPECT_EQ(f.ChunksForTest().HeadWriteIndexForTest(), 0);
}

// A depth that swings across a chunk boundary reuses the emptied chunk, and
// runs that wrap inside a chunk keep their order.
TEST(FifoThreadUnSafe, SwingingAcrossAChunkBoundaryAllocatesOnce) {
    struct Case {
        const char* name;
        int32_t in, out;  // items per swing pushed, then popped
    } cases[] = {{"whole swings", 20, 20}, {"lagging behind", 20, 19}, {"single steps", 1, 1}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TFifoThreadUnSafe f(16);
        intptr_t next = 0, expect = 0;
        int64_t allocatedAfterFirst = -1;
        for (int swing = 0; swing < 200; ++swing) {
            void* items[32];
            for (int32_t i = 0; i < k.in; ++i) items[i] = Item(next++);
            f.PushMany(items, k.in);
            void* out[32];
            ASSERT_EQ(f.PopMany(out, k.out), k.out);
            for (int32_t i = 0; i < k.out; ++i) ASSERT_EQ(Num(out[i]), expect++);
            // Read after the second swing. Twenty items need two chunks of 16, and the count must
            // then stand still for the remaining 198 swings.
            if (k.in == k.out && swing == 1) allocatedAfterFirst = f.ChunksForTest().AllocatedChunksForTest();
        }
        if (k.in == k.out) {
            EXPECT_EQ(f.ChunksForTest().AllocatedChunksForTest(), allocatedAfterFirst);
            EXPECT_LE(allocatedAfterFirst, 2);
        }
    }
}

TEST(FifoThreadUnSafe, IndicesOfALargeChunkWrap) {
    // Indices beyond the 16-bit range must still wrap correctly.
    TFifoThreadUnSafe f(40000);
    void* out[1];
    // This extra item keeps the queue from becoming empty, which would reset the indices. The
    // 80001 pushes then take them round the 40000 slots twice.
    f.Push(Item(-1));
    for (intptr_t i = 0; i < 80000; ++i) {
        f.Push(Item(i));
        ASSERT_EQ(f.PopMany(out, 1), 1);
        ASSERT_EQ(Num(out[0]), i - 1);
    }
    EXPECT_EQ(f.ChunksForTest().ChunkCountForTest(), 1);
}

TEST(FifoThreadUnSafe, ClearAndDestructionDisposeOfEveryItemInBatches) {
    Recording f(256);
    for (intptr_t i = 0; i < 130; ++i) f.Push(Item(i));
    f.Clear();
    ASSERT_EQ(f.deleted.size(), 130u);
    for (intptr_t i = 0; i < 130; ++i) EXPECT_EQ(f.deleted[i], i);
    // Items leave the queue in groups of up to 64 before their disposal, so the first call sees
    // 130 - 64 = 66 left, the 65th sees 130 - 128 = 2 and the last sees none.
    EXPECT_EQ(f.countAtDelete.front(), 66);
    EXPECT_EQ(f.countAtDelete[64], 2);
    EXPECT_EQ(f.countAtDelete.back(), 0);

    int disposed = 0;
    class Owning : public TFifoThreadUnSafe {
    public:
        explicit Owning(int& n) : TFifoThreadUnSafe(16), n_(n) {}
        ~Owning() override { ClearNoThrow(); }

    protected:
        void DeleteData(void* item) override {
            delete static_cast<int*>(item);
            ++n_;
        }

    private:
        int& n_;
    };
    {
        Owning o(disposed);
        for (int i = 0; i < 40; ++i) o.Push(new int(i));
    }
    EXPECT_EQ(disposed, 40);
}

}  // namespace
}  // namespace nuv
