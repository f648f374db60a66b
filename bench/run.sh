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
    targets="$targets baseline"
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

wait_quiet() {
    [ -z "$max_load" ] && return 0
    for _ in $(seq 120); do
        awk -v max="$max_load" '{ exit !($1 < max) }' /proc/loadavg && return 0
        sleep 5
    done
    echo "note: load stayed at $(cut -d' ' -f1 /proc/loadavg), measuring anyway" >&2
}

to_ms() { # wrk duration text: 512.00us, 1.20ms, 2.01s
    awk -v v="$1" 'BEGIN {
        if (v ~ /us$/) printf "%.3f", v / 1000;
        else if (v ~ /ms$/) printf "%.3f", v + 0;
        else if (v ~ /m$/) printf "%.3f", v * 60000;
        else printf "%.3f", v * 1000 }'
}

# One wrk run; appends "rep scenario target rps p50 p99 hwm_kib failed" to results.
results=$work/results.tsv
: >"$results"
run_one() { # rep scenario target
    local rep=$1 s=$2 t=$3 pid out rps p50 p99 hwm failed
    pid=$(target_pid "$t")
    # Writing 5 to clear_refs resets the peak resident set to the current one.
    echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || true
    out=$work/wrk-$rep-$s-$t.txt
    # shellcheck disable=SC2046
    taskset -c $load_cpu wrk -t1 -c"$connections" -d"${duration}s" --latency \
        $(scenario_args "$s") "http://127.0.0.1:$(target_port "$t")$(scenario_path "$s")" >"$out" 2>&1
    hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
    rps=$(awk '/^Requests\/sec:/ { print $2 }' "$out")
    p50=$(to_ms "$(awk '$1 == "50%" { print $2 }' "$out")")
    p99=$(to_ms "$(awk '$1 == "99%" { print $2 }' "$out")")
    failed=$(awk '/Non-2xx/ { n += $NF } /Socket errors/ { gsub(/,/, ""); n += $4 + $6 + $8 + $10 }
                  END { print n + 0 }' "$out")
    echo "$rep $s $t ${rps:-0} $p50 $p99 ${hwm:-0} $failed" >>"$results"
    printf '  %-9s %-9s %10s req/s  p50 %7s ms  p99 %7s ms  %6s KiB  failed %s\n' \
        "$s" "$t" "${rps:-0}" "$p50" "$p99" "${hwm:-0}" "$failed" >&2
}

echo "tarnvale $tarnvale_bin; back-end :$port_back, tarnvale :$port_tarnvale," \
    "nginx :$port_nginx, haproxy :$port_haproxy" >&2
echo "${duration}s x $runs runs, $connections connections, descriptor limit $(ulimit -n)," \
    "load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
set -- $targets
ntargets=$#
for rep in $(seq "$runs"); do
    wait_quiet
    echo "run $rep of $runs (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
    # Rotate the order of the targets, so none always runs right after another.
    order=()
    set -- $targets
    for i in $(seq 0 $((ntargets - 1))); do
        j=$(((i + rep - 1) % ntargets + 1))
        order+=("${!j}")
    done
    for s in $scenarios; do
        for t in "${order[@]}"; do
            run_one "$rep" "$s" "$t"
            sleep 0.5
        done
    done
done

# ---- the table of medians ----------------------------------------------------------
echo
echo "load after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v scenarios="$scenarios" -v targets="$targets" '
    function share(x, base) { return base > 0 ? sprintf("%.2f", x / base) : "-" }
    function median(list,   a, n, i, j, t) {
        n = split(list, a, " ")
        for (i = 2; i <= n; i++)
            for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    {
        k = $2 SUBSEP $3
        rps[k] = rps[k] " " $4; p50[k] = p50[k] " " $5; p99[k] = p99[k] " " $6
        hwm[k] = hwm[k] " " $7; failed[k] += $8
    }
    END {
        printf "%-9s %-9s %10s %8s %8s %9s %7s %7s %8s\n", "scenario", "target", "req/s",
            "p50 ms", "p99 ms", "RSS MiB", "direct", "tarnv.", "failed"
        ns = split(scenarios, S, " "); nt = split(targets, T, " ")
        for (i = 1; i <= ns; i++) {
            d = (S[i] SUBSEP "direct") in rps ? median(rps[S[i] SUBSEP "direct"]) : 0
            w = (S[i] SUBSEP "tarnvale") in rps ? median(rps[S[i] SUBSEP "tarnvale"]) : 0
            for (j = 1; j <= nt; j++) {
                k = S[i] SUBSEP T[j]
                if (!(k in rps)) continue
                r = median(rps[k])
                printf "%-9s %-9s %10.0f %8.3f %8.3f %9.1f %7s %7s %8d\n", S[i], T[j], r,
                    median(p50[k]), median(p99[k]), median(hwm[k]) / 1024,
                    share(r, d), share(r, w), failed[k]
            }
        }
    }' "$results"
