#!/usr/bin/env bash
# Instructions per request: runs tarnvale (default checks on, one web server, the
# back-end nginx of run.sh) under callgrind, sends COUNT requests of one scenario
# after a warm-up, and prints the instructions the daemon spent on them (start-up
# and warm-up excluded), the split by module and the top functions. Then the same
# requests again with the daemon running natively under strace, for the system
# calls per request, which callgrind cannot see. Instruction counts do not depend
# on the machine's load, so they compare builds where a timed run cannot.
#
# Usage: bench/callgrind.sh [--scenario get-1k|get-64k|close-1k|post-300]
#                           [--count N] [--tarnvale PATH] [--top N] [--keep]
set -euo pipefail
. "$(dirname "$0")/lib.sh"

scenario=get-1k
count=10000
top=25
tarnvale_bin=""
keep=0
while [ $# -gt 0 ]; do
    case $1 in
    --scenario) scenario=$2; shift ;;
    --count) count=$2; shift ;;
    --tarnvale) tarnvale_bin=$2; shift ;;
    --top) top=$2; shift ;;
    --keep) keep=1 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift
done

case $scenario in
get-1k) args=("$path_get_1k") ;;
get-64k) args=("$path_get_64k") ;;
close-1k) args=("$path_close_1k" --close) ;;
post-300) args=("$path_post" --post "$form") ;;
*) echo "unknown scenario $scenario" >&2; exit 2 ;;
esac

install_missing nginx-light valgrind strace python3
tarnvale_bin=$(tarnvale_build "$tarnvale_bin")
bench_setup
read -r port_back port_tarnvale < <(free_ports 2)
make_content
start_backend 1 "$port_back"

drive() { # count
    python3 "$bench_dir/requests.py" "$port_tarnvale" "${args[0]}" "$1" "${args[@]:1}"
}

stop_tarnvale() {
    kill "$pid_tarnvale"
    for _ in $(seq 100); do kill -0 "$pid_tarnvale" 2>/dev/null || break; sleep 0.1; done
}

# ---- instructions, under callgrind -------------------------------------------------
# The daemon forks, and callgrind cannot be steered in the child, so start-up is taken
# out by difference: one run with the warm-up only, one with the warm-up and the
# requests; each function's own instructions are the difference of the two runs.
cg_run() { # name requests
    start_tarnvale "$port_tarnvale" "$port_back" valgrind --tool=callgrind \
        --callgrind-out-file="$work/callgrind.$1.%p" 2>/dev/null
    drive 200
    [ "$2" -gt 0 ] && drive "$2"
    stop_tarnvale
    # Lines: "1,234,567 (12.34%)  /path/src/sockets.cpp:do_read(...) [/path/tarnvale]".
    callgrind_annotate --inclusive=no --threshold=100 --auto=no "$work/callgrind.$1.$pid_tarnvale" |
        awk '/^ *[0-9,]+ +\(/ && /:/ {
                ir = $1; gsub(/,/, "", ir)
                sub(/^ *[0-9,]+ +\( *[0-9.]+%\) +/, "")
                print ir "\t" $0
            }' >"$work/$1.txt"
}
cg_run base 0
cg_run load "$count"
awk -F'\t' 'NR == FNR { base[$2] = $1; next } { print $1 - base[$2] "\t" $2 }' \
    "$work/base.txt" "$work/load.txt" | sort -rn >"$work/self.txt"
total=$(awk -F'\t' '{ n += $1 } END { print n }' "$work/self.txt")

echo "scenario $scenario: $count requests, $total instructions, $((total / count)) per request"
echo
echo "split by module (own instructions of each function, grouped by source file):"
awk -F'\t' -v total="$total" -v count="$count" '
    $1 != 0 {
        # "file:function [object]"; the object is ??? for JIT-compiled pattern code.
        where = $2
        obj = ""
        if (match(where, /\[[^]]*\]$/)) {
            obj = substr(where, RSTART + 1, RLENGTH - 2)
            sub(/.*\//, "", obj)
        }
        file = where; sub(/:.*/, "", file); sub(/.*\//, "", file)
        if (obj == "" || obj == "???") group = "inspection (incl. PCRE2)"
        else if (obj ~ /^libpcre2/) group = "inspection (incl. PCRE2)"
        else if (obj ~ /^libc|^ld-linux/) group = "C library (system call stubs, memcpy, printf)"
        else if (file ~ /^http|^chunked/) group = "HTTP parsing and writing"
        else if (file ~ /^inspect/) group = "inspection (incl. PCRE2)"
        else if (file ~ /^sockets|^queue/) group = "engine"
        else if (file ~ /^conn/) group = "connection phases"
        else if (file ~ /^buffer|^pool/) group = "buffers and pools"
        else group = "other (" file ")"
        cost[group] += $1
    }
    END {
        for (g in cost)
            printf "%d\t  %-45s %12d  %5.1f%%  %8d per request\n", cost[g], g, cost[g],
                100 * cost[g] / total, cost[g] / count
    }' "$work/self.txt" | sort -rn | cut -f2-
echo
echo "top functions (own instructions):"
head -n "$top" "$work/self.txt" |
    awk -F'\t' -v count="$count" '{ printf "  %10d %7.0f  %s\n", $1, $1 / count, $2 }' |
    sed -E 's/ \[[^]]*\]$//; s#[^ ]*/([^/ ]+:)#\1#'

# ---- system calls, natively under strace ---------------------------------------------
start_tarnvale "$port_tarnvale" "$port_back"
drive 200
strace -c -f -q -o "$work/strace.txt" -p "$pid_tarnvale" &
strace_pid=$!
sleep 0.3
drive "$count"
kill -INT "$strace_pid"
wait "$strace_pid" 2>/dev/null || true
stop_tarnvale
echo
echo "system calls per request (strace -c over the same requests):"
awk -v count="$count" '
    $NF != "total" && $4 ~ /^[0-9]+$/ { printf "  %-14s %8.2f\n", $NF, $4 / count; n += $4 }
    END { printf "  %-14s %8.2f\n", "all", n / count }' "$work/strace.txt"
