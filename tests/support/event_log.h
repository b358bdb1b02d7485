// The events a thread under test reported, one text line each, in order and
// with the time each came; the test waits on a condition with a deadline
// for an event to come, never with a fixed sleep. Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace nuv::test {

class EventLog {
public:
    using Clock = std::chrono::steady_clock;

    void Add(std::string event);
    void Clear();
    // Waits until at least n events beginning with prefix came; false after
    // timeoutMs.
    bool WaitCount(const std::string& prefix, int n, int timeoutMs);
    bool WaitFor(const std::string& prefix, int timeoutMs) { return WaitCount(prefix, 1, timeoutMs); }
    int Count(const std::string& prefix);
    std::vector<std::string> Events();
    // When the n-th (from 0) event beginning with prefix came; the epoch
    // when there is none.
    Clock::time_point TimeOf(const std::string& prefix, int n = 0);

private:
    int CountLocked(const std::string& prefix) const;

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
    std::vector<Clock::time_point> times_;
};

}  // namespace nuv::test
