#!/usr/bin/env bash
# Loopback load benchmark: tarnvale (default checks on, one web server) next to the
# proxies a user would otherwise pick, nginx as a reverse proxy (1 worker, upstream
# keep-alive) and HAProxy (1 thread), all in front of the same back-end nginx
# (1 worker), and the back-end reached directly as the yardstick.
#
# Four scenarios, run interleaved (every target once per scenario and repetition,
# the order of the targets rotated between repetitions):
#   get-1k    keep-alive GET of a 1 KiB page with a query string
#   get-64k   keep-alive GET of a 64 KiB page
#   close-1k  GET of the 1 KiB page on a new connection per request (Connection: close)
#   post-300  keep-alive POST of a 300-byte urlencoded form body
#
# The proxy runs on CPU 0, wrk (1 thread, 64 connections) and the back-end on CPU 1.
# Prints one table of medians: requests/s, p50 and p99 latency, the proxy's peak
# resident set (VmHWM, reset before each run), failed requests, and each row's
# share of the direct figure and of tarnvale's. No figure is a pass mark.
#
# Usage: bench/run.sh [--quick] [--duration S] [--runs N] [--connections C]
#                     [--targets "direct tarnvale nginx haproxy"]
#                     [--scenarios "get-1k get-64k close-1k post-300"]
#                     [--tarnvale PATH] [--baseline PATH] [--max-load L] [--keep]
#   --quick      1 s x 1 run, a smoke check
#   --baseline   a second tarnvale build (an earlier commit, say) measured as the
#                target "baseline" in the same runs, to show what a change bought
#   --max-load   before each repetition wait (at most 10 minutes) until the
#                one-minute load average is below L
#   --keep       leave the work directory (configs, wrk output) in place
set -euo pipefail
. "$(dirname "$0")/lib.sh"

duration=8
runs=3
connections=64
targets="direct tarnvale nginx haproxy"
scenarios="get-1k get-64k close-1k post-300"
tarnvale_bin=""
baseline_bin=""
max_load=""
keep=0
while [ $# -gt 0 ]; do
    case $1 in
    --quick) duration=1; runs=1 ;;
    --duration) duration=$2; shift ;;
    --runs) runs=$2; shift ;;
    --connections) connections=$2; shift ;;
    --targets) targets=$2; shift ;;
    --scenarios) scenarios=$2; shift ;;
    --tarnvale) tarnvale_bin=$2; shift ;;
    --baseline) baseline_bin=$2; shift ;;
    --max-load) max_load=$2; shift ;;
    --keep) keep=1 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift
done

# CPU of the proxy under test, and of the load generator with the back-end.
proxy_cpu=0
load_cpu=1
if [ "$(nproc)" -lt 2 ]; then
    proxy_cpu=0
    load_cpu=0
    echo "note: one CPU only, everything shares it" >&2
fi

install_missing wrk nginx-light haproxy
tarnvale_bin=$(tarnvale_build "$tarnvale_bin")
bench_setup
read -r port_back port_tarnvale port_nginx port_haproxy port_baseline < <(free_ports 5)
make_content

scenario_path() {
    case $1 in
    get-1k) echo "$path_get_1k" ;;
    get-64k) echo "$path_get_64k" ;;
    close-1k) echo "$path_close_1k" ;;
    post-300) echo "$path_post" ;;
    esac
}
scenario_args() {
    case $1 in
    close-1k) echo "-H Connection:close" ;;
    post-300) echo "-s $work/post.lua" ;;
    esac
}

# ---- the back-end and the three proxies --------------------------------------------
cat >"$work/haproxy.cfg" <<CONF
global
    nbthread 1
    maxconn 4096
defaults
    mode http
    option forwardfor
    timeout connect 5s
    timeout client 30s
    timeout server 30s
frontend fe
    bind 127.0.0.1:$port_haproxy
    default_backend be
backend be
    server back 127.0.0.1:$port_back
CONF

start_backend $load_cpu "$port_back"
start_nginx_proxy "$port_nginx" "$port_back" 4096 taskset -c $proxy_cpu
taskset -c $proxy_cpu haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.out" 2>&1 &
pid_haproxy=$!
pids+=("$pid_haproxy")
if [ -n "$baseline_bin" ]; then
    case " $targets " in
    *" baseline "*) ;; # named in --targets already: measured once
    *) targets="$targets baseline" ;;
    esac
    tarnvale_bin_measured=$tarnvale_bin
    tarnvale_bin=$baseline_bin tv_name=baseline
    start_tarnvale "$port_baseline" "$port_back" taskset -c $proxy_cpu
    pid_baseline=$pid_tarnvale
    tarnvale_bin=$tarnvale_bin_measured tv_name=tarnvale
fi
start_tarnvale "$port_tarnvale" "$port_back" taskset -c $proxy_cpu
for p in $port_nginx $port_haproxy; do wait_port "$p"; done

target_port() {
    case $1 in
    direct) echo "$port_back" ;;
    tarnvale) echo "$port_tarnvale" ;;
    baseline) echo "$port_baseline" ;;
    nginx) echo "$port_nginx" ;;
    haproxy) echo "$port_haproxy" ;;
    esac
}
target_pid() {
    case $1 in
    direct) echo "$pid_back" ;;
    tarnvale) echo "$pid_tarnvale" ;;
    baseline) echo "$pid_baseline" ;;
    nginx) echo "$pid_nginx" ;;
    haproxy) echo "$pid_haproxy" ;;
    esac
}

# Every target must answer every scenario with 200 and the whole body before a
# figure means anything (a blocked request would be a very fast redirect).
preflight() {
    local t s url code size want
    for t in $targets; do
        for s in $scenarios; do
            url="http://127.0.0.1:$(target_port "$t")$(scenario_path "$s")"
            case $s in
            post-300)
                want=3
                read -r code size < <(curl -s -o /dev/null -w '%{http_code} %{size_download}\n' \
                    -H 'Content-Type: application/x-www-form-urlencoded' --data "$form" "$url")
                ;;
            *)
                [ "$s" = get-64k ] && want=65536 || want=1024
                read -r code size < <(curl -s -o /dev/null -w '%{http_code} %{size_download}\n' "$url")
                ;;
            esac
            if [ "$code" != 200 ] || [ "$size" != "$want" ]; then
                echo "preflight: $t $s answered $code with $size bytes (want 200, $want)" >&2
                return 1
            fi
        done
    done
}
preflight

# One wrk run; its figures go to results (wrk_row).
results=$work/results.tsv
: >"$results"
run_one() { # rep scenario target
    local rep=$1 s=$2 t=$3 pid out
    pid=$(target_pid "$t")
    # Writing 5 to clear_refs resets the peak resident set to the current one.
    echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || true
    out=$work/wrk-$rep-$s-$t.txt
    # shellcheck disable=SC2046
    taskset -c $load_cpu wrk -t1 -c"$connections" -d"${duration}s" --latency \
        $(scenario_args "$s") "http://127.0.0.1:$(target_port "$t")$(scenario_path "$s")" >"$out" 2>&1
    wrk_row "$rep" "$s" "$t" "$pid" "$out"
}

echo "tarnvale $tarnvale_bin; back-end :$port_back, tarnvale :$port_tarnvale," \
    "nginx :$port_nginx, haproxy :$port_haproxy" >&2
echo "${duration}s x $runs runs, $connections connections, descriptor limit $(ulimit -n)," \
    "load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
interleave_runs

echo
echo "load after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
print_medians
