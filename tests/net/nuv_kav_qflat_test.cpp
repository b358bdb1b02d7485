// ctest: threaded
#include "net/nuv_kav_qflat.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace nuv {
namespace {

// The entry carries just the pointer; the memory still belongs to the pool.
TKAVQueueFlatCmd Data(void* buffer) {
    TKAVQueueFlatCmd e;
    e.Cmd = QCMD_PLAY_DATA;
    e.Buffer = buffer;
    return e;
}

// Gives the talker fields values a default record would not have, so a field lost on the way
// through the ring shows up. Sequence is 99 here because the pop test expects it not to arrive.
TKAVQueueFlatCmd Start(const char16_t* id) {
    TKAVQueueFlatCmd e;
    e.Cmd = QCMD_PLAY_START;
    e.Talker.Id = id;
    e.Talker.Name = u"N0CALL, Ann";
    e.Talker.Country = u"Country";
    e.Talker.City = u"City - Part";
    e.Talker.BandChannel = u"145.500FM";
    e.Talker.Description = u"desc";
    e.Talker.Sequence = 99;
    e.Talker.Status = vs_Absent;
    e.Talker.Muted = 1;
    e.Talker.LoFlag = 1;
    e.Talker.ClientType = clt_GATEWAY;
    e.Talker.Utf8Texts = 1;
    return e;
}

// Four consecutive values reveal swapped fields: Stop(1000) yields 1000, 1001, 1002 and 1003.
TKAVQueueFlatCmd Stop(int32_t base) {
    TKAVQueueFlatCmd e;
    e.Cmd = QCMD_PLAY_STOP;
    e.Stats = {base, base + 1, base + 2, base + 3};
    return e;
}

// The reference is taken by value and moved into the entry, so building it adds one use count, not
// two.
TKAVQueueFlatCmd List(TKAVClientsArrayRef list) {
    TKAVQueueFlatCmd e;
    e.Cmd = QCMD_CLIENTSLIST;
    e.Clients.Clients = std::move(list);
    return e;
}

// Takes n buffers out of the pool.
std::vector<void*> TakeBuffers(TNuvPoolBuffers& pool, int32_t n) {
    std::vector<void*> b(static_cast<size_t>(n));
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_EQ(pool.FreeList().PopMany(b.data(), n), n);
    return b;
}

TEST(QueueFlat, NamesOfTheEntryTypes) {
    const char16_t* expect[] = {u"NONE", u"PLAY_START", u"PLAY_STOP", u"PLAY_DATA", u"CLIENT_LIST"};
    // The expected names must stay in enum order, one for each value below QCMD_COUNT, since the
    // loop uses the command value as index.
    for (int i = 0; i < QCMD_COUNT; ++i) EXPECT_EQ(KAVQueueCommandTypeNames[i], expect[i]);
}

// A negative size is treated as 0, and a ring of capacity 0 is empty and full at once: it peeks as
// null and refuses each push.
TEST(QueueFlat, CapacityBoundsPushesAndAFullRingStaysUnchanged) {
    TNuvPoolBuffers pool(640, 4);
    struct Case { int32_t asked; int32_t capacity; };
    for (const Case& c : {Case{-5, 0}, Case{0, 0}, Case{1, 1}, Case{3, 3}, Case{1500, 1500}}) {
        SCOPED_TRACE(c.asked);
        TKAVQueueFlat ring(c.asked, pool);
        EXPECT_EQ(ring.Capacity(), c.capacity);
        // Starting at -1 proves that PeekRun writes 0 to the count even when it returns null.
        int32_t n = -1;
        EXPECT_EQ(ring.PeekRun(n), nullptr);
        EXPECT_EQ(n, 0);
        for (int32_t i = 0; i < c.capacity; ++i) ASSERT_TRUE(ring.TryPush(Stop(i)));
        EXPECT_FALSE(ring.TryPush(Stop(-1)));
        // A refused START must leave the counters alone too, hence the check for a PlayStartCount
        // of 0 below.
        EXPECT_FALSE(ring.TryPush(Start(u"late")));
        EXPECT_EQ(ring.Count(), c.capacity);
        EXPECT_EQ(ring.PlayStopCount(), c.capacity);
        EXPECT_EQ(ring.PlayStartCount(), 0);
        for (int32_t i = 0; i < c.capacity; ++i) {
            TKAVQueueFlatCmd e;
            ASSERT_TRUE(ring.Pop(e));
            ASSERT_EQ(e.Cmd, QCMD_PLAY_STOP);
            ASSERT_EQ(e.Stats.DurationMs, i);
        }
        TKAVQueueFlatCmd e;
        EXPECT_FALSE(ring.Pop(e));
        EXPECT_EQ(e.Cmd, QCMD_NONE);
    }
}

TEST(QueueFlat, PeekRunCountsEntriesOfTheOldestType) {
    TNuvPoolBuffers pool(640, 16);
    std::vector<void*> bufs = TakeBuffers(pool, 5);
    // Capacity 8, with the read index moved to 6 so the runs wrap.
    TKAVQueueFlat ring(8, pool);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(ring.TryPush(Stop(i)));
    ring.Drop(6);
    ASSERT_TRUE(ring.TryPush(Start(u"A")));
    // With the read index at 6, the START takes slot 6, the five DATA entries take slot 7 and
    // slots 0 to 3, the STOP takes slot 4 and the last START slot 5. The DATA run therefore
    // crosses the end of the array.
    for (void* b : bufs) ASSERT_TRUE(ring.TryPush(Data(b)));
    ASSERT_TRUE(ring.TryPush(Stop(7)));
    ASSERT_TRUE(ring.TryPush(Start(u"B")));  // the eighth entry fills the ring
    EXPECT_FALSE(ring.TryPush(Stop(8)));
    int32_t n = 0;
    const TKAVQueueFlatCmd* e = ring.PeekRun(n);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Cmd, QCMD_PLAY_START);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(e->Talker.Id, u"A");
    TKAVQueueFlatCmd popped;
    ASSERT_TRUE(ring.Pop(popped));
    // The earlier pointer refers to an entry that has since been popped, so the ring is peeked
    // again before anything more is read through it.
    e = ring.PeekRun(n);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Cmd, QCMD_PLAY_DATA);
    // The run is counted across the wrap and ends at the STOP, although eight slots were in use.
    EXPECT_EQ(n, 5);
    EXPECT_EQ(e->Buffer, bufs[0]);
    TKAVQueueFlatCmd many[8];
    // Asking for exactly the run length keeps the batch to one type. PopMany itself does not stop
    // where the type changes, as the later call for 8 shows by returning a STOP and a START
    // together.
    EXPECT_EQ(ring.PopMany(many, n), 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(many[i].Buffer, bufs[size_t(i)]);
    e = ring.PeekRun(n);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Cmd, QCMD_PLAY_STOP);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(ring.PopMany(many, 8), 2);  // the STOP and the last START
    EXPECT_EQ(many[1].Talker.Id, u"B");
    EXPECT_EQ(ring.PeekRun(n), nullptr);
    EXPECT_EQ(n, 0);
}

// Sends one entry of each type through a single slot, so that anything left behind by the previous
// entry would be visible in the next one.
TEST(QueueFlat, PopHandsOutTheFieldsOfEachType) {
    TNuvPoolBuffers pool(640, 4);
    std::vector<void*> bufs = TakeBuffers(pool, 1);
    auto list = std::make_shared<TKAVClientsArray>(2);
    (*list)[1].Id = u"42";
    TKAVClientsArrayRef snapshot = list;
    TKAVQueueFlat ring(1, pool);  // every entry reuses the same slot

    ASSERT_TRUE(ring.TryPush(Start(u"7")));
    EXPECT_EQ(ring.PlayStartCount(), 1);
    TKAVQueueFlatCmd e;
    // A marker set before the pop: if Pop copied Sequence, the 99 from Start would replace this 5.
    e.Talker.Sequence = 5;
    ASSERT_TRUE(ring.Pop(e));
    const TKAVClientRec want = Start(u"7").Talker;
    EXPECT_EQ(e.Cmd, QCMD_PLAY_START);
    EXPECT_EQ(e.Talker.Id, want.Id);
    EXPECT_EQ(e.Talker.Name, want.Name);
    EXPECT_EQ(e.Talker.Country, want.Country);
    EXPECT_EQ(e.Talker.City, want.City);
    EXPECT_EQ(e.Talker.BandChannel, want.BandChannel);
    EXPECT_EQ(e.Talker.Description, want.Description);
    EXPECT_EQ(e.Talker.Status, want.Status);
    EXPECT_EQ(e.Talker.Muted, want.Muted);
    EXPECT_EQ(e.Talker.LoFlag, want.LoFlag);
    EXPECT_EQ(e.Talker.ClientType, want.ClientType);
    EXPECT_EQ(e.Talker.Utf8Texts, want.Utf8Texts);
    EXPECT_EQ(e.Talker.Sequence, 5);  // not carried
    EXPECT_EQ(ring.PlayStartCount(), 0);

    // The slot was emptied: the next entry there shows no talker.
    ASSERT_TRUE(ring.TryPush(Data(bufs[0])));
    int32_t n = 0;
    // Peeking looks at the slot itself, while the popped copy in e could not show whether the old
    // talker was cleared there.
    const TKAVQueueFlatCmd* peek = ring.PeekRun(n);
    ASSERT_NE(peek, nullptr);
    EXPECT_TRUE(peek->Talker.Id.empty());
    EXPECT_TRUE(peek->Talker.Description.empty());
    // Start stored clt_GATEWAY, so clt_PC here means the field went back to its default.
    EXPECT_EQ(peek->Talker.ClientType, clt_PC);
    ASSERT_TRUE(ring.Pop(e));
    EXPECT_EQ(e.Cmd, QCMD_PLAY_DATA);
    EXPECT_EQ(e.Buffer, bufs[0]);
    // Pop passes the buffer on to the caller, who must return it; the ring no longer knows about
    // it.
    pool.ReturnBuffer(e.Buffer);

    ASSERT_TRUE(ring.TryPush(Stop(1000)));
    EXPECT_EQ(ring.PlayStopCount(), 1);
    ASSERT_TRUE(ring.Pop(e));
    EXPECT_EQ(e.Cmd, QCMD_PLAY_STOP);
    EXPECT_EQ(e.Stats.DurationMs, 1000);
    EXPECT_EQ(e.Stats.AudioMs, 1001);
    EXPECT_EQ(e.Stats.PassCount, 1002);
    EXPECT_EQ(e.Stats.IdlePassCount, 1003);
    EXPECT_EQ(ring.PlayStopCount(), 0);

    ASSERT_TRUE(ring.TryPush(List(snapshot)));
    // The temporary entry made by List is gone once the push statement ends, so it does not add a
    // fourth reference.
    EXPECT_EQ(snapshot.use_count(), 3);  // list, snapshot, the slot
    ASSERT_TRUE(ring.Pop(e));
    EXPECT_EQ(e.Cmd, QCMD_CLIENTSLIST);
    EXPECT_EQ(e.Clients.Clients.get(), list.get());  // shared, not copied
    EXPECT_EQ(snapshot.use_count(), 3);  // the slot's reference moved to e
    e.Clients.Clients.reset();
    EXPECT_EQ(snapshot.use_count(), 2);
}

TEST(QueueFlat, DropReturnsBuffersInBatchesOutsideTheLock) {
    TNuvPoolBuffers pool(640, 300);
    std::vector<void*> bufs = TakeBuffers(pool, 300);
    TKAVQueueFlat ring(1500, pool);
    for (void* b : bufs) ASSERT_TRUE(ring.TryPush(Data(b)));
    // The free list's high mark (225) is crossed by the second batch of
    // 128: at that moment 44 entries are still in the ring, and the ring's
    // lock is free (Count() and PeekRun() would block otherwise).
    std::vector<int32_t> seen;
    pool.SetOnFreeHigh([&] {
        int32_t n = 0;
        ring.PeekRun(n);
        seen.push_back(n);
        seen.push_back(pool.FreeList().Count());
    });
    // The 300 buffers go back as 128, 128 and 44. The first batch leaves 128 in the free list,
    // below the mark; the second makes it 256 and leaves 300 - 256 = 44 in the ring. The third
    // starts above the mark, so the callback has run just once.
    ring.Drop(300);
    EXPECT_EQ(seen, (std::vector<int32_t>{44, 256}));
    EXPECT_EQ(ring.Count(), 0);
    EXPECT_EQ(pool.FreeList().Count(), 300);
}

TEST(QueueFlat, DropRemovesUpToNOfAnyType) {
    TNuvPoolBuffers pool(640, 8);
    std::vector<void*> bufs = TakeBuffers(pool, 3);
    auto snapshot = std::make_shared<const TKAVClientsArray>(1);
    TKAVQueueFlat ring(16, pool);
    ASSERT_TRUE(ring.TryPush(Start(u"1")));
    for (void* b : bufs) ASSERT_TRUE(ring.TryPush(Data(b)));
    ASSERT_TRUE(ring.TryPush(List(snapshot)));
    ASSERT_TRUE(ring.TryPush(Stop(3)));
    // Five entries are the START, three DATA and the list, which leaves only the STOP. The three
    // buffers bring the pool back to 8, and the dropped list entry gives up its snapshot
    // reference.
    ring.Drop(5);
    EXPECT_EQ(ring.Count(), 1);
    EXPECT_EQ(ring.PlayStartCount(), 0);
    EXPECT_EQ(ring.PlayStopCount(), 1);
    EXPECT_EQ(pool.FreeList().Count(), 8);
    EXPECT_EQ(snapshot.use_count(), 1);
    int32_t n = 0;
    ASSERT_NE(ring.PeekRun(n), nullptr);
    EXPECT_EQ(ring.PeekRun(n)->Cmd, QCMD_PLAY_STOP);

    // More asked than held: the ring empties and Drop returns.
    ASSERT_TRUE(ring.TryPush(Stop(4)));
    ASSERT_TRUE(ring.TryPush(Stop(5)));
    // Three STOP entries are held at this point, so the request for 10 is cut down to 3.
    ring.Drop(10);
    EXPECT_EQ(ring.Count(), 0);
    EXPECT_EQ(ring.PlayStopCount(), 0);
    ring.Drop(3);  // empty: nothing happens
    ring.Drop(0);
    EXPECT_EQ(ring.Count(), 0);
}

TEST(QueueFlat, ClearReturnsEveryBufferAndReleasesSnapshots) {
    TNuvPoolBuffers pool(640, 8);
    std::vector<void*> bufs = TakeBuffers(pool, 5);
    auto snapshot = std::make_shared<const TKAVClientsArray>(3);
    TKAVQueueFlat ring(6, pool);
    ASSERT_TRUE(ring.TryPush(Start(u"x")));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(ring.TryPush(Data(bufs[size_t(i)])));
    ASSERT_TRUE(ring.TryPush(List(snapshot)));
    ring.Clear();
    EXPECT_EQ(ring.Count(), 0);
    EXPECT_EQ(ring.PlayStartCount(), 0);
    // Five of the 8 buffers were taken, leaving 3, and the four queued ones come back, making 7.
    // The fifth, bufs[4], was never queued, so the test returns it by hand at the end.
    EXPECT_EQ(pool.FreeList().Count(), 7);
    EXPECT_EQ(snapshot.use_count(), 1);
    // The ring works on after a clear, with its slots reused.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(ring.TryPush(Stop(i)));
    EXPECT_FALSE(ring.TryPush(Stop(6)));
    pool.ReturnBuffer(bufs[4]);
}

TEST(QueueFlat, DestructionReleasesSnapshotsButKeepsBuffers) {
    TNuvPoolBuffers pool(640, 4);
    std::vector<void*> bufs = TakeBuffers(pool, 2);
    auto snapshot = std::make_shared<const TKAVClientsArray>(1);
    {
        TKAVQueueFlat ring(4, pool);
        ASSERT_TRUE(ring.TryPush(Data(bufs[0])));
        ASSERT_TRUE(ring.TryPush(List(snapshot)));
        ASSERT_TRUE(ring.TryPush(Start(u"s")));
    }
    EXPECT_EQ(snapshot.use_count(), 1);
    // Two of four buffers were taken, so 2 free means the queued bufs[0] did not come back with
    // the ring's destruction. An owner that wants queued buffers returned has to call Clear or
    // Drop first.
    EXPECT_EQ(pool.FreeList().Count(), 2);
}

TEST(QueueFlat, ProducerAndConsumerThreadsKeepOrderAndBuffers) {
    // The protocol's pattern: START, DATA x k, STOP, retried while the ring
    // is full; the engine's: PeekRun, then Pop / PopMany / Drop of the run.
    constexpr int kTransmissions = 300;
    TNuvPoolBuffers pool(640, 64);
    TKAVQueueFlat ring(16, pool);
    std::thread producer([&] {
        for (int t = 0; t < kTransmissions; ++t) {
            auto push = [&](const TKAVQueueFlatCmd& e) {
                while (!ring.TryPush(e)) std::this_thread::yield();
            };
            push(Start(u"talker"));
            // k runs up to t % 23, so a transmission has 0 to 22 DATA entries. That covers the
            // empty one and those longer than the 16 slots of the ring, where the producer has to
            // wait for the consumer.
            for (int k = 0; k < t % 23; ++k) {
                void* b = nullptr;
                while (pool.FreeList().PopMany(&b, 1) == 0) std::this_thread::yield();
                // The buffer is stamped with its transmission and position before the push, since
                // after it the consumer may read or return the buffer at once.
                static_cast<int32_t*>(b)[0] = t;
                static_cast<int32_t*>(b)[1] = k;
                push(Data(b));
            }
            push(Stop(t));
        }
    });
    // stops doubles as the number of the current transmission: until the STOP of transmission t is
    // popped, it equals t.
    int starts = 0, stops = 0, datas = 0, expectK = 0;
    bool dropNext = false;
    TKAVQueueFlatCmd batch[8];
    while (stops < kTransmissions) {
        int32_t n = 0;
        // Only this thread removes entries, so the run can grow but not shrink before the pops
        // below, and e stays valid until then.
        const TKAVQueueFlatCmd* e = ring.PeekRun(n);
        if (e == nullptr) {
            std::this_thread::yield();
            continue;
        }
        switch (e->Cmd) {
            case QCMD_PLAY_START: {
                TKAVQueueFlatCmd s;
                ASSERT_TRUE(ring.Pop(s));
                ASSERT_EQ(s.Talker.Id, u"talker");
                // Equal counters mean the previous transmission was closed before this one starts.
                ASSERT_EQ(starts, stops);
                ++starts;
                expectK = 0;
                break;
            }
            case QCMD_PLAY_DATA:
                if (dropNext) {
                    // Drop returns the buffers to the pool itself, so their stamps are not read.
                    // expectK still moves on by n, which keeps the check at the STOP valid.
                    ring.Drop(n);
                    expectK += n;
                    datas += n;
                } else {
                    // A run longer than the batch of 8 is taken in part; the next PeekRun reports
                    // the rest.
                    const int32_t got = ring.PopMany(batch, std::min<int32_t>(n, 8));
                    for (int i = 0; i < got; ++i) {
                        const int32_t* v = static_cast<const int32_t*>(batch[i].Buffer);
                        ASSERT_EQ(v[0], stops);
                        ASSERT_EQ(v[1], expectK);
                        ++expectK;
                        pool.ReturnBuffer(batch[i].Buffer);
                    }
                    datas += got;
                }
                // Alternating the two ways of consuming lets dropped and popped parts follow each
                // other within one transmission.
                dropNext = !dropNext;
                break;
            case QCMD_PLAY_STOP: {
                TKAVQueueFlatCmd s;
                ASSERT_TRUE(ring.Pop(s));
                ASSERT_EQ(s.Stats.DurationMs, stops);
                // Dropped and popped entries together must add up to the k the producer used for
                // this transmission.
                ASSERT_EQ(expectK, stops % 23);
                ++stops;
                break;
            }
            default:
                FAIL() << "unexpected entry " << int(e->Cmd);
        }
    }
    // The loop ends on the last STOP, which is the producer's final push, so the thread has
    // nothing left to wait for.
    producer.join();
    EXPECT_EQ(starts, kTransmissions);
    EXPECT_EQ(ring.Count(), 0);
    EXPECT_EQ(pool.FreeList().Count(), 64);
    int expectData = 0;
    // Transmissions 0 to 298 are 13 full cycles of 23, each adding 0 + 1 + ... + 22 = 253, and
    // number 299 adds 0, so the sum is 3289.
    for (int t = 0; t < kTransmissions; ++t) expectData += t % 23;
    EXPECT_EQ(datas, expectData);
}

}  // namespace
}  // namespace nuv
