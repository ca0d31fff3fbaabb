/*
 * Checks file hashing and signature verification against outside references: the sha256sum tool
 * and a published Ed25519 vector. The file tests work in a TempDir and compare the digest by path
 * with both the tool and the in-memory hash. The signature test starts from one accepted triple
 * and alters one part per case, so a wrong acceptance points to that part.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <span>
#include <string>
#include <vector>

#include "common/hash.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

using testing::TempDir;

TEST(Sha256File, MatchesTheSystemToolAcrossBlockBoundaries) {
  TempDir tmp;
  // Sizes around the 64 KiB read block.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{200000}}) {
    std::string content(size, '\0');
    // The pattern repeats after 251 bytes, which does not divide 65536, so a block that is skipped
    // or read twice changes the content.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7919) % 251);
    auto path = tmp.write("f" + std::to_string(size), content);
    auto digest = sha256_file(path);
    ASSERT_TRUE(digest) << size;
    auto tool = testing::run({"sha256sum", path.string()});
    ASSERT_EQ(tool.exit_code, 0);
    // The tool prints 64 hex digits and then the file name, which is cut off here.
    EXPECT_EQ(to_hex(*digest), tool.out.substr(0, 64)) << size;
    EXPECT_EQ(*digest, sha256(content));
  }
}

TEST(Sha256File, RefusesWhatIsNotARegularFile) {
  TempDir tmp;
  auto fifo = tmp.path() / "fifo";
  // Opening a FIFO for reading normally waits for a writer, and there is none here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(sha256_file(fifo).error().message(), "not a regular file");  // never blocks
  EXPECT_EQ(sha256_file(tmp.path()).error().message(), "not a regular file");
  EXPECT_EQ(sha256_file(tmp.path() / "missing").error().message(), "No such file or directory (os error 2)");
}

// Turns two digits at a time into one byte, so "3d" becomes 61; an odd last digit is dropped.
std::string ed25519_test_bytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// RFC 8032, section 7.1, test 2 (the one-byte message 0x72).
TEST(Ed25519, VerifiesTheRfcVectorAndNothingElse) {
  const std::string key = ed25519_test_bytes("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const std::string signature = ed25519_test_bytes(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  const auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  EXPECT_TRUE(verify_ed25519(bytes(key), "\x72", signature));

  std::string flipped_signature = signature;
  flipped_signature[10] ^= 0x01;
  std::string other_key = key;
  other_key[0] ^= 0x01;
  struct Case {
    const char* name;
    std::string key;
    std::string message;
    std::string signature;
  };
  // The signature ends in a zero byte, so the short and long cases differ from it only by a zero
  // removed or added: length must count, not just content.
  const std::vector<Case> refused = {
      {"other message", key, "\x73", signature},
      {"empty message", key, "", signature},
      {"changed signature", key, "\x72", flipped_signature},
      {"other key", other_key, "\x72", signature},
      {"short signature", key, "\x72", signature.substr(0, 63)},
      {"long signature", key, "\x72", signature + '\0'},
      {"short key", key.substr(0, 31), "\x72", signature},
      {"no key", "", "\x72", signature},
  };
  for (const Case& c : refused) EXPECT_FALSE(verify_ed25519(bytes(c.key), c.message, c.signature)) << c.name;
}

}  // namespace
}  // namespace kestro
