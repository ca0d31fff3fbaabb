// Hashing helpers over OpenSSL: SHA-1, SHA-256, MD5, lower-case hexadecimal and Ed25519 signature
// verification.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kestro {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
std::array<std::uint8_t, 20> sha1(std::string_view bytes);
std::array<std::uint8_t, 16> md5(std::string_view bytes);

// Lower-case hexadecimal of `bytes`.
std::string to_hex(std::span<const std::uint8_t> bytes);
template <size_t N>
std::string to_hex(const std::array<std::uint8_t, N>& bytes) {
  return to_hex(std::span<const std::uint8_t>(bytes.data(), N));
}

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  void* ctx_;
};

// SHA-256 of a whole file, read in 64 KiB blocks. The path form opens without blocking and
// refuses anything but a regular file ("not a regular file"); links are followed. The
// descriptor form reads from the current offset to the end. Read errors are the operating
// system's.
Result<Sha256Digest> sha256_file(const std::filesystem::path& path);
Result<Sha256Digest> sha256_file(int fd);

// Whether `signature` is a valid Ed25519 signature (RFC 8032, pure form) of `message` under the
// 32-byte public key `public_key`. A key or signature of another length, or a key the verifier
// refuses, gives false like a signature that does not verify.
bool verify_ed25519(std::span<const std::uint8_t> public_key, std::string_view message, std::string_view signature);

// Fills `out` with random bytes from the kernel (getrandom); fails with the operating system's
// error when the kernel cannot give them.
Status fill_random_bytes(std::span<std::uint8_t> out);
// The same where the kernel's random source is not optional: a failure aborts. Never fails short.
void random_bytes(std::span<std::uint8_t> out);
// 16 random bytes as 32 lower-case hex digits.
std::string random_hex_suffix();

}  // namespace kestro
