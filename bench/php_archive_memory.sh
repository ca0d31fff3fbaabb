#!/usr/bin/env bash
# Peak resident memory of extracting PHP runtime archives: a tar.gz and a ZIP of 16 MiB and of
# 500 MiB expanded (many 1 MiB files and one 64 MiB file each), generated with python3's tarfile
# and zipfile, each extracted by a fresh process. Extraction streams, so the 500 MiB figures should
# stay within 4 MiB of the 16 MiB ones.
#   bench/php_archive_memory.sh
# Builds build/release (bench_build); PHP_ARCHIVE_BENCH names another build of the program.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bench_require python3
bench="${PHP_ARCHIVE_BENCH:-build/release/bench/php_archive_memory_bench}"
[ -n "${PHP_ARCHIVE_BENCH:-}" ] || bench_build php_archive_memory_bench

work=$(mktemp -d)
trap 'chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT

# Compressible content (an eighth of each 64 KiB is random), so that the archives stay small.
python3 - "$work" <<'PY'
import io, os, random, sys, tarfile, zipfile
d = sys.argv[1]
rnd = random.Random(5)
chunk = [rnd.randbytes(8192) + bytes(57344) for _ in range(16)]

class Content(io.RawIOBase):
    def __init__(self, size): self.left, self.i = size, 0
    def readable(self): return True
    def readinto(self, b):
        n = min(len(b), self.left, 65536)
        b[:n] = chunk[self.i % 16][:n]
        self.i += 1
        self.left -= n
        return n

def files(total_mib):
    big = 64 if total_mib > 64 else 4
    out = [("php/lib/big.bin", big << 20)]
    out += [(f"php/ext/f{i:04}.so", 1 << 20) for i in range(total_mib - big)]
    return out

for label, mib in (("16m", 16), ("500m", 500)):
    with tarfile.open(f"{d}/{label}.tar.gz", "w:gz", compresslevel=1) as t:
        for name, size in files(mib):
            info = tarfile.TarInfo(name)
            info.size, info.mode = size, 0o755
            t.addfile(info, Content(size))
    with zipfile.ZipFile(f"{d}/{label}.zip", "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        for name, size in files(mib):
            with z.open(name, "w", force_zip64=False) as w:
                src = Content(size)
                while block := src.read(65536):
                    w.write(block)
PY

peak() {  # label format -> peak KiB
  line=$("$bench" "$2" "$work/$1.$2" "$work/payload-$1-$2")
  echo "  $1 $2: $line" >&2
  chmod -R u+rwx "$work/payload-$1-$2"
  rm -rf "$work/payload-$1-$2"
  echo "$line" | sed -E 's/.*peak_rss_kib=([0-9]+).*/\1/'
}
status=0
for format in tar.gz zip; do
  small=$(peak 16m "$format")
  large=$(peak 500m "$format")
  echo "$format: 16 MiB ${small} KiB, 500 MiB ${large} KiB, difference $((large - small)) KiB"
  if [ $((large - small)) -gt $((4 * 1024)) ]; then echo "FAIL: $format grew by more than 4 MiB"; status=1; fi
done
exit "$status"
