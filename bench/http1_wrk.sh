#!/usr/bin/env bash
# Starts a release build of kestrohttpd on a generated site tree (127.0.0.1, port chosen by the
# system) and runs wrk against it over HTTP/1.1 keep-alive, printing requests per second per path.
#
#   bench/http1_wrk.sh [seconds] [connections] [threads]
#
# Defaults: 10 seconds, 32 connections, 4 threads. The server's log goes to $KESTRO_BENCH_LOG
# (default: the temporary directory, removed at the end).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-10}"
connections="${2:-32}"
threads="${3:-4}"

command -v wrk >/dev/null || { echo "wrk is not installed (scripts/setup installs it)" >&2; exit 1; }

export CCACHE_DIR="${CCACHE_DIR:-$PWD/.cache/ccache}"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRO_TESTS=OFF >/dev/null
cmake --build build/release -j "${KESTRO_JOBS:-$(nproc)}" --target kestrohttpd >/dev/null

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -INT "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The site: a small page and two larger files.
mkdir -p "$work/public"
printf '<!doctype html><title>bench</title><p>hello</p>\n' >"$work/public/index.html"
head -c 16384 /dev/urandom >"$work/public/16k.bin"
head -c 262144 /dev/urandom >"$work/public/256k.bin"
cat >"$work/kestrohttp.toml" <<TOML
listen = "127.0.0.1:0"

[protection]
mode = "off"
max_connections = 4096

[[sites]]
hosts = ["127.0.0.1", "localhost"]
root = "$work/public"
TOML

log="${KESTRO_BENCH_LOG:-$work/server.log}"
build/release/src/kestrohttpd --config "$work/kestrohttp.toml" >"$log" 2>&1 &
server_pid=$!

port=""
for _ in $(seq 1 100); do
  port="$(grep -o '"message":"listener bound","listen":"[^"]*","local_addr":"127.0.0.1:[0-9]*' "$log" | head -n1 |
    grep -o '[0-9]*$' || true)"
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { echo "the server did not report its port" >&2; cat "$log" >&2; exit 1; }

echo "kestrohttpd on 127.0.0.1:$port; wrk: ${seconds}s, $connections connections, $threads threads"
for path in / /index.html /16k.bin /256k.bin; do
  rps="$(wrk -t"$threads" -c"$connections" -d"${seconds}s" "http://127.0.0.1:$port$path" |
    awk '/^Requests\/sec:/ {print $2}')"
  printf '%-12s %s requests/s\n' "$path" "$rps"
done
