#!/usr/bin/env bash
# Builds the daemon if needed and puts it in front of a demo web site: nginx serves
# conf/demo-site on 127.0.0.1:8081, tarnvale listens on 127.0.0.1:8080 with the
# example configuration (conf/tarnvale.conf).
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

# Stops the process named in a pid file, if it is still running.
stop_pidfile() {
    local file=$1
    if [ -s "$file" ] && kill -0 "$(cat "$file")" 2>/dev/null; then
        kill "$(cat "$file")"
        for _ in $(seq 50); do kill -0 "$(cat "$file" 2>/dev/null)" 2>/dev/null || break; sleep 0.1; done
    fi
    rm -f "$file"
}

# Processes left from an earlier run are stopped first.
stop_pidfile "$TARNVALE_PIDFILE"
web_dir=$run_dir/web
stop_pidfile "$web_dir/nginx.pid"

# The demo web site: nginx on 127.0.0.1:8081 serving conf/demo-site.
nginx=$(command -v nginx || echo /usr/sbin/nginx)
if [ ! -x "$nginx" ]; then
    scripts/install-deps.sh
fi
mkdir -p "$web_dir"
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user $(id -un) $(id -gn);"
cat >"$web_dir/nginx.conf" <<NGINX
$user_line
worker_processes 1;
pid $web_dir/nginx.pid;
error_log $web_dir/error.log;
events { worker_connections 64; }
http {
    access_log $web_dir/access.log;
    client_body_temp_path $web_dir/body;
    proxy_temp_path $web_dir/proxy;
    fastcgi_temp_path $web_dir/fastcgi;
    uwsgi_temp_path $web_dir/uwsgi;
    scgi_temp_path $web_dir/scgi;
    default_type text/html;
    server {
        listen 127.0.0.1:8081;
        root $PWD/conf/demo-site;
    }
}
NGINX
if ! "$nginx" -p "$web_dir" -c "$web_dir/nginx.conf" -e "$web_dir/error.log"; then
    echo "the demo web site did not start (is port 8081 in use?)" >&2
    exit 1
fi

build/tarnvale conf/tarnvale.conf
for _ in $(seq 50); do [ -s "$TARNVALE_PIDFILE" ] && break; sleep 0.1; done
sleep 0.3
pid=$(cat "$TARNVALE_PIDFILE" 2>/dev/null || true)
if [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "tarnvale did not start (is port 8080 in use?)" >&2
    stop_pidfile "$web_dir/nginx.pid"
    exit 1
fi
web_pid=$(cat "$web_dir/nginx.pid")

cat <<TEXT
tarnvale is running (pid $pid) on 127.0.0.1:8080, in front of the demo web site
that nginx (pid $web_pid) serves from conf/demo-site on 127.0.0.1:8081.

Try:
  curl -i http://127.0.0.1:8080/                        # passes: the demo page, through the firewall
  curl -i "http://127.0.0.1:8080/?id=1%27%20or%201=1--" # blocked: a 302 redirect to the block page
  curl -i http://127.0.0.1:8080/shell.asp/1.jpg         # blocked: a script probe

Attack log:     $run_dir/attack.log
Tracing on/off: kill -USR1 $pid   (trace entries go to the attack log)
Stop:           kill $pid $web_pid
TEXT
