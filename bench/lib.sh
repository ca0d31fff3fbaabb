# Shared steps of the benchmark scripts: build a release binary, generate a site tree, start the
# server and find its port. Source it from a script that has `set -euo pipefail` and is in the
# repository root.

# bench_require TOOL...: stops with a clear message when a tool is missing.
bench_require() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/setup installs it)" >&2; exit 1; }
  done
}

# Sets $server_cpus and $client_cpus, where the servers and the load generators run pinned
# ($BENCH_SERVER_CPUS, default 0-1; $BENCH_CLIENT_CPUS, default 2-3), and $threads, the number of
# server CPUs (each server gets that many worker threads).
bench_cpus() {
  server_cpus="${BENCH_SERVER_CPUS:-0-1}"
  client_cpus="${BENCH_CLIENT_CPUS:-2-3}"
  threads="$(taskset -c "$server_cpus" nproc)"
}

# bench_build [TARGET...]: builds build/release/src/kestrohttpd and the named benchmark programs.
bench_build() {
  . scripts/ccache-env
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRO_TESTS=OFF -DKESTRO_BENCH=ON >/dev/null
  cmake --build build/release -j "${KESTRO_JOBS:-$(nproc)}" --target kestrohttpd "$@" >/dev/null
}

# Sets $binary, the server to measure: $KESTRO_BENCH_BINARY (another build of ours, an older one
# say) or else this tree's release build, built first.
bench_binary() {
  binary="${KESTRO_BENCH_BINARY:-build/release/src/kestrohttpd}"
  [ -n "${KESTRO_BENCH_BINARY:-}" ] || bench_build
}

# bench_await_port LOG PATTERN: waits for the server ($server_pid) to write a line to LOG that
# matches the grep pattern PATTERN, and sets $port to the last 127.0.0.1 port in the match.
bench_await_port() {
  local log="$1" pattern="$2"
  port=""
  for _ in $(seq 1 100); do
    port="$(grep -o "$pattern" "$log" | head -n1 | grep -o '127\.0\.0\.1:[0-9]*' | tail -n1 | cut -d: -f2 || true)"
    [ -n "$port" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the server did not report its port" >&2
  cat "$log" >&2
  exit 1
}

# Makes $work (removed at exit, after stopping the server) with a small page and two larger files
# under $work/public.
bench_workdir() {
  work="$(mktemp -d)"
  server_pid=""
  trap bench_cleanup EXIT
  mkdir -p "$work/public"
  printf '<!doctype html><title>bench</title><p>hello</p>\n' >"$work/public/index.html"
  head -c 16384 /dev/urandom >"$work/public/16k.bin"
  head -c 262144 /dev/urandom >"$work/public/256k.bin"
}

bench_cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -INT "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}

# bench_kestro_toml FILE HEAD ROOT [PROTECTION]: writes a server configuration to FILE: the
# top-level lines HEAD (listeners, a [tls] table), the body of the [protection] table (default:
# admission off, room for every connection) and one site serving ROOT.
bench_kestro_toml() {
  cat >"$1" <<TOML
$2

[protection]
${4:-$bench_open_protection}

[[sites]]
hosts = ["127.0.0.1", "localhost"]
root = "$3"
TOML
}

# Writes $work/kestrohttp.toml: a plain listener, the given extra TOML text (e.g. a [tls] table),
# the body of the [protection] table (second argument; default: admission off), and one site over
# $work/public.
bench_config() {
  bench_kestro_toml "$work/kestrohttp.toml" "listen = \"127.0.0.1:0\"
$1" "$work/public" "${2:-mode = \"off\"
max_connections = 4096
max_inflight_requests = 4096}"
}

# Starts the server on $work/kestrohttp.toml and sets $port to the bound port of its plain
# listener, or of its TLS listener when the first argument is "tls".
bench_start() {
  local want="false"
  [ "${1:-}" = "tls" ] && want="true"
  log="${KESTRO_BENCH_LOG:-$work/server.log}"
  build/release/src/kestrohttpd --config "$work/kestrohttp.toml" >"$log" 2>&1 &
  server_pid=$!
  bench_await_port "$log" "\"message\":\"listener bound\",\"listen\":\"[^\"]*\",\"local_addr\":\"127.0.0.1:[0-9]*\",\"tls\":$want"
}

# The [protection] table's body for a server under benchmark load: admission off, and room for
# every connection and request the load generators open.
bench_open_protection='mode = "off"
max_connections = 4096
connections_per_ip = 4096
max_inflight_requests = 4096
inflight_per_ip = 4096'

# nginx_conf_prelude WORKERS CONNECTIONS ACCESS_LOG: the top of an nginx.conf for $work/nginx,
# through the opening of its http block: root workers in the foreground, the pid, error log and
# temporary files in $work/nginx, and ACCESS_LOG as the access_log directive ("off" or a path).
nginx_conf_prelude() {
  cat <<CONF
user root;
worker_processes $1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections $2; }
http {
  access_log $3;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
CONF
}

# h2o_conf THREADS EXTRA_TOP EXTRA_PATHS: an h2o.conf for $work/h2o serving $work/site on
# $plain_port and, with TLS, on $tls_port (the server's own suite order, AES-256-GCM first, as
# nginx and ours), with THREADS threads; EXTRA_TOP goes among the top-level settings (an access
# log, say) and EXTRA_PATHS below the file handler of "/" (a FastCGI handler, say).
h2o_conf() {
  cat <<CONF
user: root
num-threads: $1
# h2o accepts 1024 connections by default; the idle-memory measurement holds more.
max-connections: 20000
pid-file: $work/h2o/h2o.pid
error-log: $work/h2o/error.log
$2
listen:
  host: 127.0.0.1
  port: $plain_port
listen:
  host: 127.0.0.1
  port: $tls_port
  ssl:
    certificate-file: $work/cert.pem
    key-file: $work/key.pem
    cipher-preference: server
hosts:
  default:
    paths:
      /:
        file.dir: $work/site
$3
CONF
}

# Servers run side by side: a free loopback port, the wait until something listens on one, and
# the processes started by start-server functions (in $pids), stopped together.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

pids=()
stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}

# The median of the numbers on standard input, one a line.
# CPU ticks (user + system) used so far by the processes named in a comma-separated list.
pids_cpu_ticks() {
  local total=0 p
  for p in ${1//,/ }; do total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0))); done
  echo "$total"
}

# bench_php_kestro_toml FILE PORT ROOT: our configuration for the PHP benchmarks: a plain listener
# on PORT, one site over ROOT with its PHP through the php-fpm pool on $fpm_port, kept connections
# to it.
bench_php_kestro_toml() {
  cat >"$1" <<TOML
listen = "127.0.0.1:$2"
max_php_requests = 256

[protection]
mode = "off"
max_connections = 4096

[php_pool]
max_connections = 4
max_idle = 4
idle_timeout_ms = 60000
max_connection_age_ms = 60000
max_requests_per_connection = 65535

[[sites]]
hosts = ["127.0.0.1", "localhost"]
root = "$3"
php_fpm_socket = "tcp:127.0.0.1:$fpm_port"
TOML
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2 ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2)}'; }

# bench_start_php_fpm CPUS: starts the one php-fpm pool a PHP scenario's servers all talk to (static,
# four children, on a free loopback port) pinned to CPUS, its files in $work; sets $fpm_port and
# $fpm_pid.
bench_start_php_fpm() {
  fpm_port="$(free_port)"
  {
    printf '[global]\npid = %s/fpm.pid\nerror_log = %s/fpm.log\ndaemonize = no\n' "$work" "$work"
    printf '[bench]\nlisten = 127.0.0.1:%s\nlisten.backlog = 1024\npm = static\npm.max_children = 4\n' "$fpm_port"
    printf 'pm.max_requests = 0\nclear_env = yes\n'
    [ "$(id -u)" -eq 0 ] && printf 'user = root\ngroup = root\n'
  } >"$work/fpm.conf"
  local fpm_args=(-n -F -y "$work/fpm.conf")
  [ "$(id -u)" -eq 0 ] && fpm_args+=(-R)
  taskset -c "$1" php-fpm8.2 "${fpm_args[@]}" >"$work/fpm.out" 2>&1 &
  fpm_pid=$!
  wait_port "$fpm_port"
}


# bench_syscall_events CALL...: sets $calls to the system calls named and $events to the perf
# tracepoints that count every system call, context switches, wake-ups and each call named; exits
# when perf cannot read them.
bench_syscall_events() {
  calls="$*"
  events="raw_syscalls:sys_enter,sched:sched_switch,sched:sched_wakeup"
  local call
  for call in $calls; do events="$events,syscalls:sys_enter_$call"; done
  perf stat -e "$events" -- true >/dev/null 2>&1 || { echo "perf cannot read the tracepoints here" >&2; exit 1; }
}

# bench_start_test_origins PORT ORIGINS_DIR WORK: serves the files that $WORK/config.json names from
# the loopback test origins (tests/support/mirror_origin.py, the build's certificate in ORIGINS_DIR)
# and sets $server_pid to their process id once they are ready (bench_cleanup stops them); requests
# are logged in WORK.
bench_start_test_origins() {
  python3 tests/support/mirror_origin.py --port "$1" --cert "$2/origin.pem" --key "$2/origin.key" \
    --config "$3/config.json" --log "$3/requests.jsonl" > "$3/origins.out" &
  server_pid=$!
  for _ in $(seq 100); do grep -q ready "$3/origins.out" 2>/dev/null && break; sleep 0.1; done
}

# bench_origins_build TARGET...: builds the targets in build/bench-origins, a release configuration
# with the loopback test origins.
bench_origins_build() {
  . scripts/ccache-env
  cmake -S . -B build/bench-origins -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRO_TESTS=OFF -DKESTRO_BENCH=ON \
    -DKESTRO_TEST_ORIGINS=ON >/dev/null
  cmake --build build/bench-origins -j "${KESTRO_JOBS:-$(nproc)}" --target "$@"
}
