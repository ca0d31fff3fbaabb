#!/usr/bin/env bash
# Counts the system calls a server makes per request while it serves the realistic site
# (bench/site_tree.py, requested in random order by wrk with bench/site_paths.lua) over HTTP/1.1,
# plain (site) and over TLS (sitetls), each server with one worker thread, traced by strace -f -c
# meanwhile. Counts, unlike times, do not move with the load other work puts on the machine, so
# a change to the per-request path shows in them even when the timed rounds of compare.sh cannot
# tell it from noise. Ours (this tree's release build or $KESTRO_BENCH_BINARY), the build named by
# $KESTRO_BENCH_BASELINE ("before") when set, and h2o; the server runs on the first CPU of
# $BENCH_SERVER_CPUS, the load on $BENCH_CLIENT_CPUS.
#
#   bench/site_syscalls.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

seconds="${1:-4}"
bench_cpus
bench_require wrk strace h2o openssl
bench_binary
baseline="${KESTRO_BENCH_BASELINE:-}"
bench_workdir
mkdir -p "$work/site" "$work/h2o"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout "$work/key.pem" \
  -out "$work/cert.pem" >/dev/null 2>&1
python3 bench/site_tree.py "$work/site/site" "$work/lists" /site
# The first CPU of the list: ours runs a worker thread per CPU it may use.
server_cpu="$(sed 's/[,-].*//' <<<"$server_cpus")"

# start NAME: starts a server with one worker thread; sets $server_pid, $plain_port, $tls_port.
start() {
  plain_port="$(free_port)"
  tls_port="$(free_port)"
  case "$1" in
    ours|before)
      local server_binary="$binary"
      [ "$1" = before ] && server_binary="$baseline"
      bench_kestro_toml "$work/kestro.toml" "listen = \"127.0.0.1:$plain_port\"

[tls]
listen = \"127.0.0.1:$tls_port\"
fullchain = \"$work/cert.pem\"
private_key = \"$work/key.pem\"" "$work/site" "$bench_open_protection"
      KESTRO_LOG="kestrohttpd=info,kestrohttpd::access_log=off" taskset -c "$server_cpu" "$server_binary" \
        --config "$work/kestro.toml" >"$work/kestro.log" 2>&1 &
      ;;
    h2o)
      h2o_conf 1 "" "" >"$work/h2o/h2o.conf"
      taskset -c "$server_cpu" h2o -c "$work/h2o/h2o.conf" >"$work/h2o/out.log" 2>&1 &
      ;;
  esac
  server_pid=$!
  wait_port "$plain_port"
  wait_port "$tls_port"
}

stop() {
  kill -INT "$server_pid" 2>/dev/null || true
  # A server started in the background of a script ignores SIGINT unless it handles it (h2o
  # does not): one still running after five seconds gets SIGTERM.
  for _ in $(seq 50); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

# count URL: warms the server up, then prints "requests name=calls_per_request ..." for the
# calls made while wrk runs (waits on futexes and restarted sleeps left out).
count() {
  local wrk_args=(-t1 -c16 -s bench/site_paths.lua "$1/")
  taskset -c "$client_cpus" wrk "${wrk_args[@]}" -d2s -- "$work/lists/paths.txt" >/dev/null
  timeout -s INT "$((seconds + 2))" strace -f -c -p "$server_pid" -o "$work/strace.txt" 2>/dev/null &
  local tracer=$!
  sleep 0.5
  local requests
  requests="$(taskset -c "$client_cpus" wrk "${wrk_args[@]}" -d"${seconds}s" -- "$work/lists/paths.txt" |
    awk '/requests in/ {print $1}')"
  wait "$tracer" || true
  awk -v n="$requests" '$NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ && $NF != "futex" && $NF != "restart_syscall" && $NF != "total" {
      total += $4; line = line sprintf(" %s=%.2f", $NF, $4 / n) }
    END { printf "%-8d total=%.2f%s\n", n, total / n, line }' "$work/strace.txt"
}

servers=(ours)
[ -n "$baseline" ] && servers+=(before)
servers+=(h2o)
printf 'system calls per request, one server thread on CPU %s, load on CPUs %s\n' "$server_cpu" "$client_cpus"
for server in "${servers[@]}"; do
  start "$server"
  printf '%-7s site     %s\n' "$server" "$(count "http://127.0.0.1:$plain_port")"
  printf '%-7s sitetls  %s\n' "$server" "$(count "https://127.0.0.1:$tls_port")"
  stop
done
