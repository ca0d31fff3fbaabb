// Apache-style configuration: the vhost importer, the access-file (.htaccess) model and parser,
// the AllowOverride checks, the argument parsers they share, host patterns and ServerName values,
// and the bounded regular expressions every pattern is compiled to.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/net.hpp"
#include "config/model.hpp"
#include "platform/platform.hpp"

namespace kestro {

// What the import needs of the configuration layer above this library; the loader passes its own
// functions, so this library links nothing of it.
struct ApacheImportServices {
  Result<Config> (*default_config)();  // every key at its default (the record "sites=[]" reads to)
  Result<PhpWorkerSettings> (*parse_php_worker_settings)(std::string_view text);
  Result<SocketAddress> (*parse_php_endpoint)(std::string_view endpoint);
  Result<PhpStreamingMode> (*parse_php_streaming_mode)(std::string_view text);
};

// Imports an Apache-style vhost configuration (with its includes) into a complete Config whose
// use_explicit_listeners is set.
Result<Config> import_apache_config(const std::string& path, const ApacheImportServices& services);

// ---------------------------------------------------------------------------------------------
// Regular expressions

// Byte ranges of the capture groups 0..9 of one match; a group that did not take part (or does
// not exist) is unset.
struct RegexCaptures {
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::array<std::pair<std::size_t, std::size_t>, 10> groups{};  // [begin, end) or {npos, npos}

  bool has(std::size_t n) const noexcept { return n < groups.size() && groups[n].first != npos; }
  std::string_view group(std::string_view subject, std::size_t n) const noexcept {
    if (!has(n)) return {};
    return subject.substr(groups[n].first, groups[n].second - groups[n].first);
  }
};

// A compiled regular expression (PCRE2, JIT-compiled where the platform allows it). Copies share
// the compiled program, which is immutable and may be matched from any number of threads.
// Every match runs under fixed match, depth and heap limits, so no pattern and no subject can make
// one match run away; a match that reaches a limit fails with an error rather than answering.
class Regex {
 public:
  // The largest compiled program an access-file pattern may have.
  static constexpr std::size_t max_compiled_bytes = 1000000;

  // Compiles `pattern` (PCRE2 syntax, no options beyond `caseless`). A syntax error gives the
  // engine's message with its offset; a program larger than `max_bytes` is refused.
  static Result<Regex> compile(std::string_view pattern, bool caseless, std::size_t max_bytes = max_compiled_bytes);

  // The expression as it was compiled.
  const std::string& source() const noexcept;
  // The number of capture groups of the expression (group 0, the whole match, not counted).
  std::uint32_t capture_count() const noexcept;
  // The size of the compiled program in bytes.
  std::size_t compiled_bytes() const noexcept;

  // Whether `subject` holds a match.
  Result<bool> matches(std::string_view subject) const;
  // The same, recording the ranges of groups 0..9 of the first match in `captures`.
  Result<bool> match(std::string_view subject, RegexCaptures& captures) const;

 private:
  struct Program;
  explicit Regex(std::shared_ptr<const Program> program) : program_(std::move(program)) {}
  std::shared_ptr<const Program> program_;
};

// The regular-expression work one request may do over all its rewrite and access-file matches,
// counted in the engine's match-limit steps. The limit of each match bounds one match; this bounds
// their sum, however many rules and conditions a request meets. A match cannot report the steps it
// took, so each is tried under a small limit first and again under four times the limit while it
// runs into it; a try is charged the limit it ran under. A match that would need more than what is
// left fails with an error, as a match at its own limits does.
class MatchBudget {
 public:
  static constexpr std::uint64_t kSteps = 10000000;
  std::uint64_t left() const noexcept { return left_; }

 private:
  friend class Regex;
  std::uint64_t left_ = kSteps;
};

// While alive, every Regex match made on the calling thread draws on `budget` (none when null).
// Holds for a stretch of work without a suspension point in it: never across a co_await.
class MatchBudgetScope {
 public:
  explicit MatchBudgetScope(MatchBudget* budget) noexcept;
  ~MatchBudgetScope();
  MatchBudgetScope(const MatchBudgetScope&) = delete;
  MatchBudgetScope& operator=(const MatchBudgetScope&) = delete;

 private:
  MatchBudget* previous_;
};

// ---------------------------------------------------------------------------------------------
// The access-file model: the parsed, validated, immutable policy of one access file, or of the
// directive text of an imported Directory section or of server-level rewrite rules.

// The pattern of an enclosing <Files> or <FilesMatch> section. Two entries belong to the same
// section scope exactly when their sources are equal.
struct FilesPattern {
  std::string source;  // the expression ("^.*\.php$" for <Files *.php>)
  Regex regex;
};
// Null outside Files sections.
using FilesScope = std::shared_ptr<const FilesPattern>;

// True when both scopes are absent or both have the same source.
bool same_files_scope(const FilesScope& a, const FilesScope& b) noexcept;

// A piece of a RewriteCond TestString.
struct ConditionPart {
  enum class Kind : std::uint8_t {
    Literal,      // `text`, with "\$" and "\%" already turned into "$" and "%"
    RuleCapture,  // $N: group `digit` of the rule's pattern
    CondCapture,  // %N: group `digit` of the last matched condition
    Variable,     // %{NAME}: `text` is the name as written
  };
  Kind kind = Kind::Literal;
  std::string text;
  std::uint8_t digit = 0;
  friend bool operator==(const ConditionPart&, const ConditionPart&) = default;
};

struct RewriteCond {
  std::vector<ConditionPart> parts;  // at most 64
  std::string pattern;               // the CondPattern without one leading '!'
  // Absent for the file tests -f, -d, -s and for comparisons (pattern begins '<', '=' or '>').
  std::optional<Regex> regex;
  bool negated = false;
  bool or_next = false;
  bool nocase = false;
  std::uint32_t line = 0;  // in the text it was parsed from, from 1
};

// One E= assignment of a rule: a value sets the variable, none removes it.
struct EnvAssignment {
  std::string name;
  std::optional<std::string> value;
  friend bool operator==(const EnvAssignment&, const EnvAssignment&) = default;
};

struct RewriteRule {
  Regex pattern;             // case-insensitive with NC; a leading '!' is part of the expression
  std::string substitution;  // as written; "-" means none
  std::vector<RewriteCond> conditions;
  std::vector<EnvAssignment> env;  // at most 16; only with the substitution "-"
  std::uint64_t skip = 0;          // S=n, 0..2048
  std::optional<std::uint16_t> redirect;  // R (302) or R=301/302/303/307/308
  bool last = false;                      // L, also set by PT
  bool passthrough = false;
  bool end = false;
  bool qsappend = false;
  bool qsdiscard = false;
  bool noescape = false;
  bool forbidden = false;
  bool gone = false;
  bool pass_authorization = false;  // E=HTTP_AUTHORIZATION:%{HTTP:Authorization}
  std::uint32_t line = 0;           // in the text it was parsed from, from 1
};

// SetEnv (with a value, empty when none was written) and UnsetEnv (no value).
struct EnvSetting {
  std::string name;
  std::optional<std::string> value;
  FilesScope files;
};

struct HeaderEdit {
  std::string action;  // set, add, append, merge, setifempty, unset, edit, edit*
  std::string header;  // as written
  std::optional<std::string> value;  // the value, or the replacement of edit/edit*; none for unset
  std::optional<Regex> edit_pattern;  // edit and edit*
  bool always = false;
  FilesScope files;
};

struct ErrorDocumentTarget {
  enum class Kind : std::uint8_t { Default, LocalPath, Url, Text };
  Kind kind = Kind::Default;
  std::string text;  // as written
};

struct ErrorDocumentEntry {
  std::uint16_t status = 0;  // 400..599
  ErrorDocumentTarget target;
};

struct RedirectRule {
  Regex pattern;  // Redirect: built from the URL path, group 1 holds the rest of the path
  std::optional<std::string> target;
  std::uint16_t status = 302;  // 301, 302, 303, 307, 308 with a target; 403, 404, 410 without
  bool prefix = false;         // true for Redirect, false for RedirectMatch
  std::uint32_t line = 0;      // in the text it was parsed from, from 1
};

// A node of a Require tree.
struct Requirement {
  enum class Kind : std::uint8_t { AllGranted, AllDenied, Ip, User, ValidUser, AnyOf, AllOf, Not, Shared };

  Requirement() = default;
  explicit Requirement(Kind k) : kind(k) {}

  Kind kind = Kind::AllGranted;
  std::vector<IpNetwork> networks;    // Ip
  std::vector<std::string> users;     // User, as written
  std::vector<Requirement> members;   // AnyOf, AllOf; Not: its one operand
  std::shared_ptr<const Requirement> shared;  // Shared: a node another policy owns
};

struct ScopedRequirement {
  Requirement requirement;
  FilesScope files;
};

// One word of an Allow from / Deny from list: every client, or a network.
struct AddressEntry {
  bool all = false;
  IpNetwork network;
  friend bool operator==(const AddressEntry&, const AddressEntry&) = default;
};

// True when `client` lies in `network`. An IPv4-mapped IPv6 client is matched as the IPv4
// address it carries, and a network written in the mapped form (::ffff:a.b.c.d/96 and longer)
// as the IPv4 network it stands for.
bool network_matches(const IpNetwork& network, const IpAddress& client) noexcept;
// True when the entry is `all` or its network matches `client`.
bool address_entry_matches(const AddressEntry& entry, const IpAddress& client) noexcept;

// The Order/Allow/Deny state of one scope (the directory, or one Files section).
struct HostAccess {
  std::vector<AddressEntry> allow;
  std::vector<AddressEntry> deny;
  FilesScope files;
  bool deny_first = true;  // Order Deny,Allow (the default); false for Allow,Deny and Mutual-failure
};

struct AuthSettings {
  std::optional<std::string> auth_name;
  std::optional<std::string> auth_user_file;  // an absolute path
  std::optional<bool> auth_basic;             // AuthType Basic true, None false
};

struct FilesAuth {
  FilesScope files;
  AuthSettings settings;
};

struct Expiry {
  enum class Base : std::uint8_t { Access, Modification };
  std::uint64_t seconds = 0;  // at most 315360000
  Base base = Base::Access;
  friend bool operator==(const Expiry&, const Expiry&) = default;
};

struct ExtensionValue {
  std::string extension;  // without leading dots, lower case
  std::string value;      // a media type or a charset, as written
};

struct MediaTypeExpiry {
  std::string media_type;
  Expiry expiry;
};

struct DefaultCharset {
  enum class Kind : std::uint8_t { NotGiven, Off, Name };
  Kind kind = Kind::NotGiven;
  std::string name;  // for Name; "iso-8859-1" for On
};

// RewriteOptions bits.
namespace rewrite_option {
inline constexpr std::uint8_t inherit = 1;
inline constexpr std::uint8_t inherit_before = 2;
inline constexpr std::uint8_t inherit_down = 4;
inline constexpr std::uint8_t inherit_down_before = 8;
inline constexpr std::uint8_t ignore_inherit = 16;
inline constexpr std::uint8_t merge_base = 32;
}  // namespace rewrite_option

struct AccessFile {
  // Where the text came from, for log lines: the access file's path or the setting that held it.
  std::string origin;
  std::vector<RewriteRule> rewrite_rules;
  std::vector<FilesScope> denied_files;  // Require all denied inside a Files section
  std::vector<HeaderEdit> header_edits;
  std::vector<ExtensionValue> types;     // AddType, one entry per extension (a later line wins)
  std::vector<ErrorDocumentEntry> error_documents;
  std::vector<MediaTypeExpiry> expires_by_type;
  std::vector<ExtensionValue> charsets;  // AddCharset
  std::vector<FilesAuth> files_auth;
  std::vector<ScopedRequirement> requirements;
  std::vector<HostAccess> host_access;
  std::vector<RedirectRule> redirects;
  std::vector<EnvSetting> env;
  std::optional<std::string> rewrite_base;
  AuthSettings auth_settings;
  DefaultCharset default_charset;
  std::optional<Expiry> expires_default;
  // Present and empty for "DirectoryIndex disabled".
  std::shared_ptr<const std::vector<std::string>> directory_index;
  std::optional<std::uint8_t> rewrite_options;  // bits of rewrite_option, joined over all lines
  bool parsed = true;  // false in records composed in code from Directory policies
  bool rewrite_engine_given = false;
  bool rewrite_engine_on = false;
  bool deny_all = false;  // Require all denied outside Files and Require sections
  std::optional<bool> expires_active;
  std::optional<bool> cgi_pass_auth;
  std::optional<bool> follow_symlinks;
  std::optional<bool> accept_path_info;
};

// The AuthSettings that AuthType, AuthName and AuthUserFile update in `files`'s scope: the
// directory-wide settings for no scope, else the files_auth entry of that scope (appended when
// missing).
AuthSettings& auth_settings_for(AccessFile& file, const FilesScope& files);

// ---------------------------------------------------------------------------------------------
// AllowOverride

// What a directory lets its access files do: its AllowOverride classes and its AllowOverrideList.
struct OverrideContext {
  OverrideClasses classes;
  std::vector<std::string> list;  // lower case, sorted, no duplicates
};

// Parses the words after AllowOverride. Errors: "AllowOverride needs classes",
// "unsupported/mixed AllowOverride class; Nonfatal modes are not enabled",
// "unsupported Options override name".
Result<OverrideClasses> parse_allow_override(const std::vector<std::string>& words);
// Parses the words after AllowOverrideList. Errors: "AllowOverrideList needs 1..64 supported
// directives", "AllowOverrideList contains an unsupported directive: <word>".
Result<std::vector<std::string>> parse_allow_override_list(const std::vector<std::string>& words);

// The AllowOverride class bits of a lower-case directive name (0 for the section openers <files,
// <filesmatch and <ifmodule), or nullopt for a name the access-file parser does not know.
std::optional<std::uint8_t> override_class_of(std::string_view lower_name);

// Whether a directory with `context` permits the line whose lower-case directive name is
// `lower_name` and whose words (the directive first, as written) are `tokens`.
Status check_override(const OverrideContext& context, std::string_view lower_name,
                      const std::vector<std::string>& tokens);

// ---------------------------------------------------------------------------------------------
// Directive arguments

// Cuts a trimmed directive line into words: white space separates them, double or single quotes
// group, a backslash escapes the open quote character (or white space outside quotes). Error:
// "unclosed quote".
Result<std::vector<std::string>> split_directive_args(std::string_view line);

// The flags between the brackets of a RewriteRule or RewriteCond flag argument, split at ',',
// each trimmed and normalised with normalize_rewrite_flag.
std::vector<std::string> collect_rewrite_flags(std::string_view text);
// One flag in normal form: the name upper-cased and long names mapped to their short codes
// (LAST to L, ...), followed by '=' and the value as written when the flag has one.
std::string normalize_rewrite_flag(std::string_view piece);

// An expiry duration: "A86400" / "M3600", or "access|now|modification [plus] N unit ...".
Result<Expiry> parse_expiry(std::string_view text);

// An address list word: "a.b.c.d/n" or "v6/n", a bare address, or one to three leading octets
// ("10", "10.1", "192.168.1"). Errors: "invalid IP network" or the integer parser's error.
Result<IpNetwork> parse_ip_network(std::string_view text);

// Whether an access file may set or remove the environment variable `name`.
bool check_env_name(std::string_view name) noexcept;

// Compiles an access-file expression (at most Regex::max_compiled_bytes compiled).
Result<Regex> compile_pattern(std::string_view expression, bool caseless);

// "unsupported or malformed directive at line <index + 1>: <first token as written>".
Error malformed_directive_error(std::size_t line_index, const std::vector<std::string>& tokens);

// ---------------------------------------------------------------------------------------------
// The parser

// Parses the text of one access file (at most 65,536 bytes and 2,048 lines, and at most 4 MiB of
// compiled patterns). With `context`, every interpreted line must also pass check_override.
// Returns the whole record or the first error; it reads nothing but the text.
Result<AccessFile> parse_access_file(std::string_view text, const OverrideContext* context);

// Parses rewrite directives written at server or VirtualHost scope and refuses what cannot work
// before a URL is mapped to a file: file tests, END, and internal substitutions other than an
// absolute URL-path with PT.
Result<AccessFile> compile_server_rewrites(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Host patterns and ServerName

// A compiled ServerName/ServerAlias host pattern: '*' matches any run of characters (dots
// included, possibly none), '?' exactly one character, everything else itself, ignoring ASCII
// case; the pattern must match the whole name.
class HostPattern {
 public:
  explicit HostPattern(std::string pattern) : pattern_(std::move(pattern)) {}
  bool matches(std::string_view name) const noexcept;
  // The pattern as written, without trailing dots.
  const std::string& text() const noexcept { return pattern_; }

 private:
  std::string pattern_;
};

// Checks a host name or pattern (1 to 253 bytes of ASCII letters, digits, '*', '?', '.', '-' and
// '_'), drops its trailing dots and compiles it. Fails with
// "invalid ServerName/ServerAlias host pattern".
Result<std::shared_ptr<const HostPattern>> host_pattern_regex(std::string_view host);

// An Apache ServerName reduced to its host and optional scheme.
struct ServerNameSpec {
  std::string host;                   // ASCII lower case, without trailing '.'
  std::optional<std::string> scheme;  // "http" or "https"
  friend bool operator==(const ServerNameSpec&, const ServerNameSpec&) = default;
};

// Checks "[scheme://]host[:port]". Errors: "ServerName scheme must be http or https",
// "ServerName requires hostname[:port], without path/userinfo or IPv6 literal",
// "invalid ServerName port", "ServerName must be an explicit hostname" and the host-pattern error.
Result<ServerNameSpec> parse_server_name(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Rewrite evaluation
//
// apply_rewrite_rules runs a site's server-level rewrite rules and the rules of the access files
// along a request's directory chain, and composes what those files say about the final path.
// The engine itself touches neither the request nor the file system: the caller answers through
// RewriteHost (file tests confined to the site root, directory chains, path checks) and
// RewriteRequestFacts (the request's variables). It may block in the host's calls, so the caller
// runs it where blocking file work is allowed.

// One access file that governs a request path, with its directory relative to the site root
// ("docs/", "docs/img/"; empty for the root and for the base and composed entries).
struct ChainEntry {
  std::string dir;
  std::shared_ptr<const AccessFile> access_file;
};
using DirectoryChain = std::vector<ChainEntry>;

// The rewrite environment set by E= flags, by name.
using RewriteEnvironment = std::map<std::string, std::string, std::less<>>;

// What the engine reads of the site.
struct RewriteSite {
  std::shared_ptr<const AccessFile> server_rewrites;  // the server-level rule set, if any
  std::string_view document_root;                     // the root as text, invalid sequences replaced
  std::optional<std::string_view> server_scheme;      // "http" or "https" from ServerName
  bool imported_from_apache = false;                  // merge per-directory rules the Apache way
};

// The request's header values. `name` compares without regard to ASCII case.
class RewriteHeaders {
 public:
  // The `index`th value (from 0, in the order received) of header `name`, or none past the last.
  virtual std::optional<std::string_view> header_value(std::string_view name, std::size_t index) const = 0;

 protected:
  ~RewriteHeaders() = default;
};

// The request that an error document answers.
struct RewriteErrorRedirect {
  std::string_view url;    // path and query of that request
  std::string_view query;
  std::uint16_t status = 0;
};

// The request facts the variables read.
struct RewriteRequestFacts {
  const RewriteHeaders* headers = nullptr;  // none: every HTTP: variable is empty
  std::string_view target;                  // the request target as received
  std::string_view protocol;                // "HTTP/1.0", "HTTP/1.1", "HTTP/2.0", "HTTP/3.0", ...
  std::string_view client_address;          // REMOTE_ADDR
  std::uint16_t remote_port = 0;
  std::uint16_t server_port = 0;
  std::optional<RewriteErrorRedirect> error_redirect;
};

// What the engine asks of the site handler.
class RewriteHost {
 public:
  // The facts of `relative` (a path below the site root, without leading '/'), looked up so that
  // it cannot leave the root; none when nothing usable is there or the lookup failed.
  virtual std::optional<FileFacts> stat(std::string_view relative) = 0;
  // The directory chain of the URL path `path`.
  virtual Result<DirectoryChain> load_chain(std::string_view path) = 0;
  // Refuses a rewritten URL path that the site may not serve ("unsafe path", ...).
  virtual Status check_path(std::string_view path) = 0;

 protected:
  ~RewriteHost() = default;
};

// What conditions, substitutions and variables see.
struct RewriteContext {
  std::string_view path;   // REQUEST_URI: the current path, as rewritten so far
  std::string_view query;  // QUERY_STRING
  const RewriteEnvironment* environment = nullptr;
  const RewriteRequestFacts* request = nullptr;  // none: only the request line and site variables
  std::string_view host;                         // HTTP_HOST
  std::string_view method;                       // REQUEST_METHOD
  std::string_view request_filename;             // REQUEST_FILENAME of the rule set being run
  bool tls = false;
  const RewriteSite* site = nullptr;
};

// A rule pattern's match: the subject and the ranges of groups 0..9 in it.
struct RuleMatch {
  std::string_view subject;
  RegexCaptures groups;
};

// The captures of the last regex condition that matched: the expanded TestString it matched and
// the ranges of groups 0..9 in it. `text(n)` is empty for a group that did not take part.
struct ConditionCaptures {
  std::string subject;
  RegexCaptures groups;
  std::string_view text(std::size_t n) const noexcept { return groups.group(subject, n); }
};

// The value of %{name}, appended to `out`; false (and nothing appended) for a name that is not
// known. ENV:... is always known.
bool append_rewrite_variable(const RewriteContext& context, std::string_view name, std::string& out);
// The same as a value.
std::optional<std::string> rewrite_variable(const RewriteContext& context, std::string_view name);
// HTTPS, HTTP_HOST, REQUEST_URI, QUERY_STRING, REQUEST_METHOD and REQUEST_FILENAME; none for any
// other name.
std::optional<std::string_view> https_variable(const RewriteContext& context, std::string_view name);

// A substitution with "\$" and "\%" unescaped, $N from `rule_match`, %N from `conditions` and
// %{NAME} from the variables (an unknown name stays as written). Inserted values are not expanded
// again.
std::string expand_rewrite_substitution(std::string_view text, const RuleMatch* rule_match,
                                        const ConditionCaptures* conditions, const RewriteContext& context);
// The same without condition captures (%N gives nothing) and without variables (copied as
// written): the target of a RedirectMatch.
std::string expand_redirect_target(std::string_view text, const RuleMatch& match);

// One environment assignment of a matched rule: a value sets the name, none removes it.
struct RewriteItem {
  std::string name;
  std::optional<std::string> value;
};
// The rule's E= assignments in order, values expanded like its substitution.
std::vector<RewriteItem> collect_rewrite_items(const RewriteRule& rule, const RuleMatch& rule_match,
                                               const ConditionCaptures* conditions, const RewriteContext& context);

// The per-directory rules of a chain combined by RewriteOptions.
struct MergedRewriteRules {
  std::vector<const RewriteRule*> rules;  // into the chain's access files
  std::size_t deepest = 0;                // chain position of the last entry merged
  std::optional<std::string_view> base;   // the RewriteBase in force, into an access file
  bool engine_on = false;
};
inline constexpr std::size_t max_merged_rewrite_rules = 2048;
// Merges the parsed entries of `chain` from position `start` on. Without `force` and without
// RewriteOptions in those entries there is nothing to merge (none). Error: "merged per-directory
// rewrite rules exceed 2048".
Result<std::optional<MergedRewriteRules>> merge_rewrite_rules(std::span<const ChainEntry> chain, bool force,
                                                              std::size_t start);

// The file-information slot of one rule's file tests: filled by the first test, then shared.
struct RewriteFileSlot {
  RewriteHost* host = nullptr;
  bool filled = false;
  std::optional<FileFacts> facts;
};

// Whether the conditions of a rule hold. On true, `captures` holds the captures of the last regex
// condition that matched (all empty when none did). Error: "expanded RewriteCond TestString
// exceeds 64 KiB", or a regular expression that reached its limits; `failed_line`, when given,
// then receives the line of the condition that failed.
Result<bool> eval_rewrite_condition(std::span<const RewriteCond> conditions, const RuleMatch& rule_match,
                                    const RewriteContext& context, RewriteFileSlot& files,
                                    ConditionCaptures& captures, std::uint32_t* failed_line = nullptr);

// The index file names tried when no access file sets DirectoryIndex: index.php, index.html.
const std::shared_ptr<const std::vector<std::string>>& default_directory_index();

// What the engine hands the site handler for one request.
struct RewriteOutcome {
  std::string path;   // the final URL path, beginning with '/'
  std::string query;  // the final query, without '?'
  std::vector<HeaderEdit> header_rules;    // every level of the last pass, in chain order
  std::vector<ExtensionValue> add_types;   // likewise
  DirectoryChain chain;                    // the directory chain of `path`
  std::uint16_t redirect_status = 0;
  std::optional<std::string> redirect_location;
  std::shared_ptr<const std::vector<std::string>> directory_index;
  std::vector<std::string> condition_headers;  // lower-case header names the conditions read
  RewriteEnvironment environment;              // at most 32 entries
  bool forbidden = false;
  bool gone = false;
  bool not_found = false;
  bool pass_authorization = false;
};

// The request as the engine takes it.
struct RewriteInput {
  std::string_view path;   // decoded and checked, beginning with '/'
  std::string_view query;  // raw, without '?'
  std::string_view host;
  std::string_view method;
  bool https = false;
  std::optional<DirectoryChain> prior_chain;  // the chain of `path` when the caller walked it
  const RewriteRequestFacts* request = nullptr;
};

inline constexpr unsigned max_rewrite_passes = 8;

// Runs the rules for one request. Errors: "rewrite loop" when a ninth pass would start, the
// environment bounds, the merge limit, the host's chain and path errors, the TestString limit, an
// invalid redirect Location ("invalid HTTP header value").
Result<RewriteOutcome> apply_rewrite_rules(const RewriteSite& site, RewriteInput input, RewriteHost& host);

}  // namespace kestro
