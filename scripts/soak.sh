#!/usr/bin/env bash
# Runs the soak: MINUTES (default 10, fractions allowed) of mixed traffic through
# the daemon of BUILD_DIR (default build; give build-asan for the sanitizer build),
# sampling its descriptors and resident memory as it goes. Fails when either grows,
# when the daemon does not return to its idle descriptors, or on a sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
dir=${2:-build}
seconds=$(awk -v m="$minutes" 'BEGIN { s = int(m * 60); print (s > 0 ? s : 1) }')

if [ ! -x "$dir/e2e_soak_test" ]; then
    cmake --build "$dir" -j2 --target e2e_soak_test tarnvale
fi
# A small quarantine keeps a sanitizer build's memory figures meaningful.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}:quarantine_size_mb=16
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
echo "== soak for ${seconds}s against $dir"
TARNVALE_SOAK_SECONDS=$seconds "$dir/e2e_soak_test" --gtest_filter='*Soak*'
