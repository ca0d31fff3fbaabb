#!/usr/bin/env bash
# Runs kestrohttpd, nginx and h2o side by side on the same cores, serving one generated tree, and
# prints our throughput and CPU per request as ratios to theirs.
#
#   bench/compare.sh [rounds] [seconds]
#
# Each server gets the same number of worker threads and runs pinned to $BENCH_SERVER_CPUS
# (default 0-1); the load generators run pinned to $BENCH_CLIENT_CPUS (default 2-3). Every
# scenario runs once per server per round, the servers alternating, and the median of the rounds
# counts. Scenarios: a small refusal of "/" (no index file) over HTTP/1.1 keep-alive (wrk, 64
# connections), a new connection per request (wrk, "connection: close"), HTTP/2 over TLS and h2c
# (h2load, 10 connections x 10 streams); then static files: a 4 KiB file over keep-alive, over
# HTTP/2 with TLS, over h2c (h2c4k, not in the default list) and on new connections, and a 1 MiB
# file over keep-alive and HTTP/2 with TLS. tlsnew (not in the default list) opens a new TLS
# connection for each small refusal: TLS handshakes per second (wrk offers the last connection's
# session, so after the first these are TLS 1.3 resumptions with a fresh key exchange).
# keepalivetls (not in the default list) is keepalive over TLS: HTTP/1.1 (wrk offers no ALPN).
# A realistic site (bench/site_tree.py: 2,005 files of 1 KiB to 200 KiB and a few of 5 MiB, up to
# ten directories deep, the same tree every run) requested in random order: site over HTTP/1.1
# keep-alive and sitetls over TLS (wrk with bench/site_paths.lua), h2site over HTTP/2 with TLS
# (h2load walking a shuffled URI list; identity only, since ours alone would compress the text
# files on the fly). nginx serves it as its users would, with sendfile and open_file_cache, h2o
# with its file handler, ours with its default shared cache. php is a PHP hello-world page
# through one php-fpm pool (static, 4 children, on the servers' CPUs): nginx with kept FastCGI
# connections (fastcgi_keep_conn and an upstream keepalive), h2o with its FastCGI handler and
# kept connections; phpstock is the same page with nginx's stock set-up (a new FastCGI connection
# per request; the other servers serve it as in php).
# $BENCH_SCENARIOS picks some of them (default: all), $BENCH_ACCESS_LOGS the access-log settings
# (default "off on": all with access logs off, then all with them on, written to a file). Then the
# resident memory each server holds per idle keep-alive connection, plain and over TLS
# ($BENCH_IDLE_CONNECTIONS, default 4000, within the 4096 connections the admission settings
# allow at most; 0 skips the measurement). Nothing is started as a system service: every server
# runs by hand on loopback with its own temporary configuration. Over TLS every server chooses
# the cipher suite by its own order of preference, which puts AES-256-GCM first in all three.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

rounds="${1:-3}"
seconds="${2:-5}"
bench_cpus
bench_require wrk h2load nginx h2o openssl
# KESTRO_BENCH_BINARY measures another build of ours (an older one, say) instead of building this
# tree. KESTRO_BENCH_BASELINE names one more build of ours that runs as a fourth server ("before")
# in the same alternating rounds, so that a change is measured against what it changes under the
# same load; the report then adds its rates and our ratios to it.
bench_binary
baseline="${KESTRO_BENCH_BASELINE:-}"
bench_workdir
mkdir -p "$work/site" "$work/nginx/snippets" "$work/h2o"
head -c 4096 /dev/urandom >"$work/site/4k.bin"
head -c 1048576 /dev/urandom >"$work/site/1m.bin"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout "$work/key.pem" \
  -out "$work/cert.pem" >/dev/null 2>&1
read -r -a scenarios <<<"${BENCH_SCENARIOS:-keepalive newconn h2tls h2c keepalive4k h2tls4k newconn4k keepalive1m h2tls1m}"
wants() { [[ " ${scenarios[*]} " == *" $1 "* ]]; }

# The realistic site under /site/, with its path lists.
if wants site || wants sitetls || wants h2site; then
  python3 bench/site_tree.py "$work/site/site" "$work/lists" /site
fi

# The PHP page and the one php-fpm pool every server talks to.
fpm_pid=""
if wants php || wants phpstock; then
  bench_require php-fpm8.2
  mkdir -p "$work/site/stock"
  printf '<?php echo "Hello, world!\\n";\n' >"$work/site/hello.php"
  cp "$work/site/hello.php" "$work/site/stock/hello.php"
  # nginx resolves includes against its configuration's directory: Debian's stock files go there.
  cp /etc/nginx/snippets/fastcgi-php.conf "$work/nginx/snippets/"
  cp /etc/nginx/fastcgi.conf "$work/nginx/"
  bench_start_php_fpm "$server_cpus"
fi

trap 'stop_all; [ -z "$fpm_pid" ] || kill "$fpm_pid" 2>/dev/null || true; bench_cleanup' EXIT

# start_server NAME LOG(on|off): sets $server_pid, $plain_port, $tls_port and $h2c_port (nginx
# serves h2c only on a port of its own; the others on the plain port).
start_server() {
  local name="$1" access="$2"
  plain_port="$(free_port)"
  tls_port="$(free_port)"
  h2c_port="$plain_port"
  [ "$name" = nginx ] && h2c_port="$(free_port)"
  case "$name" in
    kestro|before)
      local server_binary="$binary"
      [ "$name" = before ] && server_binary="$baseline"
      bench_kestro_toml "$work/kestro.toml" "listen = \"127.0.0.1:$plain_port\"
max_php_requests = 256

[tls]
listen = \"127.0.0.1:$tls_port\"
fullchain = \"$work/cert.pem\"
private_key = \"$work/key.pem\"

[php_pool]
max_connections = 4
max_idle = 4
idle_timeout_ms = 60000
max_connection_age_ms = 60000
max_requests_per_connection = 65535" "$work/site"
      [ -z "$fpm_pid" ] || printf 'php_fpm_socket = "tcp:127.0.0.1:%s"\n' "$fpm_port" >>"$work/kestro.toml"
      local filter="kestrohttpd=info,kestrohttpd::access_log=off"
      [ "$access" = on ] && filter="kestrohttpd=info"
      KESTRO_LOG="$filter" taskset -c "$server_cpus" "$server_binary" --config "$work/kestro.toml" \
        >"$work/kestro.log" 2>&1 &
      ;;
    nginx)
      local nginx_log="off"
      [ "$access" = on ] && nginx_log="$work/nginx/access.log"
      # Kept FastCGI connections: see bench/php_fpm.sh for why the upstream keepalive_timeout is
      # short (an idle kept connection holds one of the 4 php-fpm children).
      local upstream="" php_locations=""
      if [ -n "$fpm_pid" ]; then
        upstream="upstream php { server 127.0.0.1:$fpm_port; keepalive 8; keepalive_timeout 1s; }"
        php_locations="location ^~ /stock/ { location ~ \\.php\$ { include snippets/fastcgi-php.conf; fastcgi_pass 127.0.0.1:$fpm_port; } }
    location ~ \\.php\$ { include snippets/fastcgi-php.conf; fastcgi_keep_conn on; fastcgi_pass php; }"
      fi
      { nginx_conf_prelude "$threads" 20000 "$nginx_log"; cat <<CONF; } >"$work/nginx/nginx.conf"
  keepalive_requests 1000000;
  sendfile on;
  $upstream
  server {
    listen 127.0.0.1:$plain_port;
    listen 127.0.0.1:$tls_port ssl http2;
    listen 127.0.0.1:$h2c_port http2;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    # Debian's nginx 1.22 offers only up to TLS 1.2 by default; the others speak TLS 1.3.
    ssl_protocols TLSv1.2 TLSv1.3;
    # Every server picks the suite by its own order, as ours does (AES-256-GCM first): by the
    # client's order nginx and h2o would take h2load's first choice, AES-128-GCM, and the TLS rows
    # would compare different ciphers.
    ssl_prefer_server_ciphers on;
    location = / { default_type text/plain; return 404 "Not Found\n"; }
    location / { root $work/site; }
    # The site as its users would serve it: descriptors and metadata of hot files kept open.
    location /site/ {
      root $work/site;
      open_file_cache max=10000 inactive=60s;
      open_file_cache_valid 60s;
      open_file_cache_min_uses 2;
      open_file_cache_errors on;
    }
    root $work/site;
    $php_locations
  }
}
CONF
      taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" >"$work/nginx/out.log" 2>&1 &
      ;;
    h2o)
      local log_line="" h2o_php=""
      [ "$access" = on ] && log_line="access-log: $work/h2o/access.log"
      [ -z "$fpm_pid" ] || h2o_php="        file.custom-handler:
          extension: .php
          fastcgi.timeout.keepalive: 60000
          fastcgi.connect:
            host: 127.0.0.1
            port: $fpm_port
            type: tcp"
      h2o_conf "$threads" "$log_line" "$h2o_php" >"$work/h2o/h2o.conf"
      taskset -c "$server_cpus" h2o -c "$work/h2o/h2o.conf" >"$work/h2o/out.log" 2>&1 &
      ;;
  esac
  server_pid=$!
  pids+=("$server_pid")
  wait_port "$plain_port"
  wait_port "$tls_port"
}

# CPU seconds (user + system) used so far by a process and its threads and children.
cpu_ticks() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

# run_scenario NAME: prints "requests_per_second microseconds_of_cpu_per_request".
run_scenario() {
  local before after rps requests path=/
  before="$(cpu_ticks "$server_pid")"
  case "$1" in
    *4k) path=/4k.bin ;;
    *1m) path=/1m.bin ;;
    php) path=/hello.php ;;
    phpstock) path=/stock/hello.php ;;
  esac
  case "$1" in
    keepalive|keepalive4k|keepalive1m|keepalivetls|php|phpstock)
      local base="http://127.0.0.1:$plain_port"
      [ "$1" = keepalivetls ] && base="https://127.0.0.1:$tls_port"
      out="$(taskset -c "$client_cpus" wrk -t2 -c64 -d"${seconds}s" "$base$path")"
      rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
      requests="$(awk '/requests in/ {print $1}' <<<"$out")"
      ;;
    newconn|newconn4k|tlsnew)
      local base="http://127.0.0.1:$plain_port"
      [ "$1" = tlsnew ] && base="https://127.0.0.1:$tls_port"
      out="$(taskset -c "$client_cpus" wrk -t2 -c64 -d"${seconds}s" -H "Connection: close" "$base$path")"
      rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
      requests="$(awk '/requests in/ {print $1}' <<<"$out")"
      ;;
    site|sitetls)
      local base="http://127.0.0.1:$plain_port"
      [ "$1" = sitetls ] && base="https://127.0.0.1:$tls_port"
      out="$(taskset -c "$client_cpus" wrk -t2 -c64 -d"${seconds}s" -s bench/site_paths.lua "$base/" \
        -- "$work/lists/paths.txt")"
      rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
      requests="$(awk '/requests in/ {print $1}' <<<"$out")"
      if grep -q "Non-2xx" <<<"$out"; then echo "$1: answers other than 2xx" >&2; echo "$out" >&2; fi
      ;;
    h2site)
      # h2load takes the scheme, host and port from the first URI only.
      { printf 'https://127.0.0.1:%s' "$tls_port"; cat "$work/lists/uris.txt"; } >"$work/lists/h2.txt"
      out="$(taskset -c "$client_cpus" h2load -t2 -c10 -m10 -D "$seconds" -H "accept-encoding: identity" \
        -i "$work/lists/h2.txt" 2>&1)"
      rps="$(awk '/^finished in/ {gsub(",", "", $4); print $4}' <<<"$out")"
      requests="$(awk '/^requests:/ {print $6}' <<<"$out")"
      ;;
    h2tls|h2c|h2tls4k|h2c4k|h2tls1m)
      local url="https://127.0.0.1:$tls_port$path"
      [[ "$1" = h2c* ]] && url="http://127.0.0.1:$h2c_port$path"
      out="$(taskset -c "$client_cpus" h2load -t2 -c10 -m10 -D "$seconds" "$url" 2>&1)"
      rps="$(awk '/^finished in/ {gsub(",", "", $4); print $4}' <<<"$out")"
      requests="$(awk '/^requests:/ {print $6}' <<<"$out")"
      ;;
  esac
  after="$(cpu_ticks "$server_pid")"
  local hz
  hz="$(getconf CLK_TCK)"
  awk -v r="$rps" -v n="$requests" -v t="$((after - before))" -v hz="$hz" \
    'BEGIN { printf "%s %.1f\n", r, (n > 0 ? t / hz * 1e6 / n : 0) }'
}

read -r -a access_logs <<<"${BENCH_ACCESS_LOGS:-off on}"
servers=(kestro nginx h2o)
[ -n "$baseline" ] && servers+=(before)
declare -A rps cpu
for access in "${access_logs[@]}"; do
  for round in $(seq 1 "$rounds"); do
    # Alternate the order of the servers from round to round.
    shift_by=$(( (round - 1) % ${#servers[@]} ))
  order=("${servers[@]:$shift_by}" "${servers[@]:0:$shift_by}")
    for server in "${order[@]}"; do
      start_server "$server" "$access"
      for scenario in "${scenarios[@]}"; do
        read -r r c < <(run_scenario "$scenario")
        rps[$access,$server,$scenario]+="$r "
        cpu[$access,$server,$scenario]+="$c "
      done
      stop_all
    done
  done
done

idle="${BENCH_IDLE_CONNECTIONS:-4000}"
declare -A memory
# Every idle connection is a descriptor in the server and one in the client.
ulimit -n "$(ulimit -Hn)"
for server in "${servers[@]}"; do
  [ "$idle" -gt 0 ] || break
  start_server "$server" off
  memory[$server,plain]="$(python3 bench/idle_memory.py "$server_pid" "$plain_port" "$idle")"
  memory[$server,tls]="$(python3 bench/idle_memory.py "$server_pid" "$tls_port" "$idle" tls)"
  stop_all
done

printf '%d rounds of %ss; servers on CPUs %s (%s threads each), load on CPUs %s\n' "$rounds" "$seconds" \
  "$server_cpus" "$threads" "$client_cpus"
printf '%-6s %-12s %12s %12s %12s %9s %9s %10s %10s %10s\n' log scenario "ours r/s" "nginx r/s" "h2o r/s" \
  "x nginx" "x h2o" "ours us" "nginx us" "h2o us"
for access in "${access_logs[@]}"; do
  [ "$rounds" -gt 0 ] || break
  for scenario in "${scenarios[@]}"; do
    declare -A m=() u=()
    for server in "${servers[@]}"; do
      m[$server]="$(tr ' ' '\n' <<<"${rps[$access,$server,$scenario]}" | grep . | median)"
      u[$server]="$(tr ' ' '\n' <<<"${cpu[$access,$server,$scenario]}" | grep . | median)"
    done
    awk -v a="$access" -v s="$scenario" -v k="${m[kestro]}" -v n="${m[nginx]}" -v h="${m[h2o]}" \
      -v ku="${u[kestro]}" -v nu="${u[nginx]}" -v hu="${u[h2o]}" \
      'BEGIN { printf "%-6s %-12s %12.0f %12.0f %12.0f %9.2f %9.2f %10.1f %10.1f %10.1f\n",
               a, s, k, n, h, (n > 0 ? k / n : 0), (h > 0 ? k / h : 0), ku, nu, hu }'
  done
done
if [ -n "$baseline" ] && [ "$rounds" -gt 0 ]; then
  printf '\nagainst the baseline build %s\n' "$baseline"
  printf '%-6s %-12s %12s %12s %9s %10s %10s\n' log scenario "ours r/s" "before r/s" "x before" "ours us" "before us"
  for access in "${access_logs[@]}"; do
    for scenario in "${scenarios[@]}"; do
      k="$(tr ' ' '\n' <<<"${rps[$access,kestro,$scenario]}" | grep . | median)"
      b="$(tr ' ' '\n' <<<"${rps[$access,before,$scenario]}" | grep . | median)"
      ku="$(tr ' ' '\n' <<<"${cpu[$access,kestro,$scenario]}" | grep . | median)"
      bu="$(tr ' ' '\n' <<<"${cpu[$access,before,$scenario]}" | grep . | median)"
      awk -v a="$access" -v s="$scenario" -v k="$k" -v b="$b" -v ku="$ku" -v bu="$bu" \
        'BEGIN { printf "%-6s %-12s %12.0f %12.0f %9.2f %10.1f %10.1f\n", a, s, k, b, (b > 0 ? k / b : 0), ku, bu }'
    done
  done
fi
[ "$idle" -gt 0 ] || exit 0
printf '\nresident KiB per idle keep-alive connection (%s connections)\n' "$idle"
printf '%-6s %10s %10s %10s\n' "" ours nginx h2o
for kind in plain tls; do
  printf '%-6s %10s %10s %10s\n' "$kind" "${memory[kestro,$kind]}" "${memory[nginx,$kind]}" "${memory[h2o,$kind]}"
done
