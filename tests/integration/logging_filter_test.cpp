// The log filter variable and the buffered writer of the built kestrohttpd: which lines are
// written, in which form, and a flood of requests while standard output is blocked.
#include <gtest/gtest.h>

#include "integration/logging_server.hpp"

namespace kestro::testing {
namespace {

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

const std::vector<std::string> kDirectOrder = {"body_bytes",
                                               "body_expected_bytes",
                                               "cache_status",
                                               "client_ip",
                                               "client_ip_source",
                                               "duration_ms",
                                               "event",
                                               "handler",
                                               "host",
                                               "intent",
                                               "message",
                                               "method",
                                               "peer_ip",
                                               "request_id",
                                               "requested_path",
                                               "resolved_path",
                                               "result",
                                               "schema_version",
                                               "status",
                                               "user_agent"};
const std::vector<std::string> kEventOrder = {
    "message",        "schema_version",      "event",      "request_id",  "client_ip",
    "peer_ip",        "client_ip_source",    "user_agent", "host",        "method",
    "requested_path", "resolved_path",       "handler",    "intent",      "status",
    "cache_status",   "body_expected_bytes", "body_bytes", "duration_ms", "result"};

enum class Form { direct, event, none };

TEST(LoggingFilter, VariableChoosesFilterAndAccessLogForm) {
  struct Case {
    std::optional<std::string> filter;
    std::vector<std::string> args;
    Form form;
    bool ready_line;  // the INFO line of target kestrohttpd
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}, Form::direct, true},
      {"kestrohttpd=info", {}, Form::direct, true},
      {"kestrohttpd=INFO", {}, Form::direct, true},
      {"kestrohttp=info", {}, Form::direct, true},
      {"zorv_web_engine=info", {}, Form::direct, true},
      {"kestrohttpd=loud", {}, Form::direct, true},  // invalid: the default, without a message
      {"kestrohttpd=debug", {}, Form::event, true},
      {"info", {}, Form::event, true},
      {"kestrohttpd=info,kestrohttpd::access_log=off", {}, Form::none, true},
      {"kestrohttpd::access_log=info", {}, Form::event, false},
      {"", {}, Form::none, false},  // no directives: errors only
      {std::nullopt, {"--buffered-logs"}, Form::event, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.filter ? "KESTRO_LOG=" + *c.filter : "KESTRO_LOG unset") + (c.args.empty() ? "" : " " + c.args[0]));
    LoggingServer server(c.filter, c.args);
    // A fixed port: the line that reports the bound port may be filtered out.
    server.start(free_tcp_port());
    const CurlResponse r = curl_response({server.url("/filtered")});
    ASSERT_FALSE(r.request_id.empty());
    if (c.form != Form::none) server.wait_access_line(r.request_id);
    ASSERT_EQ(server.stop(), 0);

    std::vector<Json> access;
    bool ready = false;
    for (const Json& line : server.lines()) {
      EXPECT_EQ(keys_of(line).front(), "timestamp");
      if (line["target"] == "kestrohttpd::access_log") access.push_back(line);
      if (line["target"] == "kestrohttpd" && line["fields"]["message"] == "KestroHTTP ready") ready = true;
      if (c.filter && c.filter->empty()) {
        EXPECT_EQ(line["level"], "ERROR") << line;
      }
    }
    EXPECT_EQ(ready, c.ready_line);
    const size_t expected_records = c.form == Form::none ? 0 : 1;
    // The stand-in requests made while waiting for the server to answer are logged too; take
    // the record of our request.
    std::erase_if(access, [&](const Json& j) { return j["fields"]["request_id"] != r.request_id; });
    ASSERT_EQ(access.size(), expected_records);
    if (c.form == Form::none) continue;
    EXPECT_EQ(keys_of(access[0]), (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
    EXPECT_EQ(access[0]["level"], "INFO");
    EXPECT_EQ(keys_of(access[0]["fields"]), c.form == Form::direct ? kDirectOrder : kEventOrder);
    // Both forms carry the same values and JSON types.
    const Json& f = access[0]["fields"];
    EXPECT_TRUE(f["status"].is_number_unsigned());
    EXPECT_TRUE(f["body_bytes"].is_number_unsigned());
    EXPECT_TRUE(f["duration_ms"].is_number_unsigned());
    EXPECT_EQ(f["schema_version"], 1);
    EXPECT_EQ(f["event"], "http_request");
    EXPECT_EQ(f["message"], "HTTP response");
    EXPECT_EQ(f["requested_path"], "/filtered");
  }
}

// With --buffered-logs and nobody reading standard output, requests go on being answered: the
// lines that do not fit the queue are dropped, never waited for.
TEST(LoggingBuffered, FloodWhileStandardOutputIsBlockedNeverStallsRequests) {
  LoggingServer server(std::nullopt, {"--buffered-logs"});
  server.start();
  // From here on nothing reads the server's standard output until the flood is over: its pipe
  // (64 KiB), the writer's buffer and the 1,024-line queue fill up, and then lines are dropped.
  constexpr int kRequests = 4000;
  const std::string many = server.url("/flood/[1-" + std::to_string(kRequests) + "]");
  RunOptions options;
  options.timeout = std::chrono::seconds(300);
  const RunResult r =
      run({"curl", "-s", "--max-time", "240", "-o", "/dev/null", "-w", "%{http_code}\n", many}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), kRequests);
  EXPECT_EQ(r.out.find("000"), std::string::npos);  // every request got its answer

  // Now drain standard output: what was written is whole lines; the rest was dropped.
  ASSERT_EQ(server.stop(), 0);
  const auto lines = server.raw_access_lines();
  EXPECT_GT(lines.size(), 0u);
  EXPECT_LT(lines.size(), static_cast<size_t>(kRequests));
  for (const Json& line : server.lines()) EXPECT_TRUE(line.contains("fields"));
}

}  // namespace
}  // namespace kestro::testing
