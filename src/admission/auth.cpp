// Basic credentials, htpasswd files and the password hashes they hold.
#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "admission/protection.hpp"
#include "admission/support.hpp"
#include "common/base64.hpp"
#include "common/hash.hpp"
#include "common/utf8.hpp"
#include "platform/platform.hpp"

namespace kestro {

namespace asio = boost::asio;
using admission_detail::equal_constant_time;
using admission_detail::parse_decimal;
using admission_detail::wipe;

namespace {

// Sizes are bounded before any decoding or hashing. The largest accepted pair, 256 + 1 + 512 = 769
// bytes, takes 1028 base64 characters, so it fits well inside the 2048 allowed for the whole
// header value.
constexpr std::size_t kMaxAuthorizationBytes = 2048;
constexpr std::size_t kMaxUserBytes = 256;
constexpr std::size_t kMaxPasswordBytes = 512;
constexpr std::size_t kMaxUserFileBytes = 65536;
constexpr std::size_t kMaxUserFileEntries = 256;

// A text shorter than the prefix simply compares unequal, because substr clamps the count instead
// of throwing.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// True when the UTF-8 text holds a C0 control, DEL or a C1 control (U+0080..U+009F, written
// C2 80..C2 9F).
bool has_control_character(std::string_view text) {
  // The scan works on bytes: C2 85 is refused, while C2 A0 (no-break space) passes.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) return true;
    if (b == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Error unsupported_hash() {
  return Error("unsupported htpasswd hash; plaintext and DES are disabled", ErrorKind::invalid_data);
}

bool is_bcrypt_prefix(std::string_view hash) {
  return starts_with(hash, "$2a$") || starts_with(hash, "$2b$") || starts_with(hash, "$2y$");
}

bool is_crypt_alphabet(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
}

// ---- bcrypt

Status check_bcrypt_format(std::string_view hash) {
  if (hash.size() < 6) return Error("invalid bcrypt hash", ErrorKind::invalid_data);
  const std::uint64_t cost = KESTRO_TRY(parse_decimal(hash.substr(4, 2), UINT32_MAX));
  // The cost is an exponent: 4 means 16 rounds of key setup, 14 means 16384. The cap bounds how
  // long one attempt can hold its permit and a pool thread. Length 60 is 7 for the "$2b$12$" part,
  // 22 for the salt and 31 for the digest.
  if (hash.size() != 60 || cost < 4 || cost > 14)
    return Error("bcrypt cost must be 4..14 and hash length 60", ErrorKind::invalid_data);
  return ok();
}

// bcrypt's own base64: alphabet "./A-Za-z0-9", no padding.
constexpr std::string_view kBcryptAlphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Decodes exactly `bytes` bytes from `text` (whose length must be the encoding's); the bits left
// over in the last character must be zero. nullopt on any fault.
std::optional<std::string> bcrypt_base64_decode(std::string_view text, std::size_t bytes) {
  // The division rounds up: 16 bytes need 133 / 6 = 22 characters and 23 bytes need 189 / 6 = 31.
  if (text.size() != (bytes * 8 + 5) / 6) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const auto at = kBcryptAlphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    // Only the low `bits` bits of the accumulator are still unread. Older ones fall off the top,
    // which is harmless in unsigned arithmetic.
    acc = (acc << 6) | static_cast<std::uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // A 22-character salt carries 132 bits for 128 used, so 4 are left over; a 31-character digest
  // leaves 2. Refusing non-zero leftovers gives each byte string exactly one accepted spelling.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string bcrypt_base64_encode(std::string_view bytes) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : bytes) {
    acc = (acc << 8) | static_cast<unsigned char>(c);
    bits += 8;
    // One byte can complete two characters, since up to 4 bits may be waiting when 8 more arrive;
    // hence a loop here and a plain test in the decoder.
    while (bits >= 6) {
      bits -= 6;
      out += kBcryptAlphabet[(acc >> bits) & 63];
    }
  }
  // For a 16-byte salt, 21 characters take 126 bits and the last 2 are shifted up by 4 to form the
  // 22nd, leaving the zero low bits that the decoder insists on.
  if (bits > 0) out += kBcryptAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

// Call only after check_bcrypt_format has passed, as the fixed offsets below are not tested here.
// An unusable cost, salt or digest gives an error, whereas a wrong password gives false.
Result<bool> verify_bcrypt(std::string_view password, std::string_view hash) {
  const Error invalid_record("invalid bcrypt credential record", ErrorKind::invalid_data);
  // "$2b$" cost "$" salt(22) digest(31); the format check has fixed the length at 60.
  if (hash[6] != '$') return invalid_record;
  const auto cost = parse_decimal(hash.substr(4, 2), 31);
  if (!cost || *cost < 4) return invalid_record;
  const std::optional<std::string> salt = bcrypt_base64_decode(hash.substr(7, 22), 16);
  const std::optional<std::string> digest = bcrypt_base64_decode(hash.substr(29, 31), 23);
  if (!salt || !digest) return invalid_record;

  // The key is the password and one zero byte, cut to 72 bytes. The letter after "$2" only tells
  // which implementation wrote the hash; the computation is the same.
  std::array<char, 73> key{};
  // The array is zeroed and one longer than the most that is copied, so the key stays terminated:
  // of an 80-byte password the first 72 bytes count.
  std::memcpy(key.data(), password.data(), std::min<std::size_t>(password.size(), 72));
  // The setting is rebuilt without the digest. std::to_string drops the leading zero, so cost 5
  // needs it put back to read "$2b$05$".
  const std::string setting =
      "$2b$" + std::string(*cost < 10 ? "0" : "") + std::to_string(*cost) + "$" + bcrypt_base64_encode(*salt);
  // make_unique zeroes the work area, as crypt needs before its first use. Each call has its own
  // area, so attempts on several pool threads do not share state.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(key.data(), setting.c_str(), data.get(), sizeof(crypt_data));
  bool equal = false;
  if (out != nullptr && out[0] != '*' && std::strlen(out) == 60) {
    // The digests are compared as 23 decoded bytes, not as text, because the stored record may say
    // "$2a$" or "$2y$" while the computed one says "$2b$".
    const std::optional<std::string> computed = bcrypt_base64_decode(std::string_view(out + 29, 31), 23);
    equal = computed && equal_constant_time(*computed, *digest);
  }
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return invalid_record;
  return equal;
}

// ---- SHA-crypt

Status check_sha_crypt_format(std::string_view hash) {
  // The caller has confirmed "$5$" or "$6$". SHA-256 gives 32 bytes, or 43 characters at 6 bits
  // each; SHA-512 gives 64 bytes, or 86.
  const std::size_t digest_size = hash[1] == '5' ? 43 : 86;
  std::vector<std::string_view> fields;
  std::string_view rest = hash.substr(3);
  // Splitting yields at least one field even for empty text, so fields[0] exists.
  // "rounds=5000$abc$digest" gives three fields, "abc$digest" two.
  for (;;) {
    const auto dollar = rest.find('$');
    fields.push_back(rest.substr(0, dollar));
    if (dollar == std::string_view::npos) break;
    rest.remove_prefix(dollar + 1);
  }
  std::size_t next = 0;
  if (fields[0].size() >= 7 && starts_with(fields[0], "rounds=")) {
    const std::uint64_t rounds = KESTRO_TRY(parse_decimal(fields[0].substr(7), UINT32_MAX));
    if (rounds < 1000 || rounds > 100000)
      return Error("SHA-crypt rounds must be 1000..100000", ErrorKind::invalid_data);
    if (fields.size() < 2) return Error("missing SHA-crypt salt", ErrorKind::invalid_data);
    // With a rounds field in front, the salt moves from field 0 to field 1 and the digest from 1
    // to 2.
    next = 1;
  }
  if (fields.size() < next + 2) return Error("missing SHA-crypt digest", ErrorKind::invalid_data);
  const std::string_view salt = fields[next];
  const std::string_view digest = fields[next + 1];
  const bool alphabet_ok = std::all_of(salt.begin(), salt.end(), is_crypt_alphabet) &&
                           std::all_of(digest.begin(), digest.end(), is_crypt_alphabet);
  // SHA-crypt uses at most 16 salt characters, so a longer salt could never reproduce the stored
  // text. The exact field count also refuses anything after the digest, even a lone trailing '$'.
  if (salt.empty() || salt.size() > 16 || digest.size() != digest_size || fields.size() != next + 2 || !alphabet_ok)
    return Error("invalid SHA-crypt hash", ErrorKind::invalid_data);
  return ok();
}

bool verify_sha_crypt(std::string_view password, std::string_view hash) {
  // crypt takes C strings: a password with a NUL byte cannot be the one that was hashed.
  if (password.find('\0') != std::string_view::npos) return false;
  std::string phrase(password);
  // The whole record serves as the setting: crypt reads the prefix, rounds and salt from it and
  // ignores the digest. Its output repeats those parts, so the two full strings can be compared.
  const std::string setting(hash);
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  // The comparison has to come before the cleanse below, since `out` points into `data`. A failed
  // crypt call counts as no match.
  const bool equal = out != nullptr && out[0] != '*' && equal_constant_time(out, hash);
  wipe(phrase);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return equal;
}

// ---- APR1

Status check_apr1_format(std::string_view hash) {
  const Error invalid("invalid APR1 hash", ErrorKind::invalid_data);
  const std::string_view rest = hash.substr(6);
  const auto dollar = rest.find('$');
  // The position of '$' is also the salt's length, 1 to 8. After it come 22 characters, the
  // encoding of a 16-byte digest.
  if (dollar == std::string_view::npos || dollar < 1 || dollar > 8 || rest.size() - dollar - 1 != 22) return invalid;
  for (char c : rest)
    if (!is_crypt_alphabet(c) && c != '$') return invalid;
  return ok();
}

// Owns one OpenSSL digest context from construction to destruction. Copying is deleted because two
// owners would free the same context.
class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new()) {
    // A constructor has no result to report through, and carrying on without a working MD5 would
    // produce meaningless digests, so the process stops.
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) != 1) std::abort();
  }
  ~Md5() { EVP_MD_CTX_free(ctx_); }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  // Call once, after the last update; the context is finalized and takes no more input.
  std::array<unsigned char, 16> finish() {
    std::array<unsigned char, 16> out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &len);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The view borrows the array, so the digest must outlive it; pass a named variable rather than the
// temporary that finish() returns.
std::string_view view(const std::array<unsigned char, 16>& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool TrySemaphore::try_acquire() noexcept {
  std::uint64_t available = available_.load(std::memory_order_acquire);
  // A failed exchange reloads `available`, so the loop tests a fresh count and never takes it
  // below zero. If two threads both see 1, one swaps in 0 and the other then reads 0 and returns
  // false without waiting.
  while (available > 0) {
    if (available_.compare_exchange_weak(available, available - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// Each call creates an independent set of permits, so the limit holds only among callers that
// share the returned pointer.
std::shared_ptr<TrySemaphore> new_auth_permits() {
  return std::make_shared<TrySemaphore>(kAuthPermits);
}

std::optional<AuthPermit> AuthPermit::try_take(std::shared_ptr<TrySemaphore> permits) {
  // A missing semaphore is treated like one with nothing free, so no attempt runs unbounded.
  if (!permits || !permits->try_acquire()) return std::nullopt;
  return AuthPermit(std::move(permits));
}

// The permit already held is given back first, or its slot would be lost. The self-assignment test
// keeps that release from dropping the permit being assigned.
AuthPermit& AuthPermit::operator=(AuthPermit&& other) noexcept {
  if (this != &other) {
    release();
    permits_ = std::move(other.permits_);
  }
  return *this;
}

void AuthPermit::release() noexcept {
  if (permits_) permits_->release();
  // Clearing the pointer makes a second release do nothing, so one permit returns exactly one
  // slot.
  permits_.reset();
}

BasicCredentials::~BasicCredentials() {
  wipe(password);
}

// Every fault gives the same nullopt, which check_access answers with a fresh challenge, so the
// client does not learn which rule failed.
std::optional<BasicCredentials> parse_basic_authorization(std::span<const std::string_view> values) {
  // No header and a repeated header are both refused; with two there would be no telling which one
  // counts.
  if (values.size() != 1) return std::nullopt;
  const std::string_view value = values[0];
  if (value.size() > kMaxAuthorizationBytes) return std::nullopt;
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7e))) return std::nullopt;
  }
  // The first space must be at index 5, which also guarantees at least 6 characters, so the
  // substr(6) below cannot throw.
  if (value.find(' ') != 5 || !ascii_iequals(value.substr(0, 5), "basic")) return std::nullopt;
  const std::string_view token = value.substr(6);
  if (token.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  Result<std::string> decoded = base64_decode(token);
  if (!decoded) return std::nullopt;
  std::optional<BasicCredentials> result;
  const std::string_view text = *decoded;
  // The first colon separates the parts, so a password may contain more: "ann:x:y" is user "ann"
  // with password "x:y".
  const auto colon = text.find(':');
  // The npos test precedes the length arithmetic that relies on a real colon. An empty user is
  // refused, an empty password is accepted.
  if (is_valid_utf8(text) && colon != std::string_view::npos && colon >= 1 && colon <= kMaxUserBytes &&
      text.size() - colon - 1 <= kMaxPasswordBytes && !has_control_character(text)) {
    result.emplace(std::string(text.substr(0, colon)), std::string(text.substr(colon + 1)));
  }
  // The result holds its own copies, so the decoded buffer, password included, is wiped whether or
  // not it was accepted.
  wipe(*decoded);
  return result;
}

Status check_htpasswd_hash_format(std::string_view hash) {
  if (hash.size() < 3) return unsupported_hash();
  if (is_bcrypt_prefix(hash)) return check_bcrypt_format(hash);
  if (starts_with(hash, "{SHA}")) {
    // Only the decoded length matters here: a SHA-1 digest is 20 bytes.
    const std::string digest = KESTRO_TRY(base64_decode(hash.substr(5)));
    if (digest.size() != 20) return Error("invalid SHA htpasswd hash", ErrorKind::invalid_data);
    return ok();
  }
  if (starts_with(hash, "$apr1$")) return check_apr1_format(hash);
  if (starts_with(hash, "$5$") || starts_with(hash, "$6$")) return check_sha_crypt_format(hash);
  return unsupported_hash();
}

Result<bool> verify_htpasswd(std::string_view password, std::string_view hash) {
  // The format is checked again although parse_htpasswd has done so, because the verifiers below
  // index into the hash without testing its length.
  KESTRO_TRY(check_htpasswd_hash_format(hash));
  if (starts_with(hash, "$2")) return verify_bcrypt(password, hash);
  if (starts_with(hash, "$5$") || starts_with(hash, "$6$")) return verify_sha_crypt(password, hash);
  if (starts_with(hash, "{SHA}")) return equal_constant_time("{SHA}" + base64_encode(sha1(password)), hash);
  // APR1: the salt stands between the second and the third '$'.
  const auto third = hash.find('$', 6);
  if (third == std::string_view::npos) return Error("missing APR1 salt", ErrorKind::invalid_data);
  // apr1_crypt returns a complete record with prefix and salt, so it is compared with the whole
  // stored text.
  return equal_constant_time(apr1_crypt(password, hash.substr(6, third - 6)), hash);
}

std::string apr1_crypt(std::string_view password, std::string_view salt) {
  constexpr std::string_view magic = "$apr1$";
  Md5 alternate;
  // The alternate digest is MD5 of password, salt, password; its bytes are mixed into the main
  // context below.
  alternate.update(password);
  alternate.update(salt);
  alternate.update(password);
  const auto alt = alternate.finish();

  Md5 context;
  context.update(password);
  context.update(magic);
  context.update(salt);
  // Feeds as many bytes of the alternate digest as the password is long, starting over every 16: a
  // 20-byte password takes 16 bytes and then 4.
  for (std::size_t left = password.size(); left > 0; left -= std::min<std::size_t>(left, 16))
    context.update(view(alt).substr(0, std::min<std::size_t>(left, 16)));
  // Walks the bits of the password's length from the lowest: a set bit adds a zero byte, a clear
  // one the password's first character. Length 5 (binary 101) adds zero, first character, zero.
  // The explicit length 1 keeps the zero byte from being read as an empty string.
  for (std::size_t bits = password.size(); bits != 0; bits >>= 1)
    context.update((bits & 1) != 0 ? std::string_view("\0", 1) : password.substr(0, 1));
  auto digest = context.finish();

  // Each round hashes the previous digest again, so the order of updates is part of the format.
  // Round 0 takes digest, password; round 1 takes password, salt, password, digest.
  for (int round = 0; round < 1000; ++round) {
    Md5 step;
    if (round & 1)
      step.update(password);
    else
      step.update(view(digest));
    if (round % 3 != 0) step.update(salt);
    if (round % 7 != 0) step.update(password);
    if (round & 1)
      step.update(view(digest));
    else
      step.update(password);
    digest = step.finish();
  }

  // Here the digits come before the letters, unlike in kBcryptAlphabet, so the two tables cannot
  // be swapped.
  static constexpr char itoa64[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string out;
  out.reserve(magic.size() + salt.size() + 1 + 22);
  out.append(magic).append(salt).append("$");
  // Writes the lowest 6 bits first, the reverse of the bcrypt encoder.
  auto put = [&](std::uint32_t value, int characters) {
    for (int i = 0; i < characters; ++i, value >>= 6) out += itoa64[value & 0x3f];
  };
  // The rows use 15 of the 16 digest bytes, the last one wrapping round to 5, and byte 11 is
  // written alone below. That makes 5 * 4 + 2 = 22 characters.
  constexpr int triples[5][3] = {{0, 6, 12}, {1, 7, 13}, {2, 8, 14}, {3, 9, 15}, {4, 10, 5}};
  for (const auto& t : triples)
    put((std::uint32_t{digest[t[0]]} << 16) | (std::uint32_t{digest[t[1]]} << 8) | digest[t[2]], 4);
  put(digest[11], 2);
  OPENSSL_cleanse(digest.data(), digest.size());
  return out;
}

std::string basic_challenge(std::string_view realm) {
  std::string escaped;
  for (char c : realm) {
    // Escaping keeps a quote in the realm from ending the quoted string early: a"b is sent as
    // a\"b.
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  return "Basic realm=\"" + escaped + "\", charset=\"UTF-8\"";
}

bool may_send_credentials(bool tls, const IpAddress& peer) noexcept {
  return tls || peer.canonical().is_loopback();
}

Result<std::string> resolve_auth_user_file(const std::string& auth_user_file, std::string_view document_root) {
  std::string canonical = KESTRO_TRY(canonical_path(auth_user_file));
  // The test runs on the resolved path, so a link or ".." that leads into the document root is
  // caught. The same resolved path is returned for opening.
  if (path_within(canonical, document_root))
    return Error("AuthUserFile must be outside the public document root", ErrorKind::invalid_input);
  return canonical;
}

// The entries are views into `text`, which must outlive the returned file. One bad line fails the
// whole file, even for users on other lines.
Result<HtpasswdFile> parse_htpasswd(std::string_view text) {
  HtpasswdFile file;
  std::unordered_set<std::string_view> users;
  std::string_view rest = text;
  while (!rest.empty()) {
    // Lines end at LF; one CR before it goes with it. A lone CR anywhere else stays in the line.
    const auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return Error("invalid AuthUserFile entry", ErrorKind::invalid_data);
    const std::string_view user = line.substr(0, colon);
    // The insert stands last because it both records the name and detects a repeat; a user listed
    // twice is an error, not an override.
    if (user.empty() || user.size() > kMaxUserBytes || file.entries.size() >= kMaxUserFileEntries ||
        !users.insert(user).second)
      return Error("invalid duplicate or excessive AuthUserFile entries", ErrorKind::invalid_data);
    const std::string_view hash = line.substr(colon + 1);
    KESTRO_TRY(check_htpasswd_hash_format(hash));
    file.entries.push_back({user, hash});
  }
  // load_auth_user_file relies on this when it takes entries.front() for an unknown user.
  if (file.entries.empty()) return Error("empty AuthUserFile", ErrorKind::invalid_data);
  return file;
}

// Takes the attempt by value, so its password and permit are let go once this call is over,
// whichever return is taken.
Result<bool> load_auth_user_file(AuthAttempt attempt) {
  const Error invalid_file("invalid or oversized AuthUserFile", ErrorKind::invalid_data);
  std::string text;
  {
    Result<FileHandle> file = open_regular_file(attempt.path);
    if (!file) {
      // A symbolic link (ELOOP: the last component is never followed) or anything but a regular
      // file is no password file.
      if (file.error().message() == "not a regular file" || file.error().os_code() == ELOOP) return invalid_file;
      return std::move(file).error();
    }
    // The facts come from the open handle, not from the path, so they describe the very file that
    // is read next.
    const FileFacts facts = KESTRO_TRY(file_facts(*file));
    if (facts.kind != FileKind::regular || facts.size > kMaxUserFileBytes) return invalid_file;
    // Asking for one byte over the limit exposes a file that grew after its size was taken: 65537
    // bytes read means too large.
    text = KESTRO_TRY(read_up_to(*file, kMaxUserFileBytes + 1));
  }
  if (!is_valid_utf8(text)) return Error("stream did not contain valid UTF-8", ErrorKind::invalid_data);
  if (text.size() > kMaxUserFileBytes) return Error("AuthUserFile exceeds 64KiB", ErrorKind::invalid_data);

  const HtpasswdFile file = KESTRO_TRY(parse_htpasswd(text));
  // An unknown user is verified against the first entry, so that it takes the same path and time
  // as a wrong password.
  const HtpasswdEntry* found = nullptr;
  // Names are unique after parsing, so at most one entry matches; the loop runs through all of
  // them wherever the match stands.
  for (const HtpasswdEntry& entry : file.entries)
    if (entry.user == attempt.credentials.user) found = &entry;
  const std::string_view hash = (found ? *found : file.entries.front()).hash;
  const bool verified = KESTRO_TRY(verify_htpasswd(attempt.credentials.password, hash));
  // Without the `found` test, an unknown user who sent the first entry's password would be let in.
  return found != nullptr && verified;
}

namespace {

Result<bool> resolve_and_load(AuthAttempt attempt) {
  // Without a document root the path is used as given, with no resolving and no containment test.
  if (attempt.document_root) attempt.path = KESTRO_TRY(resolve_auth_user_file(attempt.path, *attempt.document_root));
  return load_auth_user_file(std::move(attempt));
}

}  // namespace

asio::awaitable<Result<bool>> run_auth_attempt(asio::any_io_executor blocking_pool, AuthAttempt attempt) {
  // The blocking task owns the attempt (and with it the permit) and always runs to its end; the
  // wait for it is not cancellable, so a request that goes away still sees the permit come back.
  auto initiate = [blocking_pool](auto handler, AuthAttempt owned) {
    // Tracked work keeps the caller's executor from running out of work while the pool is busy. A
    // handler with no executor of its own completes on the pool.
    auto caller =
        asio::prefer(asio::get_associated_executor(handler, blocking_pool), asio::execution::outstanding_work.tracked);
    asio::post(blocking_pool, [handler = std::move(handler), owned = std::move(owned), caller]() mutable {
      std::optional<Result<bool>> outcome;
      try {
        // The attempt is moved into the call and destroyed with it, so the permit is already back
        // when the waiting coroutine resumes.
        outcome.emplace(resolve_and_load(std::move(owned)));
      } catch (...) {
        // An exception must not escape the task, or the handler would never be called. An empty
        // outcome carries it to the coroutine, which turns it into an error.
        outcome.reset();
      }
      // Hands the result back to the caller's executor, so the coroutine does not go on running on
      // a blocking thread.
      asio::dispatch(caller, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
        std::move(handler)(std::move(outcome));
      });
    });
  };
  std::optional<Result<bool>> outcome =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<Result<bool>>)>(
          std::move(initiate), asio::use_awaitable, std::move(attempt));
  if (!outcome) co_return Error("authentication attempt did not complete");
  co_return std::move(*outcome);
}

}  // namespace kestro
