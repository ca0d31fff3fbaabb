#!/usr/bin/env bash
# The request gate's cost through the whole static server: requests per second for a small page
# over HTTP/1.1 keep-alive (wrk) and HTTP/2 cleartext (h2load), with protection off and with
# enforce at limits no client reaches, and the ratio enforce / off (1.00: no measurable cost).
#
#   bench/admission_static.sh [rounds] [seconds]
#
# h2load sends 10000 requests per second of [seconds]. The server runs pinned to $BENCH_SERVER_CPUS (default 0-1), the load generators to
# $BENCH_CLIENT_CPUS (default 2-3). The two settings alternate, and the median of the rounds
# counts. Access logging is off.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

rounds="${1:-5}"
seconds="${2:-5}"
bench_cpus

bench_require wrk h2load
bench_build
bench_workdir

off='mode = "off"
max_connections = 4096
max_inflight_requests = 4096'
enforce='mode = "enforce"
global_rate = {requests_per_second = 1000000.0, burst = 100000}
per_ip = {requests_per_second = 1000000.0, burst = 100000}
max_connections = 4096
connections_per_ip = 4096
max_inflight_requests = 4096
inflight_per_ip = 4096'

# Requests per second of one run against the server started with the given protection body.
measure() {
  local protection="$1" tool="$2"
  bench_config "" "$protection"
  KESTRO_LOG="kestrohttpd=info,kestrohttpd::access_log=error" taskset -c "$server_cpus" build/release/src/kestrohttpd \
    --config "$work/kestrohttp.toml" >"$work/server.log" 2>&1 &
  server_pid=$!
  bench_await_port "$work/server.log" '"local_addr":"127.0.0.1:[0-9]*"'
  local url="http://127.0.0.1:$port/index.html"
  if [ "$tool" = wrk ]; then
    taskset -c "$client_cpus" wrk -t2 -c64 -d"${seconds}s" "$url" | awk '/^Requests\/sec:/ {print $2}'
  else
    # A fixed count rather than a duration: h2load cuts streams off when its time is up.
    taskset -c "$client_cpus" h2load -n "$((seconds * 10000))" -c 10 -m 10 -t 2 "$url" 2>/dev/null |
      awk '/^finished in/ {gsub(",", "", $4); print $4}'
  fi
  kill -INT "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

echo "kestrohttpd static /index.html; server on cores $server_cpus, load on $client_cpus; $rounds rounds of ${seconds}s"
for tool in wrk h2load; do
  : >"$work/off" && : >"$work/enforce"
  for round in $(seq 1 "$rounds"); do
    # Each setting goes first in every other round, so drift does not favour one.
    if [ $((round % 2)) = 1 ]; then
      measure "$off" "$tool" >>"$work/off"
      measure "$enforce" "$tool" >>"$work/enforce"
    else
      measure "$enforce" "$tool" >>"$work/enforce"
      measure "$off" "$tool" >>"$work/off"
    fi
  done
  a="$(median <"$work/off")"
  b="$(median <"$work/enforce")"
  printf '%-7s off %12.0f req/s   enforce %12.0f req/s   enforce/off %.3f\n' "$tool" "$a" "$b" \
    "$(awk -v a="$a" -v b="$b" 'BEGIN {print b / a}')"
done
