#!/usr/bin/env bash
# Builds the Debian package, installs it on this machine, runs the installed daemon
# through the installed wrapper in front of a small back-end on loopback, sends one
# passing and one blocked request through it, stops it, purges the package and checks
# that its files are gone.
#
# Safe on a developer machine: loopback only, bounded waits, its own pid file, and
# everything it started or installed is undone on exit. It refuses to run where a
# tarnvale package is already installed. Needs root (dpkg); skips otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
builddir=${1:-build-pkg}

if [ "$(id -u)" -ne 0 ]; then
    echo "package-test: skipped (needs root to install a package)"
    exit 0
fi
if dpkg-query -W -f='${Status}' tarnvale 2>/dev/null | grep -q 'installed'; then
    echo "package-test: skipped (a tarnvale package is installed already; not touching it)"
    exit 0
fi

tmp=$(mktemp -d /tmp/tarnvale-package-test.XXXXXX)
backend_pid=
default_pidfile=
installed=0
user_existed=0
getent passwd tarnvale >/dev/null && user_existed=1
export TARNVALE_PIDFILE=$tmp/tarnvale.pid

# True while the pid is a running daemon (an exited one may linger as a zombie where
# nothing reaps orphans).
running() {
    [ "$(cat "/proc/$1/comm" 2>/dev/null)" = tarnvale ] &&
        ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}

cleanup() {
    set +e
    for file in "$TARNVALE_PIDFILE" ${default_pidfile:+"$default_pidfile"}; do
        pid=$(cat "$file" 2>/dev/null)
        if [ -n "$pid" ] && running "$pid"; then
            kill -TERM "$pid"
            for _ in $(seq 50); do running "$pid" || break; sleep 0.1; done
        fi
        # The daemon runs as tarnvale and cannot unlink its pid file in /var/run.
        rm -f "$file"
    done
    [ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null
    [ "$installed" = 1 ] && dpkg --purge tarnvale >/dev/null 2>&1
    [ "$user_existed" = 0 ] && getent passwd tarnvale >/dev/null && userdel tarnvale 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT

die() {
    echo "package-test: FAILED: $*" >&2
    exit 1
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to 10 s for a URL to answer.
wait_http() {
    for _ in $(seq 100); do
        curl -s -o /dev/null --max-time 1 "$1" && return 0
        sleep 0.1
    done
    return 1
}

echo "package-test: building the package in $builddir"
# Only the installed programs are built; the tests are not part of the package. The
# build keeps the default prefix (/usr/local): the package installs under /usr all the same.
cmake -G Ninja -S "$src" -B "$builddir" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DTARNVALE_BENCH=OFF >/dev/null
cmake --build "$builddir" -j"$(nproc)" --target tarnvale tarnvale-configtest manpages >/dev/null
(cd "$builddir" && cpack -G DEB -B "$tmp/pkg" >/dev/null)
deb=$(ls "$tmp"/pkg/tarnvale_*.deb)
echo "package-test: installing $(basename "$deb")"
installed=1
dpkg -i "$deb" >/dev/null

for f in /usr/sbin/tarnvale /usr/sbin/tarnvale.sh /usr/sbin/tarnvale-configtest \
    /etc/tarnvale/tarnvale.conf /usr/share/tarnvale/errorpage.html /usr/share/tarnvale/block.html \
    /usr/lib/systemd/system/tarnvale.service /usr/share/doc/tarnvale/examples/single.conf \
    /usr/share/man/man8/tarnvale.8 /usr/share/man/man5/tarnvale.conf.5 \
    /etc/logrotate.d/tarnvale; do
    [ -e "$f" ] || die "$f was not installed"
done
dpkg -L tarnvale | grep -q '^/usr/local' && die "the package installed files under /usr/local"
# The package carries the version of the daemon it holds.
announced=$(/usr/sbin/tarnvale -v 2>&1 | sed -n 's/^tarnvale version //p')
packaged=$(dpkg-query -W -f='${Version}' tarnvale)
[ -n "$announced" ] && [ "$announced" = "$packaged" ] ||
    die "the package is version $packaged, its daemon says ${announced:-nothing}"
grep -qx 'ExecStart=/usr/sbin/tarnvale.sh start' /usr/lib/systemd/system/tarnvale.service ||
    die "the systemd unit does not start /usr/sbin/tarnvale.sh"
grep -qx /etc/tarnvale/tarnvale.conf /var/lib/dpkg/info/tarnvale.conffiles ||
    die "the configuration is not a conffile"
[ "$(stat -c %U /var/log/tarnvale)" = tarnvale ] || die "/var/log/tarnvale does not belong to tarnvale"

# The back-end: a static file server on loopback.
mkdir -p "$tmp/site"
echo "hello from the back-end" >"$tmp/site/index.html"
backend_port=$(free_port)
python3 -m http.server "$backend_port" --bind 127.0.0.1 --directory "$tmp/site" \
    >"$tmp/backend.log" 2>&1 &
backend_pid=$!
wait_http "http://127.0.0.1:$backend_port/index.html" || die "the back-end did not start"

port=$(free_port)
log=/var/log/tarnvale/package-test.log
cat >"$tmp/tarnvale.conf" <<EOF
listen 127.0.0.1 $port
webserver 127.0.0.1 $backend_port
user tarnvale
attacklog $log
errorpage /usr/share/tarnvale/errorpage.html
blockurl http://127.0.0.1:$port/block.html
EOF

/usr/sbin/tarnvale.sh configtest "$tmp/tarnvale.conf" >/dev/null || die "configtest refused the configuration"
TARNVALE_START_TIMEOUT=20 /usr/sbin/tarnvale.sh start "$tmp/tarnvale.conf" ||
    die "the wrapper could not start the daemon"
/usr/sbin/tarnvale.sh status >/dev/null || die "status does not see the daemon"

body=$(curl -s --max-time 10 "http://127.0.0.1:$port/index.html") || die "the passing request failed"
[ "$body" = "hello from the back-end" ] || die "unexpected reply to the passing request: $body"

headers=$(curl -s --max-time 10 -D - -o /dev/null "http://127.0.0.1:$port/.htaccess") ||
    die "the blocked request failed"
grep -q '^HTTP/1.1 302' <<<"$headers" || die "the probe was not blocked: $headers"
grep -q "^Location: http://127.0.0.1:$port/block.html" <<<"$headers" || die "wrong redirect: $headers"

# The attack log is written by its own thread.
for _ in $(seq 50); do
    grep -q 'CGI Attack:' "$log" 2>/dev/null && break
    sleep 0.1
done
grep -q 'CGI Attack:' "$log" || die "no attack record in $log"

/usr/sbin/tarnvale.sh stop >/dev/null || die "the wrapper could not stop the daemon"
[ ! -e "$TARNVALE_PIDFILE" ] || die "the pid file remains after stop"
if curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/"; then
    die "the port still answers after stop"
fi

# An upgrade of a running install (the same package again) reloads the daemon: the
# new binary serves on the same port, the old process ends, and no process is left
# running a deleted file. It uses the default pid file, as the maintainer scripts do,
# only when no other daemon claims it.
if [ ! -e /var/run/tarnvale.pid ]; then
    default_pidfile=/var/run/tarnvale.pid
    # The process a reload starts runs as the configured user and must read the file.
    chmod 0755 "$tmp"
    chmod 0644 "$tmp/tarnvale.conf"
    env -u TARNVALE_PIDFILE /usr/sbin/tarnvale.sh start "$tmp/tarnvale.conf" >/dev/null ||
        die "the wrapper could not start the daemon with the default pid file"
    old=$(cat "$default_pidfile")
    dpkg -i "$deb" >/dev/null || die "the upgrade failed"
    new=$(cat "$default_pidfile")
    [ "$new" != "$old" ] || die "the upgrade did not reload the running daemon"
    for _ in $(seq 100); do running "$old" || break; sleep 0.1; done
    running "$old" && die "the old process still runs after the upgrade"
    case $(readlink "/proc/$new/exe") in *deleted*) die "the new process runs a deleted binary" ;; esac
    body=$(curl -s --max-time 10 "http://127.0.0.1:$port/index.html") || die "no reply after the upgrade"
    [ "$body" = "hello from the back-end" ] || die "unexpected reply after the upgrade: $body"
    env -u TARNVALE_PIDFILE /usr/sbin/tarnvale.sh stop >/dev/null || die "cannot stop after the upgrade"
    default_pidfile=
fi

# The unit must be one that systemd accepts, where its checker is at hand.
if command -v systemd-analyze >/dev/null 2>&1; then
    systemd-analyze verify /usr/lib/systemd/system/tarnvale.service 2>"$tmp/verify" ||
        die "systemd-analyze rejects the unit: $(cat "$tmp/verify")"
fi
[ -f /etc/logrotate.d/tarnvale ] || die "no logrotate file"
if command -v logrotate >/dev/null 2>&1; then
    logrotate --debug /etc/logrotate.d/tarnvale >"$tmp/logrotate" 2>&1 ||
        die "logrotate rejects its file: $(cat "$tmp/logrotate")"
fi

# Removal must stop a running daemon, found through the default pid file, which the
# test uses only when no other daemon claims it.
if [ -e /var/run/tarnvale.pid ]; then
    echo "package-test: /var/run/tarnvale.pid exists; not checking that removal stops the daemon"
    dpkg --purge tarnvale >/dev/null
else
    default_pidfile=/var/run/tarnvale.pid
    env -u TARNVALE_PIDFILE /usr/sbin/tarnvale.sh start "$tmp/tarnvale.conf" >/dev/null ||
        die "the wrapper could not start the daemon with the default pid file"
    pid=$(cat "$default_pidfile")
    dpkg --purge tarnvale >/dev/null # prerm must ignore the TARNVALE_PIDFILE of this script
    for _ in $(seq 50); do running "$pid" || break; sleep 0.1; done
    running "$pid" && die "removing the package left the daemon running"
    [ ! -e "$default_pidfile" ] || die "the default pid file remains after removal"
fi
installed=0
for f in /usr/sbin/tarnvale /usr/sbin/tarnvale.sh /usr/sbin/tarnvale-configtest /etc/tarnvale \
    /usr/share/tarnvale /usr/lib/systemd/system/tarnvale.service /usr/share/doc/tarnvale \
    /usr/share/man/man8/tarnvale.8 /usr/share/man/man5/tarnvale.conf.5 /var/log/tarnvale; do
    [ ! -e "$f" ] || die "$f remains after purge"
done
echo "package-test: passed"
