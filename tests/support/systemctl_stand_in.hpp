// The systemctl stand-in of test builds (tests/support/systemctl_stand_in.py, its knobs described
// at its top): the state it keeps in the build tree, its knobs and its record of calls, for tests
// of what drives systemd. Tests that use it share the CTest resource lock "systemctl_stand_in"
// (the test directory tests/systemctl holds it for all of its tests).
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/systemd.hpp"
#include "support/support.hpp"

namespace kestro::testing {

class SystemctlStandIn {
 public:
  // True in a build that drives the stand-in (cmake -DKESTRO_TEST_SYSTEMD=ON, as ./test does).
  static bool available();

  // Starts from nothing: every process the stand-in started is killed, its state, knobs and call
  // record and both unit directories are emptied. The destructor does the same again. Tests of
  // other directories that drive the stand-in as well are kept apart by a file lock, held from
  // the constructor to the destructor (waited for).
  SystemctlStandIn();
  ~SystemctlStandIn();
  SystemctlStandIn(const SystemctlStandIn&) = delete;
  SystemctlStandIn& operator=(const SystemctlStandIn&) = delete;

  std::filesystem::path unit_directory(platform::UnitScope scope) const;
  // The system manager's second unit directory, read after the first (as /usr/lib/systemd/system).
  std::filesystem::path vendor_unit_directory() const;

  // What a knob does to the calls of one verb (for one unit, or for all when `unit` is empty).
  struct Knob {
    std::string out;    // written on standard output first
    std::string err;    // written on standard error first
    bool hang = false;  // then never ends
    int exit = 0;       // then ends with this status, without acting (0: acts as usual)
    int count = 0;      // applies this many times (0: every time)
  };
  void set_knob(const std::string& verb, const std::string& unit, const Knob& knob) const;

  // Every recorded call, in order: {"argv": [...], "cwd": "...", "env": {...}}.
  std::vector<nlohmann::json> calls() const;
  // The argv of every recorded call, in order.
  std::vector<std::vector<std::string>> call_argvs() const;
  // Every call of the useradd recorder, in order: {"argv": [...], "env": {...}}. Its knob is set
  // with set_knob("useradd", "", ...) ("err" and "exit" apply).
  std::vector<nlohmann::json> useradd_calls() const;
  // The unit's run-time state ({} when it has none): "active", "sub", "main_pid", "result",
  // "exec_main_code", "exec_main_status", "exec_argv", "notify", ...
  nlohmann::json unit_state(const std::string& unit, platform::UnitScope scope = platform::UnitScope::system) const;
  // What the unit's processes wrote.
  std::string unit_log(const std::string& unit, platform::UnitScope scope = platform::UnitScope::system) const;

 private:
  void reset() const;
  std::filesystem::path directory_;
  int lock_fd_ = -1;
};

}  // namespace kestro::testing
