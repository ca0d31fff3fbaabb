#!/usr/bin/env bash
# A front-controller .htaccess (two conditions with -f and -d, one rule to index.html) served by
# kestrohttpd and by Debian's apache2 from the same tree, over HTTP/1.1 keep-alive with wrk, and
# by kestrohttpd once more from the same tree without the access file. Prints requests per second
# and server CPU microseconds per request for an existing file (conditions tried, no rewrite) and
# for a route rewritten to index.html (settled on the second pass); the difference between the
# two kestrohttpd runs is what the rule set costs.
#
#   bench/rewrite_apache.sh [rounds] [seconds]
#
# The servers run one at a time pinned to $BENCH_SERVER_CPUS (default 0-1), wrk to
# $BENCH_CLIENT_CPUS (default 2-3); the median of the rounds counts. apache2 runs by hand with its
# own ServerRoot in the temporary directory (event MPM, no access log), never as a service.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

rounds="${1:-3}"
seconds="${2:-5}"
bench_cpus
bench_require wrk
[ -x /usr/sbin/apache2 ] || { echo "apache2 is not installed (scripts/setup installs it)" >&2; exit 1; }
bench_build
bench_workdir
chmod 755 "$work"
mkdir -p "$work/public/assets" "$work/plain/assets" "$work/apache/run"
for dir in public plain; do
  printf '<!doctype html><title>front</title><p>front controller</p>\n' >"$work/$dir/index.html"
  printf 'body{color:#333}\n' >"$work/$dir/style.css"
done
cat >"$work/public/.htaccess" <<'HT'
RewriteEngine On
RewriteCond %{REQUEST_FILENAME} !-f
RewriteCond %{REQUEST_FILENAME} !-d
RewriteRule ^ index.html [L]
HT
chmod -R a+rX "$work/public" "$work/plain"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# CPU microseconds (user + system) used so far by a process and its children that ended.
cpu_ticks() { awk '{print $14 + $15 + $16 + $17}' "/proc/$1/stat"; }
# Sums over a process group: apache2's workers are its children.
group_ticks() {
  local total=0 pid
  for pid in $(pgrep -g "$1" || true); do
    total=$((total + $(cpu_ticks "$pid" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

start_server() {  # kind root -> sets $pid $port
  local kind="$1" root="$2"
  port="$(free_port)"
  case "$kind" in
    kestro)
      cat >"$work/kestro.toml" <<TOML
listen = "127.0.0.1:$port"

[protection]
mode = "off"
max_connections = 4096

[[sites]]
hosts = ["127.0.0.1", "localhost"]
root = "$root"
TOML
      KESTRO_LOG="kestrohttpd=warn" setsid taskset -c "$server_cpus" build/release/src/kestrohttpd \
        --config "$work/kestro.toml" >"$work/kestro.log" 2>&1 &
      ;;
    apache)
      {
        echo "ServerRoot \"$work/apache\""
        echo "DefaultRuntimeDir \"$work/apache/run\""
        echo "PidFile \"$work/apache/run/apache.pid\""
        echo "ErrorLog \"$work/apache/error.log\""
        echo "ServerName localhost"
        [ "$(id -u)" = 0 ] && printf 'User www-data\nGroup www-data\n'
        for m in mpm_event authz_core dir mime rewrite; do
          echo "LoadModule ${m}_module /usr/lib/apache2/modules/mod_${m}.so"
        done
        echo "TypesConfig /etc/mime.types"
        echo "StartServers 1"
        echo "ServerLimit 1"
        echo "ThreadsPerChild 64"
        echo "MaxRequestWorkers 64"
        echo "KeepAliveTimeout 30"
        echo "MaxKeepAliveRequests 0"
        echo "Listen 127.0.0.1:$port"
        echo "DocumentRoot \"$root\""
        echo "DirectoryIndex index.html"
        echo "<Directory \"$root\">"
        echo "  AllowOverride All"
        echo "  Options FollowSymLinks"
        echo "  Require all granted"
        echo "</Directory>"
      } >"$work/apache/apache2.conf"
      env -u APACHE_CONFDIR setsid taskset -c "$server_cpus" /usr/sbin/apache2 -DFOREGROUND \
        -f "$work/apache/apache2.conf" >"$work/apache/out.log" 2>&1 &
      ;;
  esac
  pid=$!
  server_pid="$pid"
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
    sleep 0.1
  done
  echo "$kind did not start" >&2
  cat "$work/kestro.log" "$work/apache/error.log" 2>/dev/null >&2 || true
  exit 1
}

stop_server() {
  kill -TERM -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  server_pid=""
}

# One wrk run: prints "requests_per_second cpu_us_per_request".
measure() {
  local url="$1" before after out rps requests
  before="$(group_ticks "$pid")"
  out="$(taskset -c "$client_cpus" wrk -t2 -c32 -d"${seconds}s" "$url")"
  after="$(group_ticks "$pid")"
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  requests="$(awk '/requests in/ {print $1}' <<<"$out")"
  awk -v r="$rps" -v t="$((after - before))" -v n="$requests" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.0f %.1f\n", r, (n > 0 ? t / hz * 1e6 / n : 0) }'
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

declare -A results
for round in $(seq 1 "$rounds"); do
  for setup in "kestro public" "kestro plain" "apache public"; do
    read -r kind tree <<<"$setup"
    start_server "$kind" "$work/$tree"
    for path in /style.css /blog/2024/some-post; do
      [ "$tree" = plain ] && [ "$path" != /style.css ] && continue
      status="$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$path")"
      [ "$status" = 200 ] || { echo "$kind answered $path with $status" >&2; exit 1; }
      read -r rps cpu <<<"$(measure "http://127.0.0.1:$port$path")"
      results["$kind $tree $path rps"]+="$rps "
      results["$kind $tree $path cpu"]+="$cpu "
    done
    stop_server
  done
  echo "round $round done" >&2
done

printf '%d rounds of %ss; servers on CPUs %s (%s threads), wrk on CPUs %s\n' "$rounds" "$seconds" \
  "$server_cpus" "$threads" "$client_cpus"
printf '%-34s %12s %14s\n' "server, tree, path" "requests/s" "CPU us/request"
for key in "kestro plain /style.css" "kestro public /style.css" "apache public /style.css" \
  "kestro public /blog/2024/some-post" "apache public /blog/2024/some-post"; do
  rps="$(tr ' ' '\n' <<<"${results["$key rps"]}" | grep . | median)"
  cpu="$(tr ' ' '\n' <<<"${results["$key cpu"]}" | grep . | median)"
  printf '%-34s %12s %14s\n' "$key" "$rps" "$cpu"
done
