#!/usr/bin/env bash
# Peak resident memory of an in-place installation: a copy of the release server installs a signed
# 0.4.1 package of 512 MiB whose engine is 64 MiB, served by the loopback test origins over TLS
# (tests/support/mirror_origin.py); the peak of the command (download, extraction, version run,
# digests) is taken from its own rusage. The target: under 40 MiB resident.
#   bench/install_memory.sh [rounds]        (default: 3 rounds; prints each and the largest)
# Builds a release configuration with the test origins in build/bench-origins.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-3}"
./scripts/setup
. bench/lib.sh
bench_origins_build kestrohttpd download_memory_bench
server_binary=build/bench-origins/src/kestrohttpd
origins=build/bench-origins/test-origins
port=$(build/bench-origins/bench/download_memory_bench port)
arch=$(uname -m)

work=$(mktemp -d)
server_pid=""
trap bench_cleanup EXIT

# The engine: a native program printing the release, padded to 64 MiB; 448 MiB of other data.
mkdir -p "$work/package"
printf 'int main(void){return __builtin_printf("kestrohttp 0.4.1\\n") < 0;}\n' > "$work/engine.c"
cc -O1 -o "$work/package/kestrohttpd" "$work/engine.c"
truncate -s 67108864 "$work/package/kestrohttpd"
head -c 469762048 /dev/urandom > "$work/package/data.bin"
file="kestrohttpd-0.4.1-linux-$arch-gnu.tar.gz"
tar -cf - -C "$work/package" kestrohttpd data.bin | gzip -1 > "$work/$file"
bytes=$(stat -c %s "$work/$file")
sha=$(sha256sum "$work/$file" | cut -d' ' -f1)
cat > "$work/payload.json" <<JSON
{"product":"KestroHTTP","version":"0.4.1","channel":"stable","published_at":"2026-12-01T00:00:00Z","artifacts":[{"os":"linux","arch":"$arch","variant":"gnu","file":"$file","url":"https://primary.kestrohttp.test/downloads/kestrohttp/0.4.1/$file","bytes":$bytes,"sha256":"$sha","qualification":"bench"}]}
JSON
printf '%s' "$(cat "$work/payload.json")" > "$work/payload.bin"
openssl pkeyutl -sign -rawin -inkey "$origins/catalog-key.pem" -in "$work/payload.bin" -out "$work/signature.bin"
printf '{"schema":"kestrohttp-signed-catalog/1","payload":"%s","signature":"%s"}' \
  "$(base64 -w0 "$work/payload.bin")" "$(base64 -w0 "$work/signature.bin")" > "$work/stable.json"
cat > "$work/config.json" <<JSON
{"files": {"/downloads/mirror-probe.bin": "$PWD/$origins/mirror-probe.bin",
           "/updates/stable.json": "$work/stable.json",
           "/downloads/kestrohttp/0.4.1/$file": "$work/$file"}}
JSON
bench_start_test_origins "$port" "$origins" "$work"

largest=0
for round in $(seq "$rounds"); do
  rm -rf "$work/install"
  mkdir -p "$work/install/bin"
  cp "$server_binary" "$work/install/bin/kestrohttpd"
  # The child's own peak, read by a parent that does nothing else.
  kib=$(python3 -c '
import resource, subprocess, sys
r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
if r.returncode != 0:
    sys.stderr.write(r.stderr.decode()); sys.exit(1)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' \
    "$work/install/bin/kestrohttpd" --check-update --auto-install)
  echo "round $round: peak_rss_kib=$kib" >&2
  [ "$kib" -gt "$largest" ] && largest=$kib
  # Let the detached apply script finish before the tree goes.
  for _ in $(seq 600); do ls "$work"/install/bin/.kestrohttpd-updates/stage-*/result.json >/dev/null 2>&1 && break; sleep 0.1; done
done
echo "peak RSS of the installation, largest of $rounds rounds: ${largest} KiB"
if [ "$largest" -ge $((40 * 1024)) ]; then echo "FAIL: the installation peaked at 40 MiB or more"; exit 1; fi
echo "target met (under 40 MiB)"
