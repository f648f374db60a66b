#!/usr/bin/env bash
# Builds the daemon if needed and starts it on the example configuration
# (conf/tarnvale.conf: 127.0.0.1:8080 in front of a web server on 127.0.0.1:8081).
set -euo pipefail
cd "$(dirname "$0")/.."

run_dir=/tmp/tarnvale
export TARNVALE_PIDFILE=$run_dir/tarnvale.pid
mkdir -p "$run_dir"

if [ ! -x build/tarnvale ]; then
    scripts/install-deps.sh
    cmake -G Ninja -S . -B build >/dev/null
fi
if ! out=$(cmake --build build --target tarnvale -j2 2>&1); then
    echo "$out" >&2
    exit 1
fi

# A daemon left from an earlier run is stopped first.
if [ -s "$TARNVALE_PIDFILE" ] && kill -0 "$(cat "$TARNVALE_PIDFILE")" 2>/dev/null; then
    kill "$(cat "$TARNVALE_PIDFILE")"
    for _ in $(seq 50); do [ -e "$TARNVALE_PIDFILE" ] || break; sleep 0.1; done
fi
rm -f "$TARNVALE_PIDFILE"

build/tarnvale conf/tarnvale.conf
for _ in $(seq 50); do [ -s "$TARNVALE_PIDFILE" ] && break; sleep 0.1; done
sleep 0.3
pid=$(cat "$TARNVALE_PIDFILE" 2>/dev/null || true)
if [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "tarnvale did not start (is port 8080 in use?)" >&2
    exit 1
fi

cat <<TEXT
tarnvale is running (pid $pid) on 127.0.0.1:8080, in front of 127.0.0.1:8081.

Try:
  curl -i http://127.0.0.1:8080/index.html      # passes the checks (503 until a web server listens on 8081)
  curl -i http://127.0.0.1:8080/shell.asp/1.jpg # blocked: a 302 redirect to the block page

Attack log: $run_dir/attack.log
Tracing on/off: kill -USR1 $pid
Stop:           kill $pid
TEXT
