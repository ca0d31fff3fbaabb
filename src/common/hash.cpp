/*
 * Wraps OpenSSL digests, Ed25519 verification and the kernel's random source in small
 * value-returning functions. One-shot digests take a whole buffer, while file hashing feeds blocks
 * through the incremental Sha256 class, so a file's size does not affect memory use. The path form
 * checks what it opened, then hands the descriptor to the descriptor form and closes it itself.
 * The random helpers build on one getrandom loop and differ in whether a failure is returned or
 * aborts.
 */
#include "common/hash.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kestro {

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest out{};
  SHA256(bytes.data(), bytes.size(), out.data());
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  return sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::array<std::uint8_t, 20> sha1(std::string_view bytes) {
  std::array<std::uint8_t, 20> out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha1(), nullptr);
  return out;
}

std::array<std::uint8_t, 16> md5(std::string_view bytes) {
  std::array<std::uint8_t, 16> out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high half of the byte comes first: 0x2f gives "2" and then "f".
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // Aborting here means that a constructed object holds an initialised context, so update and
  // finish need no check of their own.
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

// Finalising ends the computation: OpenSSL wants a new initialisation before more data, and this
// class offers none, so one object yields one digest.
Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

bool verify_ed25519(std::span<const std::uint8_t> public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  if (key == nullptr) {
    ERR_clear_error();
    return false;
  }
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool verified = false;
  // The digest argument is null because Ed25519 does its own hashing; OpenSSL refuses a digest
  // named here.
  if (context != nullptr && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1) {
    // The result is compared with 1 because OpenSSL may also report an error as a negative number,
    // which would count as true.
    verified = EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  }
  // Both free functions accept null, so a failed context allocation can take this path too.
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  // A refusal leaves its reasons on this thread's error queue, where a later TLS call would read them.
  if (!verified) ERR_clear_error();
  return verified;
}

Result<Sha256Digest> sha256_file(int fd) {
  Sha256 hash;
  std::array<std::uint8_t, 65536> block{};
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      // A signal that interrupts the read before any data arrived is no failure; the same read is
      // tried again.
      if (errno == EINTR) continue;
      return Error::last_os_error();
    }
    if (n == 0) break;
    // A read may return less than a full block, so just the n bytes received are hashed.
    hash.update(std::span<const std::uint8_t>(block.data(), static_cast<size_t>(n)));
  }
  return hash.finish();
}

Result<Sha256Digest> sha256_file(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before the file type could be
  // checked.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::last_os_error();
  struct stat st {};
  // The check uses the descriptor, not the path, so it applies to the very file that is read
  // afterwards.
  if (::fstat(fd, &st) != 0) {
    // The error is taken before close, which may overwrite errno.
    Error e = Error::last_os_error();
    ::close(fd);
    return e;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("not a regular file", ErrorKind::invalid_input);
  }
  auto digest = sha256_file(fd);
  ::close(fd);
  return digest;
}

Status fill_random_bytes(std::span<std::uint8_t> out) {
  size_t done = 0;
  // getrandom may give fewer bytes than asked, so the loop goes on from `done`; an empty span
  // succeeds without a call.
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os_error();
    }
    done += static_cast<size_t>(n);
  }
  return ok();
}

void random_bytes(std::span<std::uint8_t> out) {
  if (!fill_random_bytes(out)) std::abort();
}

std::string random_hex_suffix() {
  std::array<std::uint8_t, 16> bytes{};
  random_bytes(bytes);
  return to_hex(bytes);
}

}  // namespace kestro
