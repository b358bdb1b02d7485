// Lines written by scripts started without waiting, by child processes or
// by other threads: nothing orders one writer's lines against another's, so
// a test compares them as a multiset, never as a sequence. A key taken from
// each line (its first word, the talker it names) compares what the test
// is about and leaves out what varies.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace nuv::test {

using LineKey = std::function<std::string(const std::string& line)>;

// The lines (or their keys) as a multiset: equal to the expected one in
// whatever order the writers landed.
std::multiset<std::string> AnyOrder(const std::vector<std::string>& lines, const LineKey& key = nullptr);

}  // namespace nuv::test
