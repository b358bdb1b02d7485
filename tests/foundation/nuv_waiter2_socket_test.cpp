// ctest: threaded
#include "foundation/nuv_waiter2_socket.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_sock.h"
#include "tests/support/loopback.h"

namespace nuv {
namespace {

// ---- Fixtures ---------------------------------------------------------------

using test::ConnectLoopback;
using test::ListenLoopback;
// A connected TCP pair over loopback: a is the client side, b the accepted;
// both non-blocking.
using test::TcpPair;

struct Seen {
    TWaiter2Resource* resource;
    uint8_t events;
    int32_t pass;
};

// Collects what the callbacks report; UserData points at it.
struct Recorder {
    std::vector<Seen> events;
    int before = 0;
    TWaiter2Resource* beforeResource = reinterpret_cast<TWaiter2Resource*>(1);
    TWaiter2Resource* skipOnFirst = nullptr;  // set Skip on this resource when first seen
    TWaiter2Base* registerFrom = nullptr;     // try Register inside OnEvent
    TWaiter2Resource* unregisterFrom = nullptr;
    int registerRaised = 0;
    bool throwInEvent = false;

    static void OnBefore(TWaiter2EventInfo& info) {
        auto* self = static_cast<Recorder*>(info.UserData);
        self->before++;
        self->beforeResource = info.Resource;
    }
    static void OnEvent(TWaiter2EventInfo& info) {
        auto* self = static_cast<Recorder*>(info.UserData);
        self->events.push_back(Seen{info.Resource, info.Events, info.Pass});
        if (self->skipOnFirst == info.Resource) info.Resource->Skip = true;
        if (self->registerFrom) {
            try {
                self->registerFrom->Register(nullptr, 0);
            } catch (const EWaiterRegisterNotAllowed&) {
                self->registerRaised++;
            }
            if (self->unregisterFrom) {
                try {
                    self->registerFrom->Unregister(self->unregisterFrom);
                } catch (const EWaiterRegisterNotAllowed&) {
                    self->registerRaised++;
                }
            }
        }
        if (self->throwInEvent) throw Exception("from handler");
    }
};

TWaiterResult Wait(TWaiter2Base& w, Recorder& rec, int32_t ms, int32_t passes = 1) {
    TWaiter2WaitParams p{&Recorder::OnBefore, &Recorder::OnEvent, &rec, ms, passes};
    return w.WaitEx(p);
}

void WriteByte(int fd) { ASSERT_EQ(write(fd, "x", 1), 1); }

// Waits generously until fd has data to read (no racing sleeps).
void AwaitReadable(TWaiter2Base& w, TWaiter2Resource* r) {
    w.SetEvents(r, 1);
    Recorder rec;
    ASSERT_EQ(Wait(w, rec, 10000), wr_Descriptor);
}

int OpenFdCount() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) != -1) ++n;
    return n;
}

// ---- Capacity and registration ---------------------------------------------

TEST(WaiterCapacity, HoldsExactlyCapacityDescriptors) {
    struct Case {
        int32_t asked, expected;
    };
    const Case cases[] = {{-5, 0}, {0, 0}, {1, 1}, {3, 3}, {1000001, 1000000}};
    for (const Case& c : cases) {
        TWaiter2Socket w(c.asked);
        EXPECT_EQ(w.Capacity(), c.expected) << c.asked;
        EXPECT_EQ(w.LastIndex(), 0) << "the pipe is resource 0";
        if (c.expected > 5) continue;
        for (int32_t i = 0; i < c.expected; ++i) EXPECT_EQ(w.Register(nullptr, 100 + i)->Index, i + 1);
        try {
            w.Register(nullptr, 99);
            ADD_FAILURE() << "capacity " << c.asked << " took one more";
        } catch (const EWaiterNoFreeResources& e) {
            EXPECT_STREQ(e.what(), "No free wait resources");
        }
    }
}

TEST(WaiterCapacity, SignalOnlyWaiterRefusesWaitForSignalWithDescriptors) {
    TWaiter2Socket w(1);
    TcpPair p;
    TWaiter2Resource* r = w.Register(nullptr, p.a);
    EXPECT_THROW(w.WaitForSignal(0), EWaiterTooManyResources);
    w.Unregister(r);
    EXPECT_EQ(w.WaitForSignal(0), wr_Timeout);
}

// The last entry fills the hole (constant time); every entry keeps its
// interest and its Index names its place.
TEST(WaiterRegistration, UnregisterFillsTheHoleAndKeepsInterest) {
    TWaiter2Socket w(3);
    TcpPair p1, p2, p3;
    TWaiter2Resource* r1 = w.Register(&p1, p1.b);
    TWaiter2Resource* r2 = w.Register(&p2, p2.b);
    TWaiter2Resource* r3 = w.Register(&p3, p3.b);
    for (auto* r : {r1, r2, r3}) w.SetEvents(r, 1);
    w.Unregister(r1);
    EXPECT_EQ(r3->Index, 1);
    EXPECT_EQ(r2->Index, 2);
    EXPECT_EQ(w.LastIndex(), 2);
    EXPECT_EQ(r2->Data, &p2);

    WriteByte(p1.a);  // no longer registered: must not show up
    WriteByte(p3.a);
    Recorder rec;
    ASSERT_EQ(Wait(w, rec, 10000), wr_Descriptor);
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].resource, r3);
    EXPECT_EQ(rec.events[0].events, 1);

    // The freed place is usable again.
    EXPECT_EQ(w.Register(nullptr, p1.b)->Index, 3);
}

// Many descriptors unregistered in any order: events reach exactly the
// resources still registered, each with its own data.
TEST(WaiterRegistration, ManyUnregistersInAnyOrderKeepEveryOtherInterest) {
    constexpr int kPairs = 40;
    TWaiter2Socket w(kPairs);
    std::vector<std::unique_ptr<TcpPair>> pairs;
    std::vector<int> ids(kPairs);
    std::vector<TWaiter2Resource*> res;
    for (int i = 0; i < kPairs; ++i) {
        ids[size_t(i)] = i;
        pairs.push_back(std::make_unique<TcpPair>());
        res.push_back(w.Register(&ids[size_t(i)], pairs.back()->b));
        w.SetEvents(res.back(), 1);
    }
    std::vector<bool> gone(kPairs, false);
    for (int i : {0, 39, 17, 1, 38, 20, 21, 5}) {
        w.Unregister(res[size_t(i)]);
        gone[size_t(i)] = true;
    }
    EXPECT_EQ(w.LastIndex(), kPairs - 8);
    for (int i = 0; i < kPairs; ++i) WriteByte(pairs[size_t(i)]->a);
    // Level-triggered: every readable registered one shows up in one wait.
    Recorder rec;
    ASSERT_EQ(Wait(w, rec, 10000), wr_Descriptor);
    std::vector<int> seen(kPairs, 0);
    for (const Seen& e : rec.events) ++seen[size_t(*static_cast<int*>(e.resource->Data))];
    for (int i = 0; i < kPairs; ++i) EXPECT_EQ(seen[size_t(i)], gone[size_t(i)] ? 0 : 1) << i;
}

// The kernel's queue failing under the waiter: this subclass puts a
// descriptor that is no event queue in its place.
class TBrokenQueueWaiter : public TWaiter2Socket {
public:
    using TWaiter2Socket::TWaiter2Socket;
    void BreakQueue() {
        const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        ASSERT_EQ(::dup3(other, epollFd_, O_CLOEXEC), epollFd_);
        ::close(other);
    }
};

TEST(WaiterErrors, FailingQueueEndsTheWaitWithErrorAndItsCode) {
    struct Case {
        const char* name;
        bool withDescriptor;
    } cases[] = {{"WaitForSignal", false}, {"WaitEx on a descriptor", true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TBrokenQueueWaiter w(1);
        TcpPair p;
        TWaiter2Resource* r = nullptr;
        if (k.withDescriptor) {
            r = w.Register(nullptr, p.b);
            w.SetEvents(r, 1);
        }
        w.BreakQueue();
        if (k.withDescriptor) {
            Recorder rec;
            EXPECT_EQ(Wait(w, rec, 1000), wr_Error);
            EXPECT_TRUE(rec.events.empty());
        } else {
            EXPECT_EQ(w.WaitForSignal(1000), wr_Error);
        }
        EXPECT_EQ(w.LastError(), EINVAL);
        if (r) w.Unregister(r);
    }
}

TEST(WaiterRegistration, RefusedDuringEventHandlingAndAllowedAfter) {
    TWaiter2Socket w(2);
    TcpPair p;
    TWaiter2Resource* r = w.Register(nullptr, p.b);
    w.SetEvents(r, 1);
    WriteByte(p.a);
    Recorder rec;
    rec.registerFrom = &w;
    rec.unregisterFrom = r;
    ASSERT_EQ(Wait(w, rec, 10000), wr_Descriptor);
    EXPECT_EQ(rec.registerRaised, 2) << "Register and Unregister both refused";
    EXPECT_EQ(w.LastIndex(), 1);
    EXPECT_NO_THROW(w.Register(nullptr, p.a));
    EXPECT_NO_THROW(w.Unregister(nullptr)) << "ignored";
}

TEST(WaiterRegistration, MessageAndFlagClearedWhenHandlerRaises) {
    TWaiter2Socket w(2);
    TcpPair p;
    TWaiter2Resource* r = w.Register(nullptr, p.b);
    w.SetEvents(r, 1);
    WriteByte(p.a);
    Recorder rec;
    rec.throwInEvent = true;
    EXPECT_THROW(Wait(w, rec, 10000), Exception);
    TWaiter2Resource* extra = nullptr;
    EXPECT_NO_THROW(extra = w.Register(nullptr, p.a)) << "dispatching flag left set";
    w.Unregister(extra);  // a free slot: the refusal must not be for lack of room

    struct Local {
        static void Try(TWaiter2EventInfo& info) {
            static_cast<TWaiter2Base*>(info.UserData)->Register(nullptr, 1);
        }
    };
    TWaiter2WaitParams params{nullptr, &Local::Try, &w, 10000, 1};
    try {
        w.WaitEx(params);
        ADD_FAILURE() << "no exception";
    } catch (const EWaiterRegisterNotAllowed& e) {
        EXPECT_STREQ(e.what(),
                     "Register on unregister operations are not allowed during event handling");
    }
}

// ---- Time-out limits --------------------------------------------------------

TEST(WaiterTimeout, LimitIsCheckedBeforeWaiting) {
    struct Case {
        int32_t ms;
        const char* message;  // nullptr: accepted
    };
    const Case cases[] = {
        {86390001, "Timeout is too large: 86390001"},
        {-2, "Timeout is too large: 4294967294"},
        {INT32_MIN, "Timeout is too large: 2147483648"},
        {86390000, nullptr},
        {-1, nullptr},
        {0, nullptr},
    };
    for (const Case& c : cases) {
        TWaiter2Socket w(0);
        w.Signal();  // an accepted wait returns at once
        if (c.message == nullptr) {
            EXPECT_EQ(w.WaitForSignal(c.ms), wr_Interrupt) << c.ms;
            continue;
        }
        try {
            w.WaitForSignal(c.ms);
            ADD_FAILURE() << c.ms << " accepted";
        } catch (const EWaiterTooLargeTime& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(WaiterTimeout, RunsOutWithoutEvents) {
    TWaiter2Socket w(1);
    TcpPair p;
    TWaiter2Resource* r = w.Register(nullptr, p.b);
    w.SetEvents(r, 1);
    Recorder rec;
    uint32_t start = GetTickMs();
    EXPECT_EQ(Wait(w, rec, 50), wr_Timeout);
    EXPECT_GE(TickElapsed(start, GetTickMs()), 45u);
    EXPECT_EQ(rec.before, 0);
    EXPECT_TRUE(rec.events.empty());
}

// ---- The pipe -----------------------------------------------------------------

TEST(WaiterPipe, SignalBeforeWaitInterruptsOnceAndDrains) {
    TWaiter2Socket w(0);
    EXPECT_TRUE(w.Signal());
    EXPECT_EQ(w.WaitForSignal(5000), wr_Interrupt);
    EXPECT_EQ(w.WaitForSignal(0), wr_Timeout);
}

TEST(WaiterPipe, ManySignalsCollapseIntoOneInterrupt) {
    TWaiter2Socket w(0);
    for (int i = 0; i < 5000; ++i) w.Signal();
    EXPECT_EQ(w.WaitForSignal(5000), wr_Interrupt);
    EXPECT_EQ(w.WaitForSignal(0), wr_Timeout);
}

TEST(WaiterPipe, FullPipeRefusesButKeepsTheWakeUp) {
    TWaiter2Socket w(0);
    int written = 0;
    while (w.Signal()) {
        ASSERT_LT(++written, 16 * 1024 * 1024) << "pipe never filled";
    }
    EXPECT_GT(written, 0);
    EXPECT_FALSE(w.Signal());
    EXPECT_EQ(w.WaitForSignal(5000), wr_Interrupt);
    EXPECT_EQ(w.WaitForSignal(0), wr_Timeout);
    EXPECT_TRUE(w.Signal());
    w.ClearSignal();
    EXPECT_EQ(w.WaitForSignal(0), wr_Timeout);
}

TEST(WaiterPipe, SignalKeepsErrno) {
    TWaiter2Socket w(0);
    errno = EDOM;
    EXPECT_TRUE(w.Signal());
    EXPECT_EQ(errno, EDOM);
    while (w.Signal()) {
    }
    errno = ERANGE;
    EXPECT_FALSE(w.Signal());
    EXPECT_EQ(errno, ERANGE);
}

TEST(WaiterPipe, OtherThreadWakesAnUnboundedWait) {
    TWaiter2Socket w(0);
    std::atomic<bool> waiting{false};
    std::thread t([&] {
        while (!waiting.load()) std::this_thread::yield();
        // The wait may or may not have begun: either way it must end.
        w.Signal();
    });
    waiting = true;
    EXPECT_EQ(w.WaitForSignal(-1), wr_Interrupt);
    t.join();
}

// ---- Interrupted waits ----------------------------------------------------------

TWaiter2Base* g_signalTarget = nullptr;
void WakeFromHandler(int) {
    if (g_signalTarget) g_signalTarget->Signal();
}
void IgnoreHandler(int) {}

struct SigAction {
    struct sigaction old {};
    explicit SigAction(void (*h)(int)) {
        struct sigaction sa {};
        sa.sa_handler = h;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: the wait sees EINTR
        sigaction(SIGUSR1, &sa, &old);
    }
    ~SigAction() { sigaction(SIGUSR1, &old, nullptr); }
};

TEST(WaiterInterrupted, GoesOnWithTheTimeLeftNotTheWholeTimeout) {
    SigAction sa(&IgnoreHandler);
    TWaiter2Socket w(0);
    pthread_t self = pthread_self();
    std::atomic<bool> done{false};
    // A steady stream of signals, each shorter apart than the time-out: a
    // wait that restarted the whole time-out after each would not end before
    // the stream stops (after 20 s).
    std::thread t([&] {
        for (int i = 0; i < 200 && !done.load(); ++i) {
            pthread_kill(self, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    uint32_t start = GetTickMs();
    TWaiterResult r = w.WaitForSignal(1000);
    uint32_t took = TickElapsed(start, GetTickMs());
    done = true;
    t.join();
    EXPECT_EQ(r, wr_Timeout);
    EXPECT_GE(took, 990u);
    EXPECT_LT(took, 15000u);
}

TEST(WaiterInterrupted, SignalHandlerWakesTheWait) {
    TWaiter2Socket w(0);
    g_signalTarget = &w;
    SigAction sa(&WakeFromHandler);
    pthread_t self = pthread_self();
    std::thread t([&] { pthread_kill(self, SIGUSR1); });
    // The signal arrives before or during the wait: either way it ends it.
    TWaiterResult r = w.WaitForSignal(30000);
    t.join();
    g_signalTarget = nullptr;
    EXPECT_EQ(r, wr_Interrupt);
}

// ---- Descriptor events -----------------------------------------------------------

TEST(WaiterEvents, ReportsTheMaskBitsOfTheFilterThatFired) {
    struct Case {
        uint8_t mask;
        bool readable;                // data waiting before the wait
        std::vector<uint8_t> events;  // expected, in order
    };
    const Case cases[] = {
        {1, true, {1}},
        {2, false, {2}},
        {3, true, {1, 2}},
        {5, true, {5}},
        {10, false, {10}},
        {1, false, {}},  // nothing to read: time-out
    };
    for (const Case& c : cases) {
        TWaiter2Socket w(1);
        TcpPair p;
        TWaiter2Resource* r = w.Register(&p, p.b);
        if (c.readable) {
            WriteByte(p.a);
            AwaitReadable(w, r);
        }
        w.SetEvents(r, 0);
        w.SetEvents(r, c.mask);
        Recorder rec;
        TWaiterResult res = Wait(w, rec, c.events.empty() ? 20 : 10000);
        EXPECT_EQ(res, c.events.empty() ? wr_Timeout : wr_Descriptor) << int(c.mask);
        ASSERT_EQ(rec.events.size(), c.events.size()) << int(c.mask);
        for (size_t i = 0; i < c.events.size(); ++i) {
            EXPECT_EQ(rec.events[i].events, c.events[i]) << int(c.mask);
            EXPECT_EQ(rec.events[i].resource, r);
            EXPECT_EQ(rec.events[i].pass, 0);
        }
        if (!c.events.empty()) {
            EXPECT_EQ(rec.before, 1);
            EXPECT_EQ(rec.beforeResource, nullptr);
        }
    }
}

TEST(WaiterEvents, ListeningSocketReportsAccept) {
    TWaiter2Socket w(1);
    int port = 0;
    int l = ListenLoopback(port);
    ASSERT_GE(l, 0);
    TWaiter2Resource* r = w.Register(nullptr, l);
    w.SetEvents(r, 4);
    Recorder rec;
    EXPECT_EQ(Wait(w, rec, 0), wr_Timeout);
    int c = ConnectLoopback(port, false);
    ASSERT_EQ(Wait(w, rec, 10000), wr_Descriptor);
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].events, 4);
    close(c);
    w.Unregister(r);
    close(l);
}

TEST(WaiterEvents, FailedConnectFiresTheWriteFilter) {
    // A port nobody listens on: take one and close it again.
    int port = 0;
    close(ListenLoopback(port));
    int s = ConnectLoopback(port, true);
    if (s < 0) GTEST_SKIP() << "connect refused at once";
    TWaiter2Socket w(1);
    TWaiter2Resource* r = w.Register(nullptr, s);
    w.SetEvents(r, 8);
    Recorder rec;
    ASSERT_EQ(Wait(w, rec, 10000), wr_Descriptor);
    ASSERT_FALSE(rec.events.empty());
    EXPECT_EQ(rec.events[0].events, 8);
    int32_t err = 0;
    EXPECT_EQ(SockPendingError(s, err), 0);
    EXPECT_EQ(err, ECONNREFUSED);
    w.Unregister(r);
    close(s);
}

TEST(WaiterEvents, PeerCloseReachesTheReadSideOnly) {
    TWaiter2Socket w(1);
    TcpPair p;
    TWaiter2Resource* r = w.Register(nullptr, p.b);
    w.SetEvents(r, 1);
    CloseFdAndReset(p.a);
    Recorder rec;
    ASSERT_EQ(Wait(w, rec, 10000), wr_Descriptor);
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].events, 1);
    char c;
    EXPECT_EQ(read(p.b, &c, 1), 0);

    // With no filter active even the hang-up is not reported.
    w.SetEvents(r, 0);
    Recorder none;
    EXPECT_EQ(Wait(w, none, 0), wr_Timeout);
    EXPECT_TRUE(none.events.empty());
}

TEST(WaiterEvents, DescriptorAndPipeInOneWaitGiveInterrupt) {
    TWaiter2Socket w(1);
    TcpPair p;
    TWaiter2Resource* r = w.Register(nullptr, p.b);
    w.SetEvents(r, 1);
    WriteByte(p.a);
    AwaitReadable(w, r);
    w.Signal();
    Recorder rec;
    EXPECT_EQ(Wait(w, rec, 10000), wr_Interrupt);
    ASSERT_EQ(rec.events.size(), 1u) << "the pipe is never dispatched";
    EXPECT_EQ(rec.events[0].resource, r);
    w.SetEvents(r, 0);
    Recorder after;
    EXPECT_EQ(Wait(w, after, 0), wr_Timeout) << "pipe drained";
}

TEST(WaiterEvents, PipeAloneStillCallsOnBeforeEvents) {
    TWaiter2Socket w(1);
    w.Signal();
    Recorder rec;
    EXPECT_EQ(Wait(w, rec, 10000), wr_Interrupt);
    EXPECT_EQ(rec.before, 1);
    EXPECT_TRUE(rec.events.empty());
}

TEST(WaiterEvents, WithoutOnEventOnlyThePipeIsLookedAt) {
    TWaiter2Socket w(1);
    TcpPair p;
    TWaiter2Resource* r = w.Register(nullptr, p.b);
    w.SetEvents(r, 2);
    TWaiter2WaitParams params{nullptr, nullptr, nullptr, 10000, 1};
    EXPECT_EQ(w.WaitEx(params), wr_Descriptor);
    w.Signal();
    EXPECT_EQ(w.WaitEx(params), wr_Interrupt);
}

TEST(WaiterEvents, SkipStopsFurtherEventsOfTheResource) {
    TWaiter2Socket w(2);
    TcpPair p1, p2;
    TWaiter2Resource* r1 = w.Register(nullptr, p1.b);
    TWaiter2Resource* r2 = w.Register(nullptr, p2.b);
    w.SetEvents(r1, 3);
    w.SetEvents(r2, 2);
    WriteByte(p1.a);
    {
        Recorder probe;
        w.SetEvents(r2, 0);
        w.SetEvents(r1, 1);
        ASSERT_EQ(Wait(w, probe, 10000), wr_Descriptor);
        w.SetEvents(r1, 3);
        w.SetEvents(r2, 2);
    }
    Recorder rec;
    rec.skipOnFirst = r1;  // set inside the first callback of r1
    ASSERT_EQ(Wait(w, rec, 10000, 2), wr_Descriptor);
    int r1Count = 0, r2Count = 0;
    for (const Seen& s : rec.events) (s.resource == r1 ? r1Count : r2Count)++;
    EXPECT_EQ(r1Count, 1) << "read and write of r1 fired together; the second was skipped";
    EXPECT_EQ(r2Count, 2) << "one write event, two passes";
    EXPECT_EQ(rec.events.front().pass, 1);
    EXPECT_EQ(rec.events.back().pass, 0);

    Recorder again;  // still skipped in later waits until cleared
    ASSERT_EQ(Wait(w, again, 10000), wr_Descriptor);
    for (const Seen& s : again.events) EXPECT_NE(s.resource, r1);
    r1->Skip = false;
}

TEST(WaiterEvents, MaskChangesKeepOrSwitchTheReportedBits) {
    TWaiter2Socket w(1);
    TcpPair p;
    TWaiter2Resource* r = w.Register(nullptr, p.b);
    WriteByte(p.a);
    w.SetEvents(r, 1);
    ASSERT_TRUE(r->ReadActive);
    EXPECT_EQ(r->ReadPart.Bits, 1);

    // Read interest already on: 5 changes nothing, the reported bits stay 1.
    w.SetEvents(r, 5);
    EXPECT_EQ(r->Mask, 5);
    EXPECT_EQ(r->ReadPart.Bits, 1);
    Recorder rec;
    ASSERT_EQ(Wait(w, rec, 10000), wr_Descriptor);
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].events, 1);

    // 1 -> 2: read filter gone, write filter on, although data still waits.
    w.SetEvents(r, 1);
    w.SetEvents(r, 2);
    EXPECT_FALSE(r->ReadActive);
    EXPECT_TRUE(r->WriteActive);
    EXPECT_EQ(r->WritePart.Bits, 2);
    Recorder rec2;
    ASSERT_EQ(Wait(w, rec2, 10000), wr_Descriptor);
    ASSERT_EQ(rec2.events.size(), 1u);
    EXPECT_EQ(rec2.events[0].events, 2);
}

TEST(WaiterEvents, DescriptorClosedBeforeUnregisterIsForgotten) {
    // The file lives on in a duplicate, so the kernel keeps its interest
    // after the close; the waiter must neither dispatch it nor spin.
    TWaiter2Socket w(2);
    TcpPair p;
    int dup = fcntl(p.b, F_DUPFD_CLOEXEC, 0);
    TWaiter2Resource* r = w.Register(nullptr, p.b);
    w.SetEvents(r, 3);
    CloseFdAndReset(p.b);
    w.Unregister(r);
    WriteByte(p.a);
    Recorder rec;
    EXPECT_EQ(Wait(w, rec, 100), wr_Timeout);
    EXPECT_TRUE(rec.events.empty());
    // Still usable for new descriptors.
    TcpPair q;
    TWaiter2Resource* rq = w.Register(nullptr, q.b);
    w.SetEvents(rq, 2);
    ASSERT_EQ(Wait(w, rec, 10000), wr_Descriptor);
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].resource, rq);
    close(dup);
}

TEST(WaiterEvents, StaleUnregisterLeavesANewDescriptorOfTheSameNumberAlone) {
    // A descriptor closed before Unregister whose file lives on (another
    // thread's fork, a duplicate), and a new descriptor that got the same
    // number in the meantime: dropping the old entry must not drop the new
    // one's interest, whichever order the filters are dropped in.
    for (uint8_t oldMask : {uint8_t(1), uint8_t(2), uint8_t(3)}) {
        TWaiter2Socket w(2);
        TcpPair p, q;
        const int number = p.b;
        int keep = fcntl(p.b, F_DUPFD_CLOEXEC, 0);
        TWaiter2Resource* old = w.Register(nullptr, number);
        w.SetEvents(old, oldMask);
        close(number);
        ASSERT_EQ(dup3(q.b, number, O_CLOEXEC), number);
        TWaiter2Resource* fresh = w.Register(nullptr, number);
        w.SetEvents(fresh, 1);
        w.Unregister(old);

        WriteByte(q.a);
        Recorder rec;
        ASSERT_EQ(Wait(w, rec, 10000), wr_Descriptor) << int(oldMask);
        ASSERT_FALSE(rec.events.empty());
        for (const Seen& s : rec.events) EXPECT_EQ(s.resource, fresh) << int(oldMask);
        EXPECT_EQ(rec.events[0].events, 1);

        // Dropping its own read interest later still works.
        w.SetEvents(fresh, 0);
        Recorder none;
        EXPECT_EQ(Wait(w, none, 0), wr_Timeout) << int(oldMask);
        w.Unregister(fresh);
        close(number);
        p.b = -1;  // closed above; the duplicate `keep` goes now
        close(keep);
    }
}

// ---- Construction failures ---------------------------------------------------------

TEST(WaiterConstruction, FailureLeaksNoDescriptor) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer run-time needs a pipe of its own to check the exception
    // object while descriptors are exhausted, and reports a false fault.
    GTEST_SKIP() << "needs a build without sanitizers";
#endif
    // Find the three lowest free descriptor numbers: the pipe takes the first
    // two, the event queue the third.
    int probe[3];
    probe[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    probe[1] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    probe[2] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int fd : probe) close(fd);
    ASSERT_TRUE(probe[0] < probe[1] && probe[1] < probe[2]);
    const int before = OpenFdCount();

    struct Case {
        int limit;
        bool pipeFails;
    };
    const Case cases[] = {{probe[1], true}, {probe[2], false}};
    for (const Case& c : cases) {
        rlimit old{};
        getrlimit(RLIMIT_NOFILE, &old);
        rlimit lim = old;
        lim.rlim_cur = static_cast<rlim_t>(c.limit);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
        bool pipeRaised = false, queueRaised = false;
        try {
            TWaiter2Socket w(1);
        } catch (const EWaiterErrorCreatePipe&) {
            pipeRaised = true;
        } catch (const EWaiterErrorKQueue& e) {
            queueRaised = true;
            EXPECT_EQ(AnsiString(e.what()), OsErrorText(EMFILE));
        }
        setrlimit(RLIMIT_NOFILE, &old);
        EXPECT_EQ(pipeRaised, c.pipeFails);
        EXPECT_EQ(queueRaised, !c.pipeFails);
        EXPECT_EQ(OpenFdCount(), before);
    }
    // And a waiter that was built gives all its descriptors back.
    { TWaiter2Socket w(4); }
    EXPECT_EQ(OpenFdCount(), before);
}

}  // namespace
}  // namespace nuv
