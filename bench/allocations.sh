#!/usr/bin/env bash
# Heap allocations per request of the release server, counted by bench/malloc_count.c (loaded
# with LD_PRELOAD; it counts C++ operator new on its own, which jemalloc serves without malloc)
# over a run of requests, every one answered with a small 403 (the "/" of a tree
# without an index file), or with the file PATH names (/4k.bin: a 4 KiB file from the shared
# cache): HTTP/1.1 keep-alive, a new connection per request, h2c, HTTP/2 over TLS and HTTP/3
# (bench/h3load on the TLS listener's port), with the access log off and then on.
#
#   bench/allocations.sh [seconds] [PATH]
#
# The server runs pinned to $BENCH_SERVER_CPUS (default 0-1), the load to $BENCH_CLIENT_CPUS
# (default 2-3).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-3}"
path="${2:-/}"
server_cpus="${BENCH_SERVER_CPUS:-0-1}"
client_cpus="${BENCH_CLIENT_CPUS:-2-3}"
for tool in wrk h2load openssl cc; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/setup installs it)" >&2; exit 1; }
done

# KESTRO_BENCH_BINARY measures another build of ours (an older one, say) instead of building this
# tree.
binary="${KESTRO_BENCH_BINARY:-build/release/src/kestrohttpd}"

. bench/lib.sh
[ -n "${KESTRO_BENCH_BINARY:-}" ] || bench_build h3load
[ -x build/release/bench/h3load ] || bench_build h3load
bench_workdir
rm "$work/public/index.html"
head -c 4096 /dev/urandom >"$work/public/4k.bin"
cc -O2 -shared -fPIC -o "$work/malloc_count.so" bench/malloc_count.c -ldl
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout "$work/key.pem" \
  -out "$work/cert.pem" >/dev/null 2>&1
bench_config "http3 = true
[tls]
listen = \"127.0.0.1:0\"
fullchain = \"$work/cert.pem\"
private_key = \"$work/key.pem\"" "mode = \"off\"
max_connections = 4096
connections_per_ip = 4096
max_inflight_requests = 4096
inflight_per_ip = 4096"

count_file="$work/count"
# The allocations the server has made so far.
allocations() {
  : >"$count_file"
  kill -USR2 "$server_pid"
  for _ in $(seq 1 50); do
    [ -s "$count_file" ] && break
    sleep 0.02
  done
  cat "$count_file"
}

# run_load SCENARIO PLAIN_PORT TLS_PORT: prints the number of requests answered.
run_load() {
  local out
  case "$1" in
    keepalive)
      out="$(taskset -c "$client_cpus" wrk -t2 -c64 -d"${seconds}s" "http://127.0.0.1:$2$path")"
      awk '/requests in/ {print $1}' <<<"$out"
      ;;
    newconn)
      out="$(taskset -c "$client_cpus" wrk -t2 -c64 -d"${seconds}s" -H "Connection: close" "http://127.0.0.1:$2$path")"
      awk '/requests in/ {print $1}' <<<"$out"
      ;;
    h2c | h2tls)
      local url="http://127.0.0.1:$2$path"
      [ "$1" = h2tls ] && url="https://127.0.0.1:$3$path"
      out="$(taskset -c "$client_cpus" h2load -t2 -c10 -m10 -D "$seconds" "$url" 2>&1)"
      awk '/^requests:/ {print $6}' <<<"$out"
      ;;
    h3)
      # QUIC shares the TLS listener's port; h3load runs a number of requests, not a time.
      # Every answer is the 403 of "/" (a directory without an index file), or a 200.
      local status=200
      [ "$path" = / ] && status=403
      out="$(taskset -c "$client_cpus" build/release/bench/h3load "$3" "$path" "$((seconds * 5000))" 10 10 "$status")"
      awk '{ for (i = 2; i <= NF; i++) if ($i == "done,") print $(i - 1) }' <<<"$out"
      ;;
  esac
}

printf '%-6s %-10s %12s %10s\n' log scenario requests "allocs/req"
for access in off on; do
  filter="kestrohttpd=info,kestrohttpd::access_log=off"
  [ "$access" = on ] && filter="kestrohttpd=info"
  # The ports are read from the server's log; the access lines go there too when on.
  KESTRO_LOG="$filter" MALLOC_COUNT_FILE="$count_file" LD_PRELOAD="$work/malloc_count.so" \
    taskset -c "$server_cpus" "$binary" --config "$work/kestrohttp.toml" >"$work/server.log" 2>&1 &
  server_pid=$!
  plain="" tls=""
  for _ in $(seq 1 100); do
    plain="$(grep -o '"local_addr":"127.0.0.1:[0-9]*","tls":false' "$work/server.log" | sed -E 's/.*127[.]0[.]0[.]1:([0-9]+).*/\1/' || true)"
    tls="$(grep -o '"local_addr":"127.0.0.1:[0-9]*","tls":true' "$work/server.log" | sed -E 's/.*127[.]0[.]0[.]1:([0-9]+).*/\1/' || true)"
    [ -n "$plain" ] && [ -n "$tls" ] && break
    sleep 0.1
  done
  [ -n "$plain" ] && [ -n "$tls" ] || { cat "$work/server.log" >&2; exit 1; }
  for scenario in keepalive newconn h2c h2tls h3; do
    # A short warm-up fills the allocator's and the server's caches first.
    seconds=1 run_load "$scenario" "$plain" "$tls" >/dev/null
    before="$(allocations)"
    requests="$(run_load "$scenario" "$plain" "$tls")"
    after="$(allocations)"
    awk -v a="$access" -v s="$scenario" -v n="$requests" -v d="$((after - before))" \
      'BEGIN { printf "%-6s %-10s %12d %10.1f\n", a, s, n, (n > 0 ? d / n : 0) }'
  done
  kill -INT "$server_pid"
  wait "$server_pid" || true
  server_pid=""
done
