// How many descriptors the test process holds, for tests that check that
// nothing is left open. Count once the process-wide descriptors that live
// until exit (the main thread's wake descriptor) exist.
#pragma once

namespace nuv::test {

// Entries of /proc/self/fd (the listing's own descriptor included, so only
// differences count).
int OpenDescriptorCount();

}  // namespace nuv::test
