#!/usr/bin/env bash
# PHP hello world through one php-fpm pool (static, 4 children), served by kestrohttpd and by nginx
# with Debian's stock FastCGI snippet: nginx as shipped (a new FastCGI connection per request) and
# with fastcgi_keep_conn plus an upstream keepalive. Prints requests per second (median of the
# rounds) and our ratios to both nginx set-ups.
#
#   bench/php_fpm.sh [rounds] [seconds]
#
# The servers run pinned to $BENCH_SERVER_CPUS (default 0-1) with one worker per CPU, wrk to
# $BENCH_CLIENT_CPUS (default 2-3, 64 connections), php-fpm to $BENCH_PHP_CPUS (default: the
# servers' CPUs, so that a server's own cost per request shows in the figures and the builders on
# the other CPUs do not). Every process is started by hand on loopback with its own temporary
# configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

rounds="${1:-3}"
seconds="${2:-5}"
bench_cpus
php_cpus="${BENCH_PHP_CPUS:-$server_cpus}"
bench_require wrk nginx php-fpm8.2
bench_binary
bench_workdir
mkdir -p "$work/nginx/snippets"
# nginx resolves includes against its configuration's directory: Debian's stock files go there.
cp /etc/nginx/snippets/fastcgi-php.conf "$work/nginx/snippets/"
cp /etc/nginx/fastcgi.conf "$work/nginx/"
printf '<?php echo "Hello, world!\\n";\n' >"$work/public/hello.php"
root="$(cd "$work/public" && pwd -P)"

fpm_pid=""
trap 'stop_all; [ -z "$fpm_pid" ] || kill "$fpm_pid" 2>/dev/null || true; bench_cleanup' EXIT

# The one php-fpm pool every server talks to.
bench_start_php_fpm "$php_cpus"

# start_server NAME: sets $server_pid and $port.
start_server() {
  port="$(free_port)"
  case "$1" in
    kestro)
      bench_php_kestro_toml "$work/kestro.toml" "$port" "$root"
      KESTRO_LOG="kestrohttpd=warn" taskset -c "$server_cpus" "$binary" --config "$work/kestro.toml" \
        >"$work/kestro.log" 2>&1 &
      ;;
    nginx|nginx-keep)
      local pass="127.0.0.1:$fpm_port" upstream="" keep=""
      if [ "$1" = nginx-keep ]; then
        # Each idle kept connection holds one php-fpm child, which waits on it for the next
        # request, so kept connections can pin all 4 children while nginx's other requests queue
        # on new connections that no child accepts. Under load it keeps going, since every answer
        # brings the next request to the worker that just cached a connection, and that request
        # takes it. At the end of a run it stalls: a client that stops leaves the connection it
        # freed idle while other requests wait, until the upstream keepalive_timeout closes it
        # (60 s by default; this nginx has no upstream `queue`, and max_conns without one answers
        # 502 instead of waiting). Hence the short keepalive_timeout, and wrk with a duration
        # (-d), which stops without waiting for the stalled tail; a count-bound client (h2load -n)
        # would wait it out.
        upstream="upstream php { server 127.0.0.1:$fpm_port; keepalive 8; keepalive_timeout 1s; }"
        pass="php"
        keep="fastcgi_keep_conn on;"
      fi
      { nginx_conf_prelude "$threads" 4096 off; cat <<CONF; } >"$work/nginx/nginx.conf"
  keepalive_requests 1000000;
  $upstream
  server {
    listen 127.0.0.1:$port;
    root $root;
    location ~ \.php\$ {
      include snippets/fastcgi-php.conf;
      $keep
      fastcgi_pass $pass;
    }
  }
}
CONF
      taskset -c "$server_cpus" nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" \
        >"$work/nginx/out.log" 2>&1 &
      ;;
  esac
  server_pid=$!
  pids+=("$server_pid")
  wait_port "$port" || { cat "$work/kestro.log" "$work/nginx/error.log" 2>/dev/null >&2; exit 1; }
}

# Nanoseconds of CPU time that PID and its descendants (nginx's workers, php-fpm's children) have
# used so far, from each thread's schedstat.
tree_cpu_ns() {
  local p total=0 kids
  for p in "$@"; do
    total=$((total + $(cat /proc/"$p"/task/*/schedstat 2>/dev/null | awk '{ t += $1 } END { printf "%.0f", t }')))
    kids="$(pgrep -P "$p" | tr '\n' ' ')"
    [ -z "$kids" ] || total=$((total + $(tree_cpu_ns $kids)))
  done
  echo "$total"
}

# Prints requests per second, then the server's and php-fpm's CPU microseconds per request (CPU
# time per request holds up better than rates on a loaded machine); fails when any answer was not
# 2xx.
run_load() {
  local out server_before fpm_before server_after fpm_after
  server_before="$(tree_cpu_ns "$server_pid")"
  fpm_before="$(tree_cpu_ns "$fpm_pid")"
  out="$(taskset -c "$client_cpus" wrk -t2 -c64 -d"${seconds}s" "http://127.0.0.1:$port/hello.php")"
  server_after="$(tree_cpu_ns "$server_pid")"
  fpm_after="$(tree_cpu_ns "$fpm_pid")"
  if grep -q "Non-2xx" <<<"$out"; then
    echo "$1 answered errors:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk -v s="$((server_after - server_before))" -v f="$((fpm_after - fpm_before))" '
    /^Requests\/sec:/ { rate = $2 }
    / requests in / { n = $1 }
    END { printf "%s %.1f %.1f\n", rate, s / n / 1000, f / n / 1000 }' <<<"$out"
}

servers=(kestro nginx nginx-keep)
declare -A rps server_us fpm_us
for round in $(seq 1 "$rounds"); do
  shift_by=$(( (round - 1) % 3 ))
  order=("${servers[@]:$shift_by}" "${servers[@]:0:$shift_by}")
  for server in "${order[@]}"; do
    start_server "$server"
    curl -fsS "http://127.0.0.1:$port/hello.php" >/dev/null
    read -r rate server_cpu fpm_cpu <<<"$(run_load "$server")"
    rps[$server]+="$rate "
    server_us[$server]+="$server_cpu "
    fpm_us[$server]+="$fpm_cpu "
    stop_all
  done
done

declare -A m ms mf
for server in "${servers[@]}"; do
  m[$server]="$(tr ' ' '\n' <<<"${rps[$server]}" | grep . | median)"
  ms[$server]="$(tr ' ' '\n' <<<"${server_us[$server]}" | grep . | median)"
  mf[$server]="$(tr ' ' '\n' <<<"${fpm_us[$server]}" | grep . | median)"
done
printf '%d rounds of %ss; servers on CPUs %s (%s workers each), wrk on CPUs %s, php-fpm (4 children) on CPUs %s\n' \
  "$rounds" "$seconds" "$server_cpus" "$threads" "$client_cpus" "$php_cpus"
for server in "${servers[@]}"; do
  printf '%-10s rounds: %s  server us/req: %s  php-fpm us/req: %s\n' "$server" "${rps[$server]}" \
    "${server_us[$server]}" "${fpm_us[$server]}"
done
printf '%12s %12s %12s %12s %12s\n' "ours r/s" "nginx r/s" "keep r/s" "x nginx" "x keep"
awk -v k="${m[kestro]}" -v n="${m[nginx]}" -v p="${m[nginx-keep]}" \
  'BEGIN { printf "%12.0f %12.0f %12.0f %12.2f %12.2f\n", k, n, p, (n > 0 ? k / n : 0), (p > 0 ? k / p : 0) }'
printf 'CPU us per request (median), server + php-fpm:\n'
for server in "${servers[@]}"; do
  awk -v name="$server" -v s="${ms[$server]}" -v f="${mf[$server]}" \
    'BEGIN { printf "%-10s %8.1f + %8.1f = %8.1f\n", name, s, f, s + f }'
done
