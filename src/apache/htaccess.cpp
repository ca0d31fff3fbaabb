// The access-file parser: one pass over the text, every line understood completely or the whole
// text refused with one error. Only comments, blank lines and the lines of an IfModule section
// whose test fails are skipped.
#include <boost/url/parse.hpp>
#include <unordered_map>

#include "apache/htaccess_internal.hpp"
#include "apache/text.hpp"
#include "common/decimal.hpp"
#include "common/utf8.hpp"

namespace kestro {

namespace at = apache_text;

namespace {

// These four limits are inclusive: a text of exactly 65536 bytes, 2048 lines, eight open sections
// or a 256-byte realm name still passes. The depth limit applies to IfModule sections and to
// Require sections separately, so one kind does not use up the other's allowance.
constexpr std::size_t max_text_bytes = 65536;
constexpr std::size_t max_htaccess_lines = 2048;
constexpr std::size_t max_section_depth = 8;
constexpr std::size_t max_auth_name_bytes = 256;

// The modules an IfModule test finds present, as "mod_<m>.c" or "<m>_module".
constexpr std::string_view present_modules[] = {"rewrite",    "headers",   "mime",       "dir",
                                                "expires",    "authz_core", "auth_basic", "authn_file",
                                                "authz_host", "access_compat", "alias",   "env"};

bool module_present(std::string_view name) {
  for (std::string_view m : present_modules) {
    // The size is tested first so that the substr calls stay in range. "mod_" and ".c" add 6 bytes
    // to the bare name and "_module" adds 7: mod_rewrite.c has 13 bytes and rewrite_module has 14,
    // against 7 for rewrite.
    if (name.size() == m.size() + 6 && at::starts_with(name, "mod_") && name.substr(4, m.size()) == m &&
        name.substr(4 + m.size()) == ".c")
      return true;
    if (name.size() == m.size() + 7 && name.substr(0, m.size()) == m && name.substr(m.size()) == "_module") return true;
  }
  return false;
}

bool is_charset_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Explicit ASCII ranges keep the answer independent of the locale and of whether char is
    // signed; bytes from 0x80 up fail.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// 1 to 256 bytes of UTF-8 without C0 or C1 control characters (U+0080..U+009F are C2 80..C2 9F).
bool is_auth_name(std::string_view name) {
  if (name.empty() || name.size() > max_auth_name_bytes) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x20 || b == 0x7F) return false;
    // The line has already passed the UTF-8 check, so the byte after C2 is between 80 and BF, and
    // one comparison is enough to pick out the C1 range. U+0085 (C2 85) is refused, U+00A3 (C2 A3)
    // passes.
    if (b == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return false;
  }
  return true;
}

bool is_http_url_prefix(std::string_view text) {
  return at::starts_with(text, "http://") || at::starts_with(text, "https://");
}

// An absolute http(s) URI with a non-empty authority and no '@' anywhere. A text that is no URI
// fails with the URI parser's error; a missing authority or an '@' gives false.
Result<bool> is_plain_http_url(std::string_view text) {
  auto uri = boost::urls::parse_uri(text);
  if (!uri) return Error(uri.error().message(), ErrorKind::invalid_input);
  return uri->has_authority() && !uri->encoded_authority().empty() && text.find('@') == std::string_view::npos;
}

// Records what was open when an IfModule section began, so that its end can be checked against the
// same state. This is how badly interleaved sections, such as a Files section opened inside and
// closed outside, are noticed.
struct IfModuleEntry {
  std::optional<std::string> files_source;
  bool active = true;
  std::size_t require_depth = 0;
};

// A Require section still being read. Its members collect here and become a single AllOf or AnyOf
// requirement when the section closes; the flag tells RequireAll from RequireAny.
struct RequireSection {
  bool all = false;
  std::vector<Requirement> members;
};

// Holds the state of one parse. run cuts the text into lines, line checks and splits each one and
// settles whether it is skipped, and directive checks its shape and hands it to a handler that
// writes into file_. The open sections, waiting conditions and pattern budget carry over from line
// to line. An instance serves for one text, because run moves the result out.
class Parser {
 public:
  explicit Parser(const OverrideContext* context) : context_(context) {}

  Result<AccessFile> run(std::string_view text);

 private:
  Status line(std::string_view raw);
  Status directive(const std::string& name, const std::vector<std::string>& tokens);

  Status if_module(const std::vector<std::string>& tokens);
  Status end_if_module(const std::vector<std::string>& tokens);
  Status files_section(const std::string& name, const std::vector<std::string>& tokens);
  Status options(const std::vector<std::string>& tokens);
  Status directory_index(const std::vector<std::string>& tokens);
  Status extension_list(const std::string& name, const std::vector<std::string>& tokens);
  Status error_document(const std::vector<std::string>& tokens);
  Status redirect(const std::string& name, const std::vector<std::string>& tokens);
  Status header(const std::vector<std::string>& tokens);
  Status set_env(const std::string& name, const std::vector<std::string>& tokens);
  Status rewrite_options(const std::vector<std::string>& tokens);
  Status require(const std::vector<std::string>& tokens);
  Status open_require_section(const std::string& name, const std::vector<std::string>& tokens);
  Status close_require_section(const std::string& name, const std::vector<std::string>& tokens);
  Status host_access(const std::string& name, const std::vector<std::string>& tokens);

  // Relies on index_ being that of the current line, which run sets before it calls line.
  Error malformed(const std::vector<std::string>& tokens) const { return malformed_directive_error(index_, tokens); }
  std::string line_context() const { return "line " + std::to_string(index_ + 1); }
  // Looking at the innermost section is enough, because if_module already folds the state of the
  // enclosing sections into each new entry.
  bool active() const { return if_modules_.empty() || if_modules_.back().active; }
  // A copy of the pattern text, not the shared pointer, so an IfModule entry can compare scopes
  // without keeping the compiled pattern alive.
  std::optional<std::string> files_source() const {
    return files_ ? std::optional<std::string>(files_->source) : std::nullopt;
  }
  Status on_off(const std::vector<std::string>& tokens, std::optional<bool>& field);
  Status add_requirement(Requirement node, bool negated, const std::vector<std::string>& tokens);
  HostAccess& host_access_entry();

  // Not owned, and null when no override rules apply; check_override is then skipped. The object
  // must outlive the parse.
  const OverrideContext* context_;
  AccessFile file_;
  std::size_t index_ = 0;  // of the current line, from 0
  // Null outside a Files section. Entries made inside one take a copy of this pointer, and the
  // null value marks an entry that applies to the whole directory.
  FilesScope files_;
  std::vector<IfModuleEntry> if_modules_;
  std::vector<RequireSection> require_sections_;
  // Conditions waiting for the next RewriteRule. Both rewrite compilers receive this list, and run
  // refuses the text if something is left in it at the end.
  std::vector<RewriteCond> pending_;
  // Maps a lower-case extension to its index in file_.types. Indexes stay right when the vector
  // grows, where pointers or references would not.
  std::unordered_map<std::string, std::size_t> type_positions_;
  // One budget for the whole text, shared by Files patterns, redirects, header edits and rewrite
  // directives, so many small patterns are bounded together.
  PatternBudget budget_;
};

// Walks the text without copying it and stops at the first line that fails. An empty text runs no
// iteration and gives an AccessFile with its default values.
Result<AccessFile> Parser::run(std::string_view text) {
  if (text.size() > max_text_bytes) return Error(".htaccess exceeds 64 KiB", ErrorKind::invalid_input);
  std::size_t start = 0;
  std::size_t count = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A final newline starts no extra line: "a\nb\n" gives two lines, and so does "a\nb".
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    // A carriage return belongs to the line ending only if a newline follows it. Here end is below
    // text.size() exactly when a newline was found.
    if (!raw.empty() && raw.back() == '\r' && end < text.size()) raw.remove_suffix(1);
    if (count == max_htaccess_lines) return Error("too many directives", ErrorKind::invalid_input);
    index_ = count++;
    KESTRO_TRY(line(raw));
    start = next;
  }
  // A section may not run past the end of the text, and a RewriteCond needs a RewriteRule after
  // it. Without this test such lines would be dropped silently.
  if (!if_modules_.empty() || files_ || !require_sections_.empty() || !pending_.empty())
    return Error("unclosed section or orphan RewriteCond", ErrorKind::invalid_input);
  return std::move(file_);
}

Status Parser::line(std::string_view raw) {
  // A NUL byte or a broken UTF-8 sequence anywhere in the line is refused, comments included.
  if (raw.find('\0') != std::string_view::npos)
    return Error("NUL byte in access file", ErrorKind::invalid_data).context(line_context());
  if (!is_valid_utf8(raw)) return Error("invalid UTF-8 in access file", ErrorKind::invalid_data).context(line_context());
  // Trimming comes before the comment test, so an indented '#' also starts a comment. A '#' later
  // in the line has no special meaning here.
  const std::string_view trimmed = trim_unicode_whitespace(raw);
  if (trimmed.empty() || trimmed.front() == '#') return ok();
  // Splitting happens before the active() test, so an unclosed quote is an error even inside a
  // section that is being skipped.
  auto tokens = split_directive_args(trimmed);
  if (!tokens) return std::move(tokens).error().context(line_context());
  // Guards the tokens->front() call below, which needs at least one word.
  if (tokens->empty()) return ok();
  // Just the directive name is folded to lower case. The tokens keep their spelling, so values and
  // error messages show what was written.
  const std::string name = at::ascii_lower(tokens->front());
  // These two run before the active() test: skipped sections must still count their nested
  // IfModule lines, or the first inner end line would close the outer section.
  if (name == "<ifmodule") return if_module(*tokens);
  if (name == "</ifmodule>") return end_if_module(*tokens);
  if (!active()) return ok();
  // Reached for active lines alone, so a directive in a skipped section is not checked against the
  // override rules. if_module makes the same check itself, because it returned above.
  if (context_) {
    if (Status permitted = check_override(*context_, name, *tokens); !permitted)
      return std::move(permitted).error().context(line_context());
  }
  return directive(name, *tokens);
}

// A chain of name tests in which an unknown name falls through to the error at the end. Handlers
// that read tokens[1] at once rely on the minimum passed to shape, so lowering a minimum means
// adding a size check in the handler.
Status Parser::directive(const std::string& name, const std::vector<std::string>& tokens) {
  const std::size_t args = tokens.size() - 1;
  const bool in_files = files_ != nullptr;
  const bool in_require = !require_sections_.empty();
  // The shape of a line: how many arguments, and whether it may stand in a Files or Require section.
  auto shape = [&](std::size_t min_args, std::size_t max_args, bool files_ok, bool require_ok) -> Status {
    if (args < min_args || args > max_args || (in_files && !files_ok) || (in_require && !require_ok))
      return malformed(tokens);
    return ok();
  };
  // The largest size_t value, which makes the upper bound of shape always pass.
  constexpr std::size_t many = static_cast<std::size_t>(-1);

  if (name == "options") {
    KESTRO_TRY(shape(1, many, false, true));
    return options(tokens);
  }
  if (name == "directoryindex") {
    KESTRO_TRY(shape(1, many, false, true));
    return directory_index(tokens);
  }
  if (name == "expiresactive") {
    KESTRO_TRY(shape(1, 1, false, true));
    return on_off(tokens, file_.expires_active);
  }
  if (name == "expiresdefault") {
    KESTRO_TRY(shape(1, 1, false, true));
    // A later ExpiresDefault replaces an earlier one, while ExpiresByType below appends and keeps
    // duplicates in the order written.
    file_.expires_default = KESTRO_TRY(parse_expiry(tokens[1]));
    return ok();
  }
  if (name == "expiresbytype") {
    KESTRO_TRY(shape(2, 2, false, true));
    const Expiry expiry = KESTRO_TRY(parse_expiry(tokens[2]));
    file_.expires_by_type.push_back(MediaTypeExpiry{tokens[1], expiry});
    return ok();
  }
  if (name == "addtype" || name == "addcharset") {
    KESTRO_TRY(shape(2, many, false, true));
    return extension_list(name, tokens);
  }
  if (name == "adddefaultcharset") {
    KESTRO_TRY(shape(1, 1, false, true));
    // The words on and off are recognised in any letter case before the charset test, because both
    // would also pass as charset names. Any other name is stored as spelled.
    const std::string value = at::ascii_lower(tokens[1]);
    if (value == "on") {
      file_.default_charset = {DefaultCharset::Kind::Name, "iso-8859-1"};
    } else if (value == "off") {
      file_.default_charset = {DefaultCharset::Kind::Off, {}};
    } else if (is_charset_name(tokens[1])) {
      file_.default_charset = {DefaultCharset::Kind::Name, tokens[1]};
    } else {
      return malformed(tokens);
    }
    return ok();
  }
  if (name == "errordocument") {
    KESTRO_TRY(shape(2, 2, false, true));
    return error_document(tokens);
  }
  if (name == "redirect" || name == "redirectmatch") {
    KESTRO_TRY(shape(2, 3, false, false));
    return redirect(name, tokens);
  }
  if (name == "header") {
    // No minimum is set here, because the number of arguments depends on the optional condition
    // word and on the action; header counts them itself.
    KESTRO_TRY(shape(0, many, true, true));
    return header(tokens);
  }
  if (name == "setenv") {
    KESTRO_TRY(shape(1, 2, true, true));
    return set_env(name, tokens);
  }
  if (name == "unsetenv") {
    KESTRO_TRY(shape(1, many, true, true));
    return set_env(name, tokens);
  }
  if (name == "acceptpathinfo") {
    KESTRO_TRY(shape(1, 1, false, true));
    const std::string value = at::ascii_lower(tokens[1]);
    if (value != "on" && value != "off" && value != "default") return malformed(tokens);
    // Both off and default are stored as false.
    file_.accept_path_info = value == "on";
    return ok();
  }
  if (name == "cgipassauth") {
    KESTRO_TRY(shape(1, 1, false, true));
    return on_off(tokens, file_.cgi_pass_auth);
  }
  if (name == "rewriteengine") {
    KESTRO_TRY(shape(1, 1, false, true));
    file_.rewrite_engine_given = true;
    // on_off fills an optional, so a local one takes the value. It can be dereferenced below
    // because a failed on_off has already returned.
    std::optional<bool> on;
    KESTRO_TRY(on_off(tokens, on));
    file_.rewrite_engine_on = *on;
    return ok();
  }
  if (name == "rewritebase") {
    KESTRO_TRY(shape(1, 1, false, true));
    const std::string& base = tokens[1];
    // The base must begin and end with a slash. A lone "/" meets both conditions.
    if (base.empty() || base.front() != '/' || base.back() != '/') return malformed(tokens);
    file_.rewrite_base = base;
    return ok();
  }
  if (name == "rewriteoptions") {
    KESTRO_TRY(shape(1, many, false, true));
    return rewrite_options(tokens);
  }
  if (name == "rewritecond") {
    KESTRO_TRY(shape(2, 3, false, true));
    // The condition is not stored in file_ here; it goes to pending_, which the RewriteRule branch
    // below passes on together with file_.
    return compile_rewrite_condition(tokens, index_, pending_, budget_);
  }
  if (name == "rewriterule") {
    KESTRO_TRY(shape(2, 3, false, true));
    return compile_rewrite_rule(tokens, index_, pending_, file_, budget_);
  }
  if (name == "authtype") {
    KESTRO_TRY(shape(1, 1, true, false));
    const std::string value = at::ascii_lower(tokens[1]);
    if (value != "basic" && value != "none") return malformed(tokens);
    // auth_settings_for picks the settings of the open Files section, or those of the whole file
    // when files_ is null. AuthName and AuthUserFile go the same way, so the three directives of
    // one scope meet in one record.
    auth_settings_for(file_, files_).auth_basic = value == "basic";
    return ok();
  }
  if (name == "authname") {
    KESTRO_TRY(shape(1, 1, true, false));
    if (!is_auth_name(tokens[1])) return malformed(tokens);
    auth_settings_for(file_, files_).auth_name = tokens[1];
    return ok();
  }
  if (name == "authuserfile") {
    KESTRO_TRY(shape(1, 1, true, false));
    // An absolute path of this platform.
    if (tokens[1].empty() || tokens[1].front() != '/') return malformed(tokens);
    auth_settings_for(file_, files_).auth_user_file = tokens[1];
    return ok();
  }
  if (name == "authbasicprovider") {
    KESTRO_TRY(shape(1, 1, true, false));
    // The single accepted provider is "file", spelled in lower case. Nothing is stored, since
    // there is no choice to record.
    if (tokens[1] != "file") return malformed(tokens);
    return ok();
  }
  if (name == "require") {
    KESTRO_TRY(shape(1, many, true, true));
    return require(tokens);
  }
  if (name == "order" || name == "allow" || name == "deny") {
    // Order takes exactly one word, so "Order deny, allow" with a space is refused. Allow and Deny
    // need at least two: the word from and one address.
    KESTRO_TRY(shape(name == "order" ? 1 : 2, name == "order" ? 1 : many, true, false));
    return host_access(name, tokens);
  }
  if (name == "<files" || name == "<filesmatch") {
    // Files sections do not nest and may not open inside a Require section. The pattern must be
    // one word with the '>' attached; in Files "a b.txt"> the quotes keep it together and the word
    // becomes a b.txt>.
    KESTRO_TRY(shape(1, 1, false, false));
    return files_section(name, tokens);
  }
  if (name == "</files>" || name == "</filesmatch>") {
    // An open Require section must be closed first, so that its members and the finished
    // requirement belong to the same Files scope.
    if (args != 0 || !in_files || in_require) return malformed(tokens);
    // Drops the parser's own reference. Entries that copied the pointer keep the pattern alive.
    files_.reset();
    return ok();
  }
  if (name == "<requireall>" || name == "<requireany>") return open_require_section(name, tokens);
  if (name == "</requireall>" || name == "</requireany>") return close_require_section(name, tokens);
  return malformed(tokens);
}

// Leaves the field untouched on a bad value. Callers must have made sure that tokens[1] exists.
Status Parser::on_off(const std::vector<std::string>& tokens, std::optional<bool>& field) {
  const std::string value = at::ascii_lower(tokens[1]);
  if (value != "on" && value != "off") return malformed(tokens);
  field = value == "on";
  return ok();
}

Status Parser::if_module(const std::vector<std::string>& tokens) {
  // Read before the new entry is pushed, since active() looks at the last entry. The override
  // rules are consulted only when this line itself is in effect.
  const bool enclosing_active = active();
  if (enclosing_active && context_) {
    if (Status permitted = check_override(*context_, "<ifmodule", tokens); !permitted)
      return std::move(permitted).error().context(line_context());
  }
  // The '>' must be attached to the module name, and a ninth nested section is refused. Both rules
  // hold inside skipped sections as well.
  if (tokens.size() != 2 || tokens[1].empty() || tokens[1].back() != '>' || if_modules_.size() >= max_section_depth)
    return malformed(tokens);
  std::string_view test = tokens[1];
  while (!test.empty() && test.back() == '>') test.remove_suffix(1);
  const bool negated = !test.empty() && test.front() == '!';
  while (!test.empty() && test.front() == '!') test.remove_prefix(1);
  const bool present = module_present(test);
  // Comparing present with negated covers both forms of the test. For !mod_php.c the module is not
  // in the list, so present is false, negated is true and the section is active, provided the
  // enclosing one is. A section nested in a skipped one is therefore never active.
  if_modules_.push_back(IfModuleEntry{files_source(), enclosing_active && present != negated, require_sections_.size()});
  return ok();
}

Status Parser::end_if_module(const std::vector<std::string>& tokens) {
  if (tokens.size() != 1 || if_modules_.empty()) return malformed(tokens);
  const IfModuleEntry entry = std::move(if_modules_.back());
  if_modules_.pop_back();
  // Files and Require sections must be balanced within an active IfModule section. A skipped
  // section needs no such test, because its lines never reached directive and could not change
  // either state.
  if (entry.active && (entry.files_source != files_source() || entry.require_depth != require_sections_.size()))
    return malformed(tokens);
  return ok();
}

// Files takes a glob and FilesMatch a regular expression; both end up as one compiled pattern,
// which entries share until the section closes.
Status Parser::files_section(const std::string& name, const std::vector<std::string>& tokens) {
  if (tokens[1].empty() || tokens[1].back() != '>') return malformed(tokens);
  std::string_view argument = tokens[1];
  while (!argument.empty() && argument.back() == '>') argument.remove_suffix(1);
  std::string source;
  if (name == "<files") {
    // A glob: '*' any run of characters, '?' one character, everything else itself.
    source = "^";
    // The glob is translated and anchored at both ends, so it must match the whole name: *.php
    // becomes ^ and .*, then the escaped text .php, then $.
    for (char c : argument) {
      if (c == '*') {
        source += ".*";
      } else if (c == '?') {
        source += ".";
      } else {
        source += at::regex_escape(std::string_view(&c, 1));
      }
    }
    source.push_back('$');
  } else {
    // The expression is used as written. No anchors are added, so a FilesMatch pattern that should
    // cover the whole name must carry its own.
    source.assign(argument);
  }
  Regex regex = KESTRO_TRY(budget_.compile(source, false, index_));
  // The source text is kept beside the compiled pattern because same_files_scope and the IfModule
  // balance check compare scopes by it. It is moved only after compile has read it.
  files_ = std::make_shared<const FilesPattern>(FilesPattern{std::move(source), std::move(regex)});
  return ok();
}

Status Parser::options(const std::vector<std::string>& tokens) {
  std::size_t signed_count = 0;
  for (std::size_t i = 1; i < tokens.size(); ++i)
    if (!tokens[i].empty() && (tokens[i].front() == '+' || tokens[i].front() == '-')) ++signed_count;
  // Signs are all or nothing: in "Options -Indexes FollowSymLinks" one word of two is signed, so
  // the line is refused.
  if (signed_count != 0 && signed_count != tokens.size() - 1) return malformed(tokens);
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    const std::string word = at::ascii_lower(tokens[i]);
    // Words are applied from left to right, and the last one that concerns symbolic links wins,
    // across several Options lines too.
    if (word == "none" || word == "-followsymlinks") {
      file_.follow_symlinks = false;
    } else if (word == "followsymlinks" || word == "+followsymlinks") {
      // The four words tested next are accepted without being stored. Turning one of those
      // features on, as in +Indexes, is malformed.
      file_.follow_symlinks = true;
    } else if (word != "-indexes" && word != "-execcgi" && word != "-includes" && word != "-multiviews") {
      return malformed(tokens);
    }
  }
  return ok();
}

Status Parser::directory_index(const std::vector<std::string>& tokens) {
  // The word disabled has this meaning only when it stands alone. It stores an empty list rather
  // than leaving the field as it was, so it also cancels an earlier DirectoryIndex.
  if (tokens.size() == 2 && at::iequals(tokens[1], "disabled")) {
    file_.directory_index = std::make_shared<const std::vector<std::string>>();
    return ok();
  }
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    const std::string& n = tokens[i];
    // Names must be plain entries of the directory itself: a slash, a backslash or a leading dot
    // is refused, which also rules out "..".
    if (n.find_first_of("/\\") != std::string::npos || (!n.empty() && n.front() == '.')) return malformed(tokens);
  }
  // Replaces the whole list; names from an earlier DirectoryIndex line are not kept.
  file_.directory_index = std::make_shared<const std::vector<std::string>>(tokens.begin() + 1, tokens.end());
  return ok();
}

Status Parser::extension_list(const std::string& name, const std::vector<std::string>& tokens) {
  const std::string& value = tokens[1];
  const bool types = name == "addtype";
  if (types) {
    // The type is checked as a header value, while a charset must pass the narrower name test.
    KESTRO_TRY(at::check_header_value(value));
  } else if (!is_charset_name(value)) {
    return malformed(tokens);
  }
  for (std::size_t i = 2; i < tokens.size(); ++i) {
    // Leading dots are dropped and case is folded, so .HTML and html name the same extension.
    std::string_view ext = tokens[i];
    while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
    std::string extension = at::ascii_lower(ext);
    if (!types) {
      // Charsets are appended without looking for duplicates, unlike types below, so repeated
      // extensions stay in the order written.
      file_.charsets.push_back(ExtensionValue{std::move(extension), value});
      continue;
    }
    // One pair per extension: a later AddType for the same extension replaces the type.
    auto [it, inserted] = type_positions_.try_emplace(extension, file_.types.size());
    // The position tried above was file_.types.size(), the index this push_back is about to fill.
    // The map made its own copy of the key, so extension can still be moved here.
    if (inserted) {
      file_.types.push_back(ExtensionValue{std::move(extension), value});
    } else {
      file_.types[it->second].value = value;
    }
  }
  return ok();
}

Status Parser::error_document(const std::vector<std::string>& tokens) {
  // The upper bound of 65535 keeps the later cast to 16 bits exact; the range test below then
  // narrows it to 400 to 599.
  const std::uint64_t status = KESTRO_TRY(parse_unsigned_decimal(tokens[1], 65535));
  if (status < 400 || status > 599) return malformed(tokens);
  const std::string& document = tokens[2];
  ErrorDocumentTarget target{ErrorDocumentTarget::Kind::Text, document};
  if (document == "default") {
    target.kind = ErrorDocumentTarget::Kind::Default;
  } else if (!document.empty() && document.front() == '/' && (document == "/" || !at::starts_with(document, "//"))) {
    target.kind = ErrorDocumentTarget::Kind::LocalPath;
  } else if (is_http_url_prefix(document)) {
    if (!KESTRO_TRY(is_plain_http_url(document))) return malformed(tokens);
    target.kind = ErrorDocumentTarget::Kind::Url;
  } else if (document.find("://") != std::string::npos || at::starts_with(document, "//")) {
    return malformed(tokens);
  }
  // Applied to all kinds of target, message text included.
  KESTRO_TRY(at::check_header_value(document));
  file_.error_documents.push_back(ErrorDocumentEntry{static_cast<std::uint16_t>(status), std::move(target)});
  return ok();
}

Status Parser::redirect(const std::string& name, const std::vector<std::string>& tokens) {
  // Stays empty when tokens[1] is not a status. That word is then the path, and the rule gets 302
  // at the end.
  std::optional<std::uint16_t> status;
  bool needs_target = true;
  const std::string& second = tokens[1];
  if (second == "permanent") {
    status = 301;
  } else if (second == "temp") {
    status = 302;
  } else if (second == "seeother") {
    status = 303;
  } else if (second == "gone") {
    status = 410;
    needs_target = false;
  } else if (!second.empty() && second.find_first_not_of("0123456789") == std::string::npos) {
    const std::uint64_t code = KESTRO_TRY(parse_unsigned_decimal(second, 65535));
    if (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) {
      status = static_cast<std::uint16_t>(code);
    } else if (code == 403 || code == 404 || code == 410) {
      status = static_cast<std::uint16_t>(code);
      // These codes send the client nowhere, so a target after them makes the line malformed.
      needs_target = false;
    } else {
      return malformed(tokens);
    }
  }
  const std::size_t path_at = status ? 2 : 1;
  // The exact count is checked before tokens are indexed. "Redirect /a /b" needs 1 + 1 + 1 = 3
  // tokens, "Redirect 301 /a /b" needs 4 and "Redirect gone /a" needs 3.
  if (tokens.size() != path_at + 1 + (needs_target ? 1 : 0)) return malformed(tokens);
  const std::string& path = tokens[path_at];

  std::string pattern;
  const bool prefix = name == "redirect";
  if (prefix) {
    if (path.empty() || path.front() != '/') return malformed(tokens);
    // The part after the prefix lands in the first capture group, and a prefix ends at a path
    // segment. /old matches /old with an empty capture and /old/x with /x, but not /older. /docs/
    // already ends in a slash, so its group takes whatever follows.
    pattern = "^" + at::regex_escape(path) + (path.back() == '/' ? "(.*)$" : "(/.*|)$");
  } else {
    pattern = path;
  }

  std::optional<std::string> target;
  if (needs_target) {
    const std::string& t = tokens[path_at + 1];
    // A leading "//" would name another host instead of a local path, so it does not count as
    // local.
    const bool local = !t.empty() && t.front() == '/' && (t == "/" || !at::starts_with(t, "//"));
    if (!local && !is_http_url_prefix(t)) return malformed(tokens);
    KESTRO_TRY(at::check_header_value(t));
    target = t;
  }
  // Compiled last, so a line with a bad target fails before its pattern is charged to the budget.
  Regex regex = KESTRO_TRY(budget_.compile(pattern, false, index_));
  file_.redirects.push_back(
      RedirectRule{.pattern = std::move(regex),
                   .target = std::move(target),
                   .status = status.value_or(302),
                   .prefix = prefix,
                   .line = static_cast<std::uint32_t>(index_ + 1)});
  return ok();
}

// Finds the action after an optional condition word, derives the number of arguments from it, and
// checks name and value before storing the edit. The condition and the action are matched in lower
// case only.
Status Parser::header(const std::vector<std::string>& tokens) {
  std::size_t at_action = 1;
  bool always = false;
  if (tokens.size() > 1 && (tokens[1] == "always" || tokens[1] == "onsuccess")) {
    always = tokens[1] == "always";
    at_action = 2;
  }
  if (at_action >= tokens.size()) return malformed(tokens);
  const std::string& action = tokens[at_action];
  // Counts the words after the action. "Header always set X-A b" has 5 tokens with the action at
  // 2, which leaves 2.
  const std::size_t rest = tokens.size() - at_action - 1;
  std::size_t wanted = 0;
  if (action == "set" || action == "add" || action == "append" || action == "merge" || action == "setifempty") {
    wanted = 2;
  } else if (action == "unset") {
    wanted = 1;
  } else if (action == "edit" || action == "edit*") {
    wanted = 3;
  } else {
    return malformed(tokens);
  }
  // The count must match exactly, so a trailing condition such as env=NAME is refused instead of
  // being ignored.
  if (rest != wanted) return malformed(tokens);

  const std::string& header_name = tokens[at_action + 1];
  KESTRO_TRY(at::check_header_name(header_name));
  // These fields govern message framing, ranges and the connection itself; changing them could
  // make the response disagree with the bytes that are sent.
  static constexpr std::string_view protected_headers[] = {
      "te", "trailer", "upgrade", "connection", "keep-alive", "content-range", "content-length", "transfer-encoding"};
  const std::string lower = at::ascii_lower(header_name);
  for (std::string_view p : protected_headers)
    if (lower == p) return malformed(tokens);

  HeaderEdit edit;
  edit.action = action;
  edit.header = header_name;
  edit.always = always;
  // Null outside a Files section, so the edit then applies without a file restriction.
  edit.files = files_;
  if (wanted >= 2) {
    // The exact count above guarantees that the last token is the value, for the two-argument and
    // the three-argument actions alike.
    const std::string& value = tokens.back();
    KESTRO_TRY(at::check_header_value(value));
    edit.value = value;
  }
  // For edit and edit* the words are name, pattern and replacement, so the pattern sits two places
  // after the action.
  if (wanted == 3) edit.edit_pattern = KESTRO_TRY(budget_.compile(tokens[at_action + 2], false, index_));
  file_.header_edits.push_back(std::move(edit));
  return ok();
}

Status Parser::set_env(const std::string& name, const std::vector<std::string>& tokens) {
  if (name == "setenv") {
    if (!check_env_name(tokens[1])) return malformed(tokens);
    // SetEnv without a value stores an empty string, which is different from the nullopt that
    // UnsetEnv stores below.
    std::string value = tokens.size() > 2 ? tokens[2] : std::string();
    if (!is_env_value(value)) return malformed(tokens);
    file_.env.push_back(EnvSetting{tokens[1], std::move(value), files_});
    return ok();
  }
  for (std::size_t i = 1; i < tokens.size(); ++i)
    if (!check_env_name(tokens[i])) return malformed(tokens);
  // Set and unset entries share one list, so their order in the text is kept and a later line can
  // undo an earlier one.
  for (std::size_t i = 1; i < tokens.size(); ++i) file_.env.push_back(EnvSetting{tokens[i], std::nullopt, files_});
  return ok();
}

Status Parser::rewrite_options(const std::vector<std::string>& tokens) {
  std::uint8_t bits = 0;
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    const std::string word = at::ascii_lower(tokens[i]);
    if (word == "inherit") {
      bits |= rewrite_option::inherit;
    } else if (word == "inheritbefore") {
      bits |= rewrite_option::inherit_before;
    } else if (word == "inheritdown") {
      bits |= rewrite_option::inherit_down;
    } else if (word == "inheritdownbefore") {
      bits |= rewrite_option::inherit_down_before;
    } else if (word == "ignoreinherit") {
      bits |= rewrite_option::ignore_inherit;
    } else if (word == "mergebase") {
      bits |= rewrite_option::merge_base;
    } else {
      return Error("unsupported per-directory RewriteOptions: " + tokens[i], ErrorKind::invalid_input);
    }
  }
  // Several RewriteOptions lines add up; no word clears a bit. The cast is needed because the OR
  // of small integers is done in int.
  file_.rewrite_options = static_cast<std::uint8_t>(file_.rewrite_options.value_or(0) | bits);
  return ok();
}

Status Parser::require(const std::vector<std::string>& tokens) {
  // Outside a Require section, "Require all denied" is not stored as a requirement: it sets a flag
  // for the whole directory or adds the Files scope to denied_files. Inside a section the same
  // words become an ordinary member further down.
  if (require_sections_.empty() && tokens.size() == 3 && at::iequals(tokens[1], "all")) {
    if (tokens[2] == "granted") {
      file_.requirements.push_back(ScopedRequirement{Requirement(Requirement::Kind::AllGranted), files_});
    } else if (tokens[2] == "denied") {
      if (files_) {
        file_.denied_files.push_back(files_);
      } else {
        file_.deny_all = true;
      }
    } else {
      return malformed(tokens);
    }
    return ok();
  }

  std::size_t at_word = 1;
  const bool negated = tokens[1] == "not";
  if (negated) ++at_word;
  // "Require not" with nothing after it would otherwise index past the end of the tokens.
  if (at_word >= tokens.size()) return malformed(tokens);
  const std::string& word = tokens[at_word];
  const std::size_t rest = tokens.size() - at_word - 1;
  Requirement node;
  if (word == "ip" && rest >= 1) {
    node.kind = Requirement::Kind::Ip;
    // Each address is parsed here, so one bad network refuses the whole line.
    for (std::size_t i = at_word + 1; i < tokens.size(); ++i) node.networks.push_back(KESTRO_TRY(parse_ip_network(tokens[i])));
  } else if (word == "all" && rest == 1 && (tokens.back() == "granted" || tokens.back() == "denied")) {
    node.kind = tokens.back() == "granted" ? Requirement::Kind::AllGranted : Requirement::Kind::AllDenied;
  } else if (word == "user" && rest >= 1) {
    node.kind = Requirement::Kind::User;
    node.users.assign(tokens.begin() + static_cast<std::ptrdiff_t>(at_word) + 1, tokens.end());
  } else if (word == "valid-user" && rest == 0) {
    node.kind = Requirement::Kind::ValidUser;
  } else {
    return malformed(tokens);
  }
  return add_requirement(std::move(node), negated, tokens);
}

// Puts a finished requirement into the innermost open section, or into the file with the current
// Files scope when no section is open. Single Require lines and closed sections both come through
// here.
Status Parser::add_requirement(Requirement node, bool negated, const std::vector<std::string>& tokens) {
  if (negated) {
    // A negation can take access away but cannot grant it, so it is accepted only as a direct
    // member of RequireAll.
    if (require_sections_.empty() || !require_sections_.back().all) return malformed(tokens);
    Requirement wrapper(Requirement::Kind::Not);
    wrapper.members.push_back(std::move(node));
    node = std::move(wrapper);
  }
  if (!require_sections_.empty()) {
    require_sections_.back().members.push_back(std::move(node));
  } else {
    file_.requirements.push_back(ScopedRequirement{std::move(node), files_});
  }
  return ok();
}

Status Parser::open_require_section(const std::string& name, const std::vector<std::string>& tokens) {
  if (tokens.size() != 1 || require_sections_.size() >= max_section_depth) return malformed(tokens);
  require_sections_.push_back(RequireSection{name == "<requireall>", {}});
  return ok();
}

Status Parser::close_require_section(const std::string& name, const std::vector<std::string>& tokens) {
  const bool all = name == "</requireall>";
  // The end line must match the kind of the innermost section, and an empty section is refused
  // because it would state no condition.
  if (tokens.size() != 1 || require_sections_.empty() || require_sections_.back().all != all ||
      require_sections_.back().members.empty())
    return malformed(tokens);
  RequireSection section = std::move(require_sections_.back());
  // The section is removed before the new node is added, because add_requirement attaches to the
  // last open section. That must now be the parent.
  require_sections_.pop_back();
  if (all) {
    bool only_negations = true;
    for (const Requirement& m : section.members) only_negations = only_negations && m.kind == Requirement::Kind::Not;
    if (only_negations) return malformed(tokens);
  }
  Requirement node(all ? Requirement::Kind::AllOf : Requirement::Kind::AnyOf);
  node.members = std::move(section.members);
  return add_requirement(std::move(node), false, tokens);
}

// Gives the one Order/Allow/Deny record of the current scope, creating it on first use. Two Files
// sections with the same pattern text share a record. Fetch it just before use, since adding a
// record may move the others.
HostAccess& Parser::host_access_entry() {
  for (HostAccess& entry : file_.host_access)
    if (same_files_scope(entry.files, files_)) return entry;
  file_.host_access.emplace_back().files = files_;
  return file_.host_access.back();
}

Status Parser::host_access(const std::string& name, const std::vector<std::string>& tokens) {
  if (name == "order") {
    const std::string value = at::ascii_lower(tokens[1]);
    if (value != "deny,allow" && value != "allow,deny" && value != "mutual-failure") return malformed(tokens);
    // True for deny,allow alone; allow,deny and mutual-failure both store false.
    host_access_entry().deny_first = value == "deny,allow";
    return ok();
  }
  if (!at::iequals(tokens[1], "from") || tokens.size() < 3) return malformed(tokens);
  // Networks are gathered in a local list first, so the scope's record is looked up or created
  // only after all of them have parsed.
  std::vector<AddressEntry> entries;
  for (std::size_t i = 2; i < tokens.size(); ++i) {
    AddressEntry& entry = entries.emplace_back();
    if (at::iequals(tokens[i], "all")) {
      entry.all = true;
    } else {
      entry.network = KESTRO_TRY(parse_ip_network(tokens[i]));
    }
  }
  HostAccess& entry = host_access_entry();
  std::vector<AddressEntry>& list = name == "allow" ? entry.allow : entry.deny;
  // Appends, so several Allow or Deny lines of one scope add up.
  list.insert(list.end(), entries.begin(), entries.end());
  return ok();
}

}  // namespace

Result<Regex> PatternBudget::compile(std::string_view expression, bool caseless, std::size_t line_index) {
  Regex regex = KESTRO_TRY(compile_pattern(expression, caseless));
  // Adds each compiled size to a running total. The pattern is compiled first, because its size is
  // known only then, and a total of exactly max_total_bytes still passes.
  used_ += regex.compiled_bytes();
  if (used_ > max_total_bytes)
    return Error("compiled patterns exceed 4 MiB", ErrorKind::invalid_input)
        .context("line " + std::to_string(line_index + 1));
  return regex;
}

bool same_files_scope(const FilesScope& a, const FilesScope& b) noexcept {
  // Two null scopes are equal, as both mean the whole directory; a null scope never equals a Files
  // scope. This also keeps the dereference below from seeing a null pointer.
  if (!a || !b) return !a && !b;
  return a == b || a->source == b->source;
}

// Finds or creates the settings record of a scope. The reference points into the file object, so
// assign through it at once and do not hold it while further scopes are added.
AuthSettings& auth_settings_for(AccessFile& file, const FilesScope& files) {
  if (!files) return file.auth_settings;
  for (FilesAuth& entry : file.files_auth)
    if (same_files_scope(entry.files, files)) return entry.settings;
  file.files_auth.push_back(FilesAuth{files, {}});
  return file.files_auth.back().settings;
}

// A fresh Parser for each call means that no section, waiting condition or used budget carries
// over from one text to the next.
Result<AccessFile> parse_access_file(std::string_view text, const OverrideContext* context) {
  Parser parser(context);
  return parser.run(text);
}

}  // namespace kestro
