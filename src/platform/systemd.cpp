// Linux back end of the systemd layer: unit files, bounded systemctl runs and their output.
#include "platform/systemd.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/text.hpp"
#include "platform/child_process.hpp"
#include "platform/platform.hpp"
#include "platform/systemd_paths.hpp"

namespace kestro::platform {

namespace {

using namespace std::chrono_literals;

// 1,048,576, the capture limit run_bounded() sets for each program run here, useradd as well as
// systemctl.
constexpr std::size_t kMaxSystemctlOutput = 1 << 20;

// Compares ranges directly instead of calling isalnum(), whose answer depends on the locale and
// which is undefined for negative char values.
bool is_ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_section_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (char c : name)
    if (!is_ascii_alnum(c)) return false;
  return true;
}

bool is_setting_key(std::string_view key) noexcept {
  if (key.empty()) return false;
  for (char c : key)
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  return true;
}

Result<DirectoryHandle> open_unit_directory(UnitScope scope) {
  const std::string directory = KESTRO_TRY(unit_directory(scope));
  return open_directory_following(directory);
}

// The name is joined to the unit directory, so a slash or ".." could lead out of it, and an
// embedded NUL would cut the name short once it is passed on as a C string.
Status check_unit_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return Error("invalid unit file name", ErrorKind::invalid_input);
  return ok();
}

// Builds the command for error messages only. The arguments are joined by plain spaces without
// quoting, so the text must not be run; run_systemctl() passes the arguments as separate strings.
std::string command_text(UnitScope scope, std::span<const std::string> args) {
  std::string text = "systemctl";
  if (scope == UnitScope::user) text += " --user";
  for (const std::string& arg : args) {
    text += ' ';
    text += arg;
  }
  return text;
}

// The fixed environment and working directory of the programs this layer runs.
const std::vector<std::string>& fixed_environment() {
  // Built on the first call and shared from then on. Callers copy it into their ChildSpec, so the
  // variable run_systemctl() appends for user units stays out of the shared list.
  static const std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
  return environment;
}

// Starts the child in "/" and collects its output under the time and capture limits, with no input
// given. A child that fails is not an error here: its status, signal or timeout is in the result,
// and check_run() turns that into a Status.
Result<BoundedRunResult> run_bounded(ChildSpec spec, std::chrono::milliseconds timeout) {
  const DirectoryHandle root = KESTRO_TRY(open_directory("/"));
  // The spec holds only a pointer, so `root` has to stay alive in this function until the child
  // has been spawned.
  spec.working_directory = &root;
  ChildProcess child = KESTRO_TRY(spawn_child(spec));
  BoundedRunLimits limits;
  limits.timeout = timeout;
  limits.max_capture = kMaxSystemctlOutput;
  return collect_bounded(child, std::nullopt, limits);
}

// Success for a run that ended with status 0; otherwise how `command` ended, with its standard
// error.
Status check_run(const std::string& command, bool timed_out, int exit_code, int signal, std::string_view err,
                 std::chrono::milliseconds timeout) {
  if (!timed_out && exit_code == 0) return ok();
  if (timed_out) {
    // Whole seconds, rounded down: a limit of 1500 ms is reported as 1 seconds.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return Error(command + " did not finish within " + std::to_string(seconds) + " seconds", ErrorKind::timed_out);
  }
  // A signal takes precedence over the exit status in the message, which then reads, for example,
  // "systemctl start a.service exited with status 5: " followed by the error output. Trailing
  // newlines are dropped before escaping so that they do not appear in the message as escapes.
  std::string message = signal != 0 ? command + " was ended by signal " + std::to_string(signal)
                                    : command + " exited with status " + std::to_string(exit_code);
  while (!err.empty() && err.back() == '\n') err.remove_suffix(1);
  if (!err.empty()) message += ": " + escape_control_characters(err);
  return Error(std::move(message));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string_view systemctl_program() noexcept {
  return systemd_paths::kSystemctl;
}

std::string_view useradd_program() noexcept {
  return systemd_paths::kUseradd;
}

bool systemd_stand_in_build() noexcept {
  return systemd_paths::kStandIn;
}

// Tries the sources in order: the fixed directory for the scope, then XDG_CONFIG_HOME, then HOME,
// then the user database. Relative values in the environment are passed over, because the result
// would depend on the current directory. With HOME=/home/a and no XDG_CONFIG_HOME the result is
// /home/a/.config/systemd/user.
Result<std::string> unit_directory(UnitScope scope) {
  if (scope == UnitScope::system) return std::string(systemd_paths::kSystemUnitDirectory);
  if (!systemd_paths::kUserUnitDirectory.empty()) return std::string(systemd_paths::kUserUnitDirectory);
  // The directory systemd's user manager reads its units from.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
    return std::string(config) + "/systemd/user";
  std::string home;
  if (const char* value = std::getenv("HOME"); value && value[0] == '/') {
    home = value;
  } else {
    // The strings in `entry` point into `buffer`, so the home directory is copied to `home` before
    // the buffer goes out of scope. The effective user is looked up, the same one run_systemctl()
    // names in XDG_RUNTIME_DIR.
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
      home = found->pw_dir;
  }
  if (home.empty()) return Error("no home directory for user units", ErrorKind::not_found);
  return home + "/.config/systemd/user";
}

bool systemd_booted() noexcept {
  if (systemd_paths::kStandIn) return true;
  // sd_booted() returns a negative number on an error, which counts as not booted.
  return ::sd_booted() > 0;
}

// Reading needs only a running systemd; with `change` the effective user must also be root,
// otherwise the error is EPERM. The absence of systemd is reported first, since becoming root
// would not help there.
Status check_service_manager_access(bool change) {
  if (!systemd_booted()) return Error("systemd is not the service manager of this system", ErrorKind::unsupported);
  if (change && ::geteuid() != 0) return Error::from_errno(EPERM);
  return ok();
}

// ---------------------------------------------------------------------------------------------

Result<std::string> unit_text(std::span<const UnitSection> sections) {
  // Sections are separated by an empty line: Unit with Description=a, then an empty Service, gives
  // the lines "[Unit]", "Description=a", "", "[Service]". One invalid name, key or value fails the
  // whole text, so no partial unit is returned.
  std::string text;
  for (const UnitSection& section : sections) {
    if (!is_section_name(section.name))
      return Error("invalid unit setting [" + escape_control_characters(section.name) + "]", ErrorKind::invalid_input);
    if (!text.empty()) text += '\n';
    text += '[';
    text += section.name;
    text += "]\n";
    for (const UnitSetting& setting : section.settings) {
      // A line break in a value would let it start a setting or section of its own, and a
      // backslash at its end would make systemd join the following line to it.
      if (!is_setting_key(setting.key) || has_control_character(setting.value) ||
          (!setting.value.empty() && setting.value.back() == '\\'))
        return Error("invalid unit setting " + escape_control_characters(setting.key), ErrorKind::invalid_input);
      text += setting.key;
      text += '=';
      text += setting.value;
      text += '\n';
    }
  }
  return text;
}

// Returns the settings of `section` in file order. Repeated keys and empty values are kept, and a
// section that appears more than once contributes each time, so the caller decides what a
// repetition means.
std::vector<UnitSetting> unit_file_settings(std::string_view text, std::string_view section) {
  const auto trim = [](std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.remove_suffix(1);
    return value;
  };
  std::vector<UnitSetting> settings;
  std::string current;
  // Gathers one logical line, which can span several physical ones; it is cleared only after a
  // complete line has been handled.
  std::string line;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    line += text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // A continued line gets a space in place of its backslash, so "ExecStart=a\" followed by "b"
    // is read as "ExecStart=a b". On the last line nothing follows to join, and the backslash
    // stays in the text.
    if (!line.empty() && line.back() == '\\' && !text.empty()) {
      line.back() = ' ';
      continue;
    }
    const std::string_view stripped = trim(line);
    if (stripped.empty() || stripped.front() == '#' || stripped.front() == ';') {
      // A comment ends here.
    } else if (stripped.front() == '[') {
      // A header without its closing bracket leaves no current section, so the settings under it
      // are not credited to the section before.
      current = stripped.size() >= 2 && stripped.back() == ']'
                    ? std::string(trim(stripped.substr(1, stripped.size() - 2)))
                    : std::string();
    } else if (const std::size_t equals = stripped.find('='); current == section && equals != std::string_view::npos) {
      // Split at the first equals sign only: "Environment=A=1" gives the key Environment and the
      // value A=1.
      settings.push_back(
          {std::string(trim(stripped.substr(0, equals))), std::string(trim(stripped.substr(equals + 1)))});
    }
    line.clear();
  }
  return settings;
}

// Writes one argument so that systemd passes it on literally. Quotes and backslashes are escaped,
// while percent and dollar signs are doubled because systemd would otherwise expand specifiers and
// variables: 50%$x becomes "50%%$$x". An empty argument becomes a pair of quotes and so still
// counts as an argument.
std::string quote_exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    switch (c) {
      case '\\':
      case '"':
        quoted += '\\';
        quoted += c;
        break;
      case '%':
        quoted += "%%";
        break;
      case '$':
        quoted += "$$";
        break;
      default:
        quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

// Applies to the executable alone. Later arguments may hold these characters, since
// quote_exec_argument() writes them in a form systemd reads back; a percent sign is accepted in
// the path as well and is doubled there.
Status check_exec_path(std::string_view path) {
  if (path.find_first_of("\\\"'$") != std::string_view::npos)
    return Error("systemd cannot run an executable whose path holds a backslash, quote or dollar sign",
                 ErrorKind::invalid_input);
  return ok();
}

Result<std::string> exec_command_line(std::span<const std::string> argv) {
  if (argv.empty()) return Error("ExecStart needs an executable", ErrorKind::invalid_input);
  // All arguments are checked before any text is built; quote_exec_argument() passes control
  // characters through unchanged, so a line break has to be stopped here.
  for (const std::string& argument : argv)
    if (has_control_character(argument))
      return Error("ExecStart argument contains a control character", ErrorKind::invalid_input);
  KESTRO_TRY(check_exec_path(argv.front()));
  std::string line;
  for (const std::string& argument : argv) {
    if (!line.empty()) line += ' ';
    line += quote_exec_argument(argument);
  }
  return line;
}

Result<std::string> unit_file_path(UnitScope scope, std::string_view name) {
  KESTRO_TRY(check_unit_file_name(name));
  return KESTRO_TRY(unit_directory(scope)) + "/" + std::string(name);
}

// The returned identity can be kept and given to remove_unit_file() later, which then removes the
// name only if it still refers to this file.
Result<FileIdentity> create_unit_file(UnitScope scope, std::string_view name, std::string_view text) {
  KESTRO_TRY(check_unit_file_name(name));
  const DirectoryHandle directory = KESTRO_TRY(open_unit_directory(scope));
  return create_new_file_at(directory, name, text, 0644);
}

Result<FileHandle> open_unit_file(UnitScope scope, std::string_view name) {
  KESTRO_TRY(check_unit_file_name(name));
  const DirectoryHandle directory = KESTRO_TRY(open_unit_directory(scope));
  FileHandle file = KESTRO_TRY(open_file_at(directory, name));
  // Checked on the opened handle rather than by name, so the answer is about the very file that is
  // returned, even if the name is replaced meanwhile.
  const FileFacts facts = KESTRO_TRY(file_facts(file));
  if (facts.kind != FileKind::regular)
    return Error("unit file " + std::string(name) + " is not a regular file", ErrorKind::invalid_input);
  return file;
}

// Without `expected` the file is removed by name alone. With it, device and inode numbers must
// both match, because an inode number is unique only within its file system.
Status remove_unit_file(UnitScope scope, std::string_view name, std::optional<FileIdentity> expected) {
  KESTRO_TRY(check_unit_file_name(name));
  const DirectoryHandle directory = KESTRO_TRY(open_unit_directory(scope));
  if (expected) {
    struct stat st {};
    // Symbolic links are not followed: a link put in the unit's place is examined as a link and
    // refused as not regular, even when it points to the expected file.
    if (::fstatat(directory.fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return Error::last_os_error();
    const FileIdentity found{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    if (!S_ISREG(st.st_mode) || found != *expected)
      return Error("unit file " + std::string(name) + " is no longer the file written by this program",
                   ErrorKind::invalid_input);
  }
  return remove_file_at(directory, name);
}

// ---------------------------------------------------------------------------------------------

Result<bool> ensure_system_user(std::string_view name, std::chrono::milliseconds timeout) {
  // Returns false when the user already exists and true when this call created it; a failed or
  // timed-out useradd is an error.
  const std::string user(name);
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  int looked_up;
  // getpwnam_r() returns its error number instead of setting errno, and a return of 0 with `found`
  // still null means there is no such user.
  while ((looked_up = ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found)) == EINTR) {
  }
  if (looked_up == 0 && found) return false;
  // Not there (0 with no entry, or ENOENT and friends from some databases): make it.
  ChildSpec spec;
  spec.program = std::string(useradd_program());
  // The "--" ends the options, so a name starting with a dash is taken as the user name and not as
  // an option.
  spec.args = {"--system", "--user-group",      "--no-create-home", "--home-dir",         "/nonexistent",
               "--shell",  "/usr/sbin/nologin", "--comment",        "KestroHTTP service", "--",
               user};
  spec.environment = fixed_environment();
  const BoundedRunResult run = KESTRO_TRY(run_bounded(std::move(spec), timeout));
  KESTRO_TRY(check_run("useradd --system " + user, run.timed_out, run.exit_code, run.signal, run.err, timeout));
  return true;
}

// ---------------------------------------------------------------------------------------------

Result<SystemctlRun> run_systemctl(UnitScope scope, std::span<const std::string> args,
                                   std::chrono::milliseconds timeout) {
  // An error from here means the program could not be started or its output not collected. A
  // nonzero exit, a signal or a timeout comes back as a SystemctlRun, so callers can treat a
  // particular status as an answer; check_systemctl_run() is for those that cannot.
  ChildSpec spec;
  spec.program = std::string(systemctl_program());
  if (scope == UnitScope::user) spec.args.push_back("--user");
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.environment = fixed_environment();
  // The fixed environment lacks this variable, and systemctl --user needs it to find the user's
  // manager. For user id 1000 it is /run/user/1000.
  if (scope == UnitScope::user) spec.environment.push_back("XDG_RUNTIME_DIR=/run/user/" + std::to_string(::geteuid()));
  BoundedRunResult bounded = KESTRO_TRY(run_bounded(std::move(spec), timeout));
  SystemctlRun run;
  run.timed_out = bounded.timed_out;
  run.exit_code = bounded.exit_code;
  run.signal = bounded.signal;
  run.out = std::move(bounded.out);
  run.err = std::move(bounded.err);
  return run;
}

Status check_systemctl_run(UnitScope scope, std::span<const std::string> args, const SystemctlRun& run,
                           std::chrono::milliseconds timeout) {
  // The command text is put together only for a run that did not succeed.
  if (run.succeeded()) return ok();
  return check_run(command_text(scope, args), run.timed_out, run.exit_code, run.signal, run.err, timeout);
}

// For callers that need the output of a successful run: any other ending becomes an error that
// carries the command and its standard error.
Result<std::string> systemctl(UnitScope scope, std::span<const std::string> args, std::chrono::milliseconds timeout) {
  SystemctlRun run = KESTRO_TRY(run_systemctl(scope, args, timeout));
  KESTRO_TRY(check_systemctl_run(scope, args, run, timeout));
  return std::move(run.out);
}

// ---------------------------------------------------------------------------------------------

void UnitProperties::add(std::string name, std::string value) {
  lines_.emplace_back(std::move(name), std::move(value));
}

// Gives the first entry of that name; values() gives them all in order. Both return views of text
// held by this object, so they must not outlive it or be kept across an add(), which may move that
// text.
std::optional<std::string_view> UnitProperties::value(std::string_view name) const {
  for (const auto& [key, value] : lines_)
    if (key == name) return value;
  return std::nullopt;
}

std::vector<std::string_view> UnitProperties::values(std::string_view name) const {
  std::vector<std::string_view> found;
  for (const auto& [key, value] : lines_)
    if (key == name) found.push_back(value);
  return found;
}

// Splits the output into one UnitProperties per block of lines, with empty lines between blocks.
// "A=1", "B=2", "", "A=3" gives two units, the first with two properties. Empty output gives an
// empty list, and one unreadable line fails the whole parse.
Result<std::vector<UnitProperties>> parse_systemctl_show(std::string_view output) {
  std::vector<UnitProperties> units;
  bool in_unit = false;
  std::size_t number = 0;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    // Empty lines are counted too, so the number in the error message matches the line in the
    // output.
    ++number;
    if (line.empty()) {
      in_unit = false;
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0)
      return Error("unreadable systemctl show output: line " + std::to_string(number), ErrorKind::invalid_data);
    // A unit is added only when its first property arrives, so leading, repeated or trailing empty
    // lines create no empty units.
    if (!in_unit) {
      units.emplace_back();
      in_unit = true;
    }
    // Only the first equals sign separates, so a value such as "{ path=/bin/a ; argv[]=/bin/a }"
    // is kept whole for exec_property_path().
    units.back().add(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
  }
  return units;
}

Result<std::vector<UnitProperties>> show_units(UnitScope scope, std::span<const std::string> units,
                                               std::span<const std::string> properties,
                                               std::chrono::milliseconds timeout) {
  std::vector<std::string> args{"show"};
  if (!properties.empty()) {
    // Joined into one option, for example "--property=Id,ActiveState". With no properties given
    // the option is left out and systemctl chooses what to print.
    std::string list;
    for (const std::string& property : properties) {
      if (!list.empty()) list += ',';
      list += property;
    }
    args.push_back("--property=" + list);
  }
  // Unit names can begin with a dash, as "-.mount" does, and would be read as options without
  // this. With no units at all, systemctl shows the manager's own properties, which parse as a
  // single unit.
  args.push_back("--");
  args.insert(args.end(), units.begin(), units.end());
  const std::string output = KESTRO_TRY(systemctl(scope, args, timeout));
  return parse_systemctl_show(output);
}

// Takes the executable from a value as systemctl show prints it: "{ path=/bin/a ; argv[]=/bin/a -b
// ; ..." gives /bin/a. A value of another form, or one with an empty path, gives no result.
std::optional<std::string> exec_property_path(std::string_view value) {
  constexpr std::string_view kStart = "{ path=";
  constexpr std::string_view kArgv = " ; argv[]=";
  if (!value.starts_with(kStart)) return std::nullopt;
  value.remove_prefix(kStart.size());
  // Searches for the whole separator instead of the next space, so a path that contains spaces is
  // returned complete.
  const std::size_t end = value.find(kArgv);
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  return std::string(value.substr(0, end));
}

}  // namespace kestro::platform
