// Diagnostic runs of a PHP executable and the readers of what it prints: the "-v" banner, the
// "-m" module list and single "key => value" lines of "-i"; and the module lists of a site profile.
#include <unistd.h>

#include <algorithm>

#include "common/ascii_text.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "config/config.hpp"
#include "php_setup/php_setup.hpp"
#include "platform/child_process.hpp"

namespace kestro::php_setup {

namespace {

// These four limits are inclusive: each is compared with ">", so a value exactly at the limit
// passes.
constexpr std::size_t kMaxVersionWord = 64;
constexpr std::size_t kMaxModuleName = 80;
constexpr std::size_t kMaxModules = 256;
constexpr std::size_t kMaxPhpinfoValue = 4096;

// This process's environment, handed on unchanged: the doctor reports PHP as it normally runs.
std::vector<std::string> inherited_environment() {
  std::vector<std::string> out;
  // The list ends at a null entry, and a null `environ` gives an empty result.
  for (char** entry = environ; entry && *entry; ++entry) out.emplace_back(*entry);
  return out;
}

// Calls `visit` for each line of `text`: split at line feeds, without a carriage return just
// before one; a last line without a line feed counts.
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A carriage return at the very end of the text, with no line feed after it, stays part of the
    // line.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The visitor returns false to stop early; the readers below use this to end at their first
    // match or at an error.
    if (!visit(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The pieces of `text` between runs of Unicode white space.
std::vector<std::string_view> unicode_words(std::string_view text) {
  // The words are views into `text`, so they are valid only as long as its storage is.
  std::vector<std::string_view> words;
  std::size_t start = 0, at = 0;
  while (at < text.size()) {
    // A continuation byte never begins white space, so stepping one byte at a time is safe.
    const std::size_t space = unicode_space_length(text.substr(at));
    if (space == 0) {
      ++at;
      continue;
    }
    // The test drops empty pieces between adjacent spaces: "PHP  8.3.1" gives two words, because
    // at the second space `at` equals `start`.
    if (at > start) words.push_back(text.substr(start, at - start));
    at += space;
    start = at;
  }
  if (at > start) words.push_back(text.substr(start, at - start));
  return words;
}

bool ascii_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks the length, two dots and the digits before each. What follows the second dot is left
// open, so "8.4.0-dev" passes: its dots are at 1 and 3, and "8" and "4" are tested.
// parse_exact_php_version would refuse it.
bool well_formed_version(std::string_view word) {
  if (word.size() > kMaxVersionWord) return false;
  const std::size_t first = word.find('.');
  if (first == std::string_view::npos) return false;
  const std::size_t second = word.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  return ascii_digits(word.substr(0, first)) && ascii_digits(word.substr(first + 1, second - first - 1));
}

// The length is in bytes, which equals characters here because only ASCII is accepted. Inner
// spaces are allowed for names such as "Zend OPcache".
bool valid_module_entry(std::string_view entry) {
  if (entry.size() > kMaxModuleName) return false;
  return std::all_of(entry.begin(), entry.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '_';
  });
}

Error diagnostic_error(std::string message) {
  return Error(std::move(message), ErrorKind::invalid_data);
}

}  // namespace

// Runs the binary with a single argument and returns its standard output. The result is judged in
// a fixed order: time limit, size of either stream, exit status, then UTF-8, so the first that
// fails names the error.
Result<std::string> run_php_diagnostic_command(const std::string& binary, const std::string& argument) {
  platform::ChildSpec spec;
  spec.program = binary;
  spec.args = {argument};
  spec.environment = inherited_environment();
  auto started = platform::spawn_child(spec);
  if (!started) return std::move(started).error().context("cannot execute PHP binary");
  // The child is moved out of the result into a local that lives until the function returns, past
  // the collection that uses it.
  platform::ChildProcess child = std::move(*started);

  // Reads one byte past the cap, so that a longer stream is told from one that fits. The child's
  // process group is killed and reaped when the collection ends, whichever way it ends.
  const platform::BoundedRunLimits limits{kDiagnosticTimeLimit, kDiagnosticOutputCap + 1};
  platform::BoundedRunResult run = KESTRO_TRY(platform::collect_bounded(child, std::nullopt, limits));
  if (run.timed_out) return Error("PHP diagnostic command exceeded two seconds", ErrorKind::timed_out);
  if (run.out.size() > kDiagnosticOutputCap || run.err.size() > kDiagnosticOutputCap)
    return diagnostic_error("PHP diagnostic output exceeded 128 KiB");
  // Text on standard error alone does not fail this run, unlike run_pinned_php_within. The signal
  // is looked at first, so a killed child is reported by its signal and not by an exit code.
  if (run.signal != 0 || run.exit_code != 0) {
    const std::string status =
        run.signal != 0 ? "signal: " + std::to_string(run.signal) : "exit code: " + std::to_string(run.exit_code);
    return Error("PHP diagnostic command exited unsuccessfully (" + status + ")");
  }
  if (auto invalid = utf8_error(run.out))
    return Error(invalid->message(), ErrorKind::invalid_data).context("PHP diagnostic output is not UTF-8");
  return std::move(run.out);
}

// Reads the version and SAPI from the first line beginning "PHP ", and copies both, so the result
// does not depend on `output`.
Result<PhpVersionBanner> parse_php_version_banner(std::string_view output) {
  std::optional<std::string_view> banner;
  for_each_line(output, [&](std::string_view line) {
    if (line.substr(0, 4) == "PHP ") banner = line;
    // Goes on until a banner is found, so lines printed before it are skipped and later "PHP "
    // lines cannot replace it.
    return !banner;
  });
  if (!banner) return diagnostic_error("not a PHP version response");
  const std::vector<std::string_view> words = unicode_words(*banner);
  if (words.size() < 2) return diagnostic_error("missing PHP version");
  const std::string_view version = words[1];
  if (!well_formed_version(version)) return diagnostic_error("malformed PHP version");
  const std::size_t open = banner->find('(');
  // A missing "(" carries npos into `close`, so one test below covers both missing brackets. In
  // "PHP 8.3.1 (cli) (built" the brackets are at 10 and 14, which leaves the three characters
  // "cli".
  const std::size_t close = open == std::string_view::npos ? open : banner->find(')', open + 1);
  if (close == std::string_view::npos) return diagnostic_error("missing PHP SAPI");
  const std::string_view sapi = banner->substr(open + 1, close - open - 1);
  // The match is exact, including letter case; any other SAPI is refused even when the version was
  // good.
  if (sapi != "cli" && sapi != "cgi-fcgi" && sapi != "fpm-fcgi" && sapi != "litespeed")
    return diagnostic_error("unsupported PHP SAPI");
  return PhpVersionBanner{std::string(version), std::string(sapi)};
}

// Goes over the output twice: once to see that the header exists, then to collect the names. This
// keeps a missing header and an empty list apart as two errors.
Result<std::vector<std::string>> parse_module_inventory(std::string_view output) {
  bool found = false;
  for_each_line(output, [&](std::string_view line) {
    // Overwritten for each line, but the walk stops at the first match, so true survives to the
    // test below.
    found = trim_unicode_whitespace(line) == "[PHP Modules]";
    return !found;
  });
  if (!found) return diagnostic_error("runtime did not return a PHP module inventory");

  std::vector<std::string> modules;
  bool inside = false;
  // The visitor can only say stop or go on, so it leaves its error here for the function to return
  // after the walk.
  Status failure = ok();
  for_each_line(output, [&](std::string_view raw) {
    const std::string_view line = trim_unicode_whitespace(raw);
    if (!inside) {
      // The header line switches collecting on and is not itself an entry. A second such line
      // would be refused, since brackets are not allowed in a name.
      inside = line == "[PHP Modules]";
      return true;
    }
    // Ends the list; without this line every entry to the end of the output is collected.
    if (line == "[Zend Modules]") return false;
    if (line.empty()) return true;
    if (!valid_module_entry(line)) {
      failure = diagnostic_error("invalid module inventory entry");
      return false;
    }
    modules.emplace_back(line);
    // Tested after the entry is added: the 256th is accepted and the 257th fails the whole
    // inventory.
    if (modules.size() > kMaxModules) {
      failure = diagnostic_error("too many PHP modules");
      return false;
    }
    return true;
  });
  if (!failure) return std::move(failure).error();
  if (modules.empty()) return diagnostic_error("empty PHP module inventory");
  return modules;
}

// Returns the value of the first usable line whose key matches exactly, without trimming, or
// nothing.
std::optional<std::string> find_phpinfo_value(std::string_view output, std::string_view key) {
  std::optional<std::string> value;
  for_each_line(output, [&](std::string_view line) {
    const std::size_t arrow = line.find(" => ");
    if (arrow == std::string_view::npos || line.substr(0, arrow) != key) return true;
    // Split at the first arrow only, so a row "key => a => b" yields "a => b" with both columns.
    const std::string_view candidate = line.substr(arrow + 4);
    // An overlong value or one with "<" does not end the search; a later line with the same key
    // may still supply the value.
    if (candidate.size() > kMaxPhpinfoValue || candidate.find('<') != std::string_view::npos) return true;
    value.emplace(candidate);
    return false;
  });
  return value;
}

std::vector<std::string> wordpress_php_modules() {
  return {"curl", "dom", "fileinfo", "mbstring", "mysqli", "openssl", "xml", "zip"};
}

// The "wordpress" profile takes its fixed set plus the explicit names. Another profile takes the
// explicit names alone, or the default set when there are none.
std::vector<std::string> required_php_modules(std::string_view profile,
                                              const std::vector<std::string>& explicit_modules) {
  std::vector<std::string> names;
  if (profile == "wordpress") {
    names = wordpress_php_modules();
  } else if (explicit_modules.empty()) {
    names = default_required_modules();
  }
  names.insert(names.end(), explicit_modules.begin(), explicit_modules.end());
  // Lower case must come before sorting, and sorting before unique, which removes only adjacent
  // equals; so "cURL" and "curl" end up as one entry.
  for (std::string& name : names) name = ascii_lower(name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Keeps the order and spelling of `required`. Case is ignored in the comparison, so a required
// "pdo" is met by "PDO" in the inventory, and an empty inventory returns every required name.
std::vector<std::string> missing_modules(const std::vector<std::string>& required,
                                         const std::vector<std::string>& inventory) {
  std::vector<std::string> missing;
  for (const std::string& name : required) {
    const bool present = std::any_of(inventory.begin(), inventory.end(),
                                     [&](const std::string& module) { return text::iequals(module, name); });
    if (!present) missing.push_back(name);
  }
  return missing;
}

}  // namespace kestro::php_setup
