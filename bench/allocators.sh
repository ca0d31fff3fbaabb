#!/usr/bin/env bash
# Compares memory allocators under a release build of kestrohttpd: the one it is built with
# (jemalloc; a build configured with -DKESTRO_JEMALLOC=OFF, given as KESTRO_BENCH_BINARY, uses
# glibc's malloc, and is also measured with one malloc_trim after the burst, through gdb, and with
# eager trimming settings), then jemalloc (default settings, and with a background thread purging
# after one second) and mimalloc, loaded with LD_PRELOAD when installed. For each: static-file
# throughput (wrk, HTTP/1.1 keep-alive, 64 connections, a small page and a 16 KiB file) and the
# resident memory before a burst of new connections, right after it, and once the server has been
# left alone for a while.
#
#   bench/allocators.sh [seconds] [burst_connections] [settle_seconds]
#
# Defaults: 5 seconds of wrk per path, 5000 connections, 15 seconds. The server runs pinned to
# $BENCH_SERVER_CPUS (default 0-1), wrk and the burst client to $BENCH_CLIENT_CPUS (default 2-3).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

seconds="${1:-5}"
burst="${2:-5000}"
settle="${3:-15}"
bench_cpus
bench_require wrk
bench_binary
bench_workdir
bench_config "" "mode = \"off\"
max_connections = 4096
connections_per_ip = 4096
max_inflight_requests = 4096
inflight_per_ip = 4096"

libdir=/usr/lib/x86_64-linux-gnu
variants=("built-in|")
if ! ldd "$binary" | grep -q jemalloc; then
  # "malloc_trim": glibc with malloc_trim(0) called once after the burst, what a server that trims
  # its heap when a burst is over would give back.
  variants+=("malloc_trim|" "glibc-tuned|GLIBC_TUNABLES=glibc.malloc.trim_threshold=131072:glibc.malloc.arena_max=2")
fi
if [ -e "$libdir/libjemalloc.so.2" ]; then
  variants+=("jemalloc|LD_PRELOAD=$libdir/libjemalloc.so.2")
  # A background thread purges unused pages one second after they were freed, without waiting
  # for further allocations.
  variants+=("jemalloc-bg|LD_PRELOAD=$libdir/libjemalloc.so.2 MALLOC_CONF=background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0")
fi
[ -e "$libdir/libmimalloc.so.2" ] && variants+=("mimalloc|LD_PRELOAD=$libdir/libmimalloc.so.2")

printf '%-12s %12s %12s %12s %12s %12s\n' allocator "/ r/s" "16k r/s" "RSS before" "after burst" "settled"
for variant in "${variants[@]}"; do
  name="${variant%%|*}"
  setting="${variant#*|}"
  log="$work/server-$name.log"
  # shellcheck disable=SC2086
  env $setting KESTRO_LOG="kestrohttpd=info,kestrohttpd::access_log=off" taskset -c "$server_cpus" "$binary" \
    --config "$work/kestrohttp.toml" >"$log" 2>&1 &
  server_pid=$!
  bench_await_port "$log" '"message":"listener bound","listen":"[^"]*","local_addr":"127.0.0.1:[0-9]*'
  rps=()
  for path in /index.html /16k.bin; do
    rps+=("$(taskset -c "$client_cpus" wrk -t2 -c64 -d"${seconds}s" "http://127.0.0.1:$port$path" |
      awk '/^Requests\/sec:/ {print $2}')")
  done
  read -r before after < <(taskset -c "$client_cpus" python3 bench/burst_memory.py "$server_pid" "$port" "$burst" \
    /16k.bin 4000)
  if [ "$name" = malloc_trim ]; then
    gdb -q -batch -p "$server_pid" -ex 'call (int) malloc_trim(0)' >/dev/null 2>&1 || echo "gdb could not call malloc_trim" >&2
  fi
  sleep "$settle"
  settled="$(PYTHONPATH=bench python3 -c "from idle_memory import rss_kib; print(rss_kib($server_pid))")"
  printf '%-12s %12s %12s %10s K %10s K %10s K\n' "$name" "${rps[0]}" "${rps[1]}" "$before" "$after" "$settled"
  kill -INT "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
done
