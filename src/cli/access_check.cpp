// --check-htaccess: one access file checked offline with the parser the server uses, and a
// one-line summary of what it holds.
#include <fcntl.h>

#include <cstdio>

#include "apache/apache.hpp"
#include "cli/dispatcher.hpp"
#include "common/utf8.hpp"
#include "platform/platform.hpp"

namespace kestro {

namespace {

// One past the parser's limit, so that it sees a longer file and refuses it by size.
constexpr std::size_t read_limit = 65537;

// Names the engine that every pattern of an access file is compiled with and how it is bounded.
constexpr std::string_view regex_engine_text = "PCRE2 (JIT), bounded match/depth/heap; errors at parse";

}  // namespace

Json access_check_report(const AccessFile& file) {
  Json report = Json::object();
  report["auth_file_scopes"] = file.files_auth.size();
  report["authorization_policies"] = file.requirements.size();
  report["custom_errors"] = file.error_documents.size();
  report["headers"] = file.header_edits.size();
  report["legacy_access_scopes"] = file.host_access.size();
  report["regex_engine"] = regex_engine_text;
  report["rewrite_rules"] = file.rewrite_rules.size();
  report["schema"] = "zorv-access-check/1";
  report["status"] = "valid";
  return report;
}

Status run_access_file_check(const std::filesystem::path& path) {
  FileHandle handle = KESTRO_TRY(open_file_for_reading(path.string()));
  std::string text = KESTRO_TRY(read_up_to(handle, read_limit));
  handle.reset();
  if (!is_valid_utf8(text)) return Error("stream did not contain valid UTF-8", ErrorKind::invalid_data);
  AccessFile file = KESTRO_TRY(parse_access_file(text, nullptr));
  const std::string line = compact_json(access_check_report(file)) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return ok();
}

}  // namespace kestro
