// Basic credentials, the htpasswd hash forms and password files. Every hash that is verified here
// was made at test time by Debian's htpasswd (apache2-utils) or openssl, independent producers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "admission/protection.hpp"
#include "common/base64.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

namespace asio = boost::asio;
using testing::TempDir;

// Each element stands for one Authorization header, so an empty list means none and two elements
// mean a repeated header. The views refer to `values`, which lives until the call returns.
std::optional<BasicCredentials> parse(std::vector<std::string> values) {
  std::vector<std::string_view> views(values.begin(), values.end());
  return parse_basic_authorization(views);
}

// One line "user:hash" from htpasswd; `flags` choose the hash kind.
std::string htpasswd_line(const std::vector<std::string>& flags, const std::string& user, const std::string& password) {
  // -n prints the entry instead of writing a file, and -b takes the password from the command
  // line. Options have to come before the user name.
  std::vector<std::string> argv{"htpasswd", "-nb"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back(user);
  argv.push_back(password);
  testing::RunResult r = testing::run(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // htpasswd ends its output with line breaks, which would otherwise become part of the hash.
  std::string line = r.out.substr(0, r.out.find('\n'));
  return line;
}

// Everything after the first ':', which ends the user name.
std::string hash_of(const std::string& line) {
  return line.substr(line.find(':') + 1);
}

TEST(BasicAuthorization, AcceptsOnlyTheExactForm) {
  struct Case {
    std::vector<std::string> values;
    // nullopt means that the value is refused, which differs from accepted with an empty password.
    std::optional<std::pair<std::string, std::string>> expected;
  };
  // The longest user and password that are accepted; the rows with 257 and 513 bytes go one past
  // each limit.
  const std::string user256(256, 'u');
  const std::string password512(512, 'p');
  // "dTp=" would decode to "u:", but 'p' is 41 = 101001, whose last two bits fall under the
  // padding and are not zero; "dTo=" is the canonical spelling. "YWxpY2U6c2VjcmV0MQ" holds the 13
  // bytes of "alice:secret1" and lacks its "==". The scheme is matched without regard to case,
  // while the separator must be exactly one space.
  const std::vector<Case> cases = {
      {{testing::basic_authorization("alice:secret")}, {{"alice", "secret"}}},
      {{"basic " + base64_encode("alice:secret")}, {{"alice", "secret"}}},
      {{"BASIC " + base64_encode("alice:secret")}, {{"alice", "secret"}}},
      {{testing::basic_authorization("alice:pa:ss")}, {{"alice", "pa:ss"}}},  // the user ends at the first ':'
      {{testing::basic_authorization("alice:")}, {{"alice", ""}}},            // an empty password is a password
      {{testing::basic_authorization(user256 + ":" + password512)}, {{user256, password512}}},
      {{testing::basic_authorization("jos\xc3\xa9:caf\xc3\xa9")}, {{"jos\xc3\xa9", "caf\xc3\xa9"}}},
      {{}, std::nullopt},                                              // no header
      {{testing::basic_authorization("alice:secret"), testing::basic_authorization("alice:secret")}, std::nullopt},  // two headers
      {{"Basic  " + base64_encode("alice:secret")}, std::nullopt},     // two spaces
      {{"Basic\t" + base64_encode("alice:secret")}, std::nullopt},     // a TAB for the space
      {{"Basicx " + base64_encode("alice:secret")}, std::nullopt},
      {{"Bearer " + base64_encode("alice:secret")}, std::nullopt},
      {{"Basic " + base64_encode("alice:secret") + " "}, std::nullopt},
      {{"Basic YWxpY2U6c2VjcmV0"}, {{"alice", "secret"}}},
      {{"Basic YWxpY2U6c2VjcmV0MQ"}, std::nullopt},  // padding left out
      {{"Basic dTp="}, std::nullopt},                // non-zero bits under the padding
      {{"Basic "}, std::nullopt},
      {{"Basic " + std::string(2043, 'A')}, std::nullopt},  // 2049 bytes
      {{"Basic \xc3\xa9" + base64_encode("a:b")}, std::nullopt},
      {{testing::basic_authorization(":secret")}, std::nullopt},
      {{testing::basic_authorization(std::string(257, 'u') + ":p")}, std::nullopt},
      {{testing::basic_authorization("u:" + std::string(513, 'p'))}, std::nullopt},
      {{testing::basic_authorization("alice")}, std::nullopt},                 // no ':'
      {{testing::basic_authorization("alice:sec\tret")}, std::nullopt},        // a TAB in the password
      {{testing::basic_authorization("alice:sec\x7fret")}, std::nullopt},      // DEL
      {{testing::basic_authorization("alice:sec\xc2\x85ret")}, std::nullopt},  // U+0085, a C1 control
      {{testing::basic_authorization("al\x01ice:secret")}, std::nullopt},
      {{testing::basic_authorization("alice:\xff")}, std::nullopt},  // not UTF-8
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The rows have no names, so the index identifies a failing one.
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    const std::optional<BasicCredentials> got = parse(c.values);
    // Fatal, so that below both sides have a value whenever `got` has one.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->user, c.expected->first);
      EXPECT_EQ(got->password, c.expected->second);
    }
  }
}

// Checks only the shape of a hash: prefix, cost or rounds, salt and digest length. The filler
// digests match no known password and are accepted all the same.
TEST(HtpasswdHashFormat, AcceptsTheFiveFormsAndRefusesTheRest) {
  // A bcrypt record is 60 bytes long: 7 for "$2y$04$", 22 of salt and 31 of digest, thus 53 after
  // the cost.
  const std::string b53(53, 'a');
  const std::string unsupported = "unsupported htpasswd hash; plaintext and DES are disabled";
  const std::string bcrypt_bounds = "bcrypt cost must be 4..14 and hash length 60";
  const std::string sha_crypt = "invalid SHA-crypt hash";
  struct Case {
    std::string hash;
    std::string error;  // empty: accepted
  };
  // The rows sit on both sides of each limit: bcrypt cost 4..14, APR1 salt of 1 to 8 bytes,
  // SHA-crypt salt of 1 to 16 bytes, and rounds from 1000 to 100000. Digests have one fixed length
  // per form: 22 characters for APR1, 43 for $5$ and 86 for $6$. The {SHA} form must decode to the
  // 20 bytes of a SHA-1 digest, so 19 are refused.
  const std::vector<Case> cases = {
      {"$2y$04$" + b53, ""},
      {"$2a$14$" + b53, ""},
      {"$2b$+4$" + b53, ""},  // "+" and one digit read as a number
      {"$2b$15$" + b53, bcrypt_bounds},
      {"$2b$03$" + b53, bcrypt_bounds},
      {"$2b$04$" + b53 + "a", bcrypt_bounds},
      {"$2b$04$" + b53.substr(1), bcrypt_bounds},
      {"$2b$", "invalid bcrypt hash"},
      {"$2b$4", "invalid bcrypt hash"},
      {"$2b$a4$" + b53, "invalid digit found in string"},
      {"$2x$04$" + b53, unsupported},
      {"{SHA}" + base64_encode(std::string(20, 'x')), ""},
      {"{SHA}" + base64_encode(std::string(19, 'x')), "invalid SHA htpasswd hash"},
      {"$apr1$abcdefgh$" + std::string(22, 'A'), ""},
      {"$apr1$abcdefghi$" + std::string(22, 'A'), "invalid APR1 hash"},  // 9-byte salt
      {"$apr1$$" + std::string(22, 'A'), "invalid APR1 hash"},
      {"$apr1$salt$" + std::string(21, 'A'), "invalid APR1 hash"},
      {"$apr1$salt$" + std::string(21, 'A') + "*", "invalid APR1 hash"},
      {"$apr1$salt" + std::string(23, 'A'), "invalid APR1 hash"},
      {"$5$salt$" + std::string(43, 'a'), ""},
      {"$5$rounds=1000$salt$" + std::string(43, 'a'), ""},
      {"$6$rounds=100000$0123456789abcdef$" + std::string(86, 'a'), ""},
      {"$5$rounds=999$salt$" + std::string(43, 'a'), "SHA-crypt rounds must be 1000..100000"},
      {"$5$rounds=100001$salt$" + std::string(43, 'a'), "SHA-crypt rounds must be 1000..100000"},
      {"$5$rounds=5000x$salt$" + std::string(43, 'a'), "invalid digit found in string"},
      {"$5$rounds=5000", "missing SHA-crypt salt"},
      {"$5$", "missing SHA-crypt digest"},
      {"$5$salt", "missing SHA-crypt digest"},
      {"$5$rounds=5000$salt", "missing SHA-crypt digest"},
      {"$6$salt$" + std::string(85, 'a'), sha_crypt},
      {"$5$salt$" + std::string(43, 'a') + "$", sha_crypt},
      {"$5$0123456789abcdefg$" + std::string(43, 'a'), sha_crypt},  // 17-byte salt
      {"$5$sa_t$" + std::string(43, 'a'), sha_crypt},
      {"$5$$" + std::string(43, 'a'), sha_crypt},
      {"secret", unsupported},
      {"p", unsupported},
      {"", unsupported},
      {"FkrLUOA.beoQw", unsupported},  // DES crypt
      {"$1$salt$abcdefghijklmnopqrstuv", unsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash);
    Status s = check_htpasswd_hash_format(c.hash);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      // Exact comparison, because the message tells an administrator which rule the entry broke;
      // for example, a missing salt and a missing digest are reported differently.
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
  // The base64 decoder names its own fault.
  Status bad_base64 = check_htpasswd_hash_format("{SHA}abc");
  ASSERT_FALSE(bad_base64);
  // "abc" is three characters, not a multiple of four, so decoding fails before any length check
  // on the digest. Only the word is searched for, as the rest of the message is the decoder's.
  EXPECT_NE(bad_base64.error().message().find("base64"), std::string::npos);
}

// Makes a hash with each algorithm flag of htpasswd and sends it through the format check and then
// the verification, so both must agree with what the tool really writes.
TEST(HtpasswdVerify, VerifiesEveryKindThatHtpasswdWrites) {
  struct Kind {
    std::string name;
    std::vector<std::string> flags;
  };
  const std::vector<Kind> kinds = {
      {"bcrypt", {"-B", "-C", "4"}},
      {"apr1", {"-m"}},
      {"sha1", {"-s"}},
      {"sha256", {"-2"}},
      {"sha512", {"-5"}},
      {"sha512-rounds", {"-5", "-r", "1000"}},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // The password has a space, a ':' and a two-byte UTF-8 character, so any trimming, splitting
    // or re-encoding on the way would make the right password fail.
    const std::string hash = hash_of(htpasswd_line(kind.flags, "alice", "open s3same:\xc3\xa9"));
    ASSERT_TRUE(check_htpasswd_hash_format(hash)) << hash;
    Result<bool> right = verify_htpasswd("open s3same:\xc3\xa9", hash);
    ASSERT_TRUE(right) << right.error().message();
    EXPECT_TRUE(*right);
    // Near misses of the right password: the last character dropped, one letter's case changed,
    // nothing at all, and a space added at the end.
    for (std::string wrong : {"open s3same:", "Open s3same:\xc3\xa9", "", "open s3same:\xc3\xa9 "}) {
      Result<bool> got = verify_htpasswd(wrong, hash);
      // A wrong password is a successful result that holds false. An error is kept for records
      // that cannot be verified at all.
      ASSERT_TRUE(got);
      EXPECT_FALSE(*got) << wrong;
    }
  }
}

// Compares complete hash strings instead of a yes or no, so a mistake in the salt, the digest or
// its encoding shows up directly.
TEST(HtpasswdVerify, Apr1MatchesOpensslAndHtpasswd) {
  // Salts of one byte, of the full eight, and with '.' and '/', the two characters of the alphabet
  // that are neither letters nor digits.
  for (std::string salt : {"a", "abcdefgh", "./Zz09"}) {
    // The algorithm mixes in a 16-byte digest piece by piece over the length of the password. The
    // lengths here are 0, 1 and 41 bytes, the last taking 16 + 16 + 9.
    for (std::string password : {"", "x", "a much longer password than sixteen bytes"}) {
      testing::RunResult r = testing::run({"openssl", "passwd", "-apr1", "-salt", salt, password});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(apr1_crypt(password, salt), r.out.substr(0, r.out.find('\n'))) << salt << " " << password;
    }
  }
  const std::string hash = hash_of(htpasswd_line({"-m"}, "u", "pw"));
  // "$apr1$" is 6 bytes long, so the salt starts at index 6 and runs to the next '$'. In
  // "$apr1$abcdefgh$..." that is at 14, which gives 14 - 6 = 8 characters.
  const std::string salt = hash.substr(6, hash.find('$', 6) - 6);
  EXPECT_EQ(apr1_crypt("pw", salt), hash);
}

TEST(HtpasswdVerify, BcryptDetails) {
  // 72 bytes that bcrypt uses and 8 that it ignores, 80 in all.
  const std::string key80 = std::string(72, 'k') + "12345678";
  const std::string hash = hash_of(htpasswd_line({"-B", "-C", "4"}, "u", key80));
  ASSERT_EQ(hash.substr(0, 4), "$2y$");
  // Only the first 72 bytes count, and the letter after "$2" makes no difference.
  for (std::string prefix : {"$2y$", "$2a$", "$2b$"}) {
    // Drops the 4-byte "$2y$" and puts another prefix before the same cost, salt and digest.
    const std::string variant = prefix + hash.substr(4);
    // Agrees with the hashed password in the first 72 bytes and differs only after them.
    EXPECT_TRUE(*verify_htpasswd(std::string(72, 'k') + "other tail", variant)) << prefix;
    // One byte short of the limit, which shows that byte 72 itself still counts.
    EXPECT_FALSE(*verify_htpasswd(std::string(71, 'k'), variant)) << prefix;
  }
  // A salt character outside bcrypt's alphabet passes the file check but not the verification.
  std::string broken = hash;
  // "$2y$04$" fills indexes 0 to 6, so index 10 is the fourth character of the salt. The length
  // stays 60, which is why the format check below still passes.
  broken[10] = '!';
  EXPECT_TRUE(check_htpasswd_hash_format(broken));
  Result<bool> got = verify_htpasswd(key80, broken);
  // The damaged record gives an error and not false, so it is not mistaken for a wrong password.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "invalid bcrypt credential record");
  // A format error is the verification's error too.
  Result<bool> plain = verify_htpasswd("p", "p");
  // verify_htpasswd reports the unsupported form itself, even if check_htpasswd_hash_format was
  // not called first. Password and record are equal here, so a plaintext comparison would have
  // matched.
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "unsupported htpasswd hash; plaintext and DES are disabled");
}

TEST(BasicChallenge, EscapesTheRealmAndGuardsPlainHttp) {
  EXPECT_EQ(basic_challenge("Staff"), R"(Basic realm="Staff", charset="UTF-8")");
  EXPECT_EQ(basic_challenge(R"(a "b" \c)"), R"(Basic realm="a \"b\" \\c", charset="UTF-8")");
  EXPECT_EQ(basic_challenge(R"(\")"), R"(Basic realm="\\\"", charset="UTF-8")");
  struct Case {
    bool tls;
    std::string peer;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{{false, "127.0.0.1", true},
                                         {false, "127.9.9.9", true},
                                         {false, "::1", true},
                                         {false, "::ffff:127.0.0.1", true},
                                         {false, "192.0.2.1", false},
                                         {false, "::ffff:192.0.2.1", false},
                                         {false, "2001:db8::1", false},
                                         {true, "192.0.2.1", true}}) {
    EXPECT_EQ(may_send_credentials(c.tls, *parse_ip(c.peer)), c.allowed) << c.peer << " tls " << c.tls;
  }
}

// Exercises the placement rule alone. The files' contents are no valid hashes, which has no
// influence on this step.
TEST(AuthUserFilePlacement, MustLieOutsideTheDocumentRoot) {
  TempDir dir;
  const auto root = dir.mkdir("site/public");
  const auto inside = dir.write("site/public/.htpasswd", "u:{SHA}x\n");
  const auto outside = dir.write("site/users", "u:{SHA}x\n");
  // Its path begins with the same characters as the root, "site/public", so a plain string prefix
  // test would wrongly count it as inside.
  const auto sibling = dir.write("site/public-users", "u:{SHA}x\n");
  // The link itself lies outside the root but leads to a file inside, so the target has to decide.
  std::filesystem::create_symlink(inside, dir.path() / "link-in");
  const std::string canonical_root = std::filesystem::canonical(root).string();

  auto ok = resolve_auth_user_file(outside.string(), canonical_root);
  ASSERT_TRUE(ok);
  // The result is the resolved path, not the text that was passed in.
  EXPECT_EQ(*ok, std::filesystem::canonical(outside).string());
  EXPECT_TRUE(resolve_auth_user_file(sibling.string(), canonical_root));  // a name prefix is not a parent
  // The same file reached in three ways: directly, through the symlink, and through a ".." that
  // leaves the root and comes back.
  for (const auto& path : {inside, dir.path() / "link-in", root / ".." / "public" / ".htpasswd"}) {
    auto refused = resolve_auth_user_file(path.string(), canonical_root);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().message(), "AuthUserFile must be outside the public document root");
  }
  auto missing = resolve_auth_user_file((dir.path() / "nope").string(), canonical_root);
  ASSERT_FALSE(missing);
  // A missing file keeps its own error kind and is not reported as badly placed.
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
}

// A password file made by htpasswd itself, one user per hash kind.
class PasswordFile : public ::testing::Test {
 protected:
  // Writes one entry per hash kind into a single file. The passwords follow the pattern
  // "<user>-password", which the tests rely on.
  void SetUp() override {
    file_ = dir_.path() / "users";
    const std::vector<std::pair<std::string, std::vector<std::string>>> users = {
        {"bob", {"-B", "-C", "4"}}, {"carol", {"-m"}}, {"dave", {"-s"}}, {"erin", {"-2"}}, {"frank", {"-5"}},
    };
    bool first = true;
    for (const auto& [user, flags] : users) {
      // Only the first call may pass -c, as it starts a new file and would discard the users added
      // before.
      std::vector<std::string> argv{"htpasswd", first ? "-cb" : "-b"};
      argv.insert(argv.end(), flags.begin(), flags.end());
      argv.push_back(file_.string());
      argv.push_back(user);
      argv.push_back(user + "-password");
      testing::RunResult r = testing::run(argv);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      first = false;
    }
    permits_ = new_auth_permits();
  }

  // Makes one complete attempt on the calling thread, without the pool. The permit moves into the
  // AuthAttempt, a temporary that is gone when the statement ends, so the count on the next line
  // must be full again for a match, a mismatch and an error alike.
  Result<bool> attempt(const std::filesystem::path& path, const std::string& user, const std::string& password) {
    std::optional<AuthPermit> permit = AuthPermit::try_take(permits_);
    EXPECT_TRUE(permit);
    Result<bool> result = load_auth_user_file(AuthAttempt{path.string(), {user, password}, std::move(*permit)});
    EXPECT_EQ(permits_->available(), kAuthPermits);  // released on every way out
    return result;
  }
  Result<bool> attempt(const std::string& user, const std::string& password) { return attempt(file_, user, password); }

  // The htpasswd file's text with `extra` appended.
  std::filesystem::path with(const std::string& extra) {
    return dir_.write("variant-" + std::to_string(++variants_), testing::read_file(file_) + extra);
  }

  TempDir dir_;
  std::filesystem::path file_;
  std::shared_ptr<TrySemaphore> permits_;
  int variants_ = 0;
};

TEST_F(PasswordFile, KnownUsersWrongPasswordsAndStrangers) {
  for (std::string user : {"bob", "carol", "dave", "erin", "frank"}) {
    SCOPED_TRACE(user);
    // Dereferencing needs a result without an error, which holds as the file is well formed.
    EXPECT_TRUE(*attempt(user, user + "-password"));
    // Differs from the right password only in the capital P, so each hash kind must respect case.
    EXPECT_FALSE(*attempt(user, user + "-Password"));
  }
  EXPECT_FALSE(*attempt("mallory", "bob-password"));  // unknown user: false, not an error
  EXPECT_FALSE(*attempt("Bob", "bob-password"));      // user names are case-sensitive
}

// Each row changes the file around bob's valid entry and then logs in as bob. An error therefore
// shows that the whole file is checked, not just the entry that is asked for.
TEST_F(PasswordFile, FileRules) {
  const std::string text = testing::read_file(file_);
  // Carol's entry without its newline, a ready source of a valid hash for further users.
  const std::string apr1_line =
      text.substr(text.find("carol:"), text.find('\n', text.find("carol:")) - text.find("carol:"));
  struct Case {
    std::string name;
    std::string content;
    std::string error;  // empty: bob's password verifies
  };
  std::string many;
  // The fixture has 5 users, and 5 + 251 = 256 is the largest number of entries accepted. The row
  // with "last" adds the 257th.
  for (int i = 0; i < 251; ++i) many += "u" + std::to_string(i) + ":" + hash_of(apr1_line) + "\n";
  std::string crlf;
  // Turns each "\n" into "\r\n" and copies every other character unchanged.
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // A CR is dropped only in front of a newline. At the very end of the file it stays part of zed's
  // hash, whose digest then has 23 characters instead of 22 and is refused as APR1. A '#' starts a
  // comment only in the first column, so the indented note is read as an entry and fails for want
  // of a ':'.
  const std::vector<Case> cases = {
      {"comments and blank lines", "# users\n\n" + text + "#end", ""},
      {"CRLF line ends", crlf, ""},
      {"no final newline", text.substr(0, text.size() - 1), ""},
      {"256 entries", text + many, ""},
      {"257 entries", text + many + "last:" + hash_of(apr1_line) + "\n",
       "invalid duplicate or excessive AuthUserFile entries"},
      {"a repeated user", text + apr1_line + "\n", "invalid duplicate or excessive AuthUserFile entries"},
      {"an empty user", text + ":" + hash_of(apr1_line) + "\n", "invalid duplicate or excessive AuthUserFile entries"},
      {"a lone CR ends the last line", text + "zed:" + hash_of(apr1_line) + "\r", "invalid APR1 hash"},
      {"an indented comment", text + "  # note\n", "invalid AuthUserFile entry"},
      {"a line without ':'", text + "nobody\n", "invalid AuthUserFile entry"},
      {"a plaintext entry far from bob", text + "zed:secret\n",
       "unsupported htpasswd hash; plaintext and DES are disabled"},
      {"a DES entry", text + "zed:FkrLUOA.beoQw\n", "unsupported htpasswd hash; plaintext and DES are disabled"},
      {"only comments", "# a\n\n# b\n", "empty AuthUserFile"},
      {"empty", "", "empty AuthUserFile"},
      {"not UTF-8", text + "# \xff\n", "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_.write("case", c.content);
    Result<bool> got = attempt(path, "bob", "bob-password");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      // Beyond loading without an error, bob's password must still verify, so his entry was read
      // intact.
      EXPECT_TRUE(*got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST_F(PasswordFile, SizeLimitAndFileKinds) {
  const std::string text = testing::read_file(file_);
  // Extends the file to exactly `size` bytes with comment lines, which add no entries and so leave
  // the entry limit out of play.
  auto padded = [&](std::size_t size) {
    std::string out = text;
    while (out.size() < size) {
      const std::size_t line = std::min<std::size_t>(size - out.size(), 1000);
      // A full line is '#', 998 times 'x' and a newline, 1000 bytes together. Such a line needs at
      // least 2 bytes; for a remainder of 1, line - 2 would wrap around to a huge unsigned value,
      // so a bare newline is used.
      out += line == 1 ? std::string("\n") : "#" + std::string(line - 2, 'x') + "\n";
    }
    return out;
  };
  // 65536 bytes (64 KiB) is the last size accepted, and the next case is a single byte larger.
  EXPECT_TRUE(*attempt(dir_.write("max", padded(65536)), "bob", "bob-password"));
  Result<bool> over = attempt(dir_.write("over", padded(65537)), "bob", "bob-password");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "invalid or oversized AuthUserFile");

  Result<bool> directory = attempt(dir_.mkdir("dir"), "bob", "bob-password");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "invalid or oversized AuthUserFile");

  const auto link = dir_.path() / "link";
  // The target is the valid password file, so the refusal is due to the link alone. The loader
  // does not follow a link in the last path component, whereas resolve_auth_user_file returns a
  // path that is already resolved.
  std::filesystem::create_symlink(file_, link);
  Result<bool> linked = attempt(link, "bob", "bob-password");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "invalid or oversized AuthUserFile");

  const auto fifo = dir_.path() / "fifo";
  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here. A
  // loader that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Result<bool> piped = attempt(fifo, "bob", "bob-password");  // never blocks
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().message(), "invalid or oversized AuthUserFile");

  Result<bool> missing = attempt(dir_.path() / "missing", "bob", "bob-password");
  ASSERT_FALSE(missing);
  // Absence is told apart from a file of the wrong kind, which gives the "invalid or oversized"
  // message.
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
}

// Follows the permits through the asynchronous path: refused when all are taken, returned after
// normal attempts, and returned when the waiting coroutine is cancelled.
TEST_F(PasswordFile, AttemptsRunOnTheBlockingPoolWithFourPermits) {
  asio::thread_pool pool(2);
  asio::io_context io;
  std::vector<AuthPermit> held;
  for (std::uint64_t i = 0; i < kAuthPermits; ++i) held.push_back(*AuthPermit::try_take(permits_));
  EXPECT_FALSE(AuthPermit::try_take(permits_));  // the fifth attempt is busy
  // Destroys the held permits and so returns them; the attempts below dereference try_take() and
  // need them free.
  held.clear();

  int answered = 0;
  for (std::string password : {"bob-password", "wrong"}) {
    asio::co_spawn(
        io,
        [&, password]() -> asio::awaitable<void> {
          // The attempt owns its permit from here on, and moving it into run_auth_attempt hands
          // over both together. The two coroutines hold one permit each.
          AuthAttempt attempt(file_.string(), {"bob", password}, *AuthPermit::try_take(permits_));
          Result<bool> got = co_await run_auth_attempt(pool.get_executor(), std::move(attempt));
          EXPECT_TRUE(got);
          EXPECT_EQ(*got, password == "bob-password");
          // Needs no lock although the hashing runs on the pool: the coroutine resumes on `io`,
          // which only this thread runs.
          ++answered;
        },
        asio::detached);
  }
  // Returns once both coroutines have ended, pool work included, so the references they captured
  // are still valid throughout.
  io.run();
  EXPECT_EQ(answered, 2);
  EXPECT_EQ(permits_->available(), kAuthPermits);

  // Cancelling the waiter does not stop the attempt: it ends, answers and gives its permit back.
  asio::cancellation_signal cancel;
  bool finished = false;
  // The previous run() left `io` stopped, and poll() below would otherwise do nothing.
  io.restart();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        AuthAttempt attempt(file_.string(), {"bob", "x"}, *AuthPermit::try_take(permits_));
        Result<bool> got = co_await run_auth_attempt(pool.get_executor(), std::move(attempt));
        finished = got.has_value();
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  // Runs what is ready without blocking. The coroutine gets to start and hand its attempt to the
  // pool before the cancellation is sent; emitted earlier, the signal would not meet a waiting
  // attempt.
  io.poll();
  cancel.emit(asio::cancellation_type::all);
  io.run();
  // Waits for the worker threads, so nothing on the pool can still hold a permit when the count is
  // read.
  pool.join();
  // True as soon as the attempt gave a result without an error. The password "x" is wrong, so the
  // answer itself is false, but the file was read and checked to the end.
  EXPECT_TRUE(finished);
  EXPECT_EQ(permits_->available(), kAuthPermits);
}

}  // namespace
}  // namespace kestro
