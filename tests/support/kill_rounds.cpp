/*
 * Times a few rewrites to learn the mean cycle, then runs rounds that start a child, wait for a
 * rewrite to begin, sleep a random part of a cycle, kill and check. The pipe carries the timing:
 * each byte read marks the start of a rewrite. The seed fixes the sequence of random draws, but
 * the measured cycle still varies from run to run.
 */
#include "tests/support/kill_rounds.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>

namespace nuv::test {

void KillInsideRewrites(const std::function<pid_t(int ready[2])>& start, const std::function<void(pid_t)>& stop,
                        const std::function<void(int round)>& check, uint32_t seed, std::chrono::seconds budget,
                        int& rounds) {
    using Clock = std::chrono::steady_clock;
    rounds = 0;
    int64_t cycleUs = 0;
    {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t pid = start(ready);
        ASSERT_GT(pid, 0);
        char c;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        // The clock starts at the first byte, so the next five bytes span five whole cycles: 10000
        // us in all gives 2000 us each.
        const auto t0 = Clock::now();
        for (int i = 0; i < 5; ++i) ASSERT_EQ(::read(ready[0], &c, 1), 1);
        cycleUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count() / 5;
        ::close(ready[0]);
        stop(pid);
        // A fatal assertion inside a callback only leaves that callback, so it has to be looked
        // for here.
        if (::testing::Test::HasFatalFailure()) return;
    }
    // The modulo below needs a divisor of at least 1.
    cycleUs = std::max<int64_t>(cycleUs, 1);

    std::mt19937 rng(seed);
    const auto deadline = Clock::now() + budget;
    for (; rounds < 200 && Clock::now() < deadline; ++rounds) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t pid = start(ready);
        ASSERT_GT(pid, 0);
        char c;
        int rewrites = 1 + static_cast<int>(rng() % 2);
        for (int i = 0; i < rewrites; ++i) ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::usleep(static_cast<useconds_t>(rng() % static_cast<uint64_t>(cycleUs)));
        stop(pid);
        ::close(ready[0]);
        if (::testing::Test::HasFatalFailure()) return;
        check(rounds);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace nuv::test
