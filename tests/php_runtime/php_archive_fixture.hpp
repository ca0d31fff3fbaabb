// Runtime archives made at test time by python3's tarfile, gzip and zipfile, with raw bytes
// patched where those modules refuse to write a hostile form. The script writes every archive of
// the tests into one directory, once per test program.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/support.hpp"

namespace kestro::testing {

// The files of the good runtime, as they are packed (modes: tar header or ZIP Unix mode).
//   php/php       0o4755  "#!cli" + 3000 pseudo-random bytes
//   php/php-cgi   0o755   "#!cgi" + 70000 pseudo-random bytes (several copy buffers)
//   php/ext/a.so  0o644   "shared object"     (its directory never appears as an entry)
//   php/empty     0o644   ""
//   NOTICE.txt    0o600   "PHP is free software.\n" (in the ZIP: MS-DOS attributes only)
inline constexpr const char* kPhpArchiveScript = R"PY(
import gzip, io, random, struct, sys, tarfile, zipfile, zlib
d = sys.argv[1]
rnd = random.Random(63)
CLI = b"#!cli" + rnd.randbytes(3000)
CGI = b"#!cgi" + rnd.randbytes(70000)
F, DIR = tarfile.REGTYPE, tarfile.DIRTYPE

def tar_raw(entries, fmt=tarfile.PAX_FORMAT, pax=None):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt, pax_headers=pax or {}) as t:
        for e in entries:
            name, data, kind, mode = e[:4]
            info = tarfile.TarInfo(name)
            info.type, info.mode = kind, mode
            extra = e[4] if len(e) > 4 else {}
            info.linkname = extra.get("link", "")
            info.pax_headers = extra.get("pax", {})
            info.size = extra.get("size", len(data))
            t.addfile(info, io.BytesIO(data) if data else None)
    return buf.getvalue()

def gz(raw):
    return gzip.compress(raw, compresslevel=6, mtime=0)

def put(name, data):
    open(f"{d}/{name}", "wb").write(data)

def tgz(name, entries, **kw):
    put(name, gz(tar_raw(entries, **kw)))

GOOD_TAR = [("php/", b"", DIR, 0o755), ("php/php", CLI, F, 0o4755), ("php/php-cgi", CGI, F, 0o755),
            ("php/ext/a.so", b"shared object", F, 0o644), ("php/empty", b"", F, 0o644),
            ("NOTICE.txt", b"PHP is free software.\n", F, 0o600)]
good_raw = tar_raw(GOOD_TAR)
# The second member is never read: a link there changes nothing.
put("good.tar.gz", gz(good_raw) + gz(tar_raw([("evil", b"", tarfile.SYMTYPE, 0o777, {"link": "/etc"})])))
put("padded.tar.gz", gz(good_raw + bytes(4096)))
tgz("no-notice.tar.gz", GOOD_TAR[:-1])

def zip_raw(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data, mode, method in entries:
            info = zipfile.ZipInfo(name)
            info.compress_type = method
            if mode is not None:
                info.external_attr = mode << 16
                info.create_system = 3
            z.writestr(info, data, compresslevel=1)
    return bytearray(buf.getvalue())

S, D = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED
GOOD_ZIP = [("php/", b"", 0o40755, S), ("php/php", CLI, 0o104755, D), ("php/php-cgi", CGI, 0o100755, S),
            ("php/ext/a.so", b"shared object", 0o100644, D), ("php/empty", b"", 0o100644, S),
            ("NOTICE.txt", b"PHP is free software.\n", None, D)]
put("good.zip", zip_raw(GOOD_ZIP))

# Hostile tar.gz archives.
tgz("dotdot.tar.gz", [("php/../x", b"x", F, 0o644)])
tgz("absolute.tar.gz", [("/x", b"x", F, 0o644)])
tgz("current-dir.tar.gz", [("./", b"", DIR, 0o755), ("./php", b"x", F, 0o644)])
tgz("symlink-last.tar.gz", [("php/a", b"a", F, 0o644), ("php/l", b"", tarfile.SYMTYPE, 0o777, {"link": "../../x"})])
tgz("hardlink.tar.gz", [("php/a", b"a", F, 0o644), ("php/h", b"", tarfile.LNKTYPE, 0o644, {"link": "php/a"})])
tgz("fifo.tar.gz", [("php/f", b"", tarfile.FIFOTYPE, 0o644)])
tgz("chardev.tar.gz", [("php/c", b"", tarfile.CHRTYPE, 0o644)])
tgz("blockdev.tar.gz", [("php/b", b"", tarfile.BLKTYPE, 0o644)])
tgz("contiguous.tar.gz", [("php/c", b"c", tarfile.CONTTYPE, 0o644)])
tgz("gnu-sparse.tar.gz", [("php/s", b"", tarfile.GNUTYPE_SPARSE, 0o644)], fmt=tarfile.GNU_FORMAT)
tgz("pax-sparse.tar.gz", [("php/s", b"s", F, 0o644, {"pax": {"GNU.sparse.major": "1", "GNU.sparse.minor": "0",
                                                            "GNU.sparse.name": "php/s"}})])
tgz("pax-global.tar.gz", [("php/a", b"a", F, 0o644)], pax={"comment": "global"})
tgz("latin1.tar.gz", [("php/\udce9.so", b"x", F, 0o644)], fmt=tarfile.GNU_FORMAT)
tgz("duplicate.tar.gz", [("php/README", b"a", F, 0o644), ("php/readme", b"b", F, 0o644)])
tgz("case-collision.tar.gz", [("php/ext/a.so", b"a", F, 0o644), ("php/Ext/b.so", b"b", F, 0o644)])
tgz("file-then-below.tar.gz", [("php", b"x", F, 0o644), ("php/ext/a.so", b"a", F, 0o644)])
tgz("dir-payload.tar.gz", [("php/", b"abc", DIR, 0o755)])
tgz("long-name.tar.gz", [("php/" + "d" * 150 + "/" + "n" * 150, b"long", F, 0o644),
                         ("php/l", b"", tarfile.SYMTYPE, 0o777, {"link": "/etc"})], fmt=tarfile.GNU_FORMAT)
tgz("overflow.tar.gz", [("php/a", b"1", F, 0o644), ("php/b", b"", F, 0o644, {"pax": {"size": str(2**64 - 1)}})])
put("empty.tar.gz", gz(tar_raw([])))
# A header that declares 512 MiB + 1 with no data after it: refused before its data is wanted.
big = tarfile.TarInfo("php/big")
big.size = 536870913
put("declared-over.tar.gz", gz(big.tobuf(tarfile.USTAR_FORMAT)))
put("trailing.tar.gz", gz(good_raw + b"\x01"))
# An entry count of 8,193 (directories, so nothing but directories is written before the refusal).
def dir_header(name):  # a ustar directory header, as tarfile writes it, only faster
    h = bytearray(512)
    h[0:len(name)] = name.encode()
    h[100:108], h[108:116], h[116:124] = b"0000755\0", b"0000000\0", b"0000000\0"
    h[124:136], h[136:148], h[148:156] = b"00000000000\0", b"00000000000\0", b" " * 8
    h[156], h[257:265] = ord("5"), b"ustar\x0000"
    h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h)
many = b"".join(dir_header(f"d{i}/") for i in range(8193)) + bytes(1024)
put("entries-8193.tar.gz", gz(many))

# Gzip faults.
good_gz = gz(good_raw)
put("cut.tar.gz", good_gz[:-4])
crc = bytearray(good_gz)
crc[-8] ^= 0xFF
put("bad-gzip-crc.tar.gz", crc)
# A deflate block of the reserved type 3.
put("corrupt-deflate.tar.gz", b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x07" + bytes(16))
# A small archive and then 528 MiB of zeros in the same member: after a full flush each MiB of
# zeros compresses to the same block. The budget ends the reading long before the trailer.
co = zlib.compressobj(1, zlib.DEFLATED, 31)
head = co.compress(good_raw) + co.flush(zlib.Z_FULL_FLUSH)
block = co.compress(bytes(1 << 20)) + co.flush(zlib.Z_FULL_FLUSH)
bomb = [head, block * 528, co.flush()]
put("bomb.tar.gz", b"".join(bomb))

# Hostile ZIP archives; patch() changes fields of the first local header and central record.
def patch(raw, local=(), central=()):
    lo, ce = raw.find(b"PK\x03\x04"), raw.find(b"PK\x01\x02")
    for fmt, at, value in local:
        struct.pack_into(fmt, raw, lo + at, value)
    for fmt, at, value in central:
        struct.pack_into(fmt, raw, ce + at, value)
    return raw

one = lambda data=b"php data", method=D, mode=0o100644: zip_raw([("php/a", data, mode, method)])
put("zip-dotdot.zip", zip_raw([("../x", b"x", 0o100644, D)]))
put("zip-absolute.zip", zip_raw([("/x", b"x", 0o100644, D)]))
put("zip-backslash-dir.zip", zip_raw([("php\\", b"", 0o40755, S)]))
put("zip-symlink.zip", zip_raw([("php/a", b"a", 0o100644, D), ("php/l", b"../../x", 0o120777, S)]))
put("zip-fifo.zip", one(mode=0o10644))
put("zip-bzip2.zip", one(method=zipfile.ZIP_BZIP2))
r = one()
flags = struct.unpack_from("<H", r, r.find(b"PK\x03\x04") + 6)[0] | 1
put("zip-encrypted.zip", patch(r, [("<H", 6, flags)], [("<H", 8, flags)]))
r = one()
c = struct.unpack_from("<I", r, r.find(b"PK\x01\x02") + 16)[0] ^ 1
put("zip-bad-crc.zip", patch(r, [("<I", 14, c)], [("<I", 16, c)]))
put("zip-local-name.zip", patch(one(), [("<B", 30 + 4, ord("b"))]))
put("zip-local-size.zip", patch(one(), [("<I", 22, 9)]))
put("zip-shorter.zip", patch(one(), [("<I", 22, 7)], [("<I", 24, 7)]))
put("zip-longer.zip", patch(one(), [("<I", 22, 9)], [("<I", 24, 9)]))
put("zip-declared-over.zip", patch(one(), [("<I", 22, 536870913)], [("<I", 24, 536870913)]))
put("zip-dir-payload.zip", patch(zip_raw([("php/", b"", 0o40755, S)]), [("<I", 22, 3)], [("<I", 24, 3)]))
put("zip-case-collision.zip", zip_raw([("php/ext/a.so", b"a", 0o100644, D), ("php/Ext/b.so", b"b", 0o100644, D)]))
put("zip-duplicate.zip", zip_raw([("php/README", b"a", 0o100644, D), ("php/readme", b"b", 0o100644, D)]))
put("zip-empty.zip", zip_raw([]))
put("zip-entries-8193.zip", zip_raw([(f"d{i}/", b"", 0o40755, S) for i in range(8193)]))
)PY";

// Writes the archives of kPhpArchiveScript into a directory that lives as long as the program.
inline const std::filesystem::path& php_archive_dir() {
  // The lambda runs on the first call only: initialization of a local static happens once, and a
  // second thread that arrives meanwhile waits for it to end. Since the function is inline, each
  // source file of one test program that includes this header shares the same static, so python3
  // starts once per process rather than once per file or per test. A runner that starts a new
  // process for each test pays for the script each time it is needed. A test that never calls this
  // function costs nothing. The archives are shared, so a test must not change or delete them;
  // later tests in the process would see the result.
  static const std::unique_ptr<TempDir> dir = [] {
    // The directory has to exist before the script starts, because put() opens files directly
    // below the path it receives and creates no directory. Holding the TempDir through a pointer
    // keeps that one object, and so the path given to python3, in place when the lambda hands over
    // ownership; only the pointer passes to the static.
    auto made = std::make_unique<TempDir>();
    // With "-c", python3 takes the next argument as the program text and sets sys.argv[0] to "-c",
    // so the directory arrives as sys.argv[1], which the script reads into d. The whole script
    // travels as one argument, and Linux limits a single argument to 128 KiB with the usual 4 KiB
    // pages; archives therefore have to be built by code in the script, not pasted in as data. The
    // random bytes come from a fixed seed, so the CLI and CGI contents are the same from run to
    // run under one python3.
    const RunResult r = run({"python3", "-c", kPhpArchiveScript, made->path().string()});
    // ADD_FAILURE records the failure and goes on; the ASSERT macros contain a plain return and
    // would not compile in a lambda that returns a value. The failure counts against the test that
    // made the first call, and the script is not tried again, so later tests may fail only because
    // an archive is absent. Files are written in script order: an exception while good.zip is
    // being built leaves good.tar.gz, padded.tar.gz and no-notice.tar.gz behind and nothing after
    // them. The traceback in r.err names the failing step.
    if (r.exit_code != 0) ADD_FAILURE() << "python3 could not write the archives: " << r.err;
    // Returned after a failed script as well, so the static is never null and the dereference
    // below holds in either case. A caller cannot tell from the path alone whether the archives
    // are complete.
    return made;
  }();
  // The TempDir belongs to the static and is destroyed during normal program exit, in reverse
  // order of construction. A static object that was completed before the first call here is
  // destroyed later than the directory's owner, so its destructor must not use this path. A forked
  // child has its own copy of the static: if it ends through exit() instead of _exit(), it runs
  // the TempDir destructor too, while the parent still works with the directory.
  return dir->path();
}

}  // namespace kestro::testing
