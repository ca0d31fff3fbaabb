#!/usr/bin/env bash
# The rewrite engine's cost on its own (no file system): nanoseconds and heap allocations per
# request without an access file, and with the front-controller rule set for an existing file and
# for a path rewritten to index.php.
#
#   bench/rewrite.sh [milliseconds per case]
#
# Pin it like the other benchmarks, e.g. taskset -c 0 bench/rewrite.sh 2000.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bench_build rewrite_bench
build/release/bench/rewrite_bench "${1:-2000}"
