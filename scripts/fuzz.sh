#!/usr/bin/env bash
# Builds every fuzz/*_fuzz.cpp target with clang's libFuzzer and the address and
# undefined-behaviour sanitizers (in build-fuzz) and runs each for SECONDS seconds
# (default 30) over a temporary copy of its seed corpus, so that the corpus in the
# tree does not grow. Fails when any target finds a crash; the input that caused
# it is left in fuzz/ (crash-*, leak-*, timeout-*) to be added to the seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
dir=build-fuzz

targets=()
for src in fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$src" .cpp)")
done

# The library is instrumented for coverage as well, so that libFuzzer is guided by
# the parsers' branches and not only by the target's own.
cmake -G Ninja -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    -DTARNVALE_FUZZ=ON -DTARNVALE_BENCH=OFF -DSANITIZE=address,undefined \
    -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$dir" -j2 --target "${targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
status=0
for name in "${targets[@]}"; do
    corpus=${name%_fuzz}
    mkdir -p "$work/$corpus"
    if [ -d "fuzz/corpus/$corpus" ]; then
        cp -R "fuzz/corpus/$corpus/." "$work/$corpus/"
    fi
    echo "== $name for ${seconds}s"
    if ! "$dir/$name" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=fuzz/ \
        "$work/$corpus" 2>"$work/$name.log"; then
        tail -n 60 "$work/$name.log"
        echo "== $name FAILED"
        status=1
    else
        grep -E '^(stat::number_of_executed_units|stat::new_units_added|Done)' \
            "$work/$name.log" || true
    fi
done
exit $status
