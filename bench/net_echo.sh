#!/usr/bin/env bash
# Puts the server's own event loop (src/net) beside Boost.Asio on one job: a keep-alive HTTP/1.1
# answerer that gives every request one small fixed answer (bench/net_echo_bench.cpp), driven by
# wrk. Modes: "loop" (receives and sends of a turn in one io_uring submission), "loop-direct" (the
# same loop, one system call per operation) and "asio" (Asio's reactor with C++20 coroutines).
#
#   bench/net_echo.sh [rounds] [seconds] [connections]
#
# Defaults: 3 rounds, 5 seconds, 64 connections. The answerer runs pinned to $BENCH_SERVER_CPUS
# (default 0-1) with one thread per CPU there, wrk to $BENCH_CLIENT_CPUS (default 2-3). Each round
# runs every mode once; the medians of the rounds are printed (answers per second, and the
# answerer's CPU time per answer, which a shared machine disturbs less), with ratios to asio.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

rounds="${1:-3}"
seconds="${2:-5}"
connections="${3:-64}"

bench_require wrk
bench_cpus
bench_build net_echo_bench
program=build/release/bench/net_echo_bench
workdir="$(mktemp -d)"
trap 'rm -rf "$workdir"' EXIT

modes=(loop loop-direct asio)
for round in $(seq "$rounds"); do
  for mode in "${modes[@]}"; do
    taskset -c "$server_cpus" "$program" "$mode" "$threads" >"$workdir/port" &
    pid=$!
    for _ in $(seq 100); do grep -q '^port' "$workdir/port" && break; sleep 0.05; done
    port="$(awk '/^port/ {print $2}' "$workdir/port")"
    cpu_before="$(awk '{print $14 + $15}' "/proc/$pid/stat")"
    taskset -c "$client_cpus" wrk -t2 -c"$connections" -d"${seconds}s" "http://127.0.0.1:$port/" >"$workdir/wrk"
    cpu_after="$(awk '{print $14 + $15}' "/proc/$pid/stat")"
    awk '/^Requests\/sec:/ {print $2}' "$workdir/wrk" >>"$workdir/$mode"
    answers="$(awk '/requests in/ {print $1}' "$workdir/wrk")"
    echo "($cpu_after - $cpu_before) * 1000000 / $(getconf CLK_TCK) / $answers" | bc -l >>"$workdir/$mode.cpu"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
  done
done

median() { sort -n "$1" | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
asio="$(median "$workdir/asio")"
asio_cpu="$(median "$workdir/asio.cpu")"
echo "keep-alive answers, $threads server threads, $connections connections (medians of $rounds rounds)"
for mode in "${modes[@]}"; do
  rps="$(median "$workdir/$mode")"
  cpu="$(median "$workdir/$mode.cpu")"
  printf '%-12s %10.0f/s  %.2fx asio   %6.2f us CPU per answer  %.2fx asio\n' "$mode" "$rps" \
    "$(echo "$rps / $asio" | bc -l)" "$cpu" "$(echo "$cpu / $asio_cpu" | bc -l)"
done
