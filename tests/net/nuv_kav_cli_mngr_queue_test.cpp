// ctest: threaded
#include "net/nuv_kav_cli_mngr_queue.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

using namespace nuv;

namespace {

// Counts its own destruction.
class Probe : public TKAVOwnedObject {
public:
    // The record under test owns the Probe through a pointer, so the count goes to an int of the
    // test that outlives it. A value of 1 afterwards means freed exactly once; a double release
    // would show as 2 or crash.
    explicit Probe(int* freed) : freed_(freed) {}
    ~Probe() override { ++*freed_; }

private:
    int* freed_;
};

// A connected socket pair: the test hands `a` to a record and watches `b`
// for the end of data that a close of `a` produces.
struct SocketPair {
    int a = -1, b = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~SocketPair() {
        // aClosed is set by a test once a record's disposal has closed a. The fcntl check alone is
        // not enough: the descriptor number may by then belong to something newer, and closing it
        // here would hit the wrong file.
        if (a >= 0 && fcntl(a, F_GETFD) >= 0 && !aClosed) close(a);
        if (b >= 0) close(b);
    }
    // True when the peer of b has been closed (b reads end of data).
    bool PeerClosed() const {
        // The poll has a zero time-out, so an open and silent peer gives false at once. A closed
        // peer makes b readable and read returns 0.
        pollfd p{b, POLLIN, 0};
        if (poll(&p, 1, 0) != 1) return false;
        char c;
        return read(b, &c, 1) == 0;
    }
    bool aClosed = false;
};

std::unique_ptr<TKAVCLIManagerQueueRecord> Rec(uint8_t code) {
    auto r = std::make_unique<TKAVCLIManagerQueueRecord>();
    r->Code = code;
    return r;
}

}  // namespace

TEST(QueueRecord, NewRecordIsEmpty) {
    TKAVCLIManagerQueueRecord r;
    EXPECT_TRUE(r.ReplyText.empty() && r.Text1.empty() && r.Text2.empty());
    EXPECT_EQ(r.Owned, nullptr);
    EXPECT_EQ(r.ReplyTarget, nullptr);
    EXPECT_EQ(r.Socket, -1);
    EXPECT_EQ(r.Int1 + r.Int2 + r.Code + r.ByteArg, 0);
}

TEST(QueueRecord, DisposalFreesOwnedMessageByCode) {
    struct Case {
        uint8_t code;
        bool withObject;
    } cases[] = {{25, true}, {27, true}, {25, false}, {27, false}, {24, true}, {3, true}};
    for (const auto& c : cases) {
        int freed = 0;
        auto r = Rec(c.code);
        r->Text1 = u"text";
        r->ReplyText = "+OK\r\n";
        if (c.withObject) r->Owned = std::make_unique<Probe>(&freed);
        TKAVCLIManagerQueue q(16);
        // DeleteData gets the bare pointer and disposes of the record itself, hence release();
        // keeping the unique_ptr would free the record twice.
        q.DeleteData(r.release());
        // A held object never outlives its record, whatever the code.
        EXPECT_EQ(freed, c.withObject ? 1 : 0) << int(c.code);
    }
}

TEST(QueueRecord, DisposalClosesHandedOverSocket) {
    struct Case {
        uint8_t code;
        bool closes;
    } cases[] = {{40, true}, {41, true}, {26, false}, {23, false}};
    for (const auto& c : cases) {
        SocketPair sp;
        auto r = Rec(c.code);
        r->Socket = sp.a;
        TKAVCLIManagerQueue q(16);
        q.DeleteData(r.release());
        EXPECT_EQ(sp.PeerClosed(), c.closes) << int(c.code);
        // Codes 26 and 23 leave the descriptor open, so for them the flag stays false and the
        // pair's destructor closes a.
        sp.aClosed = c.closes;
    }
    // Socket already -1: nothing to close, nothing breaks.
    SocketPair other;
    auto r = Rec(40);
    TKAVCLIManagerQueue q(16);
    q.DeleteData(r.release());
    EXPECT_FALSE(other.PeerClosed());
    EXPECT_GE(fcntl(other.a, F_GETFD), 0);
}

TEST(Queue, DestroyingTheQueueDisposesWhatItHolds) {
    SocketPair sp;
    int freed = 0;
    {
        TKAVCLIManagerQueue q(32);
        auto conn = Rec(41);
        conn->Socket = sp.a;
        q.PushRecord(std::move(conn));
        auto msg = Rec(25);
        msg->Owned = std::make_unique<Probe>(&freed);
        q.PushRecord(std::move(msg));
        q.PushRecord(Rec(3));
        EXPECT_EQ(q.Count(), 3);
        EXPECT_FALSE(sp.PeerClosed());
    }
    EXPECT_TRUE(sp.PeerClosed());
    sp.aClosed = true;
    EXPECT_EQ(freed, 1);
}

TEST(Queue, ClearDropAndTrimDisposeRecords) {
    int freed = 0;
    TKAVCLIManagerQueue q(16);
    for (int i = 0; i < 10; ++i) {
        auto r = Rec(27);
        r->Int1 = i;
        r->Owned = std::make_unique<Probe>(&freed);
        q.PushRecord(std::move(r));
    }
    // Traced with records 0 to 9: Drop(3) frees 0, 1 and 2, TrimTo(5) frees 3 and 4, the pop takes
    // 5 out, and Clear frees 6 to 9, which makes 9. The tenth is freed when r lets go of its
    // record.
    q.Drop(3);
    EXPECT_EQ(freed, 3);
    q.TrimTo(5);
    EXPECT_EQ(freed, 5);
    TKAVCLIManagerQueueRecordPtr r;
    ASSERT_TRUE(q.PopRecord(r));
    EXPECT_EQ(r->Int1, 5);  // the oldest five went first
    q.Clear();
    EXPECT_EQ(freed, 9);
    EXPECT_EQ(q.Count(), 0);
    r.reset();
    EXPECT_EQ(freed, 10);
}

TEST(Queue, ForwardedRecordIsDisposedOnceByTheLastConsumer) {
    int freed = 0;
    auto engine = std::make_unique<TKAVCLIManagerQueue>(128);
    auto protocol = std::make_unique<TKAVCLIManagerQueue>(64);
    auto r = Rec(25);
    r->Owned = std::make_unique<Probe>(&freed);
    engine->PushRecord(std::move(r));
    TKAVCLIManagerQueueRecordPtr popped;
    ASSERT_TRUE(engine->PopRecord(popped));
    // Ownership moves from one queue to the other through popped, which is null afterwards. The
    // destroyed engine queue therefore has nothing left to dispose of, and freed stays 0.
    protocol->PushRecord(std::move(popped));  // forwarded whole
    engine.reset();
    EXPECT_EQ(freed, 0);
    TKAVCLIManagerQueueRecordPtr last;
    ASSERT_TRUE(protocol->PopRecord(last));
    EXPECT_EQ(freed, 0);
    last.reset();
    EXPECT_EQ(freed, 1);
    protocol.reset();
    EXPECT_EQ(freed, 1);
}

TEST(Queue, HandlerThatKeepsTheResourceClearsItFirst) {
    SocketPair sp;
    int freed = 0;
    TKAVCLIManagerQueue q(16);
    auto conn = Rec(40);
    conn->Socket = sp.a;
    q.PushRecord(std::move(conn));
    auto msg = Rec(25);
    msg->Owned = std::make_unique<Probe>(&freed);
    q.PushRecord(std::move(msg));

    TKAVCLIManagerQueueRecordPtr r;
    ASSERT_TRUE(q.PopRecord(r));
    const int kept = r->Socket;
    // Disposal of a code 40 record closes whatever descriptor Socket holds. With -1 stored first,
    // the kept socket survives the reset.
    r->Socket = -1;
    r.reset();
    EXPECT_FALSE(sp.PeerClosed());
    EXPECT_EQ(kept, sp.a);

    ASSERT_TRUE(q.PopRecord(r));
    std::unique_ptr<TKAVOwnedObject> message = std::move(r->Owned);
    r.reset();
    EXPECT_EQ(freed, 0);
    message.reset();
    EXPECT_EQ(freed, 1);
}

TEST(Queue, ChunkCapacityIsNoLimitAndOrderIsKept) {
    TKAVCLIManagerQueue q(32);
    for (int i = 0; i < 200; ++i) {
        // The codes run from 3 to 102 and so pass 25, 27, 40 and 41 too; with no object and Socket
        // at -1 their disposal has nothing to free or close.
        auto r = Rec(static_cast<uint8_t>(3 + i % 100));
        r->Int2 = i;
        q.PushRecord(std::move(r));
    }
    EXPECT_EQ(q.Count(), 200);
    for (int i = 0; i < 200; ++i) {
        TKAVCLIManagerQueueRecordPtr r;
        ASSERT_TRUE(q.PopRecord(r));
        EXPECT_EQ(r->Int2, i);
    }
    TKAVCLIManagerQueueRecordPtr none;
    EXPECT_FALSE(q.PopRecord(none));
    EXPECT_EQ(none, nullptr);
}
