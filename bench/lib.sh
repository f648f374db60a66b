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
# The command prefix (taskset) runs it; sets pid_nginx.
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
        listen 127.0.0.1:$port;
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
