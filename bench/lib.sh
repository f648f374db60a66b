# Shared by the load scripts of bench/: packages, the work directory and its
# clean-up, free loopback ports, the test content, the back-end nginx and tarnvale.
# Sourced; the caller has set -euo pipefail and may set `keep` (1 = leave the work
# directory in place).

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$bench_dir")

# The scenarios' request paths and the 300-byte urlencoded form body of the POST.
path_get_1k="/1k.html?id=12345&page=2&sort=name&q=blue+shoes"
path_get_64k="/64k.html"
path_close_1k="/1k.html"
path_post="/post"
form="name=Alice+Walker&email=alice.walker%40example.org&subject=Opening+hours"
form+="&message=Hello%2C+could+you+tell+me+when+the+shop+on+the+high+street+opens+on+Sundays"
form+="+and+whether+there+is+parking+nearby%3F+Thank+you+very+much+for+your+help.&newsletter=yes"
form+="&ref=contact-page&lang=en&pad="
while [ ${#form} -lt 300 ]; do form+="x"; done
form=${form:0:300}

# Installs the named Debian packages where missing.
install_missing() { # package...
    local missing=() p
    for p in "$@"; do
        dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    # The packages start system services on their default ports; ours run apart.
    if command -v systemctl >/dev/null 2>&1; then
        $sudo systemctl stop nginx haproxy 2>/dev/null || true
    fi
}

# Prints the daemon to measure: the given path, or build/tarnvale brought up to date.
tarnvale_build() { # [path]
    if [ -n "${1:-}" ]; then
        echo "$1"
        return
    fi
    if [ ! -f "$root/build/build.ninja" ]; then
        cmake -G Ninja -S "$root" -B "$root/build" >/dev/null
    fi
    cmake --build "$root/build" --target tarnvale -j2 >/dev/null
    echo "$root/build/tarnvale"
}

# The work directory, and the processes started into `pids`, go away on exit.
bench_setup() {
    work=$(mktemp -d /tmp/tarnvale-bench.XXXXXX)
    mkdir -p "$work/www" "$work/tmp"
    pids=()
    trap bench_cleanup EXIT
    trap 'exit 130' INT TERM
}

bench_cleanup() {
    local p
    for p in "${pids[@]}"; do
        kill "$p" 2>/dev/null || true
    done
    for p in "${pids[@]}"; do
        for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$p" 2>/dev/null || true
    done
    if [ "${keep:-0}" = 1 ]; then
        echo "work directory kept: $work" >&2
    else
        rm -rf "$work"
    fi
}

# Prints n free loopback ports. They are taken below the kernel's range of ephemeral
# ports, so that no outgoing connection of the load takes one before its server
# binds it.
free_ports() { # n
    python3 - "$1" <<'PY'
import random, socket, sys
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
ports = []
while len(ports) < int(sys.argv[1]):
    port = random.randrange(10000, low)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    if port not in ports:
        ports.append(port)
print(" ".join(map(str, ports)))
PY
}

# A 1 KiB and a 64 KiB page for the back-end, and wrk's script for the POST.
make_content() {
    local n
    for n in 1024 65536; do
        python3 - "$n" >"$work/www/$((n / 1024))k.html" <<'PY'
import sys
n = int(sys.argv[1])
line = b"<p>tarnvale load test page</p>\n"
sys.stdout.buffer.write((line * (n // len(line) + 1))[:n])
PY
    done
    cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = "$form"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
LUA
}

wait_port() { # port
    for _ in $(seq 200); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "nothing listens on port $1" >&2
    return 1
}

# The back-end: nginx with one worker process serving the pages and answering the
# POST with a short text, for up to $backend_connections (4096) connections; sets
# pid_back.
start_backend() { # cpu port
    cat >"$work/backend.conf" <<CONF
worker_processes 1;
daemon off;
master_process off;
error_log $work/backend-error.log;
pid $work/backend.pid;
worker_rlimit_nofile $((${backend_connections:-4096} + 100));
events { worker_connections ${backend_connections:-4096}; }
http {
    access_log off;
    keepalive_requests 100000;
    client_body_temp_path $work/tmp;
    default_type text/html;
    server {
        listen 127.0.0.1:$2;
        root $work/www;
        location = /post { return 200 "ok\n"; }
    }
}
CONF
    taskset -c "$1" nginx -e "$work/backend-error.log" -c "$work/backend.conf" &
    pid_back=$!
    pids+=("$pid_back")
    wait_port "$2"
}

# nginx as a reverse proxy in front of the back-end: one worker, upstream keep-alive.
# With nginx_ssl set to a path P, it ends TLS with P.pem and P.key (TLS 1.2 and 1.3,
# a session cache: this nginx would leave 1.3 out). The command prefix (taskset) runs
# it; sets pid_nginx.
start_nginx_proxy() { # port backend-port worker-connections prefix...
    local port=$1 back=$2 conns=$3
    shift 3
    cat >"$work/nginx-proxy.conf" <<CONF
worker_processes 1;
worker_rlimit_nofile $((conns + 200));
daemon off;
master_process off;
error_log $work/nginx-proxy-error.log;
pid $work/nginx-proxy.pid;
events { worker_connections $conns; }
http {
    access_log off;
    keepalive_requests 100000;
    client_body_temp_path $work/tmp;
    proxy_temp_path $work/tmp;
    upstream back {
        server 127.0.0.1:$back;
        keepalive 64;
    }
    server {
        listen 127.0.0.1:$port${nginx_ssl:+ ssl};
        ${nginx_ssl:+ssl_certificate $nginx_ssl.pem; ssl_certificate_key $nginx_ssl.key;}
        ${nginx_ssl:+ssl_protocols TLSv1.2 TLSv1.3; ssl_session_cache shared:SSL:10m;}
        location / {
            proxy_pass http://back;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
        }
    }
}
CONF
    "$@" nginx -e "$work/nginx-proxy-error.log" -c "$work/nginx-proxy.conf" &
    pid_nginx=$!
    pids+=("$pid_nginx")
}

# tarnvale ($tarnvale_bin) with its default checks: only the listener and the one
# web server are configured. The command prefix (taskset, valgrind) runs the daemon;
# its files in the work directory are named by $tv_name (default tarnvale). Sets
# pid_tarnvale.
start_tarnvale() { # port backend-port prefix...
    local port=$1 back=$2 name=${tv_name:-tarnvale}
    shift 2
    rm -f "$work/$name.pid"
    printf 'listen 127.0.0.1 %s\nwebserver 127.0.0.1 %s\n' "$port" "$back" >"$work/$name.conf"
    TARNVALE_PIDFILE=$work/$name.pid "$@" "$tarnvale_bin" "$work/$name.conf"
    for _ in $(seq 600); do [ -s "$work/$name.pid" ] && break; sleep 0.05; done
    pid_tarnvale=$(cat "$work/$name.pid")
    pids+=("$pid_tarnvale")
    wait_port "$port"
}

# ---- runs and their table (run.sh, tls.sh) -----------------------------------------
# The caller sets runs, targets, scenarios, max_load and results, and defines
# run_one REP SCENARIO TARGET, which measures one run and ends in wrk_row.

# Before each repetition: waits (at most 10 minutes) until the one-minute load average
# is below max_load, when one is given.
wait_quiet() {
    [ -z "${max_load:-}" ] && return 0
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

# Appends "rep scenario target rps p50 p99 hwm_kib failed" to results from wrk's
# output and the target's peak resident set, and shows the row.
wrk_row() { # rep scenario target pid wrk-output
    local rep=$1 s=$2 t=$3 pid=$4 out=$5 rps p50 p99 hwm failed
    hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
    rps=$(awk '/^Requests\/sec:/ { print $2 }' "$out")
    p50=$(to_ms "$(awk '$1 == "50%" { print $2 }' "$out")")
    p99=$(to_ms "$(awk '$1 == "99%" { print $2 }' "$out")")
    failed=$(awk '/Non-2xx/ { n += $NF } /Socket errors/ { gsub(/,/, ""); n += $4 + $6 + $8 + $10 }
                  END { print n + 0 }' "$out")
    echo "$rep $s $t ${rps:-0} $p50 $p99 ${hwm:-0} $failed" >>"$results"
    printf '  %-12s %-9s %10s req/s  p50 %7s ms  p99 %7s ms  %6s KiB  failed %s\n' \
        "$s" "$t" "${rps:-0}" "$p50" "$p99" "${hwm:-0}" "$failed" >&2
}

# Every target once per scenario and repetition, the order of the targets rotated
# between repetitions so that none always runs right after another.
interleave_runs() {
    local rep i j ntargets order s t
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
}

# The table of medians over the repetitions: requests/s, p50, p99, peak resident set,
# and each row's share of the direct figure (when measured) and of tarnvale's.
print_medians() {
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
        printf "%-12s %-9s %10s %8s %8s %9s %7s %7s %8s\n", "scenario", "target", "req/s",
            "p50 ms", "p99 ms", "RSS MiB", "direct", "tarnv.", "failed"
        ns = split(scenarios, S, " "); nt = split(targets, T, " ")
        for (i = 1; i <= ns; i++) {
            d = (S[i] SUBSEP "direct") in rps ? median(rps[S[i] SUBSEP "direct"]) : 0
            w = (S[i] SUBSEP "tarnvale") in rps ? median(rps[S[i] SUBSEP "tarnvale"]) : 0
            for (j = 1; j <= nt; j++) {
                k = S[i] SUBSEP T[j]
                if (!(k in rps)) continue
                r = median(rps[k])
                printf "%-12s %-9s %10.0f %8.3f %8.3f %9.1f %7s %7s %8d\n", S[i], T[j], r,
                    median(p50[k]), median(p99[k]), median(hwm[k]) / 1024,
                    share(r, d), share(r, w), failed[k]
            }
        }
    }' "$results"
}
