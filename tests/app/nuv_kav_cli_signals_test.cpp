// ctest: threaded
// The main thread's wait: woken by a synchronised call, a thread's end and
// the stop and reopen signals, each with its request taken once.
#include "app/nuv_kav_cli_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>

#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_thread.h"

namespace nuv {
namespace {

class Caller : public TNuvThread {
public:
    ~Caller() override {
        Terminate();
        WaitFor();
    }
    std::atomic<bool> ran{false};

protected:
    void Execute() override {
        Synchronize([this] { ran = IsMainThread(); });
    }
};

// Waits with a generous limit until done() holds; the elapsed ms.
template <class F>
uint32_t WaitUntil(F done) {
    const uint32_t start = GetTickMs();
    while (!done() && TickElapsed(start, GetTickMs()) < 20000) WaitMainThreadEvents(20000);
    return TickElapsed(start, GetTickMs());
}

TEST(MainThreadWait, WakesForCallsThreadEndsAndSignals) {
    InstallProgramSignals(true);
    // A synchronised call runs in the main thread during the wait.
    {
        Caller c;
        c.Start();
        EXPECT_LT(WaitUntil([&] { return c.ran.load() && c.Finished(); }), 15000u);
        EXPECT_TRUE(c.ran);
    }
    // SIGHUP: a reopen request, taken once.
    ::raise(SIGHUP);
    EXPECT_LT(WaitUntil([] { return TakeReopenLogRequest(); }), 15000u);
    EXPECT_FALSE(TakeReopenLogRequest());
    EXPECT_FALSE(StopSignalReceived());
    // SIGTERM: the stop flag stays, the pending number is taken once.
    ::raise(SIGTERM);
    int32_t sig = 0;
    EXPECT_LT(WaitUntil([&] { return (sig = TakePendingStopSignal()) != 0; }), 15000u);
    EXPECT_EQ(sig, SIGTERM);
    EXPECT_EQ(TakePendingStopSignal(), 0);
    EXPECT_TRUE(StopSignalReceived());
    // Nothing pending: the wait ends by its time-out.
    WaitMainThreadEvents(10);
}

}  // namespace
}  // namespace nuv
