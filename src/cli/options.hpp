// The option table of kestrohttp and the parser that turns the process arguments into `Cli`.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/cli.hpp"
#include "common/version.hpp"

namespace kestro {

enum class OptionKind {
  flag,           // no value; present or absent
  path,           // one value, taken unchanged
  text,           // one value, valid UTF-8
  choice,         // one value out of a fixed list of words
  optional_text,  // zero or one value
  path_list,      // repeatable path
  text_list,      // repeatable text
};

// One option of the command line. `id` is the long name with '_' for '-', and the upper-case id is
// the value name shown in the help.
struct OptionDef {
  std::string_view id;
  char short_name = 0;
  OptionKind kind = OptionKind::flag;
  std::string_view default_value{};  // empty: none
  std::vector<std::string_view> choices{};
  std::vector<std::string_view> requires_{};  // ids that must be given as well
  std::vector<std::string_view> conflicts{};  // ids that must not be given as well (both ways)
  std::string_view help{};
  bool hidden = false;
};

// The 45 options, in the order of definition, help and `Cli`.
const std::vector<OptionDef>& option_table();

// "--check-update" for "check_update".
std::string long_option_name(std::string_view id);

inline constexpr std::string_view kCommandName = "kestrohttp";

// --config is needed unless one of these is given.
inline constexpr std::string_view kConfigOptionalWith[] = {"check_htaccess", "doctor_php",  "check_update",
                                                           "install_php",    "kestrocache", "internal_update_job"};

// How a parse ended when it produced no `Cli`: help or version (status 0, text for standard
// output) or a usage error (status 2, text for standard error).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses `args` (args[0] is the program path) without printing or exiting.
std::variant<Cli, ParseExit> parse_cli(std::span<const std::string> args);

// Parses `args`; on a usage error, help or version prints the text and ends the process.
Cli parse_command_line(std::span<const std::string> args);

// The generated help text.
std::string help_text();

}  // namespace kestro
