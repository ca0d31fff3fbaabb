/*
 * Builds small ELF and PE headers in memory and checks which ones pass as a PHP binary for a given
 * architecture. Each table row's bytes go to a file named after the row in a temporary directory,
 * and the message of the result is compared, an empty one meaning success. ELF files go through
 * attest_php_binary, which also takes an operating system; PE files go to attest_pe_binary, which
 * does not. One test runs against the installed PHP programs, so it needs them at their fixed
 * paths.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/trust.hpp"
#include "support/support.hpp"

namespace kestro::platform {
namespace {

using kestro::testing::message_of;
using kestro::testing::TempDir;

// ELF and PE rows share this text, so both checks must word the mismatch identically.
constexpr const char* kWrongArch =
    "PHP binary architecture differs from its selected runtime; implicit emulation refused";

// Stores the low byte first and grows the string with zeros when it is too short, so callers can
// write past the end: 183 at offset 18 becomes B7 00.
void put16(std::string& b, size_t at, std::uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2, '\0');
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}

// Low half first, so 0x4550 becomes 50 45 00 00, which is the PE signature "PE" followed by two
// zero bytes.
void put32(std::string& b, size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

// An ELF64 header: class, byte order, type and machine as given.
std::string elf(std::uint8_t elf_class, std::uint8_t order, std::uint16_t type, std::uint16_t machine) {
  // 64 bytes is exactly one ELF64 header, so cutting a single byte off is enough for the
  // truncation row. Fields not set below stay zero, and the accepted rows show that the check does
  // not insist on them.
  std::string b(64, '\0');
  b[0] = 0x7F;
  b[1] = 'E';
  b[2] = 'L';
  b[3] = 'F';
  b[4] = static_cast<char>(elf_class);
  b[5] = static_cast<char>(order);
  b[6] = 1;
  put16(b, 16, type);
  put16(b, 18, machine);
  return b;
}

// A PE image: DOS header with e_lfanew, and at it the signature, COFF machine and optional magic.
std::string pe(std::uint32_t lfanew, std::uint16_t machine, std::uint16_t magic, size_t length = 0) {
  // The DOS header alone, whose last four bytes, from 0x3C, hold e_lfanew.
  std::string b(64, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3C, lfanew);
  // Below 64 the writes would land inside the DOS header and spoil the offset under test; the
  // upper bound keeps a wild offset from growing the string without limit. 0x100001 still gets its
  // full headers, so that row can fail on its offset alone.
  if (lfanew >= 64 && lfanew < 0x200000) {
    put32(b, lfanew, 0x4550);
    put16(b, lfanew + 4, machine);
    // The magic follows the 4-byte signature and the 20-byte COFF header. Writing it leaves the
    // image lfanew + 26 bytes long, 90 for an lfanew of 64.
    put16(b, lfanew + 24, magic);
  }
  // A length pads or cuts: 125 with an lfanew of 100 removes the last byte of the magic. Zero
  // keeps the natural size.
  if (length) b.resize(length, '\0');
  return b;
}

TEST(BinaryAttestation, RealPhpBinaries) {
  for (const char* php : {"/usr/bin/php8.2", "/usr/bin/php-cgi8.2"}) {
    auto arch = native_host_arch();
    ASSERT_TRUE(arch);
    EXPECT_TRUE(attest_php_binary(php, "linux", *arch)) << php;
    // Picks the architecture the host does not have, so the mismatch holds on either kind of
    // machine.
    const char* other = *arch == "x86_64" ? "aarch64" : "x86_64";
    EXPECT_EQ(message_of(attest_php_binary(php, "linux", other)), kWrongArch);
    EXPECT_EQ(message_of(attest_php_binary(php, "linux", "x64")), "unsupported PHP binary architecture");
  }
  // The operating system is checked before the file is opened.
  EXPECT_EQ(message_of(attest_php_binary("/nonexistent", "windows", "x86_64")),
            "PHP binary operating system differs from this host");
  // The system name is compared with its case, so "Linux" is refused too.
  EXPECT_EQ(message_of(attest_php_binary("/nonexistent", "Linux", "x86_64")),
            "PHP binary operating system differs from this host");
  Status missing = attest_php_binary("/nonexistent", "linux", "x86_64");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot open PHP binary for architecture attestation");
  EXPECT_EQ(missing.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
}

TEST(BinaryAttestation, ElfHeaders) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::string bytes;
    const char* arch;
    std::string message;
  };
  // Each refused row spoils one thing and leaves the rest valid, so its message can come from one
  // check only. "i386" keeps the 64-bit class and changes the machine alone, and the script is
  // padded to 70 bytes to get past the length check.
  const std::vector<Case> cases = {
      {"x86_64 executable", elf(2, 1, 2, 62), "x86_64", ""},
      {"x86_64 shared object", elf(2, 1, 3, 62), "x86_64", ""},
      {"aarch64", elf(2, 1, 3, 183), "aarch64", ""},
      {"aarch64 as x86_64", elf(2, 1, 3, 183), "x86_64", kWrongArch},
      {"x86_64 as aarch64", elf(2, 1, 2, 62), "aarch64", kWrongArch},
      {"i386", elf(2, 1, 2, 3), "x86_64", kWrongArch},
      {"63 bytes", elf(2, 1, 2, 62).substr(0, 63), "x86_64", "PHP binary header is truncated"},
      {"empty", "", "x86_64", "PHP binary header is truncated"},
      {"script", "#!/bin/sh\n" + std::string(60, ' '), "x86_64", "PHP runtime requires an ELF binary"},
      {"32-bit", elf(1, 1, 2, 62), "x86_64", "PHP runtime requires a 64-bit ELF binary"},
      {"big-endian", elf(2, 2, 2, 62), "x86_64", "unsupported PHP executable format"},
      {"relocatable object", elf(2, 1, 1, 62), "x86_64", "unsupported PHP executable format"},
      {"core dump", elf(2, 1, 4, 62), "x86_64", "unsupported PHP executable format"},
  };
  for (const auto& c : cases) {
    auto path = tmp.write(c.name, c.bytes);
    EXPECT_EQ(message_of(attest_php_binary(path, "linux", c.arch)), c.message) << c.name;
  }
  // A plain read-only open of a directory succeeds on Linux, yet it must be refused with the same
  // message as a missing file.
  Status directory = attest_php_binary(tmp.path(), "linux", "x86_64");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "cannot open PHP binary for architecture attestation");
}

TEST(BinaryAttestation, PeHeaders) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::string bytes;
    const char* arch;
    std::string message;
  };
  // Covers an offset under 64, one over 0x100000, and headers that do not fit: lfanew + 26 may
  // equal the file size but not exceed it, so 100 passes with 126 bytes and fails with 125.
  const char* offset = "invalid or oversized PHP PE header offset";
  const char* not64 = "PHP runtime requires a 64-bit PE optional header";
  const std::vector<Case> cases = {
      {"amd64", pe(64, 0x8664, 0x20B, 90), "x86_64", ""},
      {"arm64", pe(128, 0xAA64, 0x20B, 200), "aarch64", ""},
      {"amd64 as aarch64", pe(64, 0x8664, 0x20B, 90), "aarch64", kWrongArch},
      {"arm64 as x86_64", pe(64, 0xAA64, 0x20B, 90), "x86_64", kWrongArch},
      {"arch x64", pe(64, 0x8664, 0x20B, 90), "x64", "unsupported PHP binary architecture"},
      {"63 bytes", pe(64, 0x8664, 0x20B).substr(0, 63), "x86_64", "PHP binary header is truncated"},
      {"64 bytes", pe(64, 0x8664, 0x20B).substr(0, 64), "x86_64", offset},
      {"lfanew 63", pe(63, 0x8664, 0x20B, 200), "x86_64", offset},
      {"lfanew 0x100001", pe(0x100001, 0x8664, 0x20B, 0x100001 + 26), "x86_64", offset},
      {"lfanew 0x100000", pe(0x100000, 0x8664, 0x20B, 0x100000 + 26), "x86_64", ""},
      {"exactly lfanew + 26", pe(100, 0x8664, 0x20B, 126), "x86_64", ""},
      {"one byte short", pe(100, 0x8664, 0x20B, 125), "x86_64", offset},
      {"PE32", pe(64, 0x8664, 0x10B, 90), "x86_64", not64},
      {"no MZ", "ZM" + pe(64, 0x8664, 0x20B, 90).substr(2), "x86_64", "PHP runtime requires a PE binary"},
  };
  for (const auto& c : cases) {
    auto path = tmp.write(c.name, c.bytes);
    EXPECT_EQ(message_of(attest_pe_binary(path, c.arch)), c.message) << c.name;
  }
  // A bad signature with a valid magic is refused the same way.
  std::string bad_signature = pe(64, 0x8664, 0x20B, 90);
  // With an lfanew of 64 this is the first signature byte, the 'P'.
  bad_signature[64] = 'X';
  EXPECT_EQ(message_of(attest_pe_binary(tmp.write("bad signature", bad_signature), "x86_64")), not64);
  // An ELF is no PE, and a PE is no ELF.
  EXPECT_EQ(message_of(attest_pe_binary("/usr/bin/php8.2", "x86_64")), "PHP runtime requires a PE binary");
  // Reads the file the loop wrote for the "amd64" row; renaming that row would turn this into a
  // failure to open.
  EXPECT_EQ(message_of(attest_php_binary(tmp.path() / "amd64", "linux", "x86_64")),
            "PHP runtime requires an ELF binary");
}

}  // namespace
}  // namespace kestro::platform
