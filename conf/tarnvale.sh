#!/bin/bash
# Starts, stops and checks the tarnvale daemon.
#
#   tarnvale.sh start [CONF]      start the daemon and wait until it listens
#   tarnvale.sh stop              stop it (SIGTERM) and wait until it has exited
#   tarnvale.sh restart [CONF]    stop, then start
#   tarnvale.sh status            tell whether it runs
#   tarnvale.sh reload            test the configuration, then apply it without dropping
#                                 a connection (SIGHUP) and report the outcome
#   tarnvale.sh reopen            reopen the log files, after log rotation (SIGUSR1)
#   tarnvale.sh configtest [CONF] read the configuration as the daemon would, start nothing
#   tarnvale.sh trace             switch the trace messages of the log on or off (SIGUSR2)
#                                 and say which it is now
#
# Environment (all optional):
#   TARNVALE_BIN            the daemon; default: next to this script, then PATH, then /usr/sbin
#   TARNVALE_CONFIGTEST     the configuration checker; default: next to the daemon, then PATH
#   TARNVALE_CONF           configuration file when none is given; default below
#   TARNVALE_PIDFILE        pid file, read by the daemon too; default: the pid directive
#                           of the configuration, else /var/run/tarnvale.pid
#   TARNVALE_NOFILE         descriptor limit to start with; default 65536 (or the hard limit)
#   TARNVALE_START_TIMEOUT  seconds to wait for start-up; default 30
#   TARNVALE_STOP_TIMEOUT   seconds to wait for the daemon to exit; default 30
#   TARNVALE_RELOAD_TIMEOUT seconds to wait for a reload's outcome; default 60
#
# Exit statuses follow the usual init-script rules: 0 success (also for starting a
# running daemon or stopping a stopped one), 1 failure, 2 bad usage, 5 daemon not
# installed, 6 configuration missing or invalid, 7 not running (reload, reopen,
# trace); status gives 0 running, 1 dead with a pid file left, 3 not running.

DEFAULT_CONF=/etc/tarnvale/tarnvale.conf

here=$(cd "$(dirname "$0")" && pwd)
CONF=${TARNVALE_CONF:-$DEFAULT_CONF}

say() { printf '%s\n' "$*"; }
fail() { printf 'tarnvale.sh: %s\n' "$*" >&2; }

usage() {
    say "Usage: $(basename "$0") {start [CONF]|stop|restart [CONF]|status|reload|reopen|configtest [CONF]|trace}" >&2
    return 2
}

find_bin() {
    if [ -n "${TARNVALE_BIN:-}" ]; then
        BIN=$TARNVALE_BIN
    elif [ -x "$here/tarnvale" ]; then
        BIN=$here/tarnvale
    else
        BIN=$(command -v tarnvale 2>/dev/null) || BIN=/usr/sbin/tarnvale
    fi
    # The kernel keeps the first 15 bytes of the program name; that is what a pid
    # from the pid file must show to count as this daemon.
    NAME=$(basename "$BIN" | cut -c1-15)
}

find_configtest() {
    if [ -n "${TARNVALE_CONFIGTEST:-}" ]; then
        CHECKER=$TARNVALE_CONFIGTEST
    elif [ -x "$(dirname "$BIN")/tarnvale-configtest" ]; then
        CHECKER=$(dirname "$BIN")/tarnvale-configtest
    else
        CHECKER=$(command -v tarnvale-configtest 2>/dev/null) || CHECKER=/usr/sbin/tarnvale-configtest
    fi
}

# The last value of a directive in a configuration file, as the daemon's reader takes
# it (first word after the name, a double-quoted word without its quotes).
directive_of() {
    [ -r "$2" ] || return 0
    awk -v name="$1" '$1 == name && NF >= 2 { v = $2 } END { gsub(/^"|"$/, "", v); print v }' "$2"
}

# The file the daemon writes its own messages to (reload, tracing): the errorlog when
# the configuration has one, else the attacklog.
message_log() {
    l=$(directive_of errorlog "$1")
    [ -n "$l" ] || l=$(directive_of attacklog "$1")
    printf '%s\n' "$l"
}

# The pid file: the environment's, else the configuration's pid directive, else the
# daemon's default. The daemon finds the same file by the same rules.
find_pidfile() {
    PIDFILE=${TARNVALE_PIDFILE:-$(directive_of pid "${1:-$CONF}")}
    PIDFILE=${PIDFILE:-/var/run/tarnvale.pid}
}

# The configuration file the running daemon was started with (its first argument).
running_conf() {
    tr '\0' '\n' <"/proc/$1/cmdline" 2>/dev/null | sed -n 2p
}

# Size of a file in bytes, 0 when there is none.
file_size() {
    stat -c %s "$1" 2>/dev/null || echo 0
}

is_number() {
    case $1 in '' | *[!0-9]*) return 1 ;; esac
}

# Sets PID from the pid file; fails when there is no usable pid file.
read_pid() {
    PID=
    [ -r "$PIDFILE" ] || return 1
    read -r PID <"$PIDFILE" 2>/dev/null
    is_number "$PID" || { PID=; return 1; }
}

# True when the pid is a live (not zombie) process of this daemon; a pid that the
# system has handed to another program since does not count.
is_tarnvale() {
    if [ -d /proc/self ]; then
        [ -r "/proc/$1/status" ] || return 1
        comm=$(cat "/proc/$1/comm" 2>/dev/null)
        [ "$comm" = "$NAME" ] || return 1
        ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
    else
        kill -0 "$1" 2>/dev/null
    fi
}

running() {
    read_pid && is_tarnvale "$PID"
}

# The port of the first listen directive, or 80 when there is none, as the daemon
# reads it: a plus sign may lead, and digits end at the first other character.
listen_port() {
    awk '$1 == "listen" && NF >= 3 {
             p = $3; gsub(/^["\047]/, "", p)
             if (match(p, /^\+?[0-9]+/)) { print substr(p, RSTART, RLENGTH) + 0; found = 1; exit }
         }
         END { if (!found) print 80 }' "$1"
}

# True when some socket listens on the TCP port (IPv4 or IPv6). Reads the kernel's
# socket tables, so it needs no client tool and sends nothing.
port_listening() {
    [ -r /proc/net/tcp ] || return 0
    hex=$(printf ':%04X' "$1")
    cat /proc/net/tcp /proc/net/tcp6 2>/dev/null |
        awk -v p="$hex" '$4 == "0A" && substr($2, length($2) - 4) == p { f = 1 } END { exit !f }'
}

# Raises the descriptor limit: it decides how many clients the daemon serves at once.
# Root may raise the hard limit too; otherwise the hard limit is the ceiling.
raise_nofile() {
    want=${TARNVALE_NOFILE:-65536}
    is_number "$want" || { fail "TARNVALE_NOFILE must be a number, not $want"; return 1; }
    hard=$(ulimit -Hn)
    if [ "$hard" != unlimited ] && [ "$want" -gt "$hard" ]; then
        ulimit -Hn "$want" 2>/dev/null || want=$hard
    fi
    ulimit -Sn "$want" 2>/dev/null || fail "cannot raise the descriptor limit to $want"
    return 0
}

# Waits up to $2 tenths of a second for the function $1 to succeed.
wait_for() {
    n=0
    while ! "$1"; do
        [ "$n" -ge "$2" ] && return 1
        sleep 0.1
        n=$((n + 1))
    done
}

start_finished() { [ -e "$tmp/done" ]; }
port_up() { port_listening "$port"; }
daemon_gone() { ! is_tarnvale "$PID"; }

do_configtest() {
    conf=${1:-$CONF}
    find_configtest
    [ -x "$CHECKER" ] || { fail "$CHECKER not found or not executable"; return 5; }
    # The same limit as a start, so the capacity figures it prints are the real ones.
    raise_nofile || return 1
    "$CHECKER" "$conf"
}

do_start() {
    conf=${1:-$CONF}
    [ -x "$BIN" ] || { fail "$BIN not found or not executable"; return 5; }
    [ -r "$conf" ] || { fail "cannot read configuration $conf"; return 6; }
    if running; then
        say "tarnvale is already running (pid $PID)"
        return 0
    fi
    # A pid file whose process is gone is left over from a crash or a failed start.
    [ -n "$PID" ] && rm -f "$PIDFILE"
    raise_nofile || return 1
    timeout=${TARNVALE_START_TIMEOUT:-30}
    is_number "$timeout" || { fail "TARNVALE_START_TIMEOUT must be a number"; return 1; }

    tmp=$(mktemp -d "${TMPDIR:-/tmp}/tarnvale.XXXXXX") || return 1
    # The daemon reads its configuration before it forks, so its first process ends
    # at once, with status 1 on a configuration error. The forked daemon keeps the
    # standard streams until it has bound its sockets and opened its log, then points
    # them at /dev/null: the pipe reaches end of file exactly when start-up has
    # finished or failed, and carries the daemon's own messages.
    { "$BIN" "$conf" 2>&1; echo $? >"$tmp/status"; } </dev/null |
        { cat >"$tmp/output"; : >"$tmp/done"; } &
    if ! wait_for start_finished $((timeout * 10)); then
        read_pid && is_tarnvale "$PID" && kill -TERM "$PID" 2>/dev/null
        fail "tarnvale did not finish starting within $timeout seconds; stopped it"
        cat "$tmp/output" >&2
        rm -rf "$tmp"
        return 1
    fi
    status=$(cat "$tmp/status" 2>/dev/null)
    output=$(cat "$tmp/output")
    rm -rf "$tmp"

    if [ -n "$status" ] && [ "$status" != 0 ]; then
        [ -n "$output" ] && say "$output" >&2
        fail "configuration $conf was not accepted"
        return 6
    fi
    # Once the streams are released a failed daemon has already exited; a live one
    # has bound its port.
    port=$(listen_port "$conf")
    if read_pid && is_tarnvale "$PID" && wait_for port_up 50; then
        [ -n "$output" ] && say "$output" >&2
        say "tarnvale started (pid $PID, port $port, descriptor limit $(ulimit -Sn))"
        return 0
    fi
    if [ -z "$PID" ] && [ -z "$output" ] && wait_for port_up 50; then
        say "tarnvale started (port $port; no pid file at $PIDFILE, so stop will not find it)"
        return 0
    fi
    [ -n "$PID" ] && ! is_tarnvale "$PID" && rm -f "$PIDFILE"
    if [ -n "$output" ]; then
        fail "tarnvale failed to start: $output"
    else
        fail "tarnvale failed to start: nothing listens on port $port"
    fi
    return 1
}

do_stop() {
    if ! read_pid; then
        say "tarnvale is not running"
        return 0
    fi
    if ! is_tarnvale "$PID"; then
        rm -f "$PIDFILE"
        say "tarnvale is not running (removed the stale pid file)"
        return 0
    fi
    timeout=${TARNVALE_STOP_TIMEOUT:-30}
    is_number "$timeout" || { fail "TARNVALE_STOP_TIMEOUT must be a number"; return 1; }
    kill -TERM "$PID" || { fail "cannot signal pid $PID"; return 1; }
    if ! wait_for daemon_gone $((timeout * 10)); then
        fail "tarnvale (pid $PID) has not exited within $timeout seconds"
        return 1
    fi
    stopped=$PID
    # A daemon running as an unprivileged user cannot unlink its pid file in a
    # directory that belongs to root.
    if read_pid && ! is_tarnvale "$PID"; then
        rm -f "$PIDFILE"
    fi
    say "tarnvale stopped (pid $stopped)"
    return 0
}

do_status() {
    if read_pid; then
        if is_tarnvale "$PID"; then
            say "tarnvale is running (pid $PID)"
            return 0
        fi
        say "tarnvale is not running, but its pid file $PIDFILE remains"
        return 1
    fi
    say "tarnvale is not running"
    return 3
}

# Lines of the log written after the offset that hold the pattern.
log_since() {
    [ -n "$1" ] && [ -r "$1" ] || return 0
    tail -c +"$(($2 + 1))" "$1" 2>/dev/null | grep -a -e "$3" || true
}

do_trace() {
    if ! running; then
        say "tarnvale is not running"
        return 7
    fi
    log=$(message_log "$(running_conf "$PID")")
    before=$(file_size "$log")
    kill -USR2 "$PID" || return 1
    if [ -z "$log" ]; then
        say "tarnvale (pid $PID): tracing switched, but there is no attacklog to trace to"
        return 0
    fi
    n=0
    while [ "$n" -lt 30 ]; do
        state=$(log_since "$log" "$before" ' - tracing o[nf]*$' | tail -n 1 | sed 's/.* - tracing //')
        if [ -n "$state" ]; then
            say "tarnvale (pid $PID): tracing is now $state (log $log)"
            return 0
        fi
        sleep 0.1
        n=$((n + 1))
    done
    say "tarnvale (pid $PID): tracing switched; its state did not show in $log"
}

do_reopen() {
    if ! running; then
        say "tarnvale is not running"
        return 7
    fi
    kill -USR1 "$PID" || return 1
    say "tarnvale (pid $PID): log files reopened"
}

pid_moved() { read_pid && [ "$PID" != "$old" ] && is_tarnvale "$PID"; }

# The running daemon reads its own configuration file again; the file is tested first,
# so that its errors show here. A new process takes over the listening sockets; the
# old one finishes its connections and ends.
do_reload() {
    if ! running; then
        say "tarnvale is not running"
        return 7
    fi
    old=$PID
    conf=$(running_conf "$old")
    [ -n "$conf" ] || conf=$CONF
    if ! out=$("$BIN" -t "$conf" 2>&1); then
        say "$out" >&2
        fail "configuration $conf has errors; the running one stays (pid $old)"
        return 6
    fi
    timeout=${TARNVALE_RELOAD_TIMEOUT:-60}
    is_number "$timeout" || { fail "TARNVALE_RELOAD_TIMEOUT must be a number"; return 1; }
    log=$(message_log "$conf")
    before=$(file_size "$log")
    kill -HUP "$old" || { fail "cannot signal pid $old"; return 1; }
    n=0
    while [ "$n" -lt $((timeout * 10)) ]; do
        if pid_moved; then
            say "tarnvale reloaded (pid $PID); pid $old finishes its connections and ends"
            return 0
        fi
        failed=$(log_since "$log" "$before" 'reload failed: ')
        if [ -n "$failed" ] && printf '%s\n' "$failed" | grep -q 'configuration stays'; then
            printf '%s\n' "$failed" | sed 's/^.* - reload failed: //' >&2
            fail "reload failed; the running configuration stays (pid $old)"
            return 1
        fi
        sleep 0.1
        n=$((n + 1))
    done
    fail "no outcome of the reload within $timeout seconds${log:+; see $log}"
    return 1
}

find_bin
command=${1:-}
[ $# -gt 0 ] && shift
find_pidfile "${1:-}"
case $command in
start) do_start "$@" ;;
stop) do_stop ;;
restart) do_stop && do_start "$@" ;;
status) do_status ;;
reload) do_reload ;;
reopen) do_reopen ;;
configtest) do_configtest "$@" ;;
trace) do_trace ;;
*) usage ;;
esac
