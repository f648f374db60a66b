#!/usr/bin/env bash
# Builds the daemon if needed and puts it in front of a demo web site: nginx serves
# conf/demo-site on 127.0.0.1:8081, tarnvale listens on 127.0.0.1:8080 with the
# example configuration (conf/tarnvale.conf). Exits 1, with the daemon's own message,
# when tarnvale does not start.
#
# Environment (optional): TARNVALE_DEMO_PORT (8080) and TARNVALE_DEMO_WEB_PORT (8081),
# TARNVALE_DEMO_DIR (/tmp/tarnvale) for its files, TARNVALE_DEMO_BIN to run a built
# daemon instead of building build/tarnvale.
set -euo pipefail
cd "$(dirname "$0")/.."

run_dir=${TARNVALE_DEMO_DIR:-/tmp/tarnvale}
port=${TARNVALE_DEMO_PORT:-8080}
web_port=${TARNVALE_DEMO_WEB_PORT:-8081}
export TARNVALE_PIDFILE=$run_dir/tarnvale.pid
mkdir -p "$run_dir"

bin=${TARNVALE_DEMO_BIN:-}
if [ -z "$bin" ]; then
    if [ ! -x build/tarnvale ]; then
        scripts/install-deps.sh
        cmake -G Ninja -S . -B build >/dev/null
    fi
    if ! out=$(cmake --build build --target tarnvale -j2 2>&1); then
        echo "$out" >&2
        exit 1
    fi
    bin=build/tarnvale
fi

# True while the pid runs; an exited process that nobody has reaped yet does not.
alive() {
    kill -0 "$1" 2>/dev/null && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}

# Stops the process named in a pid file, if it is still running.
stop_pidfile() {
    local file=$1
    if [ -s "$file" ] && alive "$(cat "$file")"; then
        kill "$(cat "$file")"
        for _ in $(seq 50); do alive "$(cat "$file" 2>/dev/null)" || break; sleep 0.1; done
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
        listen 127.0.0.1:$web_port;
        root $PWD/conf/demo-site;
    }
}
NGINX
if ! "$nginx" -p "$web_dir" -c "$web_dir/nginx.conf" -e "$web_dir/error.log"; then
    echo "the demo web site did not start (is port $web_port in use?)" >&2
    exit 1
fi

# The example configuration with this run's ports and log.
conf=$run_dir/tarnvale.conf
sed -e "s|^listen 127.0.0.1 8080|listen 127.0.0.1 $port|" \
    -e "s|^webserver 127.0.0.1 8081|webserver 127.0.0.1 $web_port|" \
    -e "s|^blockurl http://127.0.0.1:8080/|blockurl http://127.0.0.1:$port/|" \
    -e "s|^attacklog /tmp/tarnvale/|attacklog $run_dir/|" \
    -e "s|^errorlog /tmp/tarnvale/|errorlog $run_dir/|" conf/tarnvale.conf >"$conf"

# The daemon forks once it has read its configuration; the forked one keeps the
# standard streams until it has bound its port and opened its log, or has failed. So
# the output is complete, and holds any message of a failure, when the pipe closes.
status=0
out=$("$bin" "$conf" 2>&1 </dev/null) || status=$?
pid=$(cat "$TARNVALE_PIDFILE" 2>/dev/null || true)
if [ "$status" != 0 ] || [ -z "$pid" ] || ! alive "$pid"; then
    [ -n "$out" ] && echo "$out" >&2
    echo "tarnvale did not start; the demo web site is stopped again" >&2
    rm -f "$TARNVALE_PIDFILE"
    stop_pidfile "$web_dir/nginx.pid"
    exit 1
fi
[ -n "$out" ] && echo "$out" >&2
web_pid=$(cat "$web_dir/nginx.pid")

cat <<TEXT
tarnvale is running (pid $pid) on 127.0.0.1:$port, in front of the demo web site
that nginx (pid $web_pid) serves from conf/demo-site on 127.0.0.1:$web_port.

Try:
  curl -i http://127.0.0.1:$port/                        # passes: the demo page, through the firewall
  curl -i "http://127.0.0.1:$port/?id=1%27%20or%201=1--" # blocked: a 302 redirect to the block page
  curl -i http://127.0.0.1:$port/shell.asp/1.jpg         # blocked: a script probe

Attack log:     $run_dir/attack.log
Error log:      $run_dir/error.log
Tracing on/off: kill -USR2 $pid   (trace entries go to the error log)
Reload:         kill -HUP $pid    (after editing $conf)
Stop:           kill \$(cat $TARNVALE_PIDFILE) $web_pid
TEXT
