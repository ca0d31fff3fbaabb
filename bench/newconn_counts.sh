#!/usr/bin/env bash
# Counts what one new HTTP/1.1 connection costs each server, ours and nginx, in figures that hold
# on a loaded machine where rates swing: system calls (all, and the kinds that differ between
# servers), context switches of the server, wake-ups it makes, per connection; beside them the CPU
# per request of the server and of the load generator.
#
#   bench/newconn_counts.sh [seconds]
#
# Both servers run as in compare.sh: pinned to $BENCH_SERVER_CPUS (default 0-1) with as many
# worker threads as CPUs, access logs off, a small 404 for "/"; wrk with "connection: close" runs
# pinned to $BENCH_CLIENT_CPUS (default 2-3) with each count of connections in $BENCH_CONNECTIONS
# (default "8 64": few connections in flight leave the loops idle between connections, as on a
# quiet machine; 64 is compare.sh's newconn row; 1 runs one connection at a time, which shows the
# calls each connection takes with nothing to share a wait with). The counts come from the kernel's tracepoints
# (perf stat on the server's processes), so the server runs at full speed. Needs perf with
# tracepoint access (run as root or with perf_event_paranoid at most 1).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

seconds="${1:-3}"
bench_cpus
bench_require wrk nginx perf
bench_binary
bench_workdir
mkdir -p "$work/site" "$work/nginx"
trap 'stop_all; bench_cleanup' EXIT

bench_syscall_events accept4 epoll_ctl epoll_wait epoll_pwait read recvfrom futex

# start_server NAME: sets $server_pid, $port and $counted (the processes whose work is counted).
start_server() {
  port="$(free_port)"
  case "$1" in
    kestro)
      bench_kestro_toml "$work/kestro.toml" "listen = \"127.0.0.1:$port\"" "$work/site"
      KESTRO_LOG="kestrohttpd=info,kestrohttpd::access_log=off" taskset -c "$server_cpus" "$binary" \
        --config "$work/kestro.toml" >"$work/kestro.log" 2>&1 &
      ;;
    nginx)
      { nginx_conf_prelude "$threads" 20000 off; cat <<CONF; } >"$work/nginx/nginx.conf"
  server {
    listen 127.0.0.1:$port;
    location = / { default_type text/plain; return 404 "Not Found\n"; }
  }
}
CONF
      taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" >"$work/nginx/out.log" 2>&1 &
      ;;
  esac
  server_pid=$!
  pids+=("$server_pid")
  wait_port "$port"
  counted="$server_pid"
  # nginx serves from its worker processes.
  if [ "$1" = nginx ]; then
    sleep 0.3
    counted="$(pgrep -P "$server_pid" | paste -sd, -)"
  fi
}

hz="$(getconf CLK_TCK)"
read -r -a connections <<<"${BENCH_CONNECTIONS:-8 64}"
printf 'servers on CPUs %s (%s threads each), wrk on CPUs %s, %ss per run; figures per connection\n' \
  "$server_cpus" "$threads" "$client_cpus" "$seconds"
printf '%-7s %5s %9s %9s %9s' server conns "r/s" "srv us" "wrk us"
printf ' %9s %9s %9s' syscalls switches wakeups
for call in $calls; do printf ' %9.9s' "$call"; done
printf '\n'
for c in "${connections[@]}"; do
  # wrk needs a connection per thread: "1" measures connections one after another.
  wrk_threads=$((c < 2 ? 1 : 2))
  for server in kestro nginx; do
    start_server "$server"
    # Warm-up: every loop has served a few connections.
    taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$c" -d1s -H "Connection: close" "http://127.0.0.1:$port/" >/dev/null
    perf stat -x, -e "$events" -p "$counted" -o "$work/stat.csv" &
    perf_pid=$!
    sleep 0.3
    before="$(pids_cpu_ticks "$counted")"
    out="$( { /usr/bin/time -f "CLIENT %U %S" taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$c" -d"${seconds}s" \
      -H "Connection: close" "http://127.0.0.1:$port/"; } 2>&1)"
    after="$(pids_cpu_ticks "$counted")"
    kill -INT "$perf_pid"
    wait "$perf_pid" || true
    stop_all
    n="$(awk '/requests in/ {print $1}' <<<"$out")"
    awk -F, -v s="$server" -v c="$c" -v n="$n" -v t="$((after - before))" -v hz="$hz" \
      -v rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")" \
      -v client="$(awk '/^CLIENT/ {print $2 + $3}' <<<"$out")" -v calls="$calls" '
      $3 ~ /:/ { v[$3] = $1 }
      END {
        printf "%-7s %5d %9.0f %9.1f %9.1f", s, c, rps, t / hz * 1e6 / n, client * 1e6 / n
        printf " %9.2f %9.2f %9.2f", v["raw_syscalls:sys_enter"] / n, v["sched:sched_switch"] / n, v["sched:sched_wakeup"] / n
        split(calls, k, " ")
        for (i = 1; i in k; i++) printf " %9.2f", v["syscalls:sys_enter_" k[i]] / n
        printf "\n"
      }' "$work/stat.csv"
  done
done
