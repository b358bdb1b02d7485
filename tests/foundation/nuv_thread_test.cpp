// ctest: threaded
#include "foundation/nuv_thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nuv {
namespace {

// Polls cond for up to 10 s.
template <class Cond>
bool Eventually(Cond cond) {
    // The steady clock keeps the limit right even if the wall clock is set meanwhile. The deadline
    // is looked at only after cond has failed, so cond is tried at least once, and a condition
    // that already holds costs no sleep.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs a body until terminated; stops itself in its destructor because the
// body uses the object's own members.
class BodyThread : public TNuvThread {
public:
    explicit BodyThread(std::function<void(BodyThread&)> body) : body_(std::move(body)) {}
    ~BodyThread() override {
        // Terminate has to come before WaitFor: a body such as LoopUntilTerminated ends only when
        // it sees the flag, so waiting first would block for good.
        Terminate();
        WaitFor();
    }
    // Atomic because the body counts in its own thread while the test polls the value from
    // another.
    std::atomic<int> passes{0};

protected:
    void Execute() override { body_(*this); }

private:
    std::function<void(BodyThread&)> body_;
};

// Looks at the flag once per pass of about 1 ms, so a Terminate ends the body soon but not at
// once; callers still need WaitFor before they check the final state.
void LoopUntilTerminated(BodyThread& t) {
    while (!t.Terminated()) {
        t.passes.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(Thread, FlagsFollowTheLifeOfTheBody) {
    BodyThread t(LoopUntilTerminated);
    EXPECT_FALSE(t.Started());
    EXPECT_FALSE(t.Running());
    EXPECT_FALSE(t.Finished());
    t.WaitFor();  // never started: nothing to wait for
    t.Start();
    // The refused second Start must leave the first run intact, which the growing pass count below
    // confirms.
    EXPECT_THROW(t.Start(), EThread);
    // Polled because the new thread may not have been scheduled yet when Start returns; a pass
    // count above 0 shows that the body itself was entered.
    ASSERT_TRUE(Eventually([&] { return t.Running() && t.passes.load() > 0; }));
    EXPECT_FALSE(t.Finished());
    EXPECT_FALSE(t.Terminated());
    t.Terminate();
    t.WaitFor();
    EXPECT_FALSE(t.Running());
    EXPECT_TRUE(t.Finished());
    // Leaving the loop because of Terminate is a normal end, so no exception is kept.
    EXPECT_FALSE(t.FatalException());
    t.WaitFor();  // already joined
}

TEST(Thread, RunsOnA4MegabyteStack) {
    // Stays 0 if the attributes cannot be read, which makes the final check fail instead of
    // passing unnoticed. The thread writes it and the test reads it after WaitFor, so no lock is
    // needed.
    size_t stack = 0;
    BodyThread t([&](BodyThread&) {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
        }
    });
    t.Start();
    t.WaitFor();
    // At least, not exactly: the system may give a thread more than it asked for.
    EXPECT_GE(stack, TNuvThread::StackSize);
}

TEST(Thread, KeepsTheExceptionThatEndedTheBody) {
    BodyThread t([](BodyThread&) { throw EConvertError("bad number"); });
    t.Start();
    t.WaitFor();
    EXPECT_TRUE(t.Finished());
    EXPECT_FALSE(t.Running());
    // An ASSERT, because rethrowing a null exception_ptr below is undefined behaviour.
    ASSERT_TRUE(t.FatalException());
    try {
        std::rethrow_exception(t.FatalException());
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "bad number");
    }
}

TEST(Thread, CannotWaitForItself) {
    std::atomic<bool> refused{false};
    BodyThread t([&](BodyThread& self) {
        try {
            // A thread that joined itself would block forever, so the call must throw. It is
            // caught inside the body, otherwise it would end the body as its fatal exception and
            // refused would stay false.
            self.WaitFor();
        } catch (const EThread&) {
            refused = true;
        }
    });
    t.Start();
    t.WaitFor();
    EXPECT_TRUE(refused.load());
}

TEST(Thread, DestructionStopsARunningThread) {
    auto t = std::make_unique<BodyThread>(LoopUntilTerminated);
    t->Start();
    // Makes sure the destructor meets a body that is already looping, not a thread that has yet to
    // begin.
    ASSERT_TRUE(Eventually([&] { return t->passes.load() > 0; }));
    t.reset();  // ASan reports a use after free if the body outlives it
}

// A raised priority is the calling thread's alone; where the system
// refuses it, nothing changes.
TEST(Thread, RaisedPriorityIsTheCallingThreadsAlone) {
    // Linux keeps a nice value per thread and accepts a thread id here, which is what lets the
    // test tell the two threads apart.
    auto niceOf = [](long tid) { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid)); };
    const long self = ::syscall(SYS_gettid);
    const int before = niceOf(self);
    int raised = 0, other = 0;
    bool granted = false;
    std::thread t([&] {
        const long tid = ::syscall(SYS_gettid);
        const int was = niceOf(tid);
        granted = RaiseThreadPriority(kAudioThreadNice);
        // Read inside the thread, because its id means nothing once it has ended.
        raised = granted ? niceOf(tid) : was;
        // Looks at the main thread while the raise is in force; the last check of the test looks
        // again after the join.
        other = niceOf(self);
    });
    t.join();
    if (granted) EXPECT_EQ(raised, kAudioThreadNice);
    else std::printf("the system refuses a raised priority here\n");
    EXPECT_EQ(other, before) << "another thread's priority changed";
    EXPECT_EQ(niceOf(self), before);
}

TEST(Synchronize, RunsInTheMainThreadAndReturnsAfterwards) {
    ASSERT_TRUE(IsMainThread());
    const auto mainId = std::this_thread::get_id();
    // These are plain variables because the threads take turns: the body is blocked in Synchronize
    // while the main thread writes them.
    std::thread::id ranIn;
    int value = 0;
    bool seenAfter = false;
    BodyThread t([&](BodyThread&) {
        TNuvThread::Synchronize([&] {
            ranIn = std::this_thread::get_id();
            value = 42;
        });
        seenAfter = value == 42;  // the call has run by the time Synchronize returns
    });
    t.Start();
    t.WaitFor();  // serves the call meanwhile
    EXPECT_EQ(ranIn, mainId);
    EXPECT_TRUE(seenAfter);
}

TEST(Synchronize, FromTheMainThreadRunsAtOnce) {
    int n = 0;
    // Already in the main thread, so the call runs directly; queueing it would make the thread
    // wait for itself.
    Synchronize([&] { ++n; });
    EXPECT_EQ(n, 1);
    EXPECT_THROW(Synchronize([] { throw EOverflow("Integer overflow"); }), EOverflow);
    // False shows that neither of the direct calls left anything in the queue.
    EXPECT_FALSE(CheckSynchronize(0));
}

TEST(Synchronize, BringsTheExceptionBackToTheCaller) {
    std::string caught;
    BodyThread t([&](BodyThread&) {
        try {
            Synchronize([] { throw EConvertError("not a number"); });
        } catch (const Exception& e) {
            // Caught as the base class, yet the text starts with EConvertError: the exception
            // keeps its real type on the way from the main thread to the caller.
            caught = ExceptionEventText(e);
        }
    });
    t.Start();
    t.WaitFor();
    EXPECT_EQ(caught, "EConvertError: not a number");
    // The body handled the exception itself, so it does not count as the one that ended the
    // thread.
    EXPECT_FALSE(t.FatalException());
}

TEST(Synchronize, ServesSeveralThreadsAtOnce) {
    constexpr int kThreads = 4, kCalls = 300;
    int counter = 0;  // touched by the main thread only, so no lock
    std::vector<std::unique_ptr<BodyThread>> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.push_back(std::make_unique<BodyThread>([&](BodyThread&) {
            for (int k = 0; k < kCalls; ++k) Synchronize([&] { ++counter; });
        }));
    for (auto& t : threads) t->Start();
    // The main thread serves the queue in slices of up to 50 ms until all the bodies are done. The
    // deadline turns a lost call into a failed assertion instead of an endless loop.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto allFinished = [&] {
        for (auto& t : threads)
            if (!t->Finished()) return false;
        return true;
    };
    while (!allFinished() && std::chrono::steady_clock::now() < until) CheckSynchronize(50);
    ASSERT_TRUE(allFinished());
    // 4 threads with 300 calls each must give exactly 1200; a lost or doubled call would show
    // here.
    EXPECT_EQ(counter, kThreads * kCalls);
}

TEST(Synchronize, CheckSynchronizeWaitsBoundedAndOnlyServesInTheMainThread) {
    EXPECT_FALSE(CheckSynchronize(30));  // nothing queued: returns after the wait
    // Starts as true so that the final false must have come from the call in the other thread.
    bool servedElsewhere = true;
    std::thread other([&] { servedElsewhere = CheckSynchronize(10); });
    other.join();
    EXPECT_FALSE(servedElsewhere);
}

TEST(Synchronize, DestroyingAThreadThatWaitsForTheMainThreadServesItsCall) {
    std::atomic<bool> asked{false};
    int ran = 0;
    auto t = std::make_unique<BodyThread>([&](BodyThread& self) {
        while (!self.Terminated()) {
            asked = true;
            Synchronize([&] { ++ran; });
        }
    });
    t->Start();
    // Eventually only sleeps and serves no calls, so the body's first Synchronize is still
    // unserved when the object is destroyed. That call has to run during the destruction, hence
    // ran is at least 1.
    ASSERT_TRUE(Eventually([&] { return asked.load(); }));
    t.reset();  // Terminate + WaitFor in the main thread: no deadlock
    EXPECT_GE(ran, 1);
}

}  // namespace
}  // namespace nuv
