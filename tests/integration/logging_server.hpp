// A kestrohttpd serving a temporary site, for the logging tests: started with a chosen log
// filter and options, its standard output split into JSON lines.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/support.hpp"

namespace kestro::testing {

class LoggingServer {
 public:
  // `filter`: the KESTRO_LOG value, or nullopt to leave the variable unset; `site_extra`: more
  // lines of the site's table.
  explicit LoggingServer(std::optional<std::string> filter = std::nullopt, std::vector<std::string> extra_args = {},
                         std::string site_extra = "")
      : filter_(std::move(filter)), extra_args_(std::move(extra_args)), site_extra_(std::move(site_extra)) {
    dir_.mkdir("public");
  }

  const TempDir& dir() const { return dir_; }

  // Starts the server on `port` (0: any) and waits until it is ready. With a fixed port the
  // ready line need not be logged (a filter may hide it); readiness is then seen by connecting.
  void start(int port = 0) {
    const std::string config = "listen = \"127.0.0.1:" + std::to_string(port) +
                               "\"\n[[sites]]\nhosts = [\"localhost\"]\nroot = \"" + (dir_.path() / "public").string() +
                               "\"\n" + site_extra_;
    const auto config_path = dir_.write("kestrohttp.toml", config);
    RunOptions options;
    if (filter_) {
      options.env["KESTRO_LOG"] = *filter_;
    } else {
      options.unset_env.push_back("KESTRO_LOG");
    }
    std::vector<std::string> argv{kestro_binary(), "--config", config_path.string()};
    argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
    child_.emplace(argv, options);
    if (port != 0) {
      port_ = port;
      for (int i = 0; i < 600 && !responds(); ++i) child_->wait_for_output("\x01", std::chrono::milliseconds(100));
      ASSERT_TRUE(responds()) << child_->out() << child_->err();
      return;
    }
    ASSERT_TRUE(child_->wait_for_output("\"KestroHTTP ready\"", std::chrono::seconds(60)))
        << child_->out() << child_->err();
    for (const Json& line : lines()) {
      if (line["fields"]["message"] == "listener bound") {
        const std::string local = line["fields"]["local_addr"];
        port_ = std::stoi(local.substr(local.rfind(':') + 1));
      }
    }
    ASSERT_GT(port_, 0) << child_->out();
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  Child& child() { return *child_; }

  // Every line of standard output so far, parsed; a line that is not JSON fails the test.
  std::vector<Json> lines() {
    std::vector<Json> out;
    const std::string text = child_->out();
    size_t start = 0;
    while (start < text.size()) {
      const size_t nl = text.find('\n', start);
      if (nl == std::string::npos) break;  // a line still being written
      const std::string line = text.substr(start, nl - start);
      Json j = Json::parse(line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << line;
      if (!j.is_discarded()) out.push_back(std::move(j));
      start = nl + 1;
    }
    return out;
  }

  // The raw access-log lines so far.
  std::vector<std::string> raw_access_lines() {
    std::vector<std::string> out;
    const std::string text = child_->out();
    size_t start = 0;
    while (start < text.size()) {
      const size_t nl = text.find('\n', start);
      if (nl == std::string::npos) break;
      const std::string line = text.substr(start, nl - start);
      if (line.ends_with(",\"target\":\"kestrohttpd::access_log\"}")) out.push_back(line);
      start = nl + 1;
    }
    return out;
  }

  // Waits until the access-log line with this request id has been written and returns it raw.
  std::string wait_access_line(const std::string& request_id) {
    const std::string needle = "\"request_id\":\"" + request_id + "\"";
    EXPECT_TRUE(child_->wait_for_output(needle, std::chrono::seconds(30))) << child_->out();
    for (const std::string& line : raw_access_lines())
      if (line.find(needle) != std::string::npos) return line;
    return {};
  }

  // Waits until `count` access-log lines have been written.
  std::vector<Json> wait_access_records(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (raw_access_lines().size() < count && std::chrono::steady_clock::now() < deadline)
      child_->wait_for_output("\x01", std::chrono::milliseconds(100));
    std::vector<Json> out;
    for (const std::string& line : raw_access_lines()) out.push_back(Json::parse(line));
    EXPECT_EQ(out.size(), count) << child_->out();
    return out;
  }

  // Stops the server with SIGINT; returns its exit code.
  std::optional<int> stop() {
    child_->signal(SIGINT);
    return child_->wait(std::chrono::seconds(60));
  }

 private:
  bool responds() {
    const RunResult r = run({"curl", "-s", "-o", "/dev/null", "--max-time", "2", url("/")});
    return r.exit_code == 0;
  }

  TempDir dir_;
  std::optional<std::string> filter_;
  std::vector<std::string> extra_args_;
  std::string site_extra_;
  std::optional<Child> child_;
  int port_ = 0;
};

// One response as curl saw it: status, body size and the x-request-id header.
struct CurlResponse {
  int status = 0;
  std::uint64_t size = 0;
  std::string request_id;
};

// Runs curl with `args` (the URL included); the body is discarded.
inline CurlResponse curl_response(std::vector<std::string> args) {
  std::vector<std::string> argv{"curl", "-s", "--max-time", "30", "-D",
                                "-",    "-o", "/dev/null",  "-w", "\nstatus=%{http_code} size=%{size_download}\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult r = run(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  CurlResponse out;
  const std::string& text = r.out;
  const size_t id = text.find("x-request-id: ");
  if (id != std::string::npos) out.request_id = text.substr(id + 14, text.find('\r', id) - id - 14);
  const size_t st = text.rfind("status=");
  if (st != std::string::npos) {
    out.status = std::stoi(text.substr(st + 7));
    out.size = std::stoull(text.substr(text.find("size=", st) + 5));
  }
  return out;
}

}  // namespace kestro::testing
