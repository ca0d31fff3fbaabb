// AllowOverride and AllowOverrideList: what the access files below an imported Directory section
// may say, parsed from the section and checked for every line of those files.
#include <algorithm>

#include "apache/apache.hpp"
#include "apache/text.hpp"

namespace kestro {

namespace at = apache_text;

namespace {

// Spelled in lower case because parse_allow_override lowers its words before the lookup; an entry
// with a capital would never match.
constexpr std::string_view option_names[] = {"indexes", "execcgi", "includes", "multiviews", "followsymlinks"};

bool is_option_name(std::string_view name) {
  return std::find(std::begin(option_names), std::end(option_names), name) != std::end(option_names);
}

// Gives the name lists the order that contains_sorted relies on and drops duplicates: std::unique
// removes only adjacent equals, so the sort has to come first.
void sort_unique(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

// A binary search, so `names` must be in ascending byte order and `name` in the same lower case;
// an unsorted list could miss a name it holds.
bool contains_sorted(const std::vector<std::string>& names, std::string_view name) {
  return std::binary_search(names.begin(), names.end(), name, std::less<>());
}

}  // namespace

// The lookup is exact, so the caller passes the name in lower case. Sections that take an argument
// are listed without the closing bracket, as the first word of a line such as <Files "x"> is just
// "<files". A result of 0 means known but tied to no class, while nullopt means not known at all;
// callers must keep the two apart.
std::optional<std::uint8_t> override_class_of(std::string_view name) {
  struct Entry {
    std::string_view name;
    std::uint8_t classes;
  };
  static constexpr Entry table[] = {
      {"authtype", OverrideClasses::auth_config},
      {"authname", OverrideClasses::auth_config},
      {"authuserfile", OverrideClasses::auth_config},
      {"authbasicprovider", OverrideClasses::auth_config},
      {"require", OverrideClasses::auth_config},
      {"cgipassauth", OverrideClasses::auth_config},
      {"<requireall>", OverrideClasses::auth_config},
      {"<requireany>", OverrideClasses::auth_config},
      {"redirect", OverrideClasses::file_info},
      {"redirectmatch", OverrideClasses::file_info},
      {"setenv", OverrideClasses::file_info},
      {"unsetenv", OverrideClasses::file_info},
      {"header", OverrideClasses::file_info},
      {"errordocument", OverrideClasses::file_info},
      {"addtype", OverrideClasses::file_info},
      {"addcharset", OverrideClasses::file_info},
      {"adddefaultcharset", OverrideClasses::file_info},
      {"acceptpathinfo", OverrideClasses::file_info},
      {"rewriteengine", OverrideClasses::file_info},
      {"rewritebase", OverrideClasses::file_info},
      {"rewriteoptions", OverrideClasses::file_info},
      {"rewritecond", OverrideClasses::file_info},
      {"rewriterule", OverrideClasses::file_info},
      {"directoryindex", OverrideClasses::indexes},
      {"expiresactive", OverrideClasses::indexes},
      {"expiresdefault", OverrideClasses::indexes},
      {"expiresbytype", OverrideClasses::indexes},
      {"order", OverrideClasses::limit},
      {"allow", OverrideClasses::limit},
      {"deny", OverrideClasses::limit},
      {"options", OverrideClasses::options_class},
      {"<files", 0},
      {"<filesmatch", 0},
      {"<ifmodule", 0},
  };
  for (const Entry& e : table)
    if (e.name == name) return e.classes;
  return std::nullopt;
}

// None and All count only as the sole word; next to another class they reach the final else and
// fail. Other words add up, so "AuthConfig Limit" yields both bits.
Result<OverrideClasses> parse_allow_override(const std::vector<std::string>& words) {
  if (words.empty()) return Error("AllowOverride needs classes", ErrorKind::invalid_input);
  OverrideClasses result;
  if (words.size() == 1 && at::iequals(words[0], "none")) return result;
  if (words.size() == 1 && at::iequals(words[0], "all")) {
    result.classes = OverrideClasses::all;
    return result;
  }
  for (const std::string& word : words) {
    const std::string lower = at::ascii_lower(word);
    if (lower == "authconfig") {
      result.classes |= OverrideClasses::auth_config;
    } else if (lower == "fileinfo") {
      result.classes |= OverrideClasses::file_info;
    } else if (lower == "indexes") {
      result.classes |= OverrideClasses::indexes;
    } else if (lower == "limit") {
      result.classes |= OverrideClasses::limit;
    } else if (lower == "options") {
      result.classes |= OverrideClasses::options_class;
      // Plain Options lifts an earlier Options= restriction. Between the two forms the later word
      // decides, since Options= sets the list anew.
      result.options.reset();
    } else if (at::starts_with(lower, "options=")) {
      result.classes |= OverrideClasses::options_class;
      std::vector<std::string> names;
      const std::string_view list = std::string_view(lower).substr(8);
      std::size_t start = 0;
      // Splits at commas: for "options=indexes,multiviews" the first comma is at 7, giving
      // "indexes", then start becomes 8 and the rest is the last item. An empty item, as in
      // "options=" or "a,,b", is no option name and is refused.
      while (true) {
        const std::size_t comma = list.find(',', start);
        const std::string_view item = list.substr(start, comma == std::string_view::npos ? comma : comma - start);
        if (!is_option_name(item)) return Error("unsupported Options override name", ErrorKind::invalid_input);
        names.emplace_back(item);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      sort_unique(names);
      result.options = std::move(names);
    } else {
      return Error("unsupported/mixed AllowOverride class; Nonfatal modes are not enabled", ErrorKind::invalid_input);
    }
  }
  return result;
}

// None alone gives an empty list. The limit of 64 applies to the words as written, before
// duplicates are dropped, and the result is sorted as check_override needs it.
Result<std::vector<std::string>> parse_allow_override_list(const std::vector<std::string>& words) {
  if (words.size() == 1 && at::iequals(words[0], "none")) return std::vector<std::string>{};
  if (words.empty() || words.size() > 64)
    return Error("AllowOverrideList needs 1..64 supported directives", ErrorKind::invalid_input);
  std::vector<std::string> names;
  for (const std::string& word : words) {
    std::string lower = at::ascii_lower(word);
    // Tests for presence, not value: "<files" has class 0 and may still be listed.
    if (!override_class_of(lower))
      return Error("AllowOverrideList contains an unsupported directive: " + word, ErrorKind::invalid_input);
    names.push_back(std::move(lower));
  }
  sort_unique(names);
  return names;
}

// A directive passes when the list names it or when one of its classes is allowed. `name` is in
// lower case and context.list sorted; `tokens` holds the line as written, with the directive
// first.
Status check_override(const OverrideContext& context, std::string_view name, const std::vector<std::string>& tokens) {
  // Closing tags pass, since the opening line has had its own check.
  if (name.size() >= 2 && at::starts_with(name, "</")) return ok();
  const std::string_view written = tokens.empty() ? name : std::string_view(tokens.front());
  if (!contains_sorted(context.list, name)) {
    const std::optional<std::uint8_t> classes = override_class_of(name);
    // Class 0 widens to all bits, so "<files" passes as soon as one class is allowed and fails
    // under None. An unknown name gets no bits and always fails here.
    const std::uint8_t bits = classes ? (*classes == 0 ? OverrideClasses::all : *classes) : 0;
    if ((bits & context.classes.classes) == 0)
      return Error("directive " + std::string(written) + " is not permitted by AllowOverride/AllowOverrideList",
                   ErrorKind::invalid_input);
  }
  // Applies even where the list admitted the directive, because the restriction concerns the
  // arguments.
  if (name == "options" && context.classes.options) {
    for (std::size_t i = 1; i < tokens.size(); ++i) {
      const std::string lower = at::ascii_lower(tokens[i]);
      if (lower == "none") continue;
      // Strips the sign, so "+Indexes" and "-Indexes" both look up "indexes". A bare "+" leaves an
      // empty name, which the parsed list cannot hold.
      const std::size_t first = lower.find_first_not_of("+-");
      const std::string_view bare = first == std::string::npos ? std::string_view() : std::string_view(lower).substr(first);
      if (!contains_sorted(*context.classes.options, bare))
        return Error("Options may not enable " + tokens[i] + " in this directory", ErrorKind::invalid_input);
    }
  }
  return ok();
}

}  // namespace kestro
