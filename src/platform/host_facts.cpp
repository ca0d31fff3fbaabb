// Host facts the trust decisions need: the operating-system name, the trusted system directory,
// the machine architecture, and the header attestation of executables (ELF here, PE kept for
// Windows images).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <utility>

#include "platform/trust.hpp"

namespace kestro::platform {

namespace {

constexpr std::string_view kOtherOs = "PHP binary operating system differs from this host";
constexpr std::string_view kCannotOpen = "cannot open PHP binary for architecture attestation";
constexpr std::string_view kTruncated = "PHP binary header is truncated";
constexpr std::string_view kUnknownArch = "unsupported PHP binary architecture";
constexpr std::string_view kWrongArch =
    "PHP binary architecture differs from its selected runtime; implicit emulation refused";

constexpr std::string_view kSystemDirectory = "/usr/bin";

Error fail(std::string_view message) {
  return Error(std::string(message));
}

std::uint16_t le16(const std::uint8_t* p) {
  // Assembled byte by byte, so neither the host's byte order nor the alignment of p matters: bytes
  // 3E 00 give 62, B7 00 give 183.
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t le32(const std::uint8_t* p) {
  // Each byte is widened to unsigned before its shift; a promoted int shifted left by 24 would
  // reach the sign bit once p[3] is 0x80 or more.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Reads exactly `out.size()` bytes at `offset`; a short file is an end-of-file error.
Status read_exact(const FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> out) {
  // pread may return fewer bytes than asked, so the loop resumes at offset + done: after 40 of 64
  // bytes it asks for 24 more. An empty span succeeds without a read.
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(file.fd(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os_error();
    }
    if (n == 0) return Error("failed to fill whole buffer", ErrorKind::invalid_data);
    done += static_cast<size_t>(n);
  }
  return ok();
}

// Opens the executable and reads its length (links followed, as the loader would).
Result<std::pair<FileHandle, std::uint64_t>> open_binary(const std::string& path) {
  auto opened = open_file_for_reading(path);
  if (!opened) return std::move(opened).error().context(std::string(kCannotOpen));
  FileHandle file = std::move(*opened);
  // The size comes from the open handle, not from a second look at the path, so it describes the
  // very file whose bytes are read even if the path is replaced meanwhile.
  const FileFacts facts = KESTRO_TRY(file_facts(file));
  return std::pair<FileHandle, std::uint64_t>(std::move(file), facts.size);
}

}  // namespace

std::string_view host_os() noexcept {
  return "linux";
}

std::string_view host_libc() noexcept {
  return "gnu";
}

// Fixed when this program is compiled, whereas native_host_arch and host_machine ask the running
// kernel.
std::string_view build_arch() noexcept {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

Result<std::string> attest_system_directory(const std::string& directory) {
  if (directory.empty() || directory.front() != '/') return fail("Windows directory is invalid or a reparse point");
  // With O_PATH, O_NOFOLLOW lets open succeed on a final symbolic link and yields the link itself,
  // so the kind check below can refuse it; without O_PATH the open would fail with ELOOP.
  int fd = ::open(directory.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::last_os_error().context("cannot attest Windows PHP path");
  FileFacts facts = KESTRO_TRY(file_facts(FileHandle(fd)));
  if (facts.kind == FileKind::symlink) return fail("Windows PHP installation refuses reparse points");
  if (facts.kind != FileKind::directory) return fail("Windows directory is invalid or a reparse point");
  // Either write bit is enough to refuse: 0755 passes, while 0775 & 0022 leaves 0020 and fails.
  if (facts.owner != 0 || (facts.mode & (S_IWGRP | S_IWOTH)) != 0)
    return Error("trusted system directory " + directory + " must be owned by root and writable by no one else");
  return directory;
}

Result<std::string> trusted_system_directory() {
  return attest_system_directory(std::string(kSystemDirectory));
}

Result<std::string_view> native_host_arch() {
  struct utsname name {};
  if (::uname(&name) != 0) return Error::last_os_error().context("cannot attest Windows native host architecture");
  std::string_view machine = name.machine;
  // Literals are returned because the result is a view: machine points into the local name, which
  // is gone after the return.
  if (machine == "x86_64") return std::string_view("x86_64");
  if (machine == "aarch64") return std::string_view("aarch64");
  return fail("Windows native PHP host architecture is unsupported or unknown");
}

Result<std::string> host_machine() {
  struct utsname name {};
  if (::uname(&name) != 0) return Error::last_os_error();
  return std::string(name.machine);
}

Status attest_php_binary(const std::string& path, std::string_view os, std::string_view arch) {
  if (os != host_os()) return fail(kOtherOs);
  auto [file, length] = KESTRO_TRY(open_binary(path));
  (void)length;

  // The ELF64 file header is 64 bytes: identification, type, machine, ...
  std::array<std::uint8_t, 64> header{};
  // A file shorter than 64 bytes stops here, so the fixed indexes below lie on bytes really read.
  if (auto s = read_exact(file, 0, header); !s) return std::move(s).error().context(std::string(kTruncated));
  if (header[0] != 0x7F || header[1] != 'E' || header[2] != 'L' || header[3] != 'F')
    return fail("PHP runtime requires an ELF binary");
  if (header[4] != 2) return fail("PHP runtime requires a 64-bit ELF binary");             // EI_CLASS: ELFCLASS64
  if (header[5] != 1 || header[6] != 1) return fail("unsupported PHP executable format");  // little-endian, version 1
  const std::uint16_t type = le16(&header[16]);
  // Both are accepted because position-independent executables carry type 3, as shared objects do.
  if (type != 2 && type != 3) return fail("unsupported PHP executable format");  // ET_EXEC or ET_DYN

  std::uint16_t wanted = 0;
  if (arch == "x86_64") {
    wanted = 62;  // EM_X86_64
  } else if (arch == "aarch64") {
    wanted = 183;  // EM_AARCH64
  } else {
    // Without this refusal wanted would stay 0, a value the header's machine field could equal.
    return fail(kUnknownArch);
  }
  if (le16(&header[18]) != wanted) return fail(kWrongArch);
  return ok();
}

Status attest_pe_binary(const std::string& path, std::string_view arch) {
  auto [file, length] = KESTRO_TRY(open_binary(path));
  std::array<std::uint8_t, 64> dos{};
  if (auto s = read_exact(file, 0, dos); !s) return std::move(s).error().context(std::string(kTruncated));
  if (le16(&dos[0]) != 0x5A4D) return fail("PHP runtime requires a PE binary");
  const std::uint32_t offset = le32(&dos[0x3C]);
  // The signature may not overlap the 64-byte DOS header, and all 26 bytes read next must lie
  // within the file: offset 128 needs a length of at least 154.
  if (offset < 64 || offset > 0x100000 || std::uint64_t{offset} + 26 > length)
    return fail("invalid or oversized PHP PE header offset");
  // Signature, COFF file header and the optional header's magic.
  std::array<std::uint8_t, 26> nt{};
  KESTRO_TRY(read_exact(file, offset, nt));
  // The 26 bytes are 4 of signature, 20 of COFF header and 2 of magic, which puts the machine at
  // nt[4] and the magic at nt[24].
  if (le32(&nt[0]) != 0x4550 || le16(&nt[24]) != 0x020B)
    return fail("PHP runtime requires a 64-bit PE optional header");
  std::uint16_t wanted = 0;
  if (arch == "x86_64") {
    wanted = 0x8664;
  } else if (arch == "aarch64") {
    wanted = 0xAA64;
  } else {
    return fail(kUnknownArch);
  }
  if (le16(&nt[4]) != wanted) return fail(kWrongArch);
  return ok();
}

}  // namespace kestro::platform
