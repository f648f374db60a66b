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
# The proxy runs on CPU 0, wrk (1 thread) and the back-end on CPU 1. Prints one
# table of medians: requests/s, p50 and p99 latency, failed requests, and each row's
# share of tarnvale's. The certificate is a throw-away P-256 one made for the run.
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

cat >"$work/nginx-proxy.conf" <<CONF
worker_processes 1;
daemon off;
master_process off;
error_log $work/nginx-proxy-error.log;
pid $work/nginx-proxy.pid;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 100000;
    client_body_temp_path $work/tmp;
    proxy_temp_path $work/tmp;
    ssl_session_cache shared:SSL:10m;
    ssl_protocols TLSv1.2 TLSv1.3; # as tarnvale and HAProxy; this nginx leaves 1.3 out
    upstream back {
        server 127.0.0.1:$port_back;
        keepalive 64;
    }
    server {
        listen 127.0.0.1:$port_nginx ssl;
        ssl_certificate $work/site.pem;
        ssl_certificate_key $work/site.key;
        location / {
            proxy_pass http://back;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
        }
    }
}
CONF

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
taskset -c $proxy_cpu nginx -e "$work/nginx-proxy-error.log" -c "$work/nginx-proxy.conf" &
pid_nginx=$!
pids+=("$pid_nginx")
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

# Every target must answer with 200 and the whole page over HTTPS first.
for t in $targets; do
    read -r code size < <(curl -sk -o /dev/null -w '%{http_code} %{size_download}\n' \
        "https://127.0.0.1:$(target_port "$t")$path_get_1k")
    if [ "$code" != 200 ] || [ "$size" != 1024 ]; then
        echo "preflight: $t answered $code with $size bytes (want 200, 1024)" >&2
        exit 1
    fi
done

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

results=$work/results.tsv
: >"$results"
run_one() { # rep scenario target
    local rep=$1 s=$2 t=$3 out rps p50 p99 failed args=()
    [ "$s" = tls-close-1k ] && args=(-H "Connection: close")
    out=$work/wrk-$rep-$s-$t.txt
    taskset -c $load_cpu wrk -t1 -c"$connections" -d"${duration}s" --latency "${args[@]}" \
        "https://127.0.0.1:$(target_port "$t")$path_get_1k" >"$out" 2>&1
    rps=$(awk '/^Requests\/sec:/ { print $2 }' "$out")
    p50=$(to_ms "$(awk '$1 == "50%" { print $2 }' "$out")")
    p99=$(to_ms "$(awk '$1 == "99%" { print $2 }' "$out")")
    failed=$(awk '/Non-2xx/ { n += $NF } /Socket errors/ { gsub(/,/, ""); n += $4 + $6 + $8 + $10 }
                  END { print n + 0 }' "$out")
    echo "$rep $s $t ${rps:-0} $p50 $p99 $failed" >>"$results"
    printf '  %-12s %-9s %10s req/s  p50 %7s ms  p99 %7s ms  failed %s\n' \
        "$s" "$t" "${rps:-0}" "$p50" "$p99" "$failed" >&2
}

echo "${duration}s x $runs runs, $connections connections, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
set -- $targets
ntargets=$#
for rep in $(seq "$runs"); do
    wait_quiet
    echo "run $rep of $runs (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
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
        rps[k] = rps[k] " " $4; p50[k] = p50[k] " " $5; p99[k] = p99[k] " " $6; failed[k] += $7
    }
    END {
        printf "%-12s %-9s %10s %8s %8s %7s %8s\n", "scenario", "target", "req/s", "p50 ms",
            "p99 ms", "tarnv.", "failed"
        ns = split(scenarios, S, " "); nt = split(targets, T, " ")
        for (i = 1; i <= ns; i++) {
            w = (S[i] SUBSEP "tarnvale") in rps ? median(rps[S[i] SUBSEP "tarnvale"]) : 0
            for (j = 1; j <= nt; j++) {
                k = S[i] SUBSEP T[j]
                if (!(k in rps)) continue
                r = median(rps[k])
                printf "%-12s %-9s %10.0f %8.3f %8.3f %7s %8d\n", S[i], T[j], r,
                    median(p50[k]), median(p99[k]), share(r, w), failed[k]
            }
        }
    }' "$results"
