#!/usr/bin/env bash
# Cold build of the test command's configuration (scripts/build-tests) on N CPUs with an empty
# compiler cache, in a temporary copy of this checkout's tracked files (uncommitted edits
# included). Prints the wall time, the CPU time of the build, the largest memory of one compiler
# or linker, the disk the build and its cache take, and the slowest translation units.
#   bench/build_time.sh [CPUS] [SLOWEST] [test|server]
#     CPUS: a taskset list (default 0,1); SLOWEST: default 15; test: the test build of ./test
#     (scripts/build-tests, the default), server: the release server of ./run (scripts/build-server)
# Set KEEP=1 to keep the temporary directory (its path is printed).
set -euo pipefail
cd "$(dirname "$0")/.."
cpus="${1:-0,1}"
slowest="${2:-15}"
kind="${3:-test}"
case "$kind" in
  test) script=scripts/build-tests build=build/asan ;;
  server) script=scripts/build-server build=build/release ;;
  *) echo "build_time.sh: the kind is test or server, not $kind" >&2; exit 2 ;;
esac
jobs="$(taskset -c "$cpus" nproc)"

work="$(mktemp -d "${TMPDIR:-/tmp}/kestro-build-time.XXXXXX")"
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
git ls-files -z | xargs -0 tar -cf - | tar -xf - -C "$work"
mkdir -p "$work/ccache"

start=$(date +%s.%N)
# The build's own CPU time: user and system time of every process the build ran.
times=$(cd "$work" && CCACHE_DIR="$work/ccache" KESTRO_JOBS="$jobs" \
  /usr/bin/time -f '%U %S %M' taskset -c "$cpus" "$script" "$build" 2>&1 >/dev/null | tail -n 1)
end=$(date +%s.%N)
read -r user sys peak_kb <<<"$times"

awk -v k="$kind" -v c="$cpus" -v j="$jobs" -v s="$start" -v e="$end" -v u="$user" -v y="$sys" 'BEGIN {
  printf "cold %s build on CPUs %s (%s jobs): wall %.0f s, CPU %.0f s (user %.0f, system %.0f)\n", k, c, j, e - s, u + y, u, y }'
echo "largest process: $((peak_kb / 1024)) MiB; disk: build $(du -sh "$work/build" | cut -f1), compiler cache $(du -sh "$work/ccache" | cut -f1)"
echo "slowest steps (seconds, from ninja's log):"
awk 'NR > 1 { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' "$work/$build/.ninja_log" |
  sort -rn | head -n "$slowest"
awk 'NR > 1 { t = ($2 - $1) / 1000; if ($4 ~ /^src\//) s += t; else if ($4 ~ /^tests\//) u += t;
  else if ($4 ~ /^fuzz\//) f += t; else o += t }
  END { printf "step time by tree: src %.0f s, tests %.0f s, fuzz %.0f s, other (links, headers) %.0f s\n", s, u, f, o }' \
  "$work/$build/.ninja_log"
[ "${KEEP:-0}" != 1 ] || echo "kept: $work"
