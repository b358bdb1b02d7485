/*
 * Keeps events and their times in two vectors that grow and are cleared together under one mutex,
 * so an index means the same event in both. Add wakes the waiting threads, which then count again
 * under the lock.
 */
#include "tests/support/event_log.h"

namespace nuv::test {

void EventLog::Add(std::string event) {
    {
        std::lock_guard<std::mutex> g(mu_);
        events_.push_back(std::move(event));
        times_.push_back(Clock::now());
    }
    cv_.notify_all();
}

void EventLog::Clear() {
    std::lock_guard<std::mutex> g(mu_);
    events_.clear();
    times_.clear();
}

bool EventLog::WaitCount(const std::string& prefix, int n, int timeoutMs) {
    std::unique_lock<std::mutex> l(mu_);
    // The count covers the whole log, so events that came before the call satisfy it too, unless
    // Clear removed them.
    return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return CountLocked(prefix) >= n; });
}

int EventLog::Count(const std::string& prefix) {
    std::lock_guard<std::mutex> g(mu_);
    return CountLocked(prefix);
}

std::vector<std::string> EventLog::Events() {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
}

EventLog::Clock::time_point EventLog::TimeOf(const std::string& prefix, int n) {
    std::lock_guard<std::mutex> g(mu_);
    // n goes down only on a match: with n = 1 the first match is passed over and the second
    // returned.
    for (size_t i = 0; i < events_.size(); ++i)
        if (events_[i].rfind(prefix, 0) == 0 && n-- == 0) return times_[i];
    return {};
}

int EventLog::CountLocked(const std::string& prefix) const {
    int n = 0;
    for (const auto& e : events_) n += e.rfind(prefix, 0) == 0;
    return n;
}

}  // namespace nuv::test
