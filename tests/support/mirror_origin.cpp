/*
 * Runs a Python script as a child process that answers for the mirror hosts over TLS, and steers
 * it through files in one directory. Calls that change the served files, faults or probe delays
 * update the members first and then rewrite config.json from them in full. Information comes back
 * through requests.jsonl, which the query methods read again from its start on each call, polling
 * where the caller expects a number of events. The port travels in an environment variable, which
 * the whole process shares, so the object constructed last decides where downloads connect.
 */
#include "support/mirror_origin.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <thread>

#include "common/json.hpp"

namespace kestro::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The paths are put together once, on the first call, and nothing here checks that the files
// exist. The initializer is positional, so its order must follow the order of the struct's fields.
const TestOriginFiles& test_origin_files() {
  static const TestOriginFiles files = [] {
    const fs::path dir = build_dir() / "test-origins";
    return TestOriginFiles{dir / "ca.pem",          dir / "ca.key",          dir / "origin.pem",
                           dir / "origin.key",      dir / "mirror-probe.bin", dir / "catalog-key.pem",
                           dir / "catalog-key.pub.hex"};
  }();
  return files;
}

MirrorOrigins::MirrorOrigins(const CertFiles* certificate) {
  if (!release::kTestOrigins) throw std::runtime_error("built without KESTRO_TEST_ORIGINS");
  const TestOriginFiles& built = test_origin_files();
  files_["/downloads/mirror-probe.bin"] = built.probe;
  // The config has to exist before the child starts, since its path goes on the command line
  // below.
  write_config();
  const fs::path chain = certificate ? certificate->fullchain : built.chain;
  const fs::path key = certificate ? certificate->key : built.key;
  // On a port of their own, free on all three addresses, so that tests run side by side.
  child_ = std::make_unique<Child>(std::vector<std::string>{"python3",
                                                            (source_dir() / "tests/support/mirror_origin.py").string(),
                                                            "--port",
                                                            "0",
                                                            "--cert",
                                                            chain.string(),
                                                            "--key",
                                                            key.string(),
                                                            "--config",
                                                            (dir_.path() / "config.json").string(),
                                                            "--log",
                                                            (dir_.path() / "requests.jsonl").string()});
  // No output within 20 s and output without a port both end in the same exception. From "port
  // 40123\nready\n" the number starts five characters after the match, and stoi stops at the
  // newline, giving 40123.
  const std::optional<std::string> out = child_->wait_for_output("ready\n", 20s);
  const std::size_t at = out ? out->find("port ") : std::string::npos;
  if (at == std::string::npos) throw std::runtime_error("the mirror origins did not start: " + child_->err());
  port_ = std::stoi(out->substr(at + 5));
  // The download client of this process and of the programs it starts connects there.
  ::setenv("KESTRO_TEST_ORIGIN_PORT", std::to_string(port_).c_str(), 1);
}

MirrorOrigins::~MirrorOrigins() {
  // Back to the build's port, where no test's origins listen: a port let go here may soon be
  // another test's.
  ::unsetenv("KESTRO_TEST_ORIGIN_PORT");
}

std::string MirrorOrigins::origin(int index) { return "https://" + std::string(release::kMirrorHosts.at(index)); }

std::string MirrorOrigins::url(int index, std::string_view path) { return origin(index) + std::string(path); }

// Only the file's path goes into the config, not its content. Serving the same path again replaces
// the earlier entry.
void MirrorOrigins::serve_file(const std::string& path, const fs::path& file) {
  files_[path] = file;
  write_config();
}

// The counter gives every call a file of its own, so serving new content for a path does not
// overwrite the file written for it before.
void MirrorOrigins::serve(const std::string& path, std::string_view content) {
  serve_file(path, dir_.write("files/" + std::to_string(++served_), content));
}

void MirrorOrigins::add_fault(const OriginFault& fault) {
  faults_.push_back(fault);
  write_config();
}

// Probe delays are kept apart from the faults and stay in force.
void MirrorOrigins::clear_faults() {
  faults_.clear();
  write_config();
}

// Takes origin indexes, fastest first, and replaces any earlier order: {2, 0, 1} delays origin 2
// by 0 ms, origin 0 by 300 ms and origin 1 by 600 ms. An empty list removes the delays.
void MirrorOrigins::fix_probe_order(const std::vector<int>& order) {
  probe_delays_.clear();
  for (std::size_t rank = 0; rank < order.size(); ++rank) {
    OriginFault delay;
    delay.origin = order[rank];
    delay.path = "/downloads/mirror-probe.bin";
    delay.delay_ms = static_cast<int>(rank) * 300;
    probe_delays_.push_back(delay);
  }
  write_config();
}

void MirrorOrigins::write_config() {
  Json files = Json::object();
  for (const auto& [path, file] : files_) files[path] = file.string();
  Json faults = Json::array();
  const auto add = [&faults](const OriginFault& f) {
    Json j = Json::object();
    // Optional fields are tested for presence, so origin 0 is still written; for plain numbers
    // such as status or delay_ms, zero means unset and the key is left out.
    if (f.origin) j["origin"] = *f.origin;
    if (!f.path.empty()) j["path"] = f.path;
    if (f.status) j["status"] = f.status;
    if (!f.location.empty()) j["location"] = f.location;
    if (f.delay_ms) j["delay_ms"] = f.delay_ms;
    if (!f.framing.empty()) j["framing"] = f.framing;
    if (f.content_length) j["content_length"] = *f.content_length;
    if (f.truncate) j["truncate"] = f.truncate;
    if (f.append) j["append"] = f.append;
    if (f.flip) j["flip"] = *f.flip;
    if (f.empty) j["empty"] = true;
    if (!f.swap.empty()) j["swap"] = f.swap.string();
    faults.push_back(std::move(j));
  };
  for (const OriginFault& f : faults_) add(f);
  // Probe delays come last: a test's own fault on the probe path wins.
  for (const OriginFault& f : probe_delays_) add(f);
  Json config = Json::object();
  config["files"] = std::move(files);
  config["faults"] = std::move(faults);
  // Replaced whole, so that a request never reads half a file.
  dir_.write("config.json.new", compact_json(config));
  fs::rename(dir_.path() / "config.json.new", dir_.path() / "config.json");
}

std::vector<std::string> MirrorOrigins::log_lines() const {
  // Only whole lines: the origins may be writing the next one.
  const std::string text = read_file(dir_.path() / "requests.jsonl");
  std::vector<std::string> lines;
  std::size_t start = 0;
  // For "a\n\nb\nc" this yields "a" and "b": the empty line is skipped, and "c" waits for its
  // newline.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    if (end > start) lines.push_back(text.substr(start, end - start));
  return lines;
}

// Returns requests in log order; an empty path selects them all.
std::vector<OriginRequest> MirrorOrigins::requests(std::string_view path) const {
  std::vector<OriginRequest> out;
  for (const std::string& line : log_lines()) {
    const Json record = Json::parse(line);
    if (record.value("event", "") != "request") continue;
    OriginRequest request;
    request.origin = record.value("origin", -1);
    request.method = record.value("method", "");
    request.path = record.value("path", "");
    for (const auto& [name, value] : record["headers"].items()) request.headers[name] = value.get<std::string>();
    if (path.empty() || request.path == path) out.push_back(std::move(request));
  }
  return out;
}

// Looks every 20 ms, for about 10 s, until the log holds enough events. The list is rebuilt each
// round, so nothing is counted twice. After the deadline it may be shorter than asked for, so
// callers must check its size.
std::vector<bool> MirrorOrigins::withheld_closed(std::size_t at_least) const {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    std::vector<bool> out;
    for (const std::string& line : log_lines()) {
      const Json record = Json::parse(line);
      if (record.value("event", "") == "withheld") out.push_back(record.value("client_closed", false));
    }
    if (out.size() >= at_least || std::chrono::steady_clock::now() > deadline) return out;
    std::this_thread::sleep_for(20ms);
  }
}

// Waits in the same way and may return fewer than at_least. With 0 it returns the present count at
// once, without waiting for late errors.
int MirrorOrigins::tls_errors(int at_least) const {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    int count = 0;
    for (const std::string& line : log_lines())
      if (Json::parse(line).value("event", "") == "tls_error") ++count;
    if (count >= at_least || std::chrono::steady_clock::now() > deadline) return count;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace kestro::testing
