#!/usr/bin/env bash
# Builds the Debian package, checks it with lintian, installs it on this machine,
# runs the installed daemon through the installed wrapper in front of a small
# back-end on loopback, sends one passing and one blocked request through it, stops
# it. Then runs it from the installed configuration with a pid file of its own
# choosing, as an operator would: a forced log rotation, an upgrade under load, an
# upgrade with a key kept in the group ssl-cert, an upgrade refused for a broken
# configuration, and removal must all find it. Finally purges the package and checks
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
system_pidfile=/run/tarnvale/tarnvale.pid
made_rundir=0
load_pid=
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
    [ -n "$load_pid" ] && : >"$tmp/load-done" && wait "$load_pid"
    for file in "$TARNVALE_PIDFILE" "$system_pidfile"; do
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
    [ "$made_rundir" = 1 ] && rmdir /run/tarnvale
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
# lintian's errors and warnings fail the test; a tag kept on purpose is overridden,
# with its reason, in packaging/debian/lintian-overrides.
if command -v lintian >/dev/null 2>&1; then
    lintian --fail-on error,warning "$deb" >"$tmp/lintian" 2>&1 ||
        die "lintian: $(grep -v '^running with root' "$tmp/lintian")"
else
    echo "package-test: lintian is not installed; the package is not checked by it"
fi
echo "package-test: installing $(basename "$deb")"
installed=1
dpkg -i "$deb" >/dev/null

for f in /usr/sbin/tarnvale /usr/sbin/tarnvale.sh /usr/sbin/tarnvale-configtest \
    /etc/tarnvale/tarnvale.conf /usr/share/tarnvale/errorpage.html /usr/share/tarnvale/block.html \
    /usr/lib/systemd/system/tarnvale.service /usr/share/doc/tarnvale/examples/single.conf \
    /usr/share/man/man8/tarnvale.8.gz /usr/share/man/man5/tarnvale.conf.5.gz \
    /usr/share/doc/tarnvale/copyright /usr/share/doc/tarnvale/changelog.gz \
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

# From here on the daemon runs as an operator runs it: from the installed
# configuration, with a pid file of its own choosing, so that every maintainer script
# and logrotate must find it through the configuration's pid directive. The caller's
# TARNVALE_PIDFILE stays exported on purpose: the scripts must ignore it.
[ ! -e "$system_pidfile" ] || die "$system_pidfile exists; another daemon may use it"
[ -d /run/tarnvale ] || { mkdir -m 0755 /run/tarnvale && made_rundir=1; }
tls_port=$(free_port)
system_conf() {
    cat <<EOF
listen 127.0.0.1 $port
webserver 127.0.0.1 $backend_port
user tarnvale
pid $system_pidfile
attacklog /var/log/tarnvale/attack.log
accesslog /var/log/tarnvale/access.log
errorpage /usr/share/tarnvale/errorpage.html
blockurl http://127.0.0.1:$port/block.html
EOF
}
system_conf >/etc/tarnvale/tarnvale.conf
wrapper() { env -u TARNVALE_PIDFILE /usr/sbin/tarnvale.sh "$@"; }
wrapper start >/dev/null || die "the wrapper could not start the daemon from the installed configuration"
[ -s "$system_pidfile" ] || die "the daemon did not write $system_pidfile"
[ ! -e /var/run/tarnvale.pid ] || die "the daemon wrote /var/run/tarnvale.pid despite its pid directive"

# Waits up to 5 s for a file to hold a text.
wait_grep() {
    for _ in $(seq 50); do
        grep -q -- "$1" "$2" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# A forced rotation makes the daemon reopen its logs: what it writes afterwards lands
# in the new files, not in the rotated ones.
curl -s -o /dev/null --max-time 10 "http://127.0.0.1:$port/index.html?before-rotation"
curl -s -o /dev/null --max-time 10 "http://127.0.0.1:$port/.htaccess"
wait_grep before-rotation /var/log/tarnvale/access.log || die "no access log line before rotation"
wait_grep 'CGI Attack:' /var/log/tarnvale/attack.log || die "no attack record before rotation"
logrotate --force --state "$tmp/logrotate.state" /etc/logrotate.d/tarnvale >"$tmp/logrotate" 2>&1 ||
    die "the forced rotation failed: $(cat "$tmp/logrotate")"
[ -e /var/log/tarnvale/access.log.1 ] || die "logrotate did not rotate the access log"
curl -s -o /dev/null --max-time 10 "http://127.0.0.1:$port/index.html?after-rotation"
curl -s -o /dev/null --max-time 10 "http://127.0.0.1:$port/.htaccess?after-rotation"
wait_grep after-rotation /var/log/tarnvale/access.log ||
    die "the daemon did not reopen the access log: $(grep -l after-rotation /var/log/tarnvale/* 2>&1)"
wait_grep after-rotation /var/log/tarnvale/attack.log || die "the daemon did not reopen the attack log"

# An upgrade of a running install (the same package again) under load reloads the
# daemon: the new binary serves on the same port, the old process ends, no request
# fails, and no process is left running a deleted file.
upgrade() {
    old=$(cat "$system_pidfile")
    "$@" >"$tmp/dpkg" 2>&1 || die "the upgrade failed: $(cat "$tmp/dpkg")"
    new=$(cat "$system_pidfile")
    [ "$new" != "$old" ] || die "the upgrade did not replace the running daemon: $(cat "$tmp/dpkg")"
    for _ in $(seq 100); do running "$old" || break; sleep 0.1; done
    running "$old" && die "the old process still runs after the upgrade"
    case $(readlink "/proc/$new/exe") in *deleted*) die "the new process runs a deleted binary" ;; esac
    dpkg-query -W -f='${Status}' tarnvale | grep -qx 'install ok installed' ||
        die "the package is not installed after the upgrade: $(dpkg-query -W -f='${Status}' tarnvale)"
}
: >"$tmp/load"
(
    while [ ! -e "$tmp/load-done" ]; do
        curl -s -o /dev/null -w '%{http_code}\n' --max-time 10 "http://127.0.0.1:$port/index.html" \
            >>"$tmp/load" || true
    done
) &
load_pid=$!
upgrade dpkg -i "$deb"
sleep 0.5
: >"$tmp/load-done"
wait "$load_pid"
load_pid=
[ -s "$tmp/load" ] || die "no request was sent during the upgrade"
grep -qvx 200 "$tmp/load" &&
    die "requests failed during the upgrade: $(sort "$tmp/load" | uniq -c | tr '\n' ' ')"
echo "package-test: $(wc -l <"$tmp/load") requests during the upgrade, all answered"

# A key kept as Debian keeps them, group ssl-cert, mode 0640, which the package's
# user may read through that group. The daemon's keeper starts the reload with the
# rights to read it, so the upgrade reloads: no restart, no dropped client.
if getent group ssl-cert >/dev/null; then
    id -nG tarnvale | tr ' ' '\n' | grep -qx ssl-cert || die "the package did not add tarnvale to ssl-cert"
    install -d -m 0755 "$tmp/ssl"
    install -d -m 0710 -g ssl-cert "$tmp/ssl/private"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
        -keyout "$tmp/ssl/private/key.pem" -out "$tmp/ssl/cert.pem" >/dev/null 2>&1 ||
        die "openssl could not make a test certificate"
    chgrp ssl-cert "$tmp/ssl/private/key.pem"
    chmod 0640 "$tmp/ssl/private/key.pem"
    chmod 0644 "$tmp/ssl/cert.pem"
    { system_conf; echo "listen 127.0.0.1 $tls_port ssl"; echo "ssl_certificate $tmp/ssl/cert.pem"
      echo "ssl_certificate_key $tmp/ssl/private/key.pem"; } >/etc/tarnvale/tarnvale.conf
    wrapper restart >/dev/null || die "the daemon did not restart with the key"
    upgrade dpkg -i "$deb"
    grep -q 'reload failed; restarting' "$tmp/dpkg" &&
        die "the reload at upgrade could not read the key: $(cat "$tmp/dpkg")"
    echo "package-test: the upgrade reloaded the daemon with the key"
    body=$(curl -sk --max-time 10 "https://127.0.0.1:$tls_port/index.html") ||
        die "no TLS reply after the upgrade"
    [ "$body" = "hello from the back-end" ] || die "unexpected TLS reply after the upgrade: $body"
else
    echo "package-test: no group ssl-cert here; not checking a key kept in it"
fi

# A configuration with errors fails the upgrade loudly and leaves the daemon serving;
# once it is fixed, finishing the configuration reloads.
cp /etc/tarnvale/tarnvale.conf "$tmp/good.conf"
echo "listen 127.0.0.1 $port" >>/etc/tarnvale/tarnvale.conf
old=$(cat "$system_pidfile")
if dpkg -i "$deb" >"$tmp/dpkg" 2>&1; then
    die "the upgrade succeeded with a configuration that start-up refuses"
fi
grep -q 'has errors' "$tmp/dpkg" || die "the failed upgrade does not say why: $(cat "$tmp/dpkg")"
running "$old" || die "the failed upgrade stopped the daemon"
body=$(curl -s --max-time 10 "http://127.0.0.1:$port/index.html") || die "no reply after the failed upgrade"
cp "$tmp/good.conf" /etc/tarnvale/tarnvale.conf
upgrade dpkg --configure tarnvale

# The unit must be one that systemd accepts, where its checker is at hand.
if command -v systemd-analyze >/dev/null 2>&1; then
    systemd-analyze verify /usr/lib/systemd/system/tarnvale.service 2>"$tmp/verify" ||
        die "systemd-analyze rejects the unit: $(cat "$tmp/verify")"
fi

# A rotation while the daemon is stopped has nothing to reopen, and is no error.
wrapper stop >/dev/null || die "the wrapper could not stop the daemon"
logrotate --force --state "$tmp/logrotate.state" /etc/logrotate.d/tarnvale >"$tmp/logrotate" 2>&1 ||
    die "the forced rotation failed with the daemon stopped: $(cat "$tmp/logrotate")"
wrapper start >/dev/null || die "the wrapper could not start the daemon again"

# Removal stops the running daemon, found through the configuration's pid directive.
pid=$(cat "$system_pidfile")
dpkg --purge tarnvale >"$tmp/dpkg" 2>&1 || die "the removal failed: $(cat "$tmp/dpkg")"
installed=0
for _ in $(seq 50); do running "$pid" || break; sleep 0.1; done
running "$pid" && die "removing the package left the daemon running"
[ ! -e "$system_pidfile" ] || die "the pid file remains after removal"
for f in /usr/sbin/tarnvale /usr/sbin/tarnvale.sh /usr/sbin/tarnvale-configtest /etc/tarnvale \
    /usr/share/tarnvale /usr/lib/systemd/system/tarnvale.service /usr/share/doc/tarnvale \
    /usr/share/man/man8/tarnvale.8.gz /usr/share/man/man5/tarnvale.conf.5.gz /var/log/tarnvale; do
    [ ! -e "$f" ] || die "$f remains after purge"
done
echo "package-test: passed"
