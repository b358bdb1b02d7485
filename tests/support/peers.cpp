/*
 * Compares the variables with exact values, so CI=1 or TRESSEL_REQUIRE_PEERS=true does not make
 * peers required.
 */
#include "tests/support/peers.h"

#include <cstdlib>
#include <cstring>

namespace nuv::test {

bool PeersRequired() {
    auto is = [](const char* name, const char* value) {
        const char* v = std::getenv(name);
        return v != nullptr && std::strcmp(v, value) == 0;
    };
    return is("TRESSEL_REQUIRE_PEERS", "1") || is("CI", "true");
}

}  // namespace nuv::test
