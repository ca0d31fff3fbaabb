// current-runtime.json: the activation document of an install root, its reader and its writers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/utf8.hpp"
#include "php_runtime/php_runtime.hpp"
#include "platform/trust.hpp"

namespace kestro {

namespace {

// Turns an activation document into a record and back. Reading goes in stages that each rest on
// the one before: look at the entry, open it with proof that it is still the same file, read a
// bounded amount, parse, then check the values. Parsing by itself does not apply the rules on
// schema, hashes, ids and version; read_current_activation adds them. Both writers build their
// object in one shared helper, so they hold the same fields and differ in key order and layout.
constexpr std::size_t kActivationMaxBytes = 65536;
constexpr std::string_view kNotBounded = "existing PHP activation is not an owned bounded file";
constexpr std::string_view kInvalidMetadata = "existing PHP activation metadata is invalid";

Error not_bounded() { return Error(std::string(kNotBounded), ErrorKind::invalid_data); }

// Exactly 64 hex digits, the length of a SHA-256 digest. Both letter cases pass, so a comparison
// with a lower-case digest has to fold case first.
bool activation_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Takes 1 to 100 ASCII letters, digits, dots, hyphens and underscores: "php-8.3_x64" passes, "a/b"
// and an empty id fail.
bool activation_artifact_id(std::string_view id) {
  if (id.empty() || id.size() > 100) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == '_'))
      return false;
  return true;
}

// The plain field tests share one message, while a bad version passes on the version parser's own
// error. install_dir and runtime_identity are not examined here.
Status check_activation_content(const Activation& a) {
  const bool valid = a.schema == kActivationSchema && a.catalog_revision != 0 && activation_hex(a.catalog_sha256) &&
                     activation_hex(a.archive_sha256) && activation_artifact_id(a.artifact_id) &&
                     a.build_revision != 0;
  if (!valid) return Error(std::string(kInvalidMetadata), ErrorKind::invalid_data);
  KESTRO_TRY(parse_exact_php_version(a.php_version));
  return ok();
}

// The nine keys in record order.
Result<Json> activation_object(const Activation& a) {
  // Refused here because the dump in write_activation_json replaces invalid bytes, which would
  // silently record a different path.
  if (!is_valid_utf8(a.install_dir)) return Error("path contains invalid UTF-8 characters", ErrorKind::invalid_data);
  Json out = Json::object();
  out["schema"] = a.schema;
  out["catalog_revision"] = a.catalog_revision;
  out["catalog_sha256"] = a.catalog_sha256;
  out["artifact_id"] = a.artifact_id;
  out["php_version"] = a.php_version;
  out["build_revision"] = a.build_revision;
  out["archive_sha256"] = a.archive_sha256;
  out["install_dir"] = a.install_dir;
  out["runtime_identity"] = a.runtime_identity;
  return out;
}

}  // namespace

Result<Activation> parse_activation(std::string_view document) {
  Activation a;
  // Each entry ties a key to the member of `a` that it fills, so `a` has to stay in place until
  // the document has been read.
  const json_record::Field fields[] = {
      json_record::field("schema", a.schema),
      json_record::field("catalog_revision", a.catalog_revision),
      json_record::field("catalog_sha256", a.catalog_sha256),
      json_record::field("artifact_id", a.artifact_id),
      json_record::field("php_version", a.php_version),
      json_record::field("build_revision", a.build_revision),
      json_record::field("archive_sha256", a.archive_sha256),
      json_record::field("install_dir", a.install_dir),
      json_record::field("runtime_identity", a.runtime_identity),
  };
  KESTRO_TRY(json_record::read_document(
      document, [&](json_record::ValueReader& in) { return in.record("Activation", fields); }));
  return a;
}

// `entry` must come from an lstat of the same path. The result may be one byte longer than
// `limit`, and the caller has to test for that; `not_that_file` supplies the error for a file that
// was swapped or is not regular.
Result<std::string> read_attested_file(const std::string& path, const struct stat& entry, std::size_t limit,
                                       const std::function<Error()>& not_that_file) {
  // Private, with every directory above it trusted.
  const FileHandle attested = KESTRO_TRY(platform::open_private_path(path));
  // The bytes of the very file that was attested: opened without following a link or waiting on
  // a FIFO, and proven to be the same object as the entry looked at first.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // A symbolic link as the last component fails here as an operating system error, not through
  // `not_that_file`.
  if (fd < 0) return Error::last_os_error();
  const FileHandle file(fd);
  const FileFacts opened = KESTRO_TRY(file_facts(file));
  const FileFacts checked = KESTRO_TRY(file_facts(attested));
  // Equality with both the attested handle and the first lstat means all three looks saw one
  // object. The kind test is still needed, since O_NONBLOCK lets a FIFO open.
  if (opened.kind != FileKind::regular || opened.identity != checked.identity ||
      opened.identity != FileIdentity{static_cast<std::uint64_t>(entry.st_dev), static_cast<std::uint64_t>(entry.st_ino)})
    return not_that_file();
  return read_up_to(file, limit + 1);
}

// An empty optional means just that the entry does not exist; any other failure is an error.
Result<std::optional<Activation>> read_current_activation(const std::string& path) {
  // 1-2. The entry itself, never a link's target.
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) {
    if (errno == ENOENT) return std::optional<Activation>();
    return Error::last_os_error();
  }
  // A link is refused here because lstat describes the link itself. A file of exactly 65536 bytes
  // is still accepted.
  if (!S_ISREG(entry.st_mode) || entry.st_size > static_cast<off_t>(kActivationMaxBytes)) return not_bounded();
  // 3-4.
  const std::string bytes = KESTRO_TRY(read_attested_file(path, entry, kActivationMaxBytes, not_bounded));
  // The file can have grown since the lstat; the extra byte that was read, 65537 in all, reveals
  // it.
  if (bytes.size() > kActivationMaxBytes) return not_bounded();
  // 5-7.
  Activation activation = KESTRO_TRY(parse_activation(bytes));
  KESTRO_TRY(check_activation_content(activation));
  return std::optional<Activation>(std::move(activation));
}

// Indents by two spaces. The replace handler keeps dump from throwing on invalid UTF-8 in the
// other strings.
Result<std::string> write_activation_json(const Activation& activation) {
  const Json object = KESTRO_TRY(activation_object(activation));
  return object.dump(2, ' ', false, Json::error_handler_t::replace);
}

// The same fields as the written file, but with the keys sorted, as a value for embedding in other
// JSON.
Result<Json> activation_to_json_value(const Activation& activation) {
  const Json object = KESTRO_TRY(activation_object(activation));
  return sorted_json(object);
}

}  // namespace kestro
