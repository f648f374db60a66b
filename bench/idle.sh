#!/usr/bin/env bash
# Idle keep-alive clients: what each one costs a proxy while it waits, and how often an
# idle proxy wakes. tarnvale (default checks, one web server) and nginx as a reverse
# proxy (1 worker, upstream keep-alive), both in front of the same back-end nginx,
# each measured alone in the same run:
#
#   1. the proxy's voluntary context switches over 5 seconds with no client, as
#      wake-ups per second, and its resident set (VmRSS),
#   2. N clients connect in batches of 64, each completes one keep-alive GET of the
#      1 KiB page and then stays connected without sending anything,
#   3. after a second to settle, VmRSS again: (3 - 1) / N is the figure per client,
#      once a sample of the clients has shown that their connections are still open,
#   4. the clients close.
#
# tarnvale keeps each client's server connection while the client waits, so the
# back-end takes N connections too. Every step is bounded in time; the script stops by
# itself (about half a minute per target).
#
# Usage: bench/idle.sh [--clients N] [--tarnvale PATH] [--baseline PATH]
#                      [--targets "tarnvale nginx"] [--keep]
#   --clients    idle clients per target (5000); the descriptor limit is raised to
#                its hard limit and must leave room for 3 N descriptors
#   --baseline   a second tarnvale build measured as the target "baseline"
set -euo pipefail
. "$(dirname "$0")/lib.sh"

clients=5000
targets="tarnvale nginx"
tarnvale_bin=""
baseline_bin=""
keep=0
while [ $# -gt 0 ]; do
    case $1 in
    --clients) clients=$2; shift ;;
    --targets) targets=$2; shift ;;
    --tarnvale) tarnvale_bin=$2; shift ;;
    --baseline) baseline_bin=$2; shift ;;
    --keep) keep=1 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift
done

# nginx closes kept-alive clients once fewer than a sixteenth of its worker
# connections are free, so it is given twice as many as there are clients.
# The clients, tarnvale's two descriptors per client and nginx's one all come out of
# this limit, which tarnvale also sizes its capacity from.
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((3 * clients + 200)) ]; then
    echo "descriptor limit $(ulimit -n) is too low for $clients clients" >&2
    exit 2
fi

install_missing nginx-light
tarnvale_bin=$(tarnvale_build "$tarnvale_bin")
bench_setup
read -r port_back port_tarnvale port_nginx port_baseline < <(free_ports 4)
make_content

backend_connections=$((clients + 200)) start_backend 0 "$port_back"
start_nginx_proxy "$port_nginx" "$port_back" $((2 * clients + 200))
wait_port "$port_nginx"
if [ -n "$baseline_bin" ]; then
    targets="$targets baseline"
    measured=$tarnvale_bin
    tarnvale_bin=$baseline_bin tv_name=baseline
    start_tarnvale "$port_baseline" "$port_back"
    pid_baseline=$pid_tarnvale
    tarnvale_bin=$measured tv_name=tarnvale
fi
start_tarnvale "$port_tarnvale" "$port_back"

echo "$clients idle clients per target; load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
printf '%-9s %12s %12s %10s %14s\n' target "RSS before" "RSS idle" "per client" "wake-ups/s"
for t in $targets; do
    case $t in
    tarnvale) port=$port_tarnvale pid=$pid_tarnvale ;;
    baseline) port=$port_baseline pid=$pid_baseline ;;
    nginx) port=$port_nginx pid=$pid_nginx ;;
    *) echo "unknown target $t" >&2; exit 2 ;;
    esac
    timeout 120 python3 - "$t" "$port" "$pid" "$clients" <<'PY'
import socket, sys, time

name, port, pid, n = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])

def status(field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0

def read_reply(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise OSError("closed before the head")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise OSError("closed in the body")
        body += chunk
    if not head.startswith(b"HTTP/1.1 200"):
        raise OSError(head.split(b"\r\n")[0].decode())

# The idle daemon first: how often it wakes with nothing to do.
time.sleep(1)
switches = status("voluntary_ctxt_switches")
time.sleep(5)
wakeups = (status("voluntary_ctxt_switches") - switches) / 5
before = status("VmRSS")
# The clients come in batches of 64 (as many as the load runs keep busy): each batch
# connects, sends and reads its replies before the next. The whole set is open within
# a second or two, inside any keep-alive time-out, and no more requests are in flight
# at once than under load, so the pools' reserve is what that load leaves too.
socks = []
while len(socks) < n:
    batch = [socket.create_connection(("127.0.0.1", port), timeout=10)
             for _ in range(min(64, n - len(socks)))]
    for s in batch:
        s.sendall(b"GET /1k.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    for s in batch:
        read_reply(s)
    socks += batch
time.sleep(1)
idle = status("VmRSS")
# The idle connections must still be open: a proxy that closed them would look cheap.
for s in socks[:: max(1, n // 50)]:
    s.setblocking(False)
    try:
        if s.recv(1) == b"":
            raise SystemExit(f"{name}: an idle connection was closed")
    except BlockingIOError:
        pass
per = (idle - before) * 1024 / n
print(f"{name:<9} {before:>8} KiB {idle:>8} KiB {per:>8.0f} B {wakeups:>14.1f}")
for s in socks:
    s.close()
PY
    sleep 1
done
