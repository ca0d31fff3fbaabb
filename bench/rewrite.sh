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
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.cache/ccache}"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRO_TESTS=OFF -DKESTRO_BENCH=ON >/dev/null
cmake --build build/release -j "${KESTRO_JOBS:-$(nproc)}" --target rewrite_bench >/dev/null
build/release/bench/rewrite_bench "${1:-2000}"
