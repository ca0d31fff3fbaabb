// The systemd layer: what the service actions, the in-place update and the scheduled update need of
// the service manager. Units are files in a unit directory, written as new files from sections and
// settings; the manager is driven through systemctl, each run bounded in time and output, with a
// fixed environment (PATH=/usr/sbin:/usr/bin:/sbin:/bin, LANG=C.UTF-8) and "/" as its working
// directory, whatever the caller's; its `show` output is read back into properties.
//
// Where systemctl and the unit directories are is fixed when the program is built: the system's
// (/usr/bin/systemctl, /etc/systemd/system, the user's ~/.config/systemd/user), or in a test
// build a systemctl stand-in and unit directories inside the build tree. Nothing at run time
// (environment, configuration) can point them elsewhere.
//
// Every call blocks (files, child processes); run them off the event loops.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "platform/platform.hpp"

namespace kestro::platform {

// Which service manager a unit belongs to: the system's, or the calling user's own.
enum class UnitScope { system, user };

// ---------------------------------------------------------------------------------------------
// Where things are

// The systemctl program this build drives.
std::string_view systemctl_program() noexcept;

// The useradd program this build runs (a recorder in a test build).
std::string_view useradd_program() noexcept;

// The directory of the scope's unit files: /etc/systemd/system for the system; for the user
// $XDG_CONFIG_HOME/systemd/user when that is an absolute path, else ~/.config/systemd/user with
// the home directory from $HOME or the user database. A test build answers its build-tree
// directories. Fails when the user has no home directory ("no home directory for user units").
Result<std::string> unit_directory(UnitScope scope);

// True when this build drives the systemctl stand-in of the tests instead of the system's.
bool systemd_stand_in_build() noexcept;

// True when the system was booted with systemd as its service manager (sd_booted). A test
// build, whose stand-in plays the manager, always answers true.
bool systemd_booted() noexcept;

// Whether this process may act on the system's service manager: systemd must be running
// ("systemd is not the service manager of this system"), and to change units (`change`) the
// process must run as root (the operating system's EPERM).
Status check_service_manager_access(bool change);

// ---------------------------------------------------------------------------------------------
// Unit files

struct UnitSetting {
  std::string key;
  std::string value;
  friend bool operator==(const UnitSetting&, const UnitSetting&) = default;
};

struct UnitSection {
  std::string name;  // "Unit", "Service", "Timer", "Install"
  std::vector<UnitSetting> settings;
  friend bool operator==(const UnitSection&, const UnitSection&) = default;
};

// The text of a unit file: each section as "[Name]" and one "Key=value" line per setting, in the
// order given, a blank line between sections, a line feed after the last line. A section name
// must be ASCII letters and digits and a key ASCII letters, digits and "-" or "_"; a value must
// hold no control character (a line break would add settings) and must not end in a backslash
// (which would join the next line). Anything else fails with "invalid unit setting {}" naming
// the section or key, and no text is made.
Result<std::string> unit_text(std::span<const UnitSection> sections);

// The settings of `section` in a unit file's text as systemd reads them: blank lines and comments
// ("#", ";") skipped, a line ending in a backslash joined with the next (the backslash becoming a
// blank), blanks around section names, keys and values dropped, lines without "=" ignored. Every
// occurrence of a key is kept, in the order of the text, also where sections of that name repeat.
std::vector<UnitSetting> unit_file_settings(std::string_view text, std::string_view section);

// ExecStart quoting: `argument` in double quotes with "\" and "\"" escaped by a backslash, "%"
// written "%%" (no specifier is expanded) and "$" written "$$" (no variable is expanded), so that
// systemd hands the program exactly `argument` as one word. Control characters are not handled
// here: callers refuse them first (see exec_command_line).
std::string quote_exec_argument(std::string_view argument);

// Refuses an executable path that systemd cannot run as written: a backslash, a single or double
// quote (systemd 252: "Executable name contains special characters") or a dollar sign (taken
// literally in the executable, so it could not be quoted). The message is "systemd cannot run an
// executable whose path holds a backslash, quote or dollar sign".
Status check_exec_path(std::string_view path);

// An ExecStart= value: every argument quoted with quote_exec_argument and joined by single
// blanks, `argv[0]` being the executable. Fails with check_exec_path's error, or with "ExecStart
// argument contains a control character" (U+0000..U+001F, U+007F..U+009F) for any argument.
Result<std::string> exec_command_line(std::span<const std::string> argv);

// The path of the unit file `name` in the scope's unit directory.
Result<std::string> unit_file_path(UnitScope scope, std::string_view name);

// Creates the unit file `name` (e.g. "kestrohttp-engine.service") in the scope's unit directory
// with `text`: a new file (O_EXCL, a final link never followed), mode 0644, written whole and
// flushed; a file that could not be written whole is removed again. Anything already at that
// name fails with the operating system's error (EEXIST) and stays as it is. `name` must be one
// path component ("invalid unit file name"). Returns the identity of the file written.
Result<FileIdentity> create_unit_file(UnitScope scope, std::string_view name, std::string_view text);

// Opens the unit file `name` of the scope's unit directory for reading: a final link is never
// followed (ELOOP), and anything but a regular file fails with "unit file {} is not a regular
// file".
Result<FileHandle> open_unit_file(UnitScope scope, std::string_view name);

// Removes the unit file `name` from the scope's unit directory (the entry itself, never what a
// link points to). The operating system's error when it cannot (ENOENT when it is missing). With
// `expected`, only that very file is removed: any other entry under the name stays and fails with
// "unit file {} is no longer the file written by this program".
Status remove_unit_file(UnitScope scope, std::string_view name, std::optional<FileIdentity> expected = std::nullopt);

// ---------------------------------------------------------------------------------------------
// System users

// Makes sure the system user `name` exists: when the user database does not know it, runs
// `useradd --system --user-group --no-create-home --home-dir /nonexistent --shell
// /usr/sbin/nologin --comment "KestroHTTP service" -- NAME` with the fixed environment, bounded by
// `timeout` (its failure as check_systemctl_run words it, "useradd ..."). True when useradd ran.
Result<bool> ensure_system_user(std::string_view name, std::chrono::milliseconds timeout);

// ---------------------------------------------------------------------------------------------
// systemctl runs

struct SystemctlRun {
  bool timed_out = false;  // the time limit passed; systemctl was killed
  int exit_code = -1;      // the exit status, or -1 when a signal ended it
  int signal = 0;          // the signal that ended it, if any
  std::string out;         // at most 1 MiB of each stream
  std::string err;
  bool succeeded() const noexcept { return !timed_out && exit_code == 0; }
};

// Runs systemctl with `args` ("--user" goes first for the user scope, whose run also gets
// XDG_RUNTIME_DIR=/run/user/<uid> to reach that user's manager) and waits at most `timeout` for
// it to end. Fails only when systemctl cannot be started or its output not read; how systemctl
// itself ended is in the result.
Result<SystemctlRun> run_systemctl(UnitScope scope, std::span<const std::string> args,
                                   std::chrono::milliseconds timeout);

// Success for a run that ended with status 0. Otherwise an error that tells the command and how
// it ended, with systemctl's standard error (control characters other than line feed escaped as
// "\xNN", trailing line feeds dropped):
//   "systemctl start a.service exited with status 1: Job for a.service failed ..."
//   "systemctl stop a.service was ended by signal 9"
//   "systemctl stop a.service did not finish within 90 seconds"
Status check_systemctl_run(UnitScope scope, std::span<const std::string> args, const SystemctlRun& run,
                           std::chrono::milliseconds timeout);

// run_systemctl and check_systemctl_run in one; the run's standard output on success.
Result<std::string> systemctl(UnitScope scope, std::span<const std::string> args, std::chrono::milliseconds timeout);

// ---------------------------------------------------------------------------------------------
// systemctl show

// The properties `systemctl show` printed for one unit, in the order printed. A property that
// systemctl prints more than once (one ExecStart= line per command) keeps every line.
class UnitProperties {
 public:
  void add(std::string name, std::string value);
  // The value of the first line named `name`; nullopt when there is none.
  std::optional<std::string_view> value(std::string_view name) const;
  // The values of every line named `name`, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& lines() const noexcept { return lines_; }
  friend bool operator==(const UnitProperties&, const UnitProperties&) = default;

 private:
  std::vector<std::pair<std::string, std::string>> lines_;
};

// Reads the output of `systemctl show`: one "Name=value" line per property (the value runs to
// the end of the line and may be empty), units separated by one or more blank lines, one record
// per unit in order. A line without "=" or with an empty name fails with "unreadable systemctl
// show output: line {}" (1-based).
Result<std::vector<UnitProperties>> parse_systemctl_show(std::string_view output);

// `systemctl show` of `units` (names or glob patterns), restricted to `properties` when any are
// given; one record per unit. A unit without a unit file is still answered (LoadState=not-found).
Result<std::vector<UnitProperties>> show_units(UnitScope scope, std::span<const std::string> units,
                                               std::span<const std::string> properties,
                                               std::chrono::milliseconds timeout);

// The executable of one ExecStart= (or ExecStop=, ...) value as systemctl shows it,
// "{ path=/usr/bin/x ; argv[]=/usr/bin/x --a ; ignore_errors=no ; ... }" giving "/usr/bin/x";
// nullopt for a value of another shape.
std::optional<std::string> exec_property_path(std::string_view value);

}  // namespace kestro::platform
