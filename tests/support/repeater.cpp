/*
 * Calls the function on a thread that ends when Stop sets the flag or the time is up; th_ is
 * declared last so that both flags exist before it starts.
 */
#include "tests/support/repeater.h"

#include <chrono>

namespace nuv::test {

Repeater::Repeater(std::function<void()> fn)
    : th_([this, fn] {
          auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (!stop_ && std::chrono::steady_clock::now() < end) {
              fn();
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
          expired_ = !stop_;
      }) {}

Repeater::~Repeater() { Stop(); }

bool Repeater::Stop() {
    stop_ = true;
    // After the first join the thread is no longer joinable, so the destructor can call Stop
    // again.
    if (th_.joinable()) th_.join();
    return !expired_;
}

}  // namespace nuv::test
