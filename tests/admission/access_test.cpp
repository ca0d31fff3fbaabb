// The access check over access files as the parser reads them, with password files made at test
// time by Debian's htpasswd (apache2-utils).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "admission/protection.hpp"
#include "common/base64.hpp"
#include "protection_fixture.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

namespace asio = boost::asio;
using Kind = AccessOutcome::Kind;
using testing::ip;
using testing::TempDir;

// Parses one access file and gives it shared ownership, as the chain's levels need. A parse
// failure is recorded as a test failure and an empty AccessFile is returned, so callers get a
// non-null pointer and the test runs on to its own assertions.
std::shared_ptr<const AccessFile> access_file(const std::string& text) {
  Result<AccessFile> parsed = parse_access_file(text, nullptr);
  // The text after << is evaluated only when the expectation fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(parsed) << text << ": " << parsed.error().message();
  return std::make_shared<const AccessFile>(parsed ? std::move(*parsed) : AccessFile{});
}

// `text` with every "%NAME%" of `values` replaced.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  // The pairs are applied in order, and the search resumes behind each inserted value, so a value
  // that contains its own name cannot loop forever. With a users path of /t/users, "%USERS%-gone"
  // becomes "/t/users-gone".
  for (const auto& [name, value] : values)
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
      text.replace(at, name.size(), value);
  return text;
}

// Parses each rule text, takes its single top-level requirement and evaluates that tree directly,
// without the chain walk or any credentials. The second half asks the same trees whether they need
// a user at all.
TEST(Requirements, EvaluateTheTreesTheParserBuilds) {
  struct Case {
    std::string rules;  // one Require line or section
    std::string client;
    // Empty means that no user has been verified, which is different from a user whom no rule
    // names.
    std::optional<std::string> user;
    bool holds;
  };
  // The negated rule alone would also hold for a request without a user; valid-user beside it
  // makes that case fail.
  const std::string not_mallory = "<RequireAll>\nRequire valid-user\nRequire not user mallory\n</RequireAll>";
  const std::string nested =
      "<RequireAny>\nRequire ip 10.0.0.0/8\n<RequireAll>\nRequire user alice bob\nRequire ip 192.0.2.0/24\n"
      "</RequireAll>\n</RequireAny>";
  const std::vector<Case> cases = {
      {"Require all granted", "192.0.2.1", {}, true},
      {"Require ip 10.0.0.0/8 192.0.2.7", "192.0.2.7", {}, true},
      {"Require ip 10.0.0.0/8 192.0.2.7", "192.0.2.8", {}, false},
      {"Require ip 10", "10.255.0.1", {}, true},
      {"Require ip 10.0.0.0/8", "2001:db8::1", {}, false},
      // Client addresses are IPv4-mapped-normalised before any rule.
      {"Require ip 10.0.0.0/8", "::ffff:10.0.0.1", {}, true},
      {"Require ip 2001:db8::/32", "2001:db8::1", {}, true},
      {"Require ip 2001:db8::/32", "10.0.0.1", {}, false},
      {"Require user alice bob", "192.0.2.1", "bob", true},
      {"Require user alice bob", "192.0.2.1", "Bob", false},
      {"Require user alice bob", "192.0.2.1", {}, false},
      {"Require valid-user", "192.0.2.1", "anyone", true},
      {"Require valid-user", "192.0.2.1", {}, false},
      {not_mallory, "192.0.2.1", "bob", true},
      {not_mallory, "192.0.2.1", "mallory", false},
      {not_mallory, "192.0.2.1", {}, false},
      {nested, "10.1.2.3", {}, true},
      {nested, "192.0.2.1", "alice", true},
      {nested, "192.0.2.1", "carol", false},
      {nested, "198.51.100.1", "alice", false},
  };
  for (const Case& c : cases) {
    // Keeps the parsed file alive for this pass of the loop, since `tree` below is a reference
    // into it.
    auto file = access_file(c.rules);
    // Fatal, because front() on an empty list would be undefined. A section counts as one
    // requirement however many lines it holds.
    ASSERT_EQ(file->requirements.size(), 1u) << c.rules;
    const Requirement& tree = file->requirements.front().requirement;
    // A view into c.user, which outlives the call. It stays empty when the case has no user, so
    // "no user" is not confused with an empty name.
    std::optional<std::string_view> user;
    if (c.user) user = *c.user;
    EXPECT_EQ(evaluate_requirement(tree, ip(c.client), user), c.holds) << c.rules << " / " << c.client;
  }

  // Only rules that name users ask for one, wherever they sit in the tree.
  for (const auto& [rules, asks] : std::vector<std::pair<std::string, bool>>{
           {"Require all granted", false},
           {"Require ip 10.0.0.0/8", false},
           {"Require valid-user", true},
           {nested, true},
           {"<RequireAll>\nRequire ip 10.0.0.0/8\nRequire not ip 10.1.0.0/16\n</RequireAll>", false},
       })
    EXPECT_EQ(requires_user_auth(access_file(rules)->requirements.front().requirement), asks) << rules;

  // A shared node (built when Directory policies merge) stands for the node it refers to.
  auto owner = access_file("Require user alice");
  Requirement shared(Requirement::Kind::Shared);
  // The aliasing constructor: the pointer aims at the requirement inside the file but shares
  // ownership of the whole file, so the node stays valid even if `owner` is released.
  shared.shared = std::shared_ptr<const Requirement>(owner, &owner->requirements.front().requirement);
  EXPECT_TRUE(evaluate_requirement(shared, ip("192.0.2.1"), "alice"));
  EXPECT_FALSE(evaluate_requirement(shared, ip("192.0.2.1"), "bob"));
  // The question has to pass through the shared node to the "user alice" rule behind it; the node
  // itself names nobody.
  EXPECT_TRUE(requires_user_auth(shared));
}

// One level of a directory chain, as the check reads it.
struct Level {
  std::shared_ptr<const AccessFile> access_file;
};

// A site root with a password file beside it (outside the root), made by htpasswd.
class AccessCheck : public ::testing::Test {
 protected:
  // Builds a fresh site and password file for each test, since gtest constructs a new fixture
  // every time. A failed ASSERT here is fatal, and gtest then skips the test body.
  void SetUp() override {
    // Canonical, because the placement check for AuthUserFile works on resolved paths. A temporary
    // directory reached through a symlink would otherwise not compare equal to its own files.
    root_ = std::filesystem::canonical(dir_.mkdir("site")).string();
    users_ = dir_.path() / "users";
    // One user per hash kind: bcrypt for alice, APR1 for bob, SHA-512-crypt for mallory. The
    // password is the user name followed by "-pw".
    for (const auto& [user, flag] : std::vector<std::pair<std::string, std::string>>{
             {"alice", "-B"}, {"bob", "-m"}, {"mallory", "-5"}}) {
      // -c creates the file and would truncate an existing one, so only the first user gets it.
      // With -c on each call, mallory would be the only entry left.
      std::vector<std::string> argv{"htpasswd", std::filesystem::exists(users_) ? "-b" : "-cb", flag};
      // Cost 4 is the lowest that bcrypt allows (2^4 = 16 rounds) and keeps the many logins of
      // these tests quick.
      if (flag == "-B") argv.insert(argv.end(), {"-C", "4"});
      argv.insert(argv.end(), {users_.string(), user, user + "-pw"});
      testing::RunResult r = testing::run(argv);
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    permits_ = new_auth_permits();
  }

  // One request for the check, built positionally in the case tables. The defaults describe a
  // local client over plain HTTP without credentials, so a row spells out only what differs, up to
  // the last argument it needs.
  struct Request {
    Request(std::vector<std::string> files_in = {}, std::string path_in = "/index.html",
            std::string client_in = "127.0.0.1", std::string peer_in = "127.0.0.1", bool tls_in = false,
            std::vector<std::string> authorization_in = {})
        : files(std::move(files_in)),
          path(std::move(path_in)),
          client(std::move(client_in)),
          peer(std::move(peer_in)),
          tls(tls_in),
          authorization(std::move(authorization_in)) {}
    std::vector<std::string> files;  // the access files of the chain, root first
    std::string path;
    std::string client;
    std::string peer;  // the socket peer; `client` may be a forwarded address
    bool tls;
    // One element per Authorization header received; empty means that the header is absent.
    std::vector<std::string> authorization;
  };

  // Starts one check on io_; `done` gets its outcome. The chain and the header values must stay
  // alive until io_ has run.
  void spawn(const std::vector<Level>& chain, std::span<const std::string_view> authorization, const Request& r,
             std::function<void(AccessOutcome)> done) {
    // The coroutine body runs only when io_ does, after this function has returned. The parameters
    // `authorization` and `done` are gone by then and so are captured by value, while `chain` and
    // `r` refer to the caller's objects. That makes `r`, too, something the caller must keep until
    // io_ has run.
    asio::co_spawn(
        io_,
        [&, authorization, done = std::move(done)]() -> asio::awaitable<void> {
          // The two addresses part here: the walk matches host rules against r.client, while
          // AccessRequest gets r.peer, which decides with r.tls whether credentials may be used. A
          // test can therefore give a forwarded local client a distant peer.
          AccessWalk walk = walk_access_chain(chain, r.path, ip(r.client));
          done(co_await check_access(std::move(walk), AccessRequest(authorization, root_, ip(r.peer), r.tls),
                                     permits_, pool_.get_executor()));
        },
        asio::detached);
  }

  // Fills in the placeholders and parses each text into one level, in the given order, so the
  // first text is the root's. An empty text gives a level without rules.
  std::vector<Level> chain_of(const std::vector<std::string>& texts) {
    std::vector<Level> chain;
    for (const std::string& text : texts)
      chain.push_back({access_file(fill(text, {{"%USERS%", users_.string()}, {"%ROOT%", root_}}))});
    return chain;
  }

  // Runs one request from start to end and returns its outcome. It blocks in io_.run() until the
  // coroutine is done, so the locals that the coroutine refers to live long enough.
  AccessOutcome check(const Request& r) {
    const std::vector<Level> chain = chain_of(r.files);
    // Views into r.authorization, which must not be changed before io_.run() returns.
    std::vector<std::string_view> authorization(r.authorization.begin(), r.authorization.end());
    std::optional<AccessOutcome> outcome;
    spawn(chain, authorization, r, [&](AccessOutcome got) { outcome = std::move(got); });
    // An io_context that has run out of work stays stopped, and run() would then return at once.
    // Tests call check() many times, so each call restarts it first; before the very first run
    // this has no effect.
    io_.restart();
    io_.run();
    EXPECT_EQ(permits_->available(), kAuthPermits);  // every attempt gives its permit back
    EXPECT_TRUE(outcome);
    // Without an outcome the test has already failed above. The Failed value lets the remaining
    // cases of a table still run instead of dereferencing an empty optional.
    return outcome ? std::move(*outcome) : AccessOutcome::failed(Error("no outcome"));
  }

  TempDir dir_;
  std::string root_;
  std::filesystem::path users_;
  std::shared_ptr<TrySemaphore> permits_;
  asio::io_context io_;
  // Declared last and so destroyed first: its destructor stops and joins the worker threads while
  // io_ and permits_ still exist.
  asio::thread_pool pool_{2};
};

// Ends with a newline, so that rules can be appended directly. %USERS% is replaced only in
// chain_of(), hence a text that uses this must go through there.
const std::string kBasicAuth = "AuthType Basic\nAuthName \"Staff\"\nAuthUserFile %USERS%\n";
const std::string kStaffChallenge = R"(Basic realm="Staff", charset="UTF-8")";

// Decisions that rest on addresses and paths alone. No request in the table carries credentials,
// so a rule that names users can neither be satisfied nor name anybody.
TEST_F(AccessCheck, HostRulesAndRequireGroups) {
  struct Case {
    std::string name;
    Request request;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"no rules", {{"", "AddType text/plain .txt"}}, Kind::Allowed},
      {"Allow,Deny without Allow refuses everyone", {{"Order Allow,Deny"}}, Kind::Forbidden},
      {"Deny lines refuse the listed clients", {{"Deny from 10.0.0.0/8"}, "/a", "10.2.3.4"}, Kind::Forbidden},
      {"and only them", {{"Deny from 10.0.0.0/8"}, "/a", "192.0.2.1"}, Kind::Allowed},
      {"Deny,Allow lets an allowed client through",
       {{"Deny from all\nAllow from 192.0.2.0/24"}, "/a", "192.0.2.9"},
       Kind::Allowed},
      {"Mutual-failure acts as Allow,Deny",
       {{"Order Mutual-failure\nAllow from 192.0.2.0/24\nDeny from 192.0.2.9"}, "/a", "192.0.2.9"},
       Kind::Forbidden},
      {"a host block of a Files section that does not match is ignored",
       {{"<Files \"secret.txt\">\nDeny from all\n</Files>"}, "/docs/index.html"},
       Kind::Allowed},
      {"and applies where it matches", {{"<Files \"secret.txt\">\nDeny from all\n</Files>"}, "/docs/secret.txt"},
       Kind::Forbidden},
      {"Deny beats Require all granted", {{"Deny from 127.0.0.0/8\nRequire all granted"}}, Kind::Forbidden},
      {"two Require lines of one file: either admits",
       {{"Require ip 10.0.0.0/8\nRequire ip 192.0.2.0/24"}, "/", "192.0.2.3"},
       Kind::Allowed},
      {"a Require line at top level and one in a matching Files section must both hold",
       {{"Require ip 192.0.2.0/24\n<Files \"x.txt\">\nRequire ip 10.0.0.0/8\n</Files>"}, "/x.txt", "192.0.2.3"},
       Kind::Forbidden},
      {"the Files section's rule is ignored for another file",
       {{"Require ip 192.0.2.0/24\n<Files \"x.txt\">\nRequire ip 10.0.0.0/8\n</Files>"}, "/y.txt", "192.0.2.3"},
       Kind::Allowed},
      {"Require all denied in a matching Files section",
       {{"<FilesMatch \"\\.bak$\">\nRequire all denied\n</FilesMatch>"}, "/old/site.bak"},
       Kind::Forbidden},
      {"Require all denied at the top level", {{"Require all denied"}}, Kind::Forbidden},
      {"Require ip of IPv4 networks does not admit an IPv6 client",
       {{"Require ip 0.0.0.0/0"}, "/", "2001:db8::1"},
       Kind::Forbidden},
      {"every level's group must hold", {{"Require all granted", "Require ip 10.0.0.0/8"}, "/sub/x"}, Kind::Forbidden},
      {"no user rule: refused without a challenge", {{kBasicAuth + "Require ip 10.0.0.0/8"}}, Kind::Forbidden},
      {"a rule that admits without a user never asks for one",
       {{kBasicAuth + "Require valid-user\nRequire ip 127.0.0.1"}},
       Kind::Allowed},
  };
  for (const Case& c : cases) {
    AccessOutcome got = check(c.request);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    // An allowed request names no user either, even where valid-user stands beside the address
    // rule that admitted it.
    EXPECT_FALSE(got.user) << c.name;
  }
}

// Runs full logins against the password file from SetUp(). Unauthorized means that credentials
// could still change the answer; Forbidden means that they would not, or may not be sent over this
// connection.
TEST_F(AccessCheck, BasicAuthentication) {
  struct Case {
    std::string name;
    Request request;
    Kind kind;
    // The default initialiser lets rows without an expected user leave the last value out.
    std::optional<std::string> user = {};
  };
  // Encodes "user:password" as one Authorization value, in the list form that Request takes.
  const auto as = [](std::string credentials) { return std::vector<std::string>{testing::basic_authorization(credentials)}; };
  const std::string staff = kBasicAuth + "Require valid-user";
  const std::vector<Case> cases = {
      {"no credentials", {{staff}}, Kind::Unauthorized},
      {"bcrypt", {{staff}, "/index.html", "127.0.0.1", "127.0.0.1", false, as("alice:alice-pw")}, Kind::Allowed,
       "alice"},
      {"APR1", {{staff}, "/", "127.0.0.1", "::1", false, as("bob:bob-pw")}, Kind::Allowed, "bob"},
      {"SHA-256-crypt over TLS from afar",
       {{staff}, "/", "198.51.100.7", "198.51.100.7", true, as("mallory:mallory-pw")},
       Kind::Allowed,
       "mallory"},
      {"a mapped loopback peer counts as local",
       {{staff}, "/", "127.0.0.1", "::ffff:127.0.0.1", false, as("bob:bob-pw")},
       Kind::Allowed,
       "bob"},
      {"wrong password", {{staff}, "/", "127.0.0.1", "127.0.0.1", false, as("alice:bob-pw")}, Kind::Unauthorized},
      {"unknown user", {{staff}, "/", "127.0.0.1", "127.0.0.1", false, as("zoe:alice-pw")}, Kind::Unauthorized},
      {"user names are case-sensitive",
       {{staff}, "/", "127.0.0.1", "127.0.0.1", false, as("Alice:alice-pw")},
       Kind::Unauthorized},
      {"a malformed header is no credentials",
       {{staff}, "/", "127.0.0.1", "127.0.0.1", false, {"Basic  " + base64_encode("alice:alice-pw")}},
       Kind::Unauthorized},
      {"plain HTTP from afar is refused even with the right password",
       {{staff}, "/", "198.51.100.7", "198.51.100.7", false, as("alice:alice-pw")},
       Kind::Forbidden},
      {"a forwarded client address does not make the peer local",
       {{staff}, "/", "127.0.0.1", "198.51.100.7", false, as("alice:alice-pw")},
       Kind::Forbidden},
      {"a verified user whom no rule names is refused, not challenged",
       {{kBasicAuth + "Require user bob"}, "/", "127.0.0.1", "127.0.0.1", false, as("alice:alice-pw")},
       Kind::Forbidden},
      {"Require user admits the named user",
       {{kBasicAuth + "Require user bob"}, "/", "127.0.0.1", "127.0.0.1", false, as("bob:bob-pw")},
       Kind::Allowed,
       "bob"},
      {"not user inside RequireAll",
       {{kBasicAuth + "<RequireAll>\nRequire valid-user\nRequire not user mallory\n</RequireAll>"},
        "/",
        "127.0.0.1",
        "127.0.0.1",
        false,
        as("mallory:mallory-pw")},
       Kind::Forbidden},
      {"Deny from overrides valid credentials",
       {{kBasicAuth + "Deny from 127.0.0.1\nRequire valid-user"},
        "/",
        "127.0.0.1",
        "127.0.0.1",
        false,
        as("alice:alice-pw")},
       Kind::Forbidden},
      {"root grants all, a subdirectory asks for a user",
       {{"Require all granted", staff}, "/private/a.txt"},
       Kind::Unauthorized},
      {"a user rule in a Files section applies to that file only",
       {{kBasicAuth + "<Files \"admin.php\">\nRequire valid-user\n</Files>"}, "/admin.php"},
       Kind::Unauthorized},
      {"", {{kBasicAuth + "<Files \"admin.php\">\nRequire valid-user\n</Files>"}, "/index.php"}, Kind::Allowed},
  };
  for (const Case& c : cases) {
    AccessOutcome got = check(c.request);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    // Compared for every outcome, so a refusal must not name a user even when the password was
    // right, as with alice under "Require user bob".
    EXPECT_EQ(got.user, c.user) << c.name;
    if (got.kind == Kind::Unauthorized) {
      EXPECT_EQ(got.challenge, kStaffChallenge) << c.name;
    }
    // A Failed outcome appears in no row, so the kind check has failed already; this adds the
    // error text that explains why. `error` is read only for this kind.
    if (got.kind == Kind::Failed) {
      ADD_FAILURE() << c.name << ": " << got.error->message();
    }
  }
}

TEST_F(AccessCheck, SettingsMergeAndTheChallenge) {
  // Later levels and matching Files sections win, value by value.
  Request r;
  // The second level sets only AuthName, so AuthType, AuthUserFile and the rule come from the
  // first. In the file the name reads "Docs \"A\" C:\dir"; the parser turns \" into a quote and
  // keeps the backslash before "dir". The challenge then escapes the quotes and that backslash
  // anew, giving C:\\dir.
  r.files = {kBasicAuth + "Require valid-user",
             "AuthName \"Docs \\\"A\\\" C:\\dir\"\n<Files \"*.pdf\">\nAuthName \"PDFs\"\n</Files>"};
  r.path = "/docs/guide.html";
  AccessOutcome got = check(r);
  ASSERT_EQ(got.kind, Kind::Unauthorized);
  EXPECT_EQ(got.challenge, R"(Basic realm="Docs \"A\" C:\\dir", charset="UTF-8")");
  // Now the *.pdf section matches, and its AuthName wins over the one at the top of the same file.
  r.path = "/docs/guide.pdf";
  EXPECT_EQ(check(r).challenge, R"(Basic realm="PDFs", charset="UTF-8")");

  // The user file named by a later level is the one read.
  const std::filesystem::path other = dir_.write("other-users", testing::read_file(users_) + "");
  // Without -c htpasswd updates the copy in place, so only alice's password changes there. The
  // first file still holds "alice-pw".
  testing::RunResult made = testing::run({"htpasswd", "-bB", "-C", "4", other.string(), "alice", "changed"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  r.files = {kBasicAuth + "Require valid-user", "AuthUserFile " + other.string()};
  r.authorization = {testing::basic_authorization("alice:changed")};
  EXPECT_EQ(check(r).user, "alice");
  r.authorization = {testing::basic_authorization("alice:alice-pw")};
  // The old password is still right in the first level's file, so accepting it would mean that
  // both files, or the wrong one, had been read.
  EXPECT_EQ(check(r).kind, Kind::Unauthorized);

  // The answers the site handler gives.
  const AccessAnswer challenge = access_answer(AccessOutcome::unauthorized(kStaffChallenge));
  EXPECT_EQ(challenge.status, 401);
  EXPECT_EQ(challenge.body, "Authentication required\n");
  // Fatal, as the lines below index both headers.
  ASSERT_EQ(challenge.headers.size(), 2u);
  EXPECT_EQ(challenge.headers[0].name, "www-authenticate");
  EXPECT_EQ(challenge.headers[0].value, kStaffChallenge);
  EXPECT_EQ(challenge.headers[1].name, "cache-control");
  // Keeps caches from storing the refusal and replaying it after the user has logged in.
  EXPECT_EQ(challenge.headers[1].value, "no-store");
  EXPECT_EQ(access_answer(AccessOutcome::forbidden()).status, 403);
  EXPECT_EQ(access_answer(AccessOutcome::forbidden()).body, "Forbidden\n");
  EXPECT_EQ(access_answer(AccessOutcome::busy()).status, 429);
  EXPECT_EQ(access_answer(AccessOutcome::busy()).body, "Authentication busy\n");
}

// Shows at which point of a request each broken setting turns into a failure: some at once, others
// only when a password has to be checked.
TEST_F(AccessCheck, ConfigurationErrorsSurfaceWhereTheyAreNeeded) {
  struct Case {
    std::string name;
    std::string file;
    bool with_credentials;
    // A string literal selects the std::string alternative, because it does not convert to the
    // scoped enum Kind.
    std::variant<Kind, std::string> expected;  // an outcome, or the message of a failure
  };
  const std::string alice = "alice:alice-pw";
  // AuthName is needed to build the challenge, so its absence fails without credentials too.
  // AuthUserFile is needed only to verify a password, so the same gap gives an ordinary challenge
  // until credentials arrive.
  const std::vector<Case> cases = {
      {"AuthType none", "AuthType None\nAuthName x\nRequire valid-user", false,
       "user requirement needs AuthType Basic"},
      {"AuthType unset", "AuthName x\nRequire valid-user", false, "user requirement needs AuthType Basic"},
      {"AuthName missing, even without credentials", "AuthType Basic\nRequire valid-user", false,
       "AuthName required"},
      {"AuthUserFile missing, without credentials", "AuthType Basic\nAuthName x\nRequire valid-user", false,
       Kind::Unauthorized},
      {"AuthUserFile missing, with credentials", "AuthType Basic\nAuthName x\nRequire valid-user", true,
       "AuthUserFile required"},
      {"AuthUserFile inside the site root",
       "AuthType Basic\nAuthName x\nAuthUserFile %ROOT%/users\nRequire valid-user",
       true,
       "AuthUserFile must be outside the public document root"},
      {"AuthUserFile that does not exist",
       "AuthType Basic\nAuthName x\nAuthUserFile %USERS%-gone\nRequire valid-user",
       true,
       "No such file or directory"},
      {"a plaintext entry", "AuthType Basic\nAuthName x\nAuthUserFile %USERS%-plain\nRequire valid-user", true,
       "unsupported htpasswd hash; plaintext and DES are disabled"},
  };
  // A working copy of the password file within the root: alice's login would succeed from it, so
  // the expected failure can only come from where the file lies.
  dir_.write("site/users", testing::read_file(users_));
  // The plaintext entry belongs to another user, and alice's own line is valid. One bad entry
  // makes the whole file fail.
  dir_.write("users-plain", testing::read_file(users_) + "plain:secret\n");
  for (const Case& c : cases) {
    Request r;
    r.files = {c.file};
    if (c.with_credentials) r.authorization = {testing::basic_authorization(alice)};
    AccessOutcome got = check(r);
    if (const Kind* kind = std::get_if<Kind>(&c.expected)) {
      EXPECT_EQ(got.kind, *kind) << c.name;
      continue;
    }
    ASSERT_EQ(got.kind, Kind::Failed) << c.name;
    // Searches instead of comparing, since the message may carry more text around the expected
    // part.
    EXPECT_NE(got.error->message().find(std::get<std::string>(c.expected)), std::string::npos)
        << c.name << ": " << got.error->message();
  }
  // A password file that exists but may not be read fails as a permission error (403 upstream).
  if (::geteuid() != 0) {
    // Comes last in the test, because the shared password file is unreadable from here on.
    std::filesystem::permissions(users_, std::filesystem::perms::none);
    Request r;
    r.files = {kBasicAuth + "Require valid-user"};
    r.authorization = {testing::basic_authorization(alice)};
    AccessOutcome got = check(r);
    ASSERT_EQ(got.kind, Kind::Failed);
    EXPECT_EQ(got.error->os_code(), EACCES);
  }
}

// Drives spawn() directly instead of check(), because several requests must be pending on io_
// together and permits must be held from outside.
TEST_F(AccessCheck, AFifthAttemptIsBusyAndABurstGivesEveryPermitBack) {
  Request r({kBasicAuth + "Require valid-user"}, "/");
  // Built once and kept for the whole test, since every spawned coroutine refers to this chain
  // instead of owning a copy.
  const std::vector<Level> guarded = chain_of(r.files);
  // emplace_back returns a reference to the string stored in r, and the view points there. Adding
  // another value to r.authorization later could move the string and leave the view dangling.
  const std::vector<std::string_view> authorization{r.authorization.emplace_back(testing::basic_authorization("alice:alice-pw"))};
  {
    std::vector<AuthPermit> held;
    // Takes exactly all the permits, so each dereference has a value. They are returned when
    // `held` is destroyed at the end of the block.
    for (std::uint64_t i = 0; i < kAuthPermits; ++i) held.push_back(*AuthPermit::try_take(permits_));
    std::optional<AccessOutcome> outcome;
    spawn(guarded, authorization, r, [&](AccessOutcome got) { outcome = std::move(got); });
    // No restart() is needed, as io_ has not run in this test before.
    io_.run();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, Kind::Busy);
  }
  EXPECT_EQ(permits_->available(), kAuthPermits);

  // Twenty logins at once: each is answered, at least four verify, the rest are busy, and an
  // unrestricted request beside them never waits for a permit.
  std::vector<Kind> kinds;
  // The coroutines share chain, header and request but only read them. Their callbacks all run on
  // the thread that calls io_.run(), so `kinds` needs no lock.
  for (int i = 0; i < 20; ++i) spawn(guarded, authorization, r, [&](AccessOutcome got) { kinds.push_back(got.kind); });
  const std::vector<Level> unguarded = chain_of({""});
  std::optional<Kind> open;
  spawn(unguarded, {}, r, [&](AccessOutcome got) { open = got.kind; });
  // The run in the block above left io_ stopped; without this, run() would return at once and no
  // request would be answered.
  io_.restart();
  io_.run();
  EXPECT_EQ(open, Kind::Allowed);
  ASSERT_EQ(kinds.size(), 20u);
  const auto allowed = std::count(kinds.begin(), kinds.end(), Kind::Allowed);
  // A lower bound only: the first four find a permit, but a login that starts after one of them
  // has finished may get a permit as well. With no such luck the split is 4 allowed and 16 busy.
  EXPECT_GE(allowed, 4);
  // No third outcome is accepted, so a shortage of permits must not show up as a wrong password or
  // a failure.
  EXPECT_EQ(allowed + std::count(kinds.begin(), kinds.end(), Kind::Busy), 20);
  EXPECT_EQ(permits_->available(), kAuthPermits);
}

}  // namespace
}  // namespace kestro
