/*
 * A TCP client that sends and receives raw bytes, with a small HTTP/1 response reader on top for
 * one or several responses on a connection. read_http1_responses collects bytes in a buffer and
 * calls parse after each read; parse gives nothing until a whole response is there and then tells
 * how many bytes it took, so that the next one starts at the front of the buffer. When the stream
 * ends or the time runs out, parse is called once more to get whatever part arrived. Malformed
 * status lines and chunk sizes throw std::runtime_error.
 */
#include "support/raw_client.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace kestro::testing {

// AI_NUMERICHOST means `host` must be an address in digits; no name is looked up. A failed connect
// leaves fd_ at -1, which the destructor takes as nothing to close.
RawClient::RawClient(int port, const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return;
  fd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && ::connect(fd_, found->ai_addr, found->ai_addrlen) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
  ::freeaddrinfo(found);
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

// One ::send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
// closed by the peer into a false result instead of a SIGPIPE that would end the test process.
bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Returns what has arrived once `until` is in it, the limit passes, the peer closes or an error
// occurs; the result does not say which. It may hold bytes after `until`, and with an empty
// `until` it reads on to the close or the limit.
std::string RawClient::read(std::chrono::milliseconds limit, std::string_view until) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!until.empty() && out.find(until) != std::string::npos) return out;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // poll takes a negative timeout as no limit at all, so an expired deadline must end the loop
    // before it.
    if (left.count() <= 0) return out;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Reads and drops whatever still arrives until the stream ends, so data wanted by the test must be
// read before. A receive error, such as a reset, counts as closed too.
bool RawClient::closed_by_peer(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

// parse stores names in lower case, so `name` must be lower case. An absent header and an empty
// one look the same.
std::string Http1Response::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

namespace {

// Shows up to `limit` bytes of `data` from `at` with control bytes escaped, for failure messages.
std::string excerpt(std::string_view data, std::size_t at, std::size_t limit = 200) {
  std::string out;
  // substr throws for a start past the end, hence the min.
  for (const char c : data.substr(std::min(at, data.size()), limit)) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (std::isprint(static_cast<unsigned char>(c))) out += c;
    else out += '.';
  }
  return out;
}

// Parses a whole response out of `data` when it is all there; nullopt when more is needed.
// `used` is the length of the response in `data`. Nothing past the head is copied until the body
// is complete, so that a large body arriving in many reads costs no more than one copy.
// Bytes that are not an HTTP/1 response give nullopt (at the end of the stream: an empty response).
std::optional<Http1Response> parse(std::string_view data, std::string_view method, bool eof, std::size_t& used) {
  if (data.size() < 5 || data.substr(0, 5) != "HTTP/") return std::nullopt;
  const std::size_t head_end = data.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  Http1Response r;
  const std::size_t line_end = data.find("\r\n");
  const std::string_view status_line = data.substr(0, line_end);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The shortest line accepted has 12 characters, as in "HTTP/1.1 200": the space at 8 and the
  // status at 9 to 11.
  if (status_line.size() < 12 || status_line[8] != ' ' || !digit(status_line[9]) || !digit(status_line[10]) ||
      !digit(status_line[11])) {
    throw std::runtime_error("malformed status line: \"" + excerpt(status_line, 0) + "\"");
  }
  r.status = (status_line[9] - '0') * 100 + (status_line[10] - '0') * 10 + (status_line[11] - '0');
  // The last header line ends at head_end itself, where the blank line's search matched, so pos
  // then lands past it and the loop stops. A head without headers skips the loop in the same way.
  for (std::size_t pos = line_end + 2; pos < head_end;) {
    const std::size_t end = data.find("\r\n", pos);
    const std::string_view line = data.substr(pos, end - pos);
    const std::size_t colon = line.find(':');
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // A repeated header keeps its last value; a line without a colon becomes a name with an empty
    // value.
    r.headers[name] = std::string(value);
    pos = end + 2;
  }
  const std::string_view rest = data.substr(head_end + 4);
  // These end with the head, whatever length it announces. An interim 1xx is a response of its own
  // here and takes up one entry of the caller's methods.
  const bool no_body = method == "HEAD" || r.status == 204 || r.status == 304 || r.status < 200;
  used = data.size();
  if (no_body) {
    used = head_end + 4;
    r.complete = true;
  } else if (r.headers.count("transfer-encoding")) {
    std::string body;
    std::size_t pos = 0;
    for (;;) {
      const std::size_t end = rest.find("\r\n", pos);
      if (end == std::string_view::npos) break;
      std::size_t size = 0;
      const std::string_view digits = rest.substr(pos, end - pos);
      // stoul alone would skip leading spaces and accept a sign. It stops at the first character
      // that is no hex digit, so "5;x=1" gives 5.
      if (digits.empty() || !std::isxdigit(static_cast<unsigned char>(digits.front()))) {
        throw std::runtime_error("malformed chunk size: \"" + excerpt(rest, pos) + "\"");
      }
      size = std::stoul(std::string(digits), nullptr, 16);
      if (size == 0) {
        // The search starts at the line end of the zero chunk, so it matches at once when there
        // are no trailers and otherwise finds the blank line after them.
        const std::size_t last = rest.find("\r\n\r\n", end);
        if (last == std::string_view::npos) break;
        used = head_end + 4 + last + 4;
        r.complete = true;
        break;
      }
      // A chunk counts only with its closing line break: "5\r\nhello\r\n" has end = 1 and needs 1
      // + 2 + 5 + 2 = 10 bytes, which is also where the next size line starts.
      if (rest.size() < end + 2 + size + 2) break;
      body.append(rest.substr(end + 2, size));
      pos = end + 2 + size + 2;
    }
    if (!r.complete && !eof) return std::nullopt;
    r.body = std::move(body);
  } else if (r.headers.count("content-length")) {
    const std::size_t length = std::stoul(r.headers["content-length"]);
    if (rest.size() < length && !eof) return std::nullopt;
    // Cut at the announced length, since the bytes after it belong to the next response.
    r.body = std::string(rest.substr(0, length));
    if (rest.size() < length) return r;
    used = head_end + 4 + length;
    r.complete = true;
  } else {
    // Without a length the body runs to the end of the stream, so such a response can only be the
    // last one on its connection.
    if (!eof) return std::nullopt;
    r.body = std::string(rest);
    r.complete = true;
  }
  return r;
}

}  // namespace

// `methods` names the requests sent, in order, because a response to HEAD has no body. An early
// end gives fewer entries than methods, the last one marked closed: three methods and a close
// after one whole response give two entries, the second empty.
std::vector<Http1Response> read_http1_responses(RawClient& client, const std::vector<std::string_view>& methods,
                                                std::chrono::milliseconds limit) {
  std::vector<Http1Response> out;
  std::string data;
  std::size_t used = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < methods.size()) {
    // After a whole response, the next one must begin at once: anything else means a response's
    // body was longer or shorter than its head said.
    if (!out.empty() && data.size() >= 5 && data.compare(0, 5, "HTTP/") != 0) {
      throw std::runtime_error("response " + std::to_string(out.size() + 1) +
                               " does not begin with a status line: \"" + excerpt(data, 0) + "\"");
    }
    // Parsing comes before reading because one read may have brought several responses.
    if (auto r = parse(data, methods[out.size()], false, used)) {
      out.push_back(std::move(*r));
      data.erase(0, used);
      continue;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    bool eof = left.count() <= 0;
    if (!eof) {
      pollfd p{client.fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        eof = true;
      } else {
        char buf[16384];
        const ssize_t n = ::recv(client.fd(), buf, sizeof buf, 0);
        if (n <= 0) {
          eof = true;
        } else {
          data.append(buf, static_cast<std::size_t>(n));
          continue;
        }
      }
    }
    // Without even a complete head there is nothing to parse, and an empty response stands in.
    Http1Response r = parse(data, methods[out.size()], true, used).value_or(Http1Response{});
    r.closed = true;
    out.push_back(std::move(r));
    break;
  }
  return out;
}

// With one method the loop adds exactly one entry or throws, so front() has an element.
Http1Response read_http1_response(RawClient& client, std::string_view method, std::chrono::milliseconds limit) {
  return read_http1_responses(client, {method}, limit).front();
}

}  // namespace kestro::testing
