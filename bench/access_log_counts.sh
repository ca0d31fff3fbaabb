#!/usr/bin/env bash
# Counts what the access log costs per request, in figures that hold on a loaded machine where
# rates swing: futex calls (threads that slept for the standard output lock, and their wake-ups),
# writes, all system calls, context switches and wake-ups of the server, per request; beside them
# the rate and the server's CPU per request.
#
#   bench/access_log_counts.sh [seconds]
#
# The server runs as in compare.sh (pinned to $BENCH_SERVER_CPUS, default 0-1, as many worker
# threads as CPUs, a small 404 for "/") with access logs on, its standard output going to each
# sink of $BENCH_LOG_SINKS (default "file pipe": a file, as compare.sh writes it, and a pipe read
# by cat into a file, as journald reads a service); wrk keep-alive (64 connections) and h2load h2c
# (10 connections x 10 streams) run pinned to $BENCH_CLIENT_CPUS (default 2-3), each of
# $BENCH_SCENARIOS (default "keepalive h2c"). $KESTRO_BENCH_BINARY measures another build (run it
# once per build, alternating, to compare two). Needs perf with tracepoint access.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

seconds="${1:-5}"
bench_cpus
bench_require wrk h2load perf
bench_binary
bench_workdir
mkdir -p "$work/site"
trap 'stop_all; bench_cleanup' EXIT

bench_syscall_events futex write

# start_server SINK: sets $server_pid and $port.
start_server() {
  port="$(free_port)"
  bench_kestro_toml "$work/kestro.toml" "listen = \"127.0.0.1:$port\"" "$work/site"
  local out="$work/access.log"
  rm -f "$out" "$work/out.fifo"
  if [ "$1" = pipe ]; then
    mkfifo "$work/out.fifo"
    cat "$work/out.fifo" >"$out" &
    pids+=("$!")
    out="$work/out.fifo"
  fi
  KESTRO_LOG="kestrohttpd=info" taskset -c "$server_cpus" "$binary" --config "$work/kestro.toml" >"$out" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  wait_port "$port"
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

hz="$(getconf CLK_TCK)"
read -r -a sinks <<<"${BENCH_LOG_SINKS:-file pipe}"
read -r -a scenarios <<<"${BENCH_SCENARIOS:-keepalive h2c}"
printf 'server on CPUs %s (%s threads), load on CPUs %s, %ss per run; figures per request\n' \
  "$server_cpus" "$threads" "$client_cpus" "$seconds"
printf '%-5s %-10s %9s %9s %9s %9s %9s' sink scenario "r/s" "srv us" syscalls switches wakeups
for call in $calls; do printf ' %9.9s' "$call"; done
printf '\n'
for sink in "${sinks[@]}"; do
  for scenario in "${scenarios[@]}"; do
    start_server "$sink"
    perf stat -x, -e "$events" -p "$server_pid" -o "$work/stat.csv" &
    perf_pid=$!
    sleep 0.3
    before="$(cpu_ticks "$server_pid")"
    case "$scenario" in
      keepalive)
        out="$(taskset -c "$client_cpus" wrk -t2 -c64 -d"${seconds}s" "http://127.0.0.1:$port/")"
        rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
        n="$(awk '/requests in/ {print $1}' <<<"$out")"
        ;;
      h2c)
        out="$(taskset -c "$client_cpus" h2load -t2 -c10 -m10 -D "$seconds" "http://127.0.0.1:$port/" 2>&1)"
        rps="$(awk '/^finished in/ {gsub(",", "", $4); print $4}' <<<"$out")"
        n="$(awk '/^requests:/ {print $6}' <<<"$out")"
        ;;
    esac
    after="$(cpu_ticks "$server_pid")"
    kill -INT "$perf_pid"
    wait "$perf_pid" || true
    stop_all
    # The counts also hold the server's own few lines and the run's edges: a handful in millions.
    awk -F, -v s="$sink" -v sc="$scenario" -v n="$n" -v rps="$rps" -v t="$((after - before))" -v hz="$hz" \
      -v calls="$calls" '
      $3 ~ /:/ { v[$3] = $1 }
      END {
        printf "%-5s %-10s %9.0f %9.1f", s, sc, rps, t / hz * 1e6 / n
        printf " %9.2f %9.3f %9.3f", v["raw_syscalls:sys_enter"] / n, v["sched:sched_switch"] / n, v["sched:sched_wakeup"] / n
        split(calls, k, " ")
        for (i = 1; i in k; i++) printf " %9.3f", v["syscalls:sys_enter_" k[i]] / n
        printf "\n"
      }' "$work/stat.csv"
  done
done
