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
. bench/lib.sh

requests="${1:-10000}"
connections="${2:-10}"
streams="${3:-10}"

bench_require h2load openssl
bench_build
bench_workdir
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
bench_config "[tls]
listen = \"127.0.0.1:0\"
fullchain = \"$work/cert.pem\"
private_key = \"$work/key.pem\""
bench_start tls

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
