#!/usr/bin/env bash
# Starts a release build of kestrohttpd with a TLS listener (a certificate made with openssl for
# this run) on a generated site tree, and runs h2load against it over HTTP/2 with ALPN "h2":
# 100 streams at a time over 10 connections. Prints requests per second per path and fails when
# any request errors or times out.
#
#   bench/http2_h2load.sh [requests] [connections] [streams-per-connection]
#
# Defaults: 10000 requests per path, 10 connections, 10 streams each. The server's log goes to
# $KESTRO_BENCH_LOG (default: the temporary directory, removed at the end).
set -euo pipefail
cd "$(dirname "$0")/.."

requests="${1:-10000}"
connections="${2:-10}"
streams="${3:-10}"

command -v h2load >/dev/null || { echo "h2load is not installed (scripts/setup installs nghttp2-client)" >&2; exit 1; }
command -v openssl >/dev/null || { echo "openssl is not installed" >&2; exit 1; }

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

# The site: a small page and two larger files, and a certificate for localhost.
mkdir -p "$work/public"
printf '<!doctype html><title>bench</title><p>hello</p>\n' >"$work/public/index.html"
head -c 16384 /dev/urandom >"$work/public/16k.bin"
head -c 262144 /dev/urandom >"$work/public/256k.bin"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cat >"$work/kestrohttp.toml" <<TOML
listen = "127.0.0.1:0"

[tls]
listen = "127.0.0.1:0"
fullchain = "$work/cert.pem"
private_key = "$work/key.pem"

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
  port="$(grep -o '"message":"listener bound","listen":"[^"]*","local_addr":"127.0.0.1:[0-9]*","tls":true' "$log" |
    head -n1 | grep -o ':[0-9]*","tls' | grep -o '[0-9]*' || true)"
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { echo "the server did not report its TLS port" >&2; cat "$log" >&2; exit 1; }

echo "kestrohttpd on 127.0.0.1:$port (TLS, h2); h2load: $requests requests, $connections connections," \
  "$streams streams each"
failed=0
for path in / /index.html /16k.bin /256k.bin; do
  out="$(h2load -n "$requests" -c "$connections" -m "$streams" "https://127.0.0.1:$port$path")"
  rps="$(awk '/^finished in/ {print $4}' <<<"$out")"
  summary="$(grep '^requests:' <<<"$out")"
  printf '%-12s %s requests/s  (%s)\n' "$path" "$rps" "$summary"
  grep -q "$requests done" <<<"$summary" && grep -q ' 0 errored, 0 timeout' <<<"$summary" || failed=1
done
[ "$failed" -eq 0 ] || { echo "some requests errored or timed out" >&2; exit 1; }
