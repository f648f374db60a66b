#!/usr/bin/env bash
# HTTPS load benchmark: tarnvale ending TLS (default checks on, one web server) next to
# nginx (1 worker, upstream keep-alive) and HAProxy (1 thread) ending TLS with the same
# certificate and key, all in front of the same plain back-end nginx (1 worker).
#
# Two scenarios, interleaved as in run.sh (every target once per scenario and
# repetition, the order rotated between repetitions):
#   tls-get-1k    keep-alive GET of a 1 KiB page with a query string over HTTPS
#   tls-close-1k  GET of the 1 KiB page on a new HTTPS connection per request: one
#                 TLS handshake (resumed where the client offers it) per request
#
# The proxy runs on CPU 0, wrk (1 thread) and the back-end on CPU 1. Prints run.sh's
# table of medians. The certificate is a throw-away P-256 one made for the run.
#
# Usage: bench/tls.sh [--quick] [--duration S] [--runs N] [--connections C]
#                     [--tarnvale PATH] [--max-load L] [--keep]
set -euo pipefail
. "$(dirname "$0")/lib.sh"

duration=8
runs=3
connections=64
tarnvale_bin=""
max_load=""
keep=0
while [ $# -gt 0 ]; do
    case $1 in
    --quick) duration=1; runs=1 ;;
    --duration) duration=$2; shift ;;
    --runs) runs=$2; shift ;;
    --connections) connections=$2; shift ;;
    --tarnvale) tarnvale_bin=$2; shift ;;
    --max-load) max_load=$2; shift ;;
    --keep) keep=1 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift
done

proxy_cpu=0
load_cpu=1
if [ "$(nproc)" -lt 2 ]; then
    load_cpu=0
    echo "note: one CPU only, everything shares it" >&2
fi
targets="tarnvale nginx haproxy"
scenarios="tls-get-1k tls-close-1k"

install_missing wrk nginx-light haproxy openssl
tarnvale_bin=$(tarnvale_build "$tarnvale_bin")
bench_setup
read -r port_back port_tarnvale port_nginx port_haproxy < <(free_ports 4)
make_content

# One key and certificate for all three; HAProxy reads both from one file.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -subj /CN=bench.test -addext subjectAltName=DNS:bench.test \
    -keyout "$work/site.key" -out "$work/site.pem" 2>/dev/null
chmod 600 "$work/site.key"
cat "$work/site.pem" "$work/site.key" >"$work/haproxy.pem"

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
    bind 127.0.0.1:$port_haproxy ssl crt $work/haproxy.pem
    default_backend be
backend be
    server back 127.0.0.1:$port_back
CONF

cat >"$work/tarnvale.conf" <<CONF
listen 127.0.0.1 $port_tarnvale ssl
ssl_certificate $work/site.pem
ssl_certificate_key $work/site.key
webserver 127.0.0.1 $port_back
CONF

start_backend $load_cpu "$port_back"
nginx_ssl=$work/site start_nginx_proxy "$port_nginx" "$port_back" 4096 taskset -c $proxy_cpu
taskset -c $proxy_cpu haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.out" 2>&1 &
pid_haproxy=$!
pids+=("$pid_haproxy")
TARNVALE_PIDFILE=$work/tarnvale.pid taskset -c $proxy_cpu "$tarnvale_bin" "$work/tarnvale.conf"
for _ in $(seq 600); do [ -s "$work/tarnvale.pid" ] && break; sleep 0.05; done
pid_tarnvale=$(cat "$work/tarnvale.pid")
pids+=("$pid_tarnvale")
for p in $port_tarnvale $port_nginx $port_haproxy; do wait_port "$p"; done

target_port() {
    case $1 in
    tarnvale) echo "$port_tarnvale" ;;
    nginx) echo "$port_nginx" ;;
    haproxy) echo "$port_haproxy" ;;
    esac
}
target_pid() {
    case $1 in
    tarnvale) echo "$pid_tarnvale" ;;
    nginx) echo "$pid_nginx" ;;
    haproxy) echo "$pid_haproxy" ;;
    esac
}

# Every target must answer with 200 and the whole page over HTTPS first.
for t in $targets; do
    read -r code size < <(curl -sk -o /dev/null -w '%{http_code} %{size_download}\n' \
        "https://127.0.0.1:$(target_port "$t")$path_get_1k")
    if [ "$code" != 200 ] || [ "$size" != 1024 ]; then
        echo "preflight: $t answered $code with $size bytes (want 200, 1024)" >&2
        exit 1
    fi
done

results=$work/results.tsv
: >"$results"
run_one() { # rep scenario target
    local rep=$1 s=$2 t=$3 out args=()
    [ "$s" = tls-close-1k ] && args=(-H "Connection: close")
    echo 5 >"/proc/$(target_pid "$t")/clear_refs" 2>/dev/null || true
    out=$work/wrk-$rep-$s-$t.txt
    taskset -c $load_cpu wrk -t1 -c"$connections" -d"${duration}s" --latency "${args[@]}" \
        "https://127.0.0.1:$(target_port "$t")$path_get_1k" >"$out" 2>&1
    wrk_row "$rep" "$s" "$t" "$(target_pid "$t")" "$out"
}

echo "${duration}s x $runs runs, $connections connections, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
interleave_runs

echo
echo "load after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
print_medians
