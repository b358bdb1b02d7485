// Calls a function again and again from a thread of its own, for tests
// that poke a blocking call from the side (a wake-up, a stop request).
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace nuv::test {

// Runs fn every 50 ms until stopped, for 60 s at the most. Stop tells
// whether it was still running when it came (so the call under test ended
// before the repeater gave up).
class Repeater {
public:
    explicit Repeater(std::function<void()> fn);
    ~Repeater();
    Repeater(const Repeater&) = delete;
    Repeater& operator=(const Repeater&) = delete;
    bool Stop();

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> expired_{false};
    std::thread th_;
};

}  // namespace nuv::test
