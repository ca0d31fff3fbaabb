// Debian's apache2 as a reference peer: a private instance with its own ServerRoot in a
// temporary directory, on a loopback port, never the system service. Also the pieces that
// compare it with a started kestrohttpd: the server under test and one request read with curl.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace kestro::testing {

// True when /usr/sbin/apache2 is installed.
bool have_apache2();

// The server-wide part of a private apache2 configuration under `server_root`: ServerRoot, run
// directory, pid file, error log (server_root/apache-error.log), the modules the tests use, the
// system's media types, then `Include` of `site`.
std::string apache_server_config(const std::filesystem::path& server_root, const std::filesystem::path& site);

// apache2 -t over `site` with a configuration of its own under `server_root` ("Syntax OK" on
// standard error when it accepts it).
RunResult apache_syntax_check(const std::filesystem::path& server_root, const std::filesystem::path& site);

// apache2 in the foreground (-X) serving `site` (a file of Listen and VirtualHost lines) with a
// configuration under `server_root`. Its workers run as www-data, so the directories they serve
// must be readable by others. Stopped when the object dies.
class ApachePeer {
 public:
  ApachePeer(const std::filesystem::path& server_root, const std::filesystem::path& site, int port);
  ~ApachePeer();
  ApachePeer(const ApachePeer&) = delete;
  ApachePeer& operator=(const ApachePeer&) = delete;

  // False (with the reason in error_log()) when it did not come up.
  bool ready() const { return ready_; }
  std::string error_log() const;
  int port() const { return port_; }

 private:
  std::filesystem::path server_root_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

// kestrohttpd serving `config` until the object dies; ready once `port` accepts connections.
class KestroServer {
 public:
  KestroServer(const std::filesystem::path& config, int port);
  ~KestroServer();
  KestroServer(const KestroServer&) = delete;
  KestroServer& operator=(const KestroServer&) = delete;

  bool ready() const { return ready_; }
  int port() const { return port_; }
  // Its standard output and error so far (the log).
  std::string output();

 private:
  int port_ = 0;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

// Makes `dir` and everything below it readable (directories also searchable) by others.
void make_world_readable(const std::filesystem::path& dir);

// One HTTP/1.1 response as curl read it; header names lower case, values as sent.
struct CurlAnswer {
  int status = 0;
  std::string location;      // empty when absent
  std::string content_type;  // empty when absent
  std::string vary;          // every vary value joined with ", "
  std::string body;
};

// GET (or `method`) of `target` from 127.0.0.1:`port` with Host `host` and the extra header
// lines `headers` ("Name: value"), following no redirect.
CurlAnswer curl_get(int port, const std::string& host, const std::string& target,
                    const std::vector<std::string>& headers = {}, const std::string& method = "GET");

// A Location as a URL path where it names `host` over http (with any port): apache2 sends a
// redirect to a URL path as an absolute URL on the request's own host, this server as written.
std::string location_on_host_as_path(const std::string& location, const std::string& host);

// The media type of a content-type value: the part before ';', trimmed, lower case.
std::string media_type(const std::string& content_type);

}  // namespace kestro::testing
