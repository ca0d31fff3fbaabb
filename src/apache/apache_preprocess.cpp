// Flattens an Apache-style configuration file and everything it includes into one list of
// directive lines: continuation lines joined, comments dropped, ${NAME} expanded, Define,
// UnDefine, Include, IncludeOptional and ServerRoot executed, IfDefine and IfModule evaluated.
// Every limit ends the whole import with an error; nothing is skipped silently.
#include <algorithm>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "apache/import_internal.hpp"
#include "apache/text.hpp"
#include "common/utf8.hpp"
#include "platform/platform.hpp"

namespace kestro {

namespace {

using apache_text::ascii_lower;

constexpr std::size_t max_file_read = 1048577;  // one byte past the total, so the total test fails
constexpr std::uint64_t max_total_bytes = 1048576;
constexpr std::uint64_t max_files = 128;
// Counts files being read at the same moment, so it bounds the nesting of Include, while max_files
// counts reads over the whole import.
constexpr std::size_t max_open_files = 8;
constexpr std::size_t max_lines = 8192;
constexpr std::size_t max_expanded_line = 65536;
constexpr std::size_t max_defines = 128;
constexpr std::size_t max_conditionals = 8;
constexpr std::size_t max_include_matches = 128;

std::string location(std::string_view file, std::uint64_t line) {
  return std::string(file) + ":" + std::to_string(line);
}

// 1 to 64 characters of A-Z, a-z, 0-9 and '_'.
bool valid_define_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// ${NAME} references replaced by their values (values are not expanded again).
Result<std::string> expand_defines(const ApachePreprocessState& state, std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  // Each round copies the literal text before the next "${" and then the value. With A set to x,
  // "p${A}q" is built as "p", "px" and "pxq"; the last round finds no reference and returns.
  while (true) {
    const std::size_t open = text.find("${", pos);
    out.append(text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos));
    // Tested before the return below, so a long line without any reference is bounded too.
    if (out.size() > max_expanded_line) return Error("expanded config line exceeds 64 KiB", ErrorKind::invalid_input);
    if (open == std::string_view::npos) return out;
    const std::size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) return Error("unclosed Define reference", ErrorKind::invalid_input);
    const auto found = state.defines.find(std::string(text.substr(open + 2, close - open - 2)));
    // A name defined without a value fails here just as an unknown one does, since there is no
    // text to put in its place.
    if (found == state.defines.end() || !found->second)
      return Error("undefined config value; use Define NAME VALUE", ErrorKind::invalid_input);
    out.append(*found->second);
    if (out.size() > max_expanded_line) return Error("expanded config line exceeds 64 KiB", ErrorKind::invalid_input);
    pos = close + 1;
  }
}

// The length of the UTF-8 character at the front of `text` (1 for a byte that starts none).
std::size_t char_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  // A lead below 0xC0 is ASCII or a stray continuation byte, and both count as one. The caller
  // must pass at least one byte, because text[0] is read unchecked.
  std::size_t n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  n = std::min(n, text.size());
  // A broken sequence counts as one byte, so the step never jumps over the start of another
  // character.
  for (std::size_t i = 1; i < n; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 1;
  return n;
}

// Whole-name match of a file-name pattern: '*' any run of characters, '?' one character, every
// other character itself (case-sensitive). Greedy with one back-up point, so linear-ish per name.
bool glob_matches(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // star is the pattern position just after the '*', and resume is where its run ends in the
      // name. The run starts out empty.
      star = ++p;
      resume = n;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      // Steps over a whole UTF-8 character, so '?' matches a two-byte letter once rather than half
      // of it.
      n += char_length(name.substr(n));
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last '*' takes one more character and matching restarts behind it. For
      // "*.conf" and "a.b.conf", resume moves from 0 to 3, where ".conf" fits the rest of the
      // name.
      p = star;
      resume += char_length(name.substr(resume));
      n = resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Leftover pattern other than '*' still needs a character, so "a?" does not match "a".
  return p == pattern.size();
}

// Also called inside false regions, so that each opener has a frame for its close to pop. The
// opener's name must be followed by exactly one word ending in '>'.
Status open_conditional(ApachePreprocessState& state, const std::vector<std::string>& words, const std::string& lower,
                        const ApacheLine& where) {
  if (words.size() != 2 || words[1].empty() || words[1].back() != '>' || state.conditionals.size() >= max_conditionals)
    return Error("invalid conditional section at " + location(where.file, where.line), ErrorKind::invalid_input);
  std::string argument = words[1];
  while (!argument.empty() && argument.back() == '>') argument.pop_back();
  bool active = false;
  std::string text = where.text;
  if (lower == "<ifdefine") {
    std::string_view name = argument;
    const bool negated = !name.empty() && name.front() == '!';
    if (negated) name.remove_prefix(1);
    if (!valid_define_name(name)) return Error("invalid IfDefine name", ErrorKind::invalid_input);
    // A name defined without a value counts as defined. For "!DEBUG" with DEBUG defined this is
    // true != true, so the section is inactive.
    active = state.defines.contains(std::string(name)) != negated;
    // The answer is written into the output as a module test that apache_module_known decides the
    // same way, because "core" is in its list. The emitted line then no longer depends on the
    // defines.
    text = active ? "<IfModule core>" : "<IfModule !core>";
  } else {
    active = apache_module_known(argument);
  }
  // active holds only this section's own answer; preprocess_line combines it with those of the
  // enclosing sections.
  state.conditionals.push_back({lower, active});
  state.lines.push_back({std::move(text), where.file, where.line});
  return ok();
}

Status close_conditional(ApachePreprocessState& state, const std::vector<std::string>& words, const std::string& lower,
                         const ApacheLine& where) {
  if (words.size() != 1) return Error("malformed conditional close", ErrorKind::invalid_input);
  if (state.conditionals.empty()) return Error("unmatched conditional close", ErrorKind::invalid_input);
  const ConditionalFrame frame = std::move(state.conditionals.back());
  state.conditionals.pop_back();
  // The opener is stored in lower case without '>', so "<ifdefine" becomes "</ifdefine>" here. An
  // IfModule close therefore cannot end an IfDefine.
  if (lower != "</" + frame.opener.substr(1) + ">")
    return Error("mismatched conditional close at " + location(where.file, where.line), ErrorKind::invalid_input);
  // IfDefine openers were emitted as IfModule, so both kinds need this same close in the output.
  state.lines.push_back({"</IfModule>", where.file, where.line});
  return ok();
}

Status include_files(ApachePreprocessState& state, const std::string& written, bool optional, const ApacheLine& where) {
  // A relative path starts from base_dir, which ServerRoot can change, and not from the directory
  // of the including file.
  const std::filesystem::path path(resolve_config_path(state.base_dir, written));
  const std::string last = path.filename().string();
  // A path ending in '/' has an empty last part and is refused here.
  if (last.empty() || last == "." || last == ".." || !is_valid_utf8(last))
    return Error("invalid Include path", ErrorKind::invalid_input);
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return Error("invalid Include parent", ErrorKind::invalid_input);
  if (parent.string().find_first_of("*?[") != std::string::npos || last.find_first_of("[]") != std::string::npos)
    return Error("Include directory wildcards/character classes are not yet supported at " +
                     location(where.file, where.line),
                 ErrorKind::unsupported);

  if (last.find_first_of("*?") == std::string::npos) {
    auto facts = path_facts(path.string());
    if (!facts) {
      // IncludeOptional forgives only a missing file; an error of another kind still ends the
      // import.
      if (optional && facts.error().kind() == ErrorKind::not_found) return ok();
      return std::move(facts).error();
    }
    return preprocess_apache_file(state, path.string());
  }

  std::vector<std::string> names;
  // Names are collected first and read after the listing ends, which lets them be sorted. The
  // 129th match is an error.
  Status listed = for_each_directory_entry(parent.string(), [&](std::string_view name) -> Status {
    if (!glob_matches(last, name)) return ok();
    if (names.size() >= max_include_matches) return Error("too many Include matches", ErrorKind::invalid_input);
    names.emplace_back(name);
    return ok();
  });
  if (!listed) {
    if (!(optional && listed.error().kind() == ErrorKind::not_found && names.empty())) return listed;
  }
  // Order matters because a Define in one file affects the files after it. Sorting makes it
  // independent of the listing order; it goes by bytes, so "10.conf" comes before "2.conf".
  std::sort(names.begin(), names.end());
  if (names.empty() && !optional)
    return Error("Include matched no files at " + location(where.file, where.line), ErrorKind::invalid_input);
  // optional has no say here: once a name has matched, a failure to read or process it ends the
  // import.
  for (const std::string& name : names) KESTRO_TRY(preprocess_apache_file(state, (parent / name).string()));
  return ok();
}

// Define, UnDefine, ServerRoot, Include and IncludeOptional in a true region.
Status execute_directive(ApachePreprocessState& state, const std::vector<std::string>& words, const std::string& lower,
                         const ApacheLine& where) {
  if (lower == "define") {
    if (state.defines.size() >= max_defines || !valid_define_name(words[1]))
      return Error("invalid or excessive Define at " + location(where.file, where.line), ErrorKind::invalid_input);
    // The line was expanded before it was split, so values are fixed at definition time. After
    // "Define A 1" and "Define B ${A}2", B stays "12" even if A changes later.
    state.defines[words[1]] = words.size() == 3 ? std::optional<std::string>(words[2]) : std::nullopt;
    return ok();
  }
  if (lower == "undefine") {
    if (!valid_define_name(words[1])) return Error("invalid UnDefine name", ErrorKind::invalid_input);
    state.defines.erase(words[1]);
    return ok();
  }
  if (lower == "serverroot") {
    // section_depth counts only Directory and VirtualHost, so a ServerRoot inside a true IfModule
    // or IfDefine is accepted.
    if (state.section_depth != 0 || state.server_root_seen)
      return Error("ServerRoot must appear once in global scope", ErrorKind::invalid_input);
    state.server_root_seen = true;
    // Affects relative Include paths from here on; files already read are not revisited.
    state.base_dir = resolve_config_path(state.base_dir, words[1]);
    auto facts = path_facts(state.base_dir);
    if (!facts || !S_ISDIR(facts->mode))
      return Error("ServerRoot must exist at " + location(where.file, where.line), ErrorKind::invalid_input);
    return ok();
  }
  // executed_here lets only the two Include forms reach this point, and its word count guarantees
  // that words[1] exists. words[0] keeps its written case, hence the case-insensitive compare.
  return include_files(state, words[1], apache_text::iequals(words[0], "IncludeOptional"), where);
}

// A directive with another number of words is not executed and goes into the output list like an
// ordinary line.
bool executed_here(const std::string& lower, std::size_t words) {
  if (lower == "define") return words == 2 || words == 3;
  return (lower == "undefine" || lower == "include" || lower == "includeoptional" || lower == "serverroot") &&
         words == 2;
}

// One logical line (trimmed, not a comment) of the file being read.
Status preprocess_line(ApachePreprocessState& state, ApacheLine where) {
  // Each call adds at most one line itself, and nested includes come back through this test, so
  // the list never grows past the limit.
  if (state.lines.size() >= max_lines)
    return Error("too many Apache configuration directives", ErrorKind::invalid_input);
  const bool false_region =
      std::any_of(state.conditionals.begin(), state.conditionals.end(), [](const auto& f) { return !f.active; });
  // Text in a false region stays unexpanded, so a reference to an undefined name there is no
  // error.
  if (!false_region) {
    auto expanded = expand_defines(state, where.text);
    if (!expanded) return std::move(expanded).error().context(location(where.file, where.line));
    where.text = std::move(*expanded);
  }
  auto split = split_directive_args(where.text);
  if (!split) return std::move(split).error().context(location(where.file, where.line));
  const std::vector<std::string>& words = *split;
  if (words.empty()) return ok();
  const std::string lower = ascii_lower(words[0]);

  // Handled before the false-region test so that nesting stays balanced: a section inside a false
  // one pushes its own frame, and its close does not pop the outer one.
  if (lower == "<ifmodule" || lower == "<ifdefine") return open_conditional(state, words, lower, where);
  if (lower == "</ifmodule>" || lower == "</ifdefine>") return close_conditional(state, words, lower, where);
  // Kept unexecuted; the false IfModule line around it is in the output as well.
  if (false_region) {
    state.lines.push_back(std::move(where));
    return ok();
  }
  // Placed after the false-region return, so sections that do not apply leave the depth alone. The
  // section lines themselves still go into the list below.
  if (lower == "<directory" || lower == "<virtualhost") ++state.section_depth;
  if ((lower == "</directory>" || lower == "</virtualhost>") && state.section_depth > 0) --state.section_depth;
  if (executed_here(lower, words.size())) return execute_directive(state, words, lower, where);
  state.lines.push_back(std::move(where));
  return ok();
}

}  // namespace

// Reduces the written forms to a bare name: "ssl_module" and "mod_ssl.c" both become "ssl". For
// "!mod_ssl.c" the name is known and negated, so the result is false.
bool apache_module_known(std::string_view name) {
  const bool negated = !name.empty() && name.front() == '!';
  while (!name.empty() && name.front() == '!') name.remove_prefix(1);
  while (name.starts_with("mod_")) name.remove_prefix(4);
  while (name.ends_with(".c")) name.remove_suffix(2);
  while (name.ends_with("_module")) name.remove_suffix(7);
  static constexpr std::string_view modules[] = {
      "dir",     "ssl",     "core",       "mime",       "proxy",      "lsapi",      "rewrite",      "headers",
      "expires", "authz_core", "auth_basic", "authn_file", "authz_host", "proxy_fcgi", "access_compat"};
  const bool known = std::find(std::begin(modules), std::end(modules), name) != std::end(modules);
  return known != negated;
}

// An absolute path ignores the base. The result is only joined, so ".." parts remain until
// preprocess_apache_file asks for the canonical path.
std::string resolve_config_path(std::string_view base, std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  return (std::filesystem::path(base) / std::filesystem::path(path)).string();
}

// Calls itself through preprocess_line, execute_directive and include_files, so an included file's
// lines land exactly where its Include stood.
Status preprocess_apache_file(ApachePreprocessState& state, const std::string& path) {
  auto canonical = canonical_path(path);
  if (!canonical) return std::move(canonical).error().context("cannot open included configuration");
  const std::string& file = *canonical;
  // Only files still being read are on the stack, so a file may be included twice in a row but not
  // from within itself. Each reading counts toward files_read and total_bytes.
  if (state.include_stack.size() >= max_open_files ||
      std::find(state.include_stack.begin(), state.include_stack.end(), file) != state.include_stack.end() ||
      state.files_read >= max_files)
    return Error("include recursion/depth/file limit exceeded", ErrorKind::invalid_input);

  // A directory, FIFO or device is refused at the open, which never blocks.
  FileHandle handle = KESTRO_TRY(open_file_for_reading(file));
  const std::string text = KESTRO_TRY(read_up_to(handle, max_file_read));
  // Released before any line is processed, so nested includes do not hold several files open.
  handle.reset();
  if (!is_valid_utf8(text)) return Error("stream did not contain valid UTF-8", ErrorKind::invalid_data);
  state.total_bytes += text.size();
  state.files_read += 1;
  if (state.total_bytes > max_total_bytes)
    return Error("Apache configuration exceeds 1 MiB total", ErrorKind::invalid_input);
  state.include_stack.push_back(file);

  std::string pending;
  bool continuing = false;
  std::uint64_t first_line = 0;
  std::uint64_t number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view physical;
    if (end == std::string::npos) {
      physical = std::string_view(text).substr(pos);
      pos = text.size();
    } else {
      physical = std::string_view(text).substr(pos, end - pos);
      // Must come before the backslash test, or a continuation in a file with CRLF line ends would
      // go unnoticed.
      if (!physical.empty() && physical.back() == '\r') physical.remove_suffix(1);
      pos = end + 1;
    }
    ++number;
    // Errors in a joined line are reported at the line where it began.
    if (!continuing) first_line = number;
    if (!physical.empty() && physical.back() == '\\') {
      pending.append(physical.substr(0, physical.size() - 1));
      // The space keeps words on two physical lines from running together.
      pending.push_back(' ');
      continuing = true;
      continue;
    }
    pending.append(physical);
    continuing = false;
    const std::string_view logical = trim_unicode_whitespace(pending);
    // Tested on the joined text, so a comment line ending in a backslash takes the next line with
    // it.
    if (!logical.empty() && logical.front() != '#')
      KESTRO_TRY(preprocess_line(state, ApacheLine{std::string(logical), file, first_line}));
    // logical is a view into pending, so clearing has to wait until the line has been processed.
    pending.clear();
  }
  if (continuing) return Error("unterminated continuation at " + file, ErrorKind::invalid_input);
  // Error returns skip this pop, so a state that has failed must not be used for another file.
  state.include_stack.pop_back();
  return ok();
}

}  // namespace kestro
