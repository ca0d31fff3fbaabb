// The rewrite engine: passes over the directory chain, composition of each level's access file
// (denials, Header rules, AddType pairs, DirectoryIndex, CGIPassAuth, Redirect entries) and the
// server-level and per-directory RewriteRule sets with their flags.
#include <functional>

#include "apache/apache.hpp"
#include "apache/htaccess_internal.hpp"
#include "apache/text.hpp"

namespace kestro {

namespace at = apache_text;

namespace {

constexpr std::size_t max_environment_entries = 32;

// The rules a level runs: its own list or references from a merge.
struct RuleList {
  // Neither span owns its rules: `own` points into an access file and `merged` into the merge
  // result, so both must outlive the list. A default RuleList is empty and runs nothing.
  std::span<const RewriteRule> own;
  std::span<const RewriteRule* const> merged;
  bool is_merged = false;

  std::size_t size() const noexcept { return is_merged ? merged.size() : own.size(); }
  const RewriteRule& operator[](std::size_t i) const noexcept { return is_merged ? *merged[i] : own[i]; }
};

// How one level's composition ended.
enum class LevelEnd : std::uint8_t { next_level, new_pass, done };

// A path ending in a slash has an empty file name: "/a/b/" gives "", "/a/b" gives "b".
std::string_view file_name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view strip_leading_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

// A match that reached the regular-expression limits, placed at its pattern ("{file}:{line}", or
// the file alone where the line is not known): the request fails, and the one warning it gets
// names where the pattern stands.
Error at_pattern(Error error, const AccessFile& file, std::uint32_t line) {
  // Errors of other kinds pass through without a location, as they do not stem from a match that
  // hit its limits.
  if (!error.has_kind(ErrorKind::pattern_limit)) return error;
  std::string location = file.origin.empty() ? std::string("access file") : file.origin;
  if (line != 0) location += ":" + std::to_string(line);
  return std::move(error).context(std::move(location), ErrorKind::pattern_limit);
}

// Whether `file` denies the file name `name`: Require all denied, or a denied Files pattern. A
// pattern that reaches its limits fails the request: it never lets a denied name through.
Result<bool> denies(const AccessFile& file, std::string_view name) {
  if (file.deny_all) return true;
  for (const FilesScope& scope : file.denied_files) {
    if (!scope) continue;
    Result<bool> matched = scope->regex.matches(name);
    if (!matched) return at_pattern(std::move(matched).error(), file, 0);
    if (*matched) return true;
  }
  return false;
}

// Replaces every `from` byte by the text `to`.
void replace_all(std::string& text, char from, std::string_view to) {
  if (text.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(text.size() + 8);
  // Builds a new string rather than replacing in place, so inserted text is not scanned again; "%"
  // can therefore become "%25" without looping.
  for (char c : text) {
    if (c == from)
      out.append(to);
    else
      out.push_back(c);
  }
  text.swap(out);
}

// The header names a rule's conditions read through %{HTTP:...} and the HTTP_* shorthands.
void note_condition_headers(const RewriteRule& rule, std::vector<std::string>& names) {
  // Collects each name once, in lower case so that different spellings of a header count as one:
  // "HTTP:Accept-Language" and "HTTP:accept-language" both give "accept-language". Other variables
  // add nothing.
  for (const RewriteCond& cond : rule.conditions) {
    for (const ConditionPart& part : cond.parts) {
      if (part.kind != ConditionPart::Kind::Variable) continue;
      std::string name;
      if (at::starts_with(part.text, "HTTP:"))
        name = at::ascii_lower(std::string_view(part.text).substr(5));
      else if (part.text == "HTTP_USER_AGENT")
        name = "user-agent";
      else if (part.text == "HTTP_REFERER")
        name = "referer";
      else if (part.text == "HTTP_COOKIE")
        name = "cookie";
      else if (part.text == "HTTP_ACCEPT")
        name = "accept";
      else
        continue;
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
  }
}

// Carries one request through passes. Each pass loads the access files for the current path, then
// composes them level by level into `out_`; a level lets the next one follow, ends the request, or
// asks for a new pass because the path or query moved. An engine runs once, as run() moves `out_`
// away, and it keeps references, so site, input and host must outlive it.
class Engine {
 public:
  Engine(const RewriteSite& site, RewriteInput& input, RewriteHost& host) : site_(site), input_(input), host_(host) {}

  Result<RewriteOutcome> run();

 private:
  Result<LevelEnd> compose_level(const AccessFile& file, std::string_view dir, bool server, RuleList rules,
                                 std::optional<std::string_view> base, bool engine_on);
  Result<LevelEnd> run_rules(RuleList rules, std::string_view dir, bool server, std::optional<std::string_view> base);
  Status apply_environment(const RewriteRule& rule, const RuleMatch& match, const ConditionCaptures& conditions,
                           const RewriteContext& context);
  Result<bool> redirect_entry(const AccessFile& file, const RedirectRule& redirect);
  // The access file whose rule list holds `rule` (the server-level rules or a level of the chain).
  const AccessFile& file_of(const RewriteRule& rule) const;
  Status check_denials_of_chain();
  RewriteContext context(std::string_view request_filename) const;

  const RewriteSite& site_;
  RewriteInput& input_;
  RewriteHost& host_;
  RewriteOutcome out_;
  std::string chain_path_;  // the path `out_.chain` was walked for
  bool stop_ = false;       // END: no rule set runs again in this pass
  // Whether the next pass begins with the server-level rules. Cleared when they are composed, so
  // their own rewrite does not run them again, and set again when a directory level moves the
  // request.
  bool include_server_ = false;
  std::string filename_;  // REQUEST_FILENAME of the rule set being run
  std::string subject_;   // the subject of a directory level's rules
  ConditionCaptures conditions_;
};

// Built afresh for each rule, so it reflects the path and query left by earlier rules. The
// environment is passed by pointer and shows later changes too.
RewriteContext Engine::context(std::string_view request_filename) const {
  RewriteContext c;
  c.path = out_.path;
  c.query = out_.query;
  c.environment = &out_.environment;
  c.request = input_.request;
  c.host = input_.host;
  c.method = input_.method;
  c.request_filename = request_filename;
  c.tls = input_.https;
  c.site = &site_;
  return c;
}

Result<RewriteOutcome> Engine::run() {
  out_.path.assign(input_.path);
  out_.query.assign(input_.query);
  include_server_ = site_.server_rewrites != nullptr;
  for (unsigned pass = 0;; ++pass) {
    // Tested before any work, so at most max_rewrite_passes passes run and rules that keep
    // rewriting each other end in an error.
    if (pass == max_rewrite_passes) return Error("rewrite loop");
    // Levels append to these lists, so entries of an abandoned pass would remain or appear twice
    // if they were not cleared. The environment, pass_authorization and condition_headers are not
    // reset and carry over from pass to pass.
    out_.header_rules.clear();
    out_.add_types.clear();
    out_.directory_index = default_directory_index();
    stop_ = false;
    // A chain supplied by the caller serves the first pass only; later passes load one for the
    // path as rewritten.
    if (pass == 0 && input_.prior_chain) {
      out_.chain = std::move(*input_.prior_chain);
      input_.prior_chain.reset();
    } else {
      out_.chain = KESTRO_TRY(host_.load_chain(out_.path));
    }
    chain_path_ = out_.path;

    const bool with_server = include_server_ && site_.server_rewrites;
    // The server entry takes level 0 when it runs, shifting the chain by one: with three chain
    // entries the levels are 0 to 3, and level 1 is chain position 0.
    const std::size_t offset = with_server ? 1 : 0;
    const std::optional<MergedRewriteRules> merged =
        KESTRO_TRY(merge_rewrite_rules(out_.chain, site_.imported_from_apache, 0));

    LevelEnd end = LevelEnd::next_level;
    for (std::size_t level = 0; level < out_.chain.size() + offset && end == LevelEnd::next_level; ++level) {
      if (with_server && level == 0) {
        const AccessFile& file = *site_.server_rewrites;
        // Must be cleared before composing: if the server rules move the path, the pass that
        // follows starts at the directory levels instead of applying them a second time.
        include_server_ = false;
        end = KESTRO_TRY(compose_level(file, "", true, RuleList{file.rewrite_rules, {}, false}, file.rewrite_base,
                                       file.rewrite_engine_on));
        continue;
      }
      const std::size_t position = level - offset;
      const ChainEntry& entry = out_.chain[position];
      if (!entry.access_file) continue;
      const AccessFile& file = *entry.access_file;
      RuleList rules{file.rewrite_rules, {}, false};
      std::optional<std::string_view> base = file.rewrite_base;
      bool engine_on = file.rewrite_engine_on;
      // With a merge, the whole combined rule list runs once, at the deepest position. The other
      // levels get an empty list but still contribute their denials, headers, types and redirects.
      if (merged) {
        rules = position == merged->deepest ? RuleList{{}, merged->rules, true} : RuleList{};
        base = merged->base;
        engine_on = merged->engine_on;
      }
      end = KESTRO_TRY(compose_level(file, entry.dir, false, rules, base, engine_on));
    }
    // A decided outcome (forbidden, gone, not found or redirect) returns at once, without the
    // closing denial check.
    if (end == LevelEnd::done) return std::move(out_);
    if (end == LevelEnd::new_pass) continue;

    // An END rule at a directory level can move the path without starting a new pass, which leaves
    // `chain` describing the old path. It is loaded again so that the denials below are those of
    // the final path.
    if (stop_ && out_.path != chain_path_) out_.chain = KESTRO_TRY(host_.load_chain(out_.path));
    KESTRO_TRY(check_denials_of_chain());
    return std::move(out_);
  }
}

// Repeats the denial test for the final file name. compose_level tested each level with the name
// as it stood then, so a deeper END rule could have moved to a name that an upper level denies.
Status Engine::check_denials_of_chain() {
  const std::string_view name = file_name_of(out_.path);
  for (const ChainEntry& entry : out_.chain) {
    if (entry.access_file && KESTRO_TRY(denies(*entry.access_file, name))) {
      out_.forbidden = true;
      break;
    }
  }
  return ok();
}

// The order matters: denials come first, so a denied file gets neither redirect nor rewrite, and
// redirects come before rewrite rules, whether or not the engine is on. Header rules and types
// accumulate over the levels, while DirectoryIndex and CGIPassAuth of a later level replace the
// earlier value.
Result<LevelEnd> Engine::compose_level(const AccessFile& file, std::string_view dir, bool server, RuleList rules,
                                       std::optional<std::string_view> base, bool engine_on) {
  if (KESTRO_TRY(denies(file, file_name_of(out_.path)))) {
    out_.forbidden = true;
    return LevelEnd::done;
  }
  out_.header_rules.insert(out_.header_rules.end(), file.header_edits.begin(), file.header_edits.end());
  out_.add_types.insert(out_.add_types.end(), file.types.begin(), file.types.end());
  if (file.directory_index) out_.directory_index = file.directory_index;
  if (file.cgi_pass_auth) out_.pass_authorization = *file.cgi_pass_auth;
  for (const RedirectRule& redirect : file.redirects)
    if (KESTRO_TRY(redirect_entry(file, redirect))) return LevelEnd::done;

  // Once END has set `stop_`, later levels still reach this point and add their headers and
  // redirects, but run no rules.
  if (!engine_on || stop_ || rules.size() == 0) return LevelEnd::next_level;
  if (!server) return run_rules(rules, dir, false, base);

  // The server entry starts a new pass when its rules moved the path or query.
  const std::string path_before = out_.path;
  const std::string query_before = out_.query;
  const LevelEnd end = KESTRO_TRY(run_rules(rules, dir, true, base));
  if (end != LevelEnd::next_level) return end;
  return (out_.path != path_before || out_.query != query_before) ? LevelEnd::new_pass : LevelEnd::next_level;
}

// Finds the owner by address, since merged lists hold pointers into the files' own rule vectors.
// std::less orders pointers into different arrays, which the plain < operator does not guarantee.
// The fallback is static so that the returned reference stays valid.
const AccessFile& Engine::file_of(const RewriteRule& rule) const {
  const auto holds = [&rule](const AccessFile* file) {
    if (!file || file->rewrite_rules.empty()) return false;
    const std::less<const RewriteRule*> before;
    const RewriteRule* first = file->rewrite_rules.data();
    return !before(&rule, first) && before(&rule, first + file->rewrite_rules.size());
  };
  if (holds(site_.server_rewrites.get())) return *site_.server_rewrites;
  for (const ChainEntry& entry : out_.chain)
    if (holds(entry.access_file.get())) return *entry.access_file;
  static const AccessFile unknown;
  return unknown;
}

// A Redirect or RedirectMatch entry; true when it matched and decided the outcome.
Result<bool> Engine::redirect_entry(const AccessFile& file, const RedirectRule& redirect) {
  RuleMatch match{out_.path, {}};
  Result<bool> matched = redirect.pattern.match(out_.path, match.groups);
  if (!matched) return at_pattern(std::move(matched).error(), file, redirect.line);
  if (!*matched) return false;
  // These statuses decide the outcome without a Location, so the target is not looked at.
  switch (redirect.status) {
    case 403: out_.forbidden = true; return true;
    case 404: out_.not_found = true; return true;
    case 410: out_.gone = true; return true;
    default: break;
  }
  const std::string_view target = redirect.target ? std::string_view(*redirect.target) : std::string_view();
  std::string location;
  // A prefix redirect appends what group 1 matched: target "/new" with "/page" in the group gives
  // "/new/page". The other form expands references inside the target.
  if (redirect.prefix) {
    location.assign(target);
    location.append(match.groups.group(match.subject, 1));
  } else {
    location = expand_redirect_target(target, match);
  }
  // The request's query is carried over only when the location has none of its own.
  if (location.find('?') == std::string::npos && !out_.query.empty()) {
    location.push_back('?');
    location.append(out_.query);
  }
  // "%" is left alone here, so escapes already written in the target, such as "%20", survive. The
  // header check follows because captures and the query come from the request.
  replace_all(location, ' ', "%20");
  replace_all(location, '#', "%23");
  KESTRO_TRY(at::check_header_value(location));
  out_.redirect_status = redirect.status;
  out_.redirect_location = std::move(location);
  return true;
}

Status Engine::apply_environment(const RewriteRule& rule, const RuleMatch& match, const ConditionCaptures& conditions,
                                 const RewriteContext& context) {
  if (rule.env.empty()) return ok();
  // An item without a value unsets its name, and unsetting an absent name does nothing. Values are
  // checked after expansion, as captures can make them longer than the text in the rule.
  for (RewriteItem& item : collect_rewrite_items(rule, match, &conditions, context)) {
    if (!item.value) {
      if (auto it = out_.environment.find(item.name); it != out_.environment.end()) out_.environment.erase(it);
      continue;
    }
    if (!is_env_value(*item.value))
      return Error("expanded rewrite environment exceeds supported bounds", ErrorKind::invalid_input);
    out_.environment.insert_or_assign(std::move(item.name), std::move(*item.value));
  }
  // Counted after the whole rule, so a rule may unset one entry and set another while 32 are in
  // place; a net 33rd fails the request.
  if (out_.environment.size() > max_environment_entries)
    return Error("rewrite environment exceeds 32 application fields", ErrorKind::invalid_input);
  return ok();
}

Result<LevelEnd> Engine::run_rules(RuleList rules, std::string_view dir, bool server,
                                   std::optional<std::string_view> base) {
  // REQUEST_FILENAME: at server level the URL path as the rule set found it; at a directory level
  // the document root joined with the path. A directory level's subject is the path below its
  // directory, computed once.
  if (server) {
    filename_.assign(out_.path);
  } else {
    const std::string_view relative = strip_leading_slashes(out_.path);
    // With dir "blog/" and path "/blog/post" the subject is "post". A path that does not begin
    // with the directory gives an empty subject.
    subject_.assign(relative.starts_with(dir) ? relative.substr(dir.size()) : std::string_view());
    filename_.assign(site_.document_root);
    if (filename_.empty() || filename_.back() != '/') filename_.push_back('/');
    filename_.append(relative);
  }
  // The prefix of a relative substitution: the RewriteBase in force, else the level's directory.
  const auto prefix_relative = [&](std::string& to, std::string_view target) {
    // Yields a rooted path: target "x.php" becomes "/blog/x.php" with dir "blog/" and no base. A
    // base's own leading slashes are stripped first so that they do not double.
    to.push_back('/');
    to.append(strip_leading_slashes(base ? *base : dir));
    to.append(target);
  };

  // Counts the rules still to be passed over. A skip of 2 on rule 3 makes rule 6 the next one
  // tried; it is lost when the rule set ends.
  std::uint64_t skip = 0;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (skip > 0) {
      --skip;
      continue;
    }
    const RewriteRule& rule = rules[i];
    // Server rules go on after a change, so each sees the path left by the one before. At a
    // directory level a real move ends the rule set, and the subject cannot go stale.
    if (server) subject_.assign(out_.path);
    // The pattern is matched before the conditions, because conditions may refer to its groups.
    RuleMatch match{subject_, {}};
    Result<bool> matched = rule.pattern.match(subject_, match.groups);
    if (!matched) return at_pattern(std::move(matched).error(), file_of(rule), rule.line);
    if (!*matched) continue;
    // Noted before the conditions are evaluated, so the headers are recorded even when the
    // conditions then fail. Rules whose pattern did not match add none.
    note_condition_headers(rule, out_.condition_headers);

    const RewriteContext ctx = context(filename_);
    RewriteFileSlot files{&host_, false, std::nullopt};
    std::uint32_t condition_line = rule.line;
    Result<bool> held = eval_rewrite_condition(rule.conditions, match, ctx, files, conditions_, &condition_line);
    if (!held) return at_pattern(std::move(held).error(), file_of(rule), condition_line);
    if (!*held) continue;

    // Expanded before the rule's own environment items are applied, so the substitution sees
    // variables as earlier rules left them.
    std::string substitution = expand_rewrite_substitution(rule.substitution, &match, &conditions_, ctx);
    KESTRO_TRY(apply_environment(rule, match, conditions_, ctx));
    if (rule.pass_authorization) out_.pass_authorization = true;
    if (rule.forbidden) {
      out_.forbidden = true;
      return LevelEnd::done;
    }
    if (rule.gone) {
      out_.gone = true;
      return LevelEnd::done;
    }
    skip = rule.skip;

    // "-" keeps the path, but the flags still work: the query can be dropped, and END or L ends
    // this rule set. Environment and skip have already taken effect.
    if (substitution == "-") {
      if (rule.qsdiscard) out_.query.clear();
      if (rule.end) stop_ = true;
      if (rule.end || rule.last) return LevelEnd::next_level;
      continue;
    }

    const bool absolute = substitution.starts_with("http://") || substitution.starts_with("https://");
    const std::size_t question = substitution.find('?');
    const std::string_view target = std::string_view(substitution).substr(0, question);
    std::string query;
    // For target "a.php?x=1" and request query "y=2" the result is "x=1", or "x=1&y=2" with
    // qsappend. Without a "?" the request's query stays unless qsdiscard is set, and a lone
    // trailing "?" clears it.
    if (question != std::string::npos) {
      query.assign(std::string_view(substitution).substr(question + 1));
      if (rule.qsappend && !out_.query.empty()) {
        if (query.empty()) {
          query = out_.query;
        } else {
          query.push_back('&');
          query.append(out_.query);
        }
      }
    } else if (!rule.qsdiscard) {
      query = out_.query;
    }

    // An absolute substitution redirects even without a redirect flag, then with status 302.
    if (absolute || rule.redirect) {
      std::string location;
      if (absolute || target.starts_with('/'))
        location.assign(target);
      else
        prefix_relative(location, target);
      if (!query.empty()) {
        location.push_back('?');
        location.append(query);
      }
      if (!rule.noescape) {
        // "%" has to go first, or the "%" of the "%20" and "%23" added next would itself be
        // escaped: "a b%" becomes "a%20b%25".
        replace_all(location, '%', "%25");
        replace_all(location, ' ', "%20");
        replace_all(location, '#', "%23");
      }
      KESTRO_TRY(at::check_header_value(location));
      out_.redirect_status = rule.redirect.value_or(302);
      out_.redirect_location = std::move(location);
      return LevelEnd::done;
    }

    std::string path;
    if (target.starts_with('/'))
      path.assign(target);
    else
      prefix_relative(path, target);
    // Captures can put request text into the new path, so the host has to accept it before it
    // replaces the current one; a refusal fails the request.
    KESTRO_TRY(host_.check_path(path));
    const bool unchanged = path == out_.path && query == out_.query;
    out_.path = std::move(path);
    out_.query = std::move(query);
    // Tested before the new-pass decision, so END keeps the moved path without another walk; run()
    // then loads the chain again for its denial check.
    if (rule.end) {
      stop_ = true;
      return LevelEnd::next_level;
    }
    // A directory rule that maps a path to itself, such as a catch-all to "/index.php" when the
    // path is already that, must not start a pass, or it would repeat until the pass limit. Server
    // rules continue too, since compose_level decides on their new pass.
    if (server || unchanged) {
      if (rule.last) return LevelEnd::next_level;
      continue;
    }
    // A directory level moved the path or query: walk again, server rules included.
    include_server_ = site_.server_rewrites != nullptr;
    return LevelEnd::new_pass;
  }
  return LevelEnd::next_level;
}

}  // namespace

// One shared, constant list for all requests. A level with its own DirectoryIndex swaps the
// pointer in the outcome and leaves this list untouched.
const std::shared_ptr<const std::vector<std::string>>& default_directory_index() {
  static const std::shared_ptr<const std::vector<std::string>> names =
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"index.php", "index.html"});
  return names;
}

// `input` is taken by value because the engine moves the prior chain out of it. The site and host
// are only referenced and must live until the call returns.
Result<RewriteOutcome> apply_rewrite_rules(const RewriteSite& site, RewriteInput input, RewriteHost& host) {
  Engine engine(site, input, host);
  return engine.run();
}

}  // namespace kestro
