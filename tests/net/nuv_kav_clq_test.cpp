// ctest: threaded
#include "net/nuv_kav_clq.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using namespace nuv;

namespace {
TKAVClientsArrayRef Snapshot(int n) { return std::make_shared<const TKAVClientsArray>(size_t(n)); }
}  // namespace

TEST(ClientListQueue, PopLatestKeepsTheNewestOnly) {
    TKAVClientListQueue q;
    const TKAVClientsArrayRef a = Snapshot(1), b = Snapshot(2), c = Snapshot(3);
    q.Push(a);
    q.Push(b);
    q.Push(c);
    EXPECT_EQ(a.use_count(), 2);  // the caller's and the queue's
    TKAVClientsArrayRef got;
    q.PopLatest(got);
    EXPECT_EQ(got, c);
    EXPECT_EQ(a.use_count(), 1);  // the older snapshots are released
    EXPECT_EQ(b.use_count(), 1);
    EXPECT_EQ(q.Count(), 0);

    TKAVClientsArrayRef empty;
    q.PopLatest(empty);
    EXPECT_EQ(empty, nullptr);
    q.PopLatest(got);
    EXPECT_EQ(got, c);  // nothing queued: left as it was
    EXPECT_FALSE(q.Pop(got));
    EXPECT_EQ(got, c);
}

TEST(ClientListQueue, PopInOrderAndDestroyReleases) {
    const TKAVClientsArrayRef a = Snapshot(1), b = Snapshot(2);
    {
        TKAVClientListQueue q;
        q.Push(a);
        q.Push(b);
        q.Push(a);
        TKAVClientsArrayRef got;
        ASSERT_TRUE(q.Pop(got));
        EXPECT_EQ(got, a);
        EXPECT_EQ(a.use_count(), 3);
    }
    EXPECT_EQ(a.use_count(), 1);
    EXPECT_EQ(b.use_count(), 1);
}

TEST(ClientListQueue, ProducerAndDrainerOnTwoThreads) {
    TKAVClientListQueue q;
    constexpr int kCount = 2000;
    std::thread producer([&] {
        for (int i = 1; i <= kCount; ++i) q.Push(Snapshot(i));
    });
    TKAVClientsArrayRef last;
    size_t previous = 0;
    while (previous < size_t(kCount)) {
        q.PopLatest(last);
        if (last) {
            EXPECT_GE(last->size(), previous);  // never an older snapshot after a newer one
            previous = last->size();
        }
        std::this_thread::yield();
    }
    producer.join();
    EXPECT_EQ(last->size(), size_t(kCount));
}
