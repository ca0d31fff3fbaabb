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
. bench/lib.sh

seconds="${1:-10}"
connections="${2:-32}"
threads="${3:-4}"

bench_require wrk
bench_build
bench_workdir
bench_config ""
bench_start

echo "kestrohttpd on 127.0.0.1:$port; wrk: ${seconds}s, $connections connections, $threads threads"
for path in / /index.html /16k.bin /256k.bin; do
  rps="$(wrk -t"$threads" -c"$connections" -d"${seconds}s" "http://127.0.0.1:$port$path" |
    awk '/^Requests\/sec:/ {print $2}')"
  printf '%-12s %s requests/s\n' "$path" "$rps"
done
