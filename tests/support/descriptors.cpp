/*
 * Counts the entries of /proc/self/fd, giving 0 when it cannot be opened.
 */
#include "tests/support/descriptors.h"

#include <dirent.h>

namespace nuv::test {

int OpenDescriptorCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

}  // namespace nuv::test
