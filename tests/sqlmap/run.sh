#!/bin/bash
# sqlmap against a deliberately vulnerable application behind the daemon, on
# loopback only. Prints, per run, the injection points sqlmap found and whether its
# probes told it the database; exits 1 when any point was found through the daemon.
#   tests/sqlmap/run.sh path/to/tarnvale [--direct]
# --direct also runs the first case straight at the application, to show that
# sqlmap finds it there (the application is vulnerable; the daemon is what stops it).
set -u
daemon=$1
here=$(cd "$(dirname "$0")" && pwd)
command -v sqlmap >/dev/null || { echo "sqlmap is not installed: skipped"; exit 0; }
work=$(mktemp -d /tmp/tarnvale-sqlmap.XXXXXX)
app_pid=
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
    [ -s "$work/pid" ] && kill "$(cat "$work/pid")" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
app_port=$(free_port)
waf_port=$(free_port)
python3 "$here/vulnapp.py" "$app_port" &
app_pid=$!
cat >"$work/tarnvale.conf" <<CONF
listen 127.0.0.1 $waf_port
user $(id -un)
attacklog $work/attack.log
blockurl http://127.0.0.1:$waf_port/blocked.html
webserver 127.0.0.1 $app_port
CONF
TARNVALE_PIDFILE=$work/pid "$daemon" "$work/tarnvale.conf" || { echo "daemon did not start"; exit 2; }
for _ in $(seq 50); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1',$waf_port),1)" 2>/dev/null && break
    sleep 0.1
done

# One sqlmap run: name, seconds allowed, then sqlmap's own arguments.
found_total=0
revealed_total=0
attempt() {
    local name=$1 limit=$2
    shift 2
    local out="$work/$name.out"
    timeout "$limit" sqlmap --batch --flush-session --disable-coloring --output-dir="$work/sqlmap" \
        --timeout=5 --retries=0 --time-sec=1 --answers="follow=N" "$@" >"$out" 2>&1
    local found revealed
    # A parameter counts once, whether sqlmap only "appears" to have found it or confirmed it.
    found=$(grep -oE "parameter '[^']+' (appears to be|is) '[^']+' injectable" "$out" |
        sed -E "s/parameter '([^']+)'.*/\1/" | sort -u | wc -l)
    if grep -qiE "back-end DBMS (is|could be|:)|looks like the back-end DBMS is" "$out"; then
        revealed=yes
    else
        revealed=no
    fi
    printf '%-34s injection points %d, DBMS revealed %s\n' "$name" "$found" "$revealed"
    found_total=$((found_total + found))
    [ "$revealed" = yes ] && revealed_total=$((revealed_total + 1))
}

base=http://127.0.0.1:$waf_port
if [ "${2:-}" = "--direct" ]; then
    attempt direct-item-no-daemon 60 -u "http://127.0.0.1:$app_port/item?id=1" --level=1 \
        --technique=BEU
    found_total=0
    revealed_total=0
fi
attempt get-number-l1 50 -u "$base/item?id=1" --level=1
attempt get-string-l2-space2comment 50 -u "$base/user?name=alice" --level=2 \
    --tamper=space2comment,randomcase
attempt get-like-l3-charencode 50 -u "$base/search?q=shoe" --level=3 --tamper=charencode,between
attempt get-dquote-l2-versioned 50 -u "$base/page?lang=en" --level=2 \
    --tamper=versionedmorekeywords,space2mysqlblank
attempt get-orderby-l3-percentage 50 -u "$base/list?sort=1" --level=3 --tamper=percentage
attempt post-form-l2-charunicode 50 -u "$base/login" --data="user=alice&pass=x" --level=2 \
    --tamper=charunicodeencode
attempt cookie-l2-space2hash 50 -u "$base/account" --cookie="session=tok-alice" -p session \
    --level=2 --tamper=space2hash,equaltolike
attempt get-number-l3-apostrophemask 50 -u "$base/item?id=1" --level=3 \
    --tamper=apostrophemask,space2morecomment,unionalltounion

blocked=$(grep -c 'SQL Attack:' "$work/attack.log" 2>/dev/null || echo 0)
echo "through the daemon: $found_total injection points found, DBMS revealed in $revealed_total runs, $blocked requests blocked"
[ "$found_total" -eq 0 ]
