// Path trust: which directories and files may be trusted as private to the server's user, how a
// directory or file is made private, the trusted system directory, the host architecture and the
// attestation of executables.
//
// The trusted users are the effective uid and root (uid 0). A directory on the way to a trusted
// path ("an ancestor") must be a real directory (no symbolic link), owned by a trusted user and
// writable by neither group nor others, unless it is root's and sticky (as /tmp). A private path
// is a regular file or directory on an allowed file system (ext2/3/4, xfs, btrfs, tmpfs, overlayfs
// as containers use it), owned by the effective uid, with no group or other permission bits and no
// POSIX ACL.
//
// Every check works on descriptors: a path is opened one component at a time from "/", never
// following a link, and each component is checked on the descriptor that was opened, so nothing
// is looked up twice by name. Each call checks afresh; nothing is cached.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "platform/platform.hpp"

namespace kestro::platform {

// True for the effective uid and for root.
bool is_trusted_uid(uid_t uid) noexcept;

// ---------------------------------------------------------------------------------------------
// Trusted directories and private paths

// Opens `directory` after checking it and every directory above it as an ancestor, and its file
// system. "." and ".." are folded by the text (no link can take part, since links are refused).
// Failures: "private Windows PHP path must be absolute", "invalid private Windows PHP path",
// "cannot attest Windows PHP path" (cause: the OS error), "Windows PHP installation refuses
// reparse points", "Windows PHP parent is not a directory", "Windows PHP owner or null DACL is
// untrusted", "Windows PHP path/parent grants an untrusted principal mutable access",
// "private Windows PHP installation requires an ACL-capable NTFS volume".
Result<DirectoryHandle> open_trusted_directory(const std::string& directory);
Status attest_trusted_ancestors(const std::string& directory);

// Opens the existing file or directory `path` (as an O_PATH handle) after checking its ancestors,
// that it is no link ("... refuses reparse points") and neither a FIFO, socket nor device, its
// file system and that it is private. Besides the messages above: "Windows PHP path has no
// parent", "Windows PHP path is not owned by the installer user", "unsupported Windows PHP ACL
// entry; cannot attest permissions" (a POSIX ACL), "cannot inspect Windows PHP owner/DACL".
Result<FileHandle> open_private_path(const std::string& path);
Status attest_private_path(const std::string& path);
// The private-path checks of an open handle: file system, owner, ACL and permission bits.
Status attest_private_handle(const FileHandle& handle);

// Succeeds when no user but the trusted ones can change the file behind `file` (opened by path,
// links followed): walked again from "/" along its final path without following a link, every
// directory passes as an ancestor (above), and the entry it leads to is that very file, owned by a
// trusted uid and writable by neither group nor others. Messages as above; a file that is no
// longer at its final path: "PHP binary changed while it was examined". No file-system allow-list
// applies: this is about who may write, not about access lists.
Status attest_trusted_file(const FileHandle& file);

// Makes the file or directory `path` private: its ancestors are checked as above, its owner must
// be trusted ("Windows PHP path has an untrusted existing owner"), then group and other bits and
// any POSIX ACL are removed ("cannot set private Windows PHP DACL", cause: the OS error) and the
// result is attested. With `existing`, a directory that holds anything must already be private.
Status secure_private_path(const std::string& path, bool existing);
Status secure_private_handle(const FileHandle& handle);

// ---------------------------------------------------------------------------------------------
// Private entries below a trusted directory handle

// The facts of `name` in `directory`, the entry itself when it is a link (fstatat without
// following).
Result<FileFacts> entry_facts_at(const DirectoryHandle& directory, std::string_view name);

// Creates the directory `name` (mode 0700) in `directory`, opens it without following a link,
// secures and attests it. An existing entry fails with the OS error (EEXIST).
Result<DirectoryHandle> create_private_directory_at(const DirectoryHandle& directory, std::string_view name);

// Replaces (or creates) the private file `name` in `directory` with `content`: the bytes go to a
// new unnamed file, which is written whole, flushed, made private and attested before it is moved
// over `name`; the directory is flushed last. A failure leaves `name` as it was. Whatever stood at
// `name` (a link included) is replaced, never written through.
Status replace_private_file_at(const DirectoryHandle& directory, std::string_view name, std::string_view content);

// Creates the file `name` in `directory` with `content`, all or nothing: the bytes go to a new
// unnamed file in that directory (O_TMPFILE; where the file system has none, a new file under a
// temporary name), which is written whole, given `mode` (a mode without group or other bits also
// removes any ACL and attests the file private), flushed, and only then linked to `name`; the
// directory is flushed last. The link fails when anything is at `name` (EEXIST, a link included):
// nothing there is ever replaced or written through. On any failure nothing is left under `name`
// and no temporary name remains. Returns the identity of the file placed.
Result<FileIdentity> write_file_durably(const DirectoryHandle& directory, std::string_view name,
                                        std::string_view content, mode_t mode = 0600);
// The same for an absolute `path`. The directory of a private file (no group or other bits in
// `mode`) is opened as a trusted directory (open_trusted_directory, with its messages); any other
// is opened as it is (open_directory).
Status write_file_durably(const std::string& path, std::string_view content, mode_t mode = 0600);

struct DirectoryEntry {
  std::string name;
  FileKind kind = FileKind::other;  // of the entry itself (a link is FileKind::symlink)
};

struct DirectoryListing {
  std::vector<DirectoryEntry> entries;
  bool more = false;  // the directory holds more than the entries read
};

// Lists `directory` ("." and ".." left out), reading at most `limit` entries.
Result<DirectoryListing> list_directory(const DirectoryHandle& directory, std::size_t limit);

// ---------------------------------------------------------------------------------------------
// System facts

// "linux": the operating-system name this build attests binaries for.
std::string_view host_os() noexcept;
// "gnu": the C library of this build's platform.
std::string_view host_libc() noexcept;
// The architecture this program was built for: "x86_64" or "aarch64" ("unknown" for any other).
std::string_view build_arch() noexcept;

// The trusted system directory, /usr/bin: a real directory owned by root and writable by neither
// group nor others. Failures: "Windows PHP installation refuses reparse points", "Windows directory
// is invalid or a reparse point", "cannot attest Windows PHP path" (cause: the OS error).
Result<std::string> trusted_system_directory();
// The same checks for another directory (the rule behind trusted_system_directory).
Result<std::string> attest_system_directory(const std::string& directory);

// The machine's architecture from uname: "x86_64" or "aarch64"; anything else fails with
// "Windows native PHP host architecture is unsupported or unknown".
Result<std::string_view> native_host_arch();

// The machine name uname reports, whatever it is ("x86_64", "aarch64", "riscv64", ...).
Result<std::string> host_machine();

// ---------------------------------------------------------------------------------------------
// Executables

// Attests that `path` is a native executable for `os` and `arch`: os must be "linux" ("PHP binary
// operating system differs from this host"); the file an ELF64 little-endian executable or shared
// object whose machine is x86_64 (62) or aarch64 (183) as `arch` says. Failures besides: "cannot
// open PHP binary for architecture attestation" (cause: the OS error), "PHP binary header is
// truncated", "PHP runtime requires an ELF binary", "PHP runtime requires a 64-bit ELF binary",
// "unsupported PHP executable format", "unsupported PHP binary architecture", "PHP binary
// architecture differs from its selected runtime; implicit emulation refused". Reads only the
// header.
Status attest_php_binary(const std::string& path, std::string_view os, std::string_view arch);

// The PE32+ attestation of a Windows executable, kept for Windows images handled on this host:
// "MZ", e_lfanew 64..0x100000 with 26 bytes behind it, "PE\0\0", optional-header magic 0x20B and
// the COFF machine of `arch` (0x8664 x86_64, 0xAA64 aarch64). Messages as attest_php_binary,
// with "invalid or oversized PHP PE header offset", "PHP runtime requires a PE binary" and "PHP
// runtime requires a 64-bit PE optional header".
Status attest_pe_binary(const std::string& path, std::string_view arch);

}  // namespace kestro::platform
