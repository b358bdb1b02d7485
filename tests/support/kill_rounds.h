// Crash tests for writers that must leave a file old or new: a child
// rewrites the file back to back and is killed at random moments inside
// its rewrites.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>

namespace nuv::test {

// start(ready) forks the child, which writes one byte to ready[1] as each
// rewrite begins; in the parent it closes ready[1] and returns the pid.
// stop(pid) kills and reaps the child; check(round) looks at the file after
// each kill. Five rewrites are timed first, so that the kills fall inside
// rewrites rather than anywhere in the child's life. Then rounds run (at
// most 200) until budget has passed; rounds tells how many. Stops at the
// first fatal failure.
void KillInsideRewrites(const std::function<pid_t(int ready[2])>& start, const std::function<void(pid_t)>& stop,
                        const std::function<void(int round)>& check, uint32_t seed, std::chrono::seconds budget,
                        int& rounds);

}  // namespace nuv::test
