#!/usr/bin/env bash
# The request gate's cost on its own (no sockets): passes through the gate per second, the share
# admitted, and heap allocations per pass, with protection off and with enforce at generous
# limits, on 1 to N threads sharing one controller.
#
#   bench/admission_gate.sh [milliseconds per case] [max threads]
#
# Pin it like the other benchmarks, e.g. taskset -c 0-1 bench/admission_gate.sh 2000 2.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bench_build admission_gate_bench
build/release/bench/admission_gate_bench "${1:-2000}" "${2:-4}"
