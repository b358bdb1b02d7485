#!/usr/bin/env bash
# From a fresh checkout to a running program in one command:
#   bash tools/run.sh debug
# installs the packages that building and running need when some are
# missing (not those only the tests need), configures the release build in
# build/ without the tests and benchmarks when it is not configured yet,
# brings the program up to date (a build that is current costs nothing),
# then runs it with the arguments given. Without arguments the program runs
# as debug with the example configuration the build placed beside it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"

bash "$root/tools/install-deps.sh"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRESSEL_TESTS=OFF -DTRESSEL_BENCH=OFF
fi
cmake --build "$build" --target tressel
exec "$build/app/tressel" "$@"
