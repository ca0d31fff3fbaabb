#!/usr/bin/env bash
# HTTP/3 against HTTP/2 over TLS on the same server and cores: a release kestrohttpd with `http3`
# on, a 4 KiB and a 1 MiB file, h2load over h2 and our own h3load (the ngtcp2/nghttp3 test
# client) with the same connections and streams, the two taking turns in every round. The server
# runs pinned to $BENCH_SERVER_CPUS (default 0-1), the load to $BENCH_CLIENT_CPUS (default 2-3).
# Prints requests per second of each, the medians over the rounds and the HTTP/3 to HTTP/2 ratio
# per file (the goal is at least 0.8), and the server's CPU time per request of each (the run
# time of all its threads, from /proc/PID/task/*/schedstat).
#
#   bench/http3_load.sh [rounds] [requests] [connections] [streams-per-connection]
#
# Defaults: 3 rounds, 4000 requests per file (400 of the 1 MiB file), 10 connections, 10 streams.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

rounds="${1:-3}"
requests="${2:-4000}"
connections="${3:-10}"
streams="${4:-10}"

bench_require h2load openssl
bench_cpus
client_threads="$(taskset -c "$client_cpus" nproc)"
# KESTRO_BENCH_BINARY measures another build of ours (an older one, say) instead of this tree's.
if [ -n "${KESTRO_BENCH_BINARY:-}" ]; then
  [ -x build/release/bench/h3load ] || bench_build h3load
else
  bench_build h3load
fi
binary="${KESTRO_BENCH_BINARY:-build/release/src/kestrohttpd}"
bench_workdir
head -c 4096 /dev/urandom >"$work/public/4k.bin"
head -c 1048576 /dev/urandom >"$work/public/1m.bin"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
bench_config "http3 = true
[tls]
listen = \"127.0.0.1:0\"
fullchain = \"$work/cert.pem\"
private_key = \"$work/key.pem\""
log="$work/server.log"
KESTRO_LOG="kestrohttpd=info,kestrohttpd::access_log=off" taskset -c "$server_cpus" "$binary" --config "$work/kestrohttp.toml" >"$log" 2>&1 &
server_pid=$!
bench_await_port "$log" '"HTTP/3 UDP listener ready","listen":"127.0.0.1:[0-9]*"'

# Nanoseconds of CPU time all the server's threads have used so far.
server_cpu_ns() {
  cat /proc/"$server_pid"/task/*/schedstat 2>/dev/null | awk '{ total += $1 } END { printf "%.0f", total }'
}
# run_counted CPU_ARRAY COMMAND...: runs the load command of $n requests, sets $out to its
# output and appends the server's CPU microseconds per request to the named array.
run_counted() {
  local -n cpu_out="$1"
  shift
  local before after
  before="$(server_cpu_ns)"
  out="$("$@")"
  after="$(server_cpu_ns)"
  cpu_out+=("$(awk -v d="$((after - before))" -v n="$n" 'BEGIN { printf "%.1f", d / n / 1000 }')")
}

echo "kestrohttpd on 127.0.0.1:$port (TCP and UDP), CPUs $server_cpus; clients on CPUs $client_cpus;" \
  "$connections connections, $streams streams each, $rounds rounds"
for file in 4k.bin 1m.bin; do
  n="$requests"
  [ "$file" = 1m.bin ] && n=$((requests / 10))
  h2=(); h3=(); h2cpu=(); h3cpu=()
  for _ in $(seq 1 "$rounds"); do
    run_counted h2cpu taskset -c "$client_cpus" h2load -t "$client_threads" -n "$n" -c "$connections" -m "$streams" "https://127.0.0.1:$port/$file"
    grep -q "$n done" <<<"$(grep '^requests:' <<<"$out")" || { echo "h2load: requests failed" >&2; echo "$out" >&2; exit 1; }
    h2+=("$(awk '/^finished in/ {print $4}' <<<"$out")")
    run_counted h3cpu taskset -c "$client_cpus" build/release/bench/h3load "$port" "/$file" "$n" "$connections" "$streams"
    h3+=("$(awk '/^finished in/ {print $4}' <<<"$out")")
  done
  h2m="$(printf '%s\n' "${h2[@]}" | median)"
  h3m="$(printf '%s\n' "${h3[@]}" | median)"
  ratio="$(awk -v a="$h3m" -v b="$h2m" 'BEGIN {printf "%.2f", a / b}')"
  printf '%-7s HTTP/2 %10.1f req/s   HTTP/3 %10.1f req/s   ratio %s   (rounds h2: %s; h3: %s)\n' \
    "$file" "$h2m" "$h3m" "$ratio" "${h2[*]}" "${h3[*]}"
  printf '%-7s server CPU per request: HTTP/2 %.1f us   HTTP/3 %.1f us   (rounds h2: %s; h3: %s)\n' \
    "$file" "$(printf '%s\n' "${h2cpu[@]}" | median)" "$(printf '%s\n' "${h3cpu[@]}" | median)" "${h2cpu[*]}" "${h3cpu[*]}"
done
