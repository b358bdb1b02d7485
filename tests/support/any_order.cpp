/*
 * Puts each line, or its key when one is given, into a multiset, so repeats count.
 */
#include "tests/support/any_order.h"

namespace nuv::test {

std::multiset<std::string> AnyOrder(const std::vector<std::string>& lines, const LineKey& key) {
    std::multiset<std::string> set;
    for (const std::string& line : lines) set.insert(key ? key(line) : line);
    return set;
}

}  // namespace nuv::test
