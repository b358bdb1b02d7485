// Real peers of the tests (proxy programs, sox, PulseAudio, ...) that a
// machine may lack. On a developer's partial machine a test without its peer
// is skipped; under tools/test.sh (TRESSEL_REQUIRE_PEERS=1) or in CI
// (CI=true) it fails, so a peer the install script stopped installing never
// leaves a green run with the test unrun.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace nuv::test {

// True when a missing peer must fail the test.
bool PeersRequired();

}  // namespace nuv::test

// Ends the test when found is false: a failure when peers are required,
// else a skip, either way with why.
#define TRESSEL_NEED_PEER(found, why)                                          \
    do {                                                                       \
        if (!(found)) {                                                        \
            if (::nuv::test::PeersRequired())                                  \
                GTEST_FAIL() << "required test peer missing: " << (why);       \
            else                                                               \
                GTEST_SKIP() << (why);                                         \
        }                                                                      \
    } while (0)
