#!/usr/bin/env bash
# HTTP/3 against HTTP/2 over TLS on the same server and cores: a release kestrohttpd with `http3`
# on, a 4 KiB and a 1 MiB file, h2load over h2 and our own h3load (the ngtcp2/nghttp3 test
# client) with the same connections and streams, the two taking turns in every round. The server
# runs pinned to $BENCH_SERVER_CPUS (default 0-1), the load to $BENCH_CLIENT_CPUS (default 2-3).
# Prints requests per second of each, the medians over the rounds and the HTTP/3 to HTTP/2 ratio
# per file (the goal is at least 0.8), and the server's CPU time per request of each (the run
# time of all its threads, from /proc/PID/task/*/schedstat), with the load generator's own CPU
# time per request beside it: a client near its CPUs' limit would cap the figure, not the server.
#
#   bench/http3_load.sh [rounds] [requests] [connections] [streams-per-connection]
#
# Defaults: 3 rounds, 4000 requests per file (400 of the 1 MiB file), 10 connections, 10 streams.
# KESTRO_BENCH_BINARY measures another build of ours instead of this tree's. KESTRO_BENCH_BASELINE
# names one more build ("before") that runs beside it on the same cores and takes its turn in
# every round, so that a change is measured against what it changes under the same load; the
# report then has a block for each and the ratios of ours to it.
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
if [ -n "${KESTRO_BENCH_BINARY:-}" ]; then
  [ -x build/release/bench/h3load ] || bench_build h3load
else
  bench_build h3load
fi
binary="${KESTRO_BENCH_BINARY:-build/release/src/kestrohttpd}"
baseline="${KESTRO_BENCH_BASELINE:-}"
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

# start_server NAME BINARY: starts BINARY on the configuration, sets ${NAME}_pid and ${NAME}_port.
names=()
start_server() {
  local name="$1" bin="$2" log="$work/$1.log"
  KESTRO_LOG="kestrohttpd=info,kestrohttpd::access_log=off" taskset -c "$server_cpus" "$bin" \
    --config "$work/kestrohttp.toml" >"$log" 2>&1 &
  server_pid=$!
  bench_await_port "$log" '"HTTP/3 UDP listener ready","listen":"127.0.0.1:[0-9]*"'
  printf -v "${name}_pid" '%s' "$server_pid"
  printf -v "${name}_port" '%s' "$port"
  names+=("$name")
}
start_server ours "$binary"
[ -n "$baseline" ] && start_server before "$baseline"
# bench_cleanup stops $server_pid; the other one is stopped here.
stop_servers() {
  for name in "${names[@]}"; do
    local pid_var="${name}_pid"
    kill -INT "${!pid_var}" 2>/dev/null || true
    wait "${!pid_var}" 2>/dev/null || true
  done
  server_pid=""
  bench_cleanup
}
trap stop_servers EXIT

# Nanoseconds of CPU time all the threads of server PID have used so far.
server_cpu_ns() {
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ total += $1 } END { printf "%.0f", total }'
}
# Sets $children_cpu to the seconds of CPU time (user and system) the finished children of this
# shell have used so far (`times` runs in this shell: a subshell's children are its own).
children_cpu_s() {
  times >"$work/times"
  children_cpu="$(awk 'NR == 2 { total = 0; for (i = 1; i <= 2; ++i) { split($i, t, /[ms]/); total += t[1] * 60 + t[2] }
                                  printf "%.3f", total }' "$work/times")"
}
# run_counted PID CPU_ARRAY CLIENT_CPU_ARRAY COMMAND...: runs the load command of $n requests
# against server PID, sets $out to its output and appends the server's and the load command's CPU
# microseconds per request to the named arrays.
run_counted() {
  local pid="$1"
  local -n cpu_out="$2" client_out="$3"
  shift 3
  local before after client_before client_after
  before="$(server_cpu_ns "$pid")"
  children_cpu_s
  client_before="$children_cpu"
  out="$("$@")"
  children_cpu_s
  client_after="$children_cpu"
  after="$(server_cpu_ns "$pid")"
  cpu_out+=("$(awk -v d="$((after - before))" -v n="$n" 'BEGIN { printf "%.1f", d / n / 1000 }')")
  client_out+=("$(awk -v a="$client_after" -v b="$client_before" -v n="$n" 'BEGIN { printf "%.1f", (a - b) / n * 1e6 }')")
}

# A first pass of each kind against each server, not counted: the files come into the page cache
# and the servers' first connections are made.
for name in "${names[@]}"; do
  port_var="${name}_port"
  for file in 4k.bin 1m.bin; do
    taskset -c "$client_cpus" h2load -t "$client_threads" -n 100 -c "$connections" -m "$streams" \
      "https://127.0.0.1:${!port_var}/$file" >/dev/null
    taskset -c "$client_cpus" build/release/bench/h3load "${!port_var}" "/$file" 100 "$connections" "$streams" >/dev/null
  done
done

echo "kestrohttpd ${names[*]} on 127.0.0.1 (TCP and UDP), CPUs $server_cpus; clients on CPUs $client_cpus;" \
  "$connections connections, $streams streams each, $rounds rounds"
for file in 4k.bin 1m.bin; do
  n="$requests"
  [ "$file" = 1m.bin ] && n=$((requests / 10))
  for name in "${names[@]}"; do
    declare -a "h2_$name=()" "h3_$name=()" "h2cpu_$name=()" "h3cpu_$name=()" "h2cli_$name=()" "h3cli_$name=()"
  done
  for _ in $(seq 1 "$rounds"); do
    for name in "${names[@]}"; do
      pid_var="${name}_pid" port_var="${name}_port"
      pid="${!pid_var}" port="${!port_var}"
      run_counted "$pid" "h2cpu_$name" "h2cli_$name" taskset -c "$client_cpus" h2load -t "$client_threads" -n "$n" \
        -c "$connections" -m "$streams" "https://127.0.0.1:$port/$file"
      grep -q "$n done" <<<"$(grep '^requests:' <<<"$out")" || { echo "h2load: requests failed" >&2; echo "$out" >&2; exit 1; }
      declare -n h2_rates="h2_$name" h3_rates="h3_$name"
      h2_rates+=("$(awk '/^finished in/ {print $4}' <<<"$out")")
      run_counted "$pid" "h3cpu_$name" "h3cli_$name" taskset -c "$client_cpus" build/release/bench/h3load "$port" "/$file" "$n" \
        "$connections" "$streams"
      h3_rates+=("$(awk '/^finished in/ {print $4}' <<<"$out")")
      unset -n h2_rates h3_rates
    done
  done
  for name in "${names[@]}"; do
    declare -n h2_rates="h2_$name" h3_rates="h3_$name" h2_cpu="h2cpu_$name" h3_cpu="h3cpu_$name" \
      h2_cli="h2cli_$name" h3_cli="h3cli_$name"
    h2m="$(printf '%s\n' "${h2_rates[@]}" | median)"
    h3m="$(printf '%s\n' "${h3_rates[@]}" | median)"
    printf -v "h3m_$name" '%s' "$h3m"
    printf -v "h3c_$name" '%s' "$(printf '%s\n' "${h3_cpu[@]}" | median)"
    ratio="$(awk -v a="$h3m" -v b="$h2m" 'BEGIN {printf "%.2f", a / b}')"
    printf '%-7s %-6s HTTP/2 %10.1f req/s   HTTP/3 %10.1f req/s   ratio %s   (rounds h2: %s; h3: %s)\n' \
      "$file" "$name" "$h2m" "$h3m" "$ratio" "${h2_rates[*]}" "${h3_rates[*]}"
    printf '%-7s %-6s server CPU per request: HTTP/2 %.1f us   HTTP/3 %.1f us   (rounds h2: %s; h3: %s)\n' \
      "$file" "$name" "$(printf '%s\n' "${h2_cpu[@]}" | median)" "$(printf '%s\n' "${h3_cpu[@]}" | median)" \
      "${h2_cpu[*]}" "${h3_cpu[*]}"
    printf '%-7s %-6s client CPU per request: h2load %.1f us   h3load %.1f us\n' "$file" "$name" \
      "$(printf '%s\n' "${h2_cli[@]}" | median)" "$(printf '%s\n' "${h3_cli[@]}" | median)"
    unset -n h2_rates h3_rates h2_cpu h3_cpu h2_cli h3_cli
  done
  if [ -n "$baseline" ]; then
    printf '%-7s ours/before: HTTP/3 req/s %s, HTTP/3 CPU per request %s\n' "$file" \
      "$(awk -v a="$h3m_ours" -v b="$h3m_before" 'BEGIN {printf "%.2f", a / b}')" \
      "$(awk -v a="$h3c_ours" -v b="$h3c_before" 'BEGIN {printf "%.2f", a / b}')"
  fi
done
