#!/usr/bin/env bash
# Hostile clients against a release kestrohttpd with the default protection settings, each while a
# probe from 127.0.0.2 asks for a small page every 100 ms (bench/hostile_clients.py):
#   silent   sixteen addresses hold 32 connections each that never send a byte;
#   h2stall  twenty addresses, one HTTP/2 connection each, 32 streams of a 16 MiB file with a
#            stream window of 0, answering the server's PINGs (at least 45 s: the streams are
#            reset after idle_connection_seconds, 30 s);
#   h3stall  eight addresses, one HTTP/3 connection each, 16 streams of the 16 MiB file whose
#            credit stays at 16 KiB, keeping the connection alive with PINGs (at least 45 s);
#   rewrite  eight clients of a site whose root access file holds 1,700 backtracking rules;
#   ranges   eight clients asking for the 16 MiB file with eight ranges of the whole file;
#   h3vanish 200 HTTP/3 connections whose client vanishes after one request, and 200 idle TLS
#            keep-alive connections: the resident memory per connection of each.
# Prints, per attack, the probe's answers and latencies and the server's CPU and peak resident
# memory. The server runs pinned to $BENCH_SERVER_CPUS (default 0-1).
#
#   bench/hostile_clients.sh [seconds per attack] [attack...]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

seconds="${1:-20}"
shift || true

bench_require openssl python3
bench_cpus
bench_build hostile_peer
bench_workdir
mkdir -p "$work/good" "$work/evil"
printf 'probe page\n' >"$work/good/index.html"
head -c 16777216 /dev/urandom >"$work/good/big.bin"
# 1,700 rules whose pattern backtracks about 786,000 steps on a path of eighteen letters and a '!',
# just within the match limit of one match (44 KB); each runs (substitution "-", no L).
python3 - "$work/evil/.htaccess" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    f.write("RewriteEngine On\n" + "RewriteRule ^(\\w+\\s?)*$ -\n" * 1700)
PY
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cat >"$work/kestrohttp.toml" <<TOML
listen = "127.0.0.1:0"
http3 = true

[tls]
listen = "127.0.0.1:0"
fullchain = "$work/cert.pem"
private_key = "$work/key.pem"

[[sites]]
hosts = ["good.test", "127.0.0.1", "localhost"]
root = "$work/good"

[[sites]]
hosts = ["evil.test"]
root = "$work/evil"
TOML
log="$work/server.log"
KESTRO_LOG="kestrohttpd=info,kestrohttpd::access_log=off" taskset -c "$server_cpus" build/release/src/kestrohttpd \
  --config "$work/kestrohttp.toml" >"$log" 2>&1 &
server_pid=$!
bench_await_port "$log" '"HTTP/3 UDP listener ready","listen":"127.0.0.1:[0-9]*"'
h3_port="$port"
bench_await_port "$log" '"listener bound","listen":"[^"]*","local_addr":"127.0.0.1:[0-9]*","tls":false'
echo "kestrohttpd (pid $server_pid) on 127.0.0.1:$port, HTTP/3 on UDP $h3_port, CPUs $server_cpus;" \
  "$seconds s per attack; load average $(cut -d' ' -f1-3 /proc/loadavg)"
python3 bench/hostile_clients.py "$server_pid" "$port" "$h3_port" build/release/bench/hostile_peer "$seconds" "$@"
