#!/usr/bin/env bash
# Installs the dependencies, then builds and runs every test in the normal build,
# the AddressSanitizer + UndefinedBehaviorSanitizer build and the ThreadSanitizer
# build of the threaded modules.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

# Every C++ file keeps the layout of the checked-in .clang-format.
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

jobs=$(nproc)
build() { # dir, extra cmake flags...
    local dir=$1; shift
    cmake -G Ninja -S . -B "$dir" -DTARNVALE_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j"$jobs"
}

build build
ctest --test-dir build --output-on-failure -j"$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
build build-asan -DSANITIZE=address,undefined -DTARNVALE_BENCH=OFF
ctest --test-dir build-asan --output-on-failure -j"$jobs"
# A short soak of the sanitizer build: mixed traffic, descriptors and memory sampled.
scripts/soak.sh 1 build-asan

# Every target in the optimised build, as a packager builds it: -O3 finds warnings
# that the other builds do not.
build build-release -DCMAKE_BUILD_TYPE=Release

build build-tsan -DSANITIZE=thread -DTARNVALE_BENCH=OFF
ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L thread

if [ -x scripts/fuzz.sh ]; then scripts/fuzz.sh 30; fi

# The Debian package: build, install, run through the wrapper, purge (root only).
scripts/package-test.sh
echo "All tests passed."
