#include "support/systemctl_stand_in.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <sstream>

namespace kestro::testing {

namespace fs = std::filesystem;

namespace {

std::string scope_name(platform::UnitScope scope) {
  return scope == platform::UnitScope::user ? "user" : "system";
}

}  // namespace

bool SystemctlStandIn::available() {
  return platform::systemd_stand_in_build();
}

SystemctlStandIn::SystemctlStandIn() : directory_(fs::path(platform::systemctl_program()).parent_path()) {
  if (available()) {
    lock_fd_ = ::open((directory_ / "stand-in.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ >= 0) {
      // A signal can interrupt the blocking flock with EINTR; only that failure is retried.
      while (::flock(lock_fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  reset();
}

// The reset comes first because closing the descriptor releases the lock, and a waiting process
// may then start using the directory.
SystemctlStandIn::~SystemctlStandIn() {
  reset();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void SystemctlStandIn::reset() const {
  if (!available()) return;
  RunResult r = run({std::string(platform::systemctl_program()), "--stand-in-reset"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

fs::path SystemctlStandIn::unit_directory(platform::UnitScope scope) const {
  return directory_ / "units" / scope_name(scope);
}

void SystemctlStandIn::set_knob(const std::string& verb, const std::string& unit, const Knob& knob) const {
  nlohmann::json value = {{"stdout", knob.out}, {"stderr", knob.err}, {"hang", knob.hang}, {"exit", knob.exit}};
  if (knob.count > 0) value["count"] = knob.count;
  const fs::path knobs = directory_ / "state" / "knobs";
  fs::create_directories(knobs);
  std::ofstream(knobs / (unit.empty() ? verb : verb + "@" + unit)) << value.dump();
}

namespace {

// Parses one JSON value per line, in file order. Empty text gives no records; a malformed line
// makes parse throw.
std::vector<nlohmann::json> json_lines(const fs::path& file) {
  std::vector<nlohmann::json> records;
  std::istringstream lines(read_file(file));
  for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::json::parse(line));
  return records;
}

}  // namespace

fs::path SystemctlStandIn::vendor_unit_directory() const {
  return directory_ / "units" / "vendor";
}

std::vector<nlohmann::json> SystemctlStandIn::calls() const {
  return json_lines(directory_ / "state" / "calls.jsonl");
}

std::vector<std::vector<std::string>> SystemctlStandIn::call_argvs() const {
  std::vector<std::vector<std::string>> argvs;
  for (const nlohmann::json& call : calls()) argvs.push_back(call["argv"].get<std::vector<std::string>>());
  return argvs;
}

std::vector<nlohmann::json> SystemctlStandIn::useradd_calls() const {
  return json_lines(directory_ / "state" / "useradd.jsonl");
}

nlohmann::json SystemctlStandIn::unit_state(const std::string& unit, platform::UnitScope scope) const {
  const std::string text = read_file(directory_ / "state" / scope_name(scope) / (unit + ".json"));
  // Parsing empty text would throw, so it becomes an empty object.
  return text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text);
}

std::string SystemctlStandIn::unit_log(const std::string& unit, platform::UnitScope scope) const {
  return read_file(directory_ / "state" / scope_name(scope) / (unit + ".log"));
}

}  // namespace kestro::testing
