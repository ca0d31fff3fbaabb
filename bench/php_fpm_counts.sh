#!/usr/bin/env bash
# Counts what one PHP hello-world request costs each server, ours and nginx with kept FastCGI
# connections, in figures that hold on a loaded machine: every kind of system call the server
# makes, its context switches and wake-ups, per request, beside its CPU per request. The set-up is
# bench/php_fpm.sh's (php-fpm static with 4 children; wrk with 64 connections).
#
#   bench/php_fpm_counts.sh [seconds]
#
# Servers run pinned to $BENCH_SERVER_CPUS (default 0-1), php-fpm to $BENCH_PHP_CPUS (default the
# servers' CPUs), wrk to $BENCH_CLIENT_CPUS (default 2-3); $BENCH_SERVERS picks the servers
# (default "kestro nginx-keep"). The counts come from the kernel's tracepoints (perf stat on the
# server's processes). Needs perf with tracepoint access.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

seconds="${1:-3}"
bench_cpus
php_cpus="${BENCH_PHP_CPUS:-$server_cpus}"
bench_require wrk nginx php-fpm8.2 perf
bench_binary
bench_workdir
mkdir -p "$work/nginx/snippets"
cp /etc/nginx/snippets/fastcgi-php.conf "$work/nginx/snippets/"
cp /etc/nginx/fastcgi.conf "$work/nginx/"
printf '<?php echo "Hello, world!\\n";\n' >"$work/public/hello.php"
root="$(cd "$work/public" && pwd -P)"
fpm_pid=""
trap 'stop_all; [ -z "$fpm_pid" ] || kill "$fpm_pid" 2>/dev/null || true; bench_cleanup' EXIT
perf stat -e 'raw_syscalls:sys_enter' -- true >/dev/null 2>&1 || { echo "perf cannot read the tracepoints here" >&2; exit 1; }
bench_start_php_fpm "$php_cpus"

# start_server NAME: sets $server_pid, $port and $counted (the processes whose work is counted).
start_server() {
  port="$(free_port)"
  case "$1" in
    kestro)
      bench_php_kestro_toml "$work/kestro.toml" "$port" "$root"
      KESTRO_LOG="kestrohttpd=warn" taskset -c "$server_cpus" "$binary" --config "$work/kestro.toml" \
        >"$work/kestro.log" 2>&1 &
      ;;
    nginx-keep)
      # See bench/php_fpm.sh for the short upstream keepalive_timeout.
      { nginx_conf_prelude "$threads" 4096 off; cat <<CONF; } >"$work/nginx/nginx.conf"
  keepalive_requests 1000000;
  upstream php { server 127.0.0.1:$fpm_port; keepalive 8; keepalive_timeout 1s; }
  server {
    listen 127.0.0.1:$port;
    root $root;
    location ~ \.php\$ { include snippets/fastcgi-php.conf; fastcgi_keep_conn on; fastcgi_pass php; }
  }
}
CONF
      taskset -c "$server_cpus" nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" \
        >"$work/nginx/out.log" 2>&1 &
      ;;
  esac
  server_pid=$!
  pids+=("$server_pid")
  wait_port "$port"
  counted="$server_pid"
  if [ "$1" != kestro ]; then
    sleep 0.3
    counted="$(pgrep -P "$server_pid" | paste -sd, -)"
  fi
}

hz="$(getconf CLK_TCK)"
read -r -a servers <<<"${BENCH_SERVERS:-kestro nginx-keep}"
printf 'servers on CPUs %s (%s threads each), php-fpm on CPUs %s, wrk on CPUs %s, %ss per run; figures per request\n' \
  "$server_cpus" "$threads" "$php_cpus" "$client_cpus" "$seconds"
for server in "${servers[@]}"; do
  start_server "$server"
  taskset -c "$client_cpus" wrk -t2 -c64 -d1s "http://127.0.0.1:$port/hello.php" >/dev/null
  perf stat -x, -e 'raw_syscalls:sys_enter,sched:sched_switch,sched:sched_wakeup,syscalls:sys_enter_*' \
    -p "$counted" -o "$work/stat.csv" &
  perf_pid=$!
  sleep 0.5
  before="$(pids_cpu_ticks "$counted")"
  out="$(taskset -c "$client_cpus" wrk -t2 -c64 -d"${seconds}s" "http://127.0.0.1:$port/hello.php")"
  after="$(pids_cpu_ticks "$counted")"
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
  stop_all
  if grep -q "Non-2xx" <<<"$out"; then
    echo "$server answered errors:" >&2
    echo "$out" >&2
    exit 1
  fi
  n="$(awk '/requests in/ {print $1}' <<<"$out")"
  awk -F, -v s="$server" -v n="$n" -v t="$((after - before))" -v hz="$hz" \
    -v rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")" '
    $3 ~ /:/ && $1 + 0 > 0 { v[$3] = $1 }
    END {
      printf "%s: %.0f r/s, %.1f us CPU, %.2f system calls, %.2f switches, %.2f wake-ups\n", s, rps,
        t / hz * 1e6 / n, v["raw_syscalls:sys_enter"] / n, v["sched:sched_switch"] / n, v["sched:sched_wakeup"] / n
      for (k in v) if (k ~ /^syscalls:sys_enter_/ && v[k] / n >= 0.005) {
        name = k; sub(/^syscalls:sys_enter_/, "", name); printf "  %-16s %7.3f\n", name, v[k] / n
      }
    }' "$work/stat.csv" | { read -r line; echo "$line"; sort -k2 -g -r; }
done
