/*
 * Reduces a reply or an access-log line to text that two exchanges can be compared by with plain
 * string equality. Regular expressions take out the parts that vary, and sorting takes out the
 * order of the header fields. An HTTP/3 reply goes through as_curl_reply first, so that both kinds
 * of reply enter comparable_reply in one shape.
 */
#include "support/answers.hpp"

#include <algorithm>
#include <cctype>
#include <regex>
#include <sstream>
#include <vector>

namespace kestro::testing {

using namespace std::chrono_literals;

std::filesystem::path write_answer_fixtures(const TempDir& dir) {
  dir.write("public/small.txt", "small and hot\n");
  // 3 << 20 is 3145728 bytes; the tail "end" brings the file to 3145731 and shows whether the last
  // bytes arrived.
  dir.write("public/large.bin", std::string(3 << 20, 'x') + "end");
  dir.mkdir("public/docs");
  dir.write("public/echo.php",
            "<?php header('X-Php: ' . $_SERVER['REQUEST_METHOD']);\n"
            "echo 'php ', $_GET['q'] ?? '', ' ', strlen(file_get_contents('php://input')), \"\\n\";\n");
  return dir.write("upload.bin", std::string(100 * 1024, 'u'));
}

std::string comparable_reply(const CurlReply& reply) {
  std::vector<std::string> fields;
  std::istringstream lines(reply.headers);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The status line and the names in the pattern below are matched in lower case, so the header
    // text must arrive lowered.
    if (line.empty() || line.starts_with("http/")) continue;
    static const std::regex varying("^(date|x-request-id|connection|keep-alive|transfer-encoding):.*");
    if (!std::regex_match(line, varying)) fields.push_back(line);
  }
  std::sort(fields.begin(), fields.end());
  std::string out = std::to_string(reply.status) + "\n";
  for (const std::string& field : fields) out += field + "\n";
  // curl writes the head of a HEAD request where the body would go: it is compared above.
  return out + "\n" + (reply.body.starts_with("HTTP/") ? std::string() : reply.body);
}

CurlReply as_curl_reply(const H3Reply& reply) {
  CurlReply out;
  out.status = reply.status;
  for (const auto& [name, value] : reply.headers) out.headers += name + ": " + value + "\n";
  std::transform(out.headers.begin(), out.headers.end(), out.headers.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  out.body = reply.body;
  return out;
}

std::string comparable_log_line(Child& server, const std::string& agent) {
  const std::string needle = "\"user_agent\":\"" + agent + "\"";
  const auto out = server.wait_for_output(needle, 20s);
  if (!out) return "<no access-log line>";
  // This finds the first match, so each request to be looked up needs an agent string of its own.
  const std::size_t at = out->find(needle);
  // With no newline before the match, rfind gives npos, and npos + 1 wraps to 0, the start of the
  // output.
  std::string line = out->substr(out->rfind('\n', at) + 1);
  line = line.substr(0, line.find('\n'));
  // The optional comma goes with its field: "host":"a","status":200 leaves "status":200.
  static const std::regex varying(R"re("(timestamp|duration_ms|request_id|host|user_agent)":("[^"]*"|[0-9]+),?)re");
  return std::regex_replace(line, varying, "");
}

}  // namespace kestro::testing
