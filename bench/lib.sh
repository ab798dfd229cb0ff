# shellcheck shell=bash
# Helpers shared by the benchmark scripts (sourced, never run): the tools they need, dorvane and
# nginx processes of their own on loopback, and the figures they print.
#
# Progress goes to standard error, figures to standard output. When BENCH_SUMMARY names a file,
# every figure is also appended to it as "name|value|goal|verdict" (bench/run-all prints that file
# as the closing table).
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BENCH_ROOT=$(cd "$BENCH_DIR/.." && pwd)
DORVANE_BIN=$(realpath -m "${DORVANE_BIN:-$BENCH_ROOT/build-release/dorvane}")
TESTDC_SCRIPTS=${TESTDC_SCRIPTS:-$BENCH_ROOT/../shared/testdc}

say() { printf '%s: %s\n' "${BENCH_NAME:-bench}" "$*" >&2; }
die() { say "$*"; exit 1; }

# need_tools CMD:PACKAGE ... installs the Debian packages of the commands that are missing. The
# package lists are refreshed only when a package has no install candidate.
need_tools() {
    local pair missing=() p cand update=0
    for pair in "$@"; do
        command -v "${pair%%:*}" >/dev/null 2>&1 || missing+=("${pair#*:}")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    [ "$(id -u)" -eq 0 ] || die "missing packages: ${missing[*]}; run as root to install them"
    export DEBIAN_FRONTEND=noninteractive
    for p in "${missing[@]}"; do
        cand=$(apt-cache policy "$p" 2>/dev/null | awk '/Candidate:/ {print $2}')
        if [ -z "$cand" ] || [ "$cand" = "(none)" ]; then update=1; fi
    done
    if [ $update -eq 1 ]; then apt-get update -q >&2; fi
    say "installing ${missing[*]}"
    apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
}

need_binary() {
    [ -x "$DORVANE_BIN" ] || die "no dorvane binary at $DORVANE_BIN (run 'make build', or set DORVANE_BIN)"
}

# Everything a script starts is remembered by pid and ended at exit; the scratch directory goes too.
BENCH_PIDS=()
BENCH_WORK=$(mktemp -d /tmp/dorvane-bench.XXXXXX)
bench_cleanup() {
    local pid
    for pid in "${BENCH_PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${BENCH_PIDS[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$BENCH_WORK"
}
trap bench_cleanup EXIT

# A TCP port on 127.0.0.1 that nothing listens on right now.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start_dorvane DIR: runs dorvane with DIR as its working directory (its database and key live
# there) on a free port; sets DORVANE_PID and DORVANE_PORT once the "running on" line is out.
# With BENCH_NOFILE set (SOFT:HARD, as prlimit takes it), dorvane starts with those descriptor
# limits.
start_dorvane() {
    local dir=$1 i limit=()
    mkdir -p "$dir"
    DORVANE_PORT=$(free_port)
    [ -n "${BENCH_NOFILE:-}" ] && limit=(prlimit "--nofile=$BENCH_NOFILE")
    (cd "$dir" && exec "${limit[@]}" env -u DORVANE_PORT NO_COLOR=1 "$DORVANE_BIN" --port "$DORVANE_PORT") \
        >"$dir/stdout.log" 2>"$dir/stderr.log" &
    DORVANE_PID=$!
    BENCH_PIDS+=("$DORVANE_PID")
    for i in $(seq 1 1000); do
        grep -q "running on" "$dir/stdout.log" 2>/dev/null && return 0
        kill -0 "$DORVANE_PID" 2>/dev/null || break
        sleep 0.01
    done
    cat "$dir/stderr.log" >&2
    die "dorvane did not start in $dir"
}

# start_nginx DIR WORKERS URL: runs nginx with DIR as its prefix, WORKERS worker processes
# ("auto" or a number) and the server (and upstream) blocks read from standard input inside its
# http block, and waits until URL answers (-k: a certificate of its own is fine).
start_nginx() {
    local dir=$1 workers=$2 url=$3 blocks
    blocks=$(cat)
    mkdir -p "$dir/tmp"
    cat >"$dir/nginx.conf" <<EOF
worker_processes $workers;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $dir/tmp;
    proxy_temp_path $dir/tmp;
    fastcgi_temp_path $dir/tmp;
    uwsgi_temp_path $dir/tmp;
    scgi_temp_path $dir/tmp;
$blocks
}
EOF
    nginx -c "$dir/nginx.conf" -p "$dir" >"$dir/stdout.log" 2>&1 &
    BENCH_PIDS+=("$!")
    for _ in $(seq 1 500); do
        [ "$(curl -s -k -o /dev/null -w '%{http_code}' "$url")" != 000 ] && return 0
        sleep 0.01
    done
    cat "$dir/error.log" >&2 2>/dev/null || true
    die "nginx did not answer $url"
}

stop_pid() {
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# The first administrator (POST /setup), then a session: prints the session token.
BENCH_ADMIN=bench-admin
BENCH_PASSWORD=bench-password-1
setup_admin() {
    local port=$1
    curl -s -o /dev/null --data-urlencode "username=$BENCH_ADMIN" --data-urlencode "password=$BENCH_PASSWORD" \
        --data-urlencode "confirm_password=$BENCH_PASSWORD" "http://127.0.0.1:$port/setup"
}
# sign_in PORT [ADMIN]: a session of the first administrator, or of ADMIN (made by add_admin).
sign_in() {
    local port=$1 admin=${2:-$BENCH_ADMIN} token
    setup_admin "$port"
    token=$(curl -s -o /dev/null -D - --data-urlencode "username=$admin" \
        --data-urlencode "password=$BENCH_PASSWORD" "http://127.0.0.1:$port/login" |
        tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: session=\([^;]*\).*/\1/p')
    [ -n "$token" ] || die "signing in to dorvane on port $port failed"
    printf '%s\n' "$token"
}

# add_admin PORT TOKEN NAME: a further administrator with the bench password (Settings).
add_admin() {
    local code
    code=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: session=$2" --data-urlencode "username=$3" \
        --data-urlencode "password=$BENCH_PASSWORD" --data-urlencode "confirm_password=$BENCH_PASSWORD" \
        "http://127.0.0.1:$1/settings/admins/new")
    [ "$code" = 303 ] || die "adding the administrator $3 answered $code"
}

# register_server PORT TOKEN NAME URL BIND_DN PASSWORD: a server with certificate checks off.
register_server() {
    local code
    code=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: session=$2" --data-urlencode "name=$3" \
        --data-urlencode "ldap_url=$4" --data-urlencode "bind_dn=$5" --data-urlencode "bind_password=$6" \
        --data-urlencode "skip_tls=on" "http://127.0.0.1:$1/servers/new")
    [ "$code" = 303 ] || die "registering $4 answered $code"
}

# Peak resident memory (VmHWM) of a process in MiB.
peak_rss_mib() {
    awk '/^VmHWM:/ {printf "%.1f\n", $2 / 1024}' "/proc/$1/status"
}

# figure NAME VALUE [GOAL VERDICT]: one printed figure.
figure() {
    printf '%-44s %s\n' "$1" "$2"
    if [ -n "${BENCH_SUMMARY:-}" ]; then
        printf '%s|%s|%s|%s\n' "$1" "$2" "${3:-}" "${4:-}" >>"$BENCH_SUMMARY"
    fi
}

# calc EXPRESSION: floating-point arithmetic (awk), e.g. calc "3 / 7".
# side_by_side RUNS NAME1 CMD1 NAME2 CMD2: both commands timed by hyperfine (-N: no shell in
# between; it drops their output) in rounds of a few runs each, taking turns and swapping which
# goes first, so that a slow spell of a shared machine falls on both alike. Prints both medians
# in ms over all the runs. First each command runs BENCH_WARMUP times (10) untimed: a freshly
# started DC answers its first searches on each of its worker processes slowly, and each of
# dorvane's threads grows its heap on its first long page.
side_by_side() {
    local runs=$1 n1=$2 c1=$3 n2=$4 c2=$5 round=5 taken=0 i=0 k f files=()
    hyperfine -N --style none --warmup "${BENCH_WARMUP:-10}" --runs 2 -n "$n1" "$c1" -n "$n2" "$c2" >/dev/null 2>&1
    while [ "$taken" -lt "$runs" ]; do
        k=$(( runs - taken < round ? runs - taken : round ))
        [ "$k" -ge 2 ] || k=2
        f=$BENCH_WORK/side-by-side-$i.json
        if [ $((i % 2)) -eq 0 ]; then
            hyperfine -N --style basic --runs "$k" --export-json "$f" -n "$n1" "$c1" -n "$n2" "$c2" >&2
        else
            hyperfine -N --style basic --runs "$k" --export-json "$f" -n "$n2" "$c2" -n "$n1" "$c1" >&2
        fi
        files+=("$f")
        taken=$((taken + k))
        i=$((i + 1))
    done
    python3 - "$n1" "$n2" "${files[@]}" <<'PY'
import json, statistics, sys
n1, n2, files = sys.argv[1], sys.argv[2], sys.argv[3:]
times = {n1: [], n2: []}
for f in files:
    for r in json.load(open(f))["results"]:
        times[r["command"]] += r["times"]
print("%.2f %.2f" % (statistics.median(times[n1]) * 1000, statistics.median(times[n2]) * 1000))
PY
}

calc() { awk "BEGIN { printf \"%.3f\n\", $1 }"; }

# verdict VALUE OP GOAL: "met" or "missed by N%".
verdict() {
    awk -v v="$1" -v op="$2" -v g="$3" 'BEGIN {
        ok = (op == ">=") ? v >= g : v <= g
        if (ok) { print "met"; exit }
        printf "missed by %.0f%%\n", (op == ">=") ? (g - v) * 100 / g : (v - g) * 100 / g
    }'
}
