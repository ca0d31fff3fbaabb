#!/usr/bin/env bash
# Peak resident memory of a verified download: a 1 MiB and a 512 MiB artifact, each downloaded by a
# fresh process from the loopback test origins (tests/support/mirror_origin.py) over TLS, hashed and
# written to disk. The targets: the 512 MiB download peaks under 32 MiB resident, within 4 MiB of
# the 1 MiB one.
#   bench/download_memory.sh [rounds]        (default: 3 rounds; prints each and the largest)
# Builds a release configuration with the test origins in build/bench-origins.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-3}"
./scripts/setup
. bench/lib.sh
bench_origins_build download_memory_bench
bench=build/bench-origins/bench/download_memory_bench
origins=build/bench-origins/test-origins
port=$($bench port)

work=$(mktemp -d)
server_pid=""
trap bench_cleanup EXIT

head -c 1048576 /dev/urandom > "$work/small.bin"
head -c 536870912 /dev/urandom > "$work/large.bin"
small_sha=$(sha256sum "$work/small.bin" | cut -d' ' -f1)
large_sha=$(sha256sum "$work/large.bin" | cut -d' ' -f1)
cat > "$work/config.json" <<JSON
{"files": {"/downloads/mirror-probe.bin": "$PWD/$origins/mirror-probe.bin",
           "/downloads/small.bin": "$work/small.bin", "/downloads/large.bin": "$work/large.bin"}}
JSON
bench_start_test_origins "$port" "$origins" "$work"

peak() {  # name sha bytes -> peak KiB
  rm -f "$work/out.bin"
  line=$($bench "https://primary.kestrohttp.test/downloads/$1.bin" "$2" "$3" "$work/out.bin")
  echo "  $1: $line" >&2
  echo "$line" | sed -E 's/.*peak_rss_kib=([0-9]+).*/\1/'
}
small_max=0
large_max=0
for round in $(seq "$rounds"); do
  echo "round $round" >&2
  s=$(peak small "$small_sha" 1048576)
  l=$(peak large "$large_sha" 536870912)
  [ "$s" -gt "$small_max" ] && small_max=$s
  [ "$l" -gt "$large_max" ] && large_max=$l
done
echo "peak RSS, largest of $rounds rounds: 1 MiB download ${small_max} KiB, 512 MiB download ${large_max} KiB," \
  "difference $((large_max - small_max)) KiB"
status=0
if [ "$large_max" -ge $((32 * 1024)) ]; then echo "FAIL: the 512 MiB download peaked at 32 MiB or more"; status=1; fi
if [ $((large_max - small_max)) -gt $((4 * 1024)) ]; then echo "FAIL: more than 4 MiB above the 1 MiB download"; status=1; fi
[ "$status" -eq 0 ] && echo "targets met (under 32 MiB; within 4 MiB)"
exit "$status"
