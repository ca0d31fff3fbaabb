// The records of the signed runtime catalog: their strict readers and their sorted-key writers.
#include "php_runtime/php_runtime.hpp"

namespace kestro {

namespace {

using json_record::field;
using json_record::Field;
using json_record::Presence;
using json_record::ValueReader;

// Each row ties a JSON key to the member it fills. No key here is marked defaulted, unlike some in
// the Extension and Artifact tables.
Status read_entrypoints(ValueReader& in, Entrypoints& e) {
  const Field fields[] = {
      field("cli", e.cli),
      field("worker", e.worker),
      field("ini", e.ini),
      field("modules_dir", e.modules_dir),
  };
  return in.record("Entrypoints", fields);
}

Status read_resource(ValueReader& in, Resource& r) {
  const Field fields[] = {
      field("kind", r.kind),
      field("path", r.path),
      field("sha256", r.sha256),
  };
  return in.record("Resource", fields);
}

Status read_extension(ValueReader& in, Extension& x) {
  // Only `kind` is marked defaulted, so a record may leave it out. Whatever value it then has must
  // still pass check_extensions, which accepts just "extension" and "zend_extension".
  const Field fields[] = {
      field("name", x.name),
      field("version", x.version),
      field("kind", x.kind, Presence::defaulted),
      field("path", x.path),
      field("sha256", x.sha256),
      field("php_api", x.php_api),
      field("zend_module_api", x.zend_module_api),
      field("zend_extension_api", x.zend_extension_api),
      field("thread_safety", x.thread_safety),
  };
  return in.record("Extension", fields);
}

// A list field whose elements are records read by `read`, each appended in document order.
template <class T, class Read>
Field record_list(std::string_view key, std::vector<T>& target, Presence presence, Read read) {
  // The lambda holds `target` by reference and `read` by value, so the vector must outlive the
  // table of fields. The tables in this file are used up within the call that builds them.
  return {key, presence, [&target, read](ValueReader& in) -> Status {
            // Elements gather in a local vector and replace `target` only when the whole list has
            // been read. An error in the third element, say, leaves `target` as it was, without
            // the first two.
            std::vector<T> items;
            // emplace_back makes an empty record that `read` fills in place. The reference stays
            // valid because an element is read to its end before the next one can make the vector
            // grow.
            KESTRO_TRY(in.list([&](ValueReader& element) { return read(element, items.emplace_back()); }));
            target = std::move(items);
            return ok();
          }};
}

// An absent text is written as null and its key is kept, so the set of keys does not depend on
// which optional values a build has.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

Status read_php_artifact(ValueReader& in, Artifact& a) {
  const Field fields[] = {
      field("id", a.id),
      field("php_version", a.php_version),
      field("build_revision", a.build_revision),
      field("source_commit", a.source_commit),
      field("source_archive_url", a.source_archive_url),
      field("source_archive_sha256", a.source_archive_sha256),
      field("notice_file", a.notice_file),
      field("os", a.os),
      field("arch", a.arch),
      field("libc", a.libc),
      field("min_version", a.min_version),
      field("sapi", a.sapi),
      field("thread_safety", a.thread_safety),
      field("php_api", a.php_api),
      field("zend_module_api", a.zend_module_api),
      field("zend_extension_api", a.zend_extension_api),
      field("modules", a.modules),
      field("archive", a.archive),
      field("url", a.url),
      field("bytes", a.bytes),
      field("sha256", a.sha256),
      {"entrypoints", Presence::required, [&a](ValueReader& v) { return read_entrypoints(v, a.entrypoints); }},
      record_list("extensions", a.extensions, Presence::defaulted, read_extension),
      record_list("resources", a.resources, Presence::defaulted, read_resource),
      field("legacy_security_backports", a.legacy_security_backports, Presence::defaulted),
      field("backport_commits", a.backport_commits, Presence::defaulted),
  };
  return in.record("Artifact", fields);
}

// Takes the outer envelope apart and judges neither schema nor signature; verify_php_catalog does
// both with the result.
Result<Envelope> parse_php_catalog_envelope(std::string_view document) { return read_signed_envelope(document); }

// Makes no signature check of its own: verify_php_catalog calls it only after the signature over
// `payload` has held, and a new caller must keep that order.
Result<Catalog> parse_php_catalog(std::string_view payload) {
  Catalog c;
  const Field fields[] = {
      field("product", c.product),
      field("channel", c.channel),
      field("revision", c.revision),
      field("published_at", c.published_at),
      record_list("artifacts", c.artifacts, Presence::required, read_php_artifact),
  };
  // On an error the partly filled catalog is dropped with this frame, so a caller gets a whole
  // catalog or none.
  KESTRO_TRY(json_record::read_document(payload, [&](ValueReader& in) { return in.record("Catalog", fields); }));
  return c;
}

// Keys are set in byte order, as in the other writers here, and a new key belongs at its sorted
// place. `ini` and `modules_dir` become null when absent.
Json entrypoints_to_json_value(const Entrypoints& e) {
  Json out = Json::object();
  out["cli"] = e.cli;
  out["ini"] = optional_text(e.ini);
  out["modules_dir"] = optional_text(e.modules_dir);
  out["worker"] = e.worker;
  return out;
}

Json resource_to_json_value(const Resource& r) {
  Json out = Json::object();
  out["kind"] = r.kind;
  out["path"] = r.path;
  out["sha256"] = r.sha256;
  return out;
}

// `kind` is written even if the catalog left it out, so the output shows the value in effect.
Json extension_to_json_value(const Extension& x) {
  Json out = Json::object();
  out["kind"] = x.kind;
  out["name"] = x.name;
  out["path"] = x.path;
  out["php_api"] = x.php_api;
  out["sha256"] = x.sha256;
  out["thread_safety"] = x.thread_safety;
  out["version"] = x.version;
  out["zend_extension_api"] = x.zend_extension_api;
  out["zend_module_api"] = x.zend_module_api;
  return out;
}

// Builds the `artifact` part of the slot receipt. Only the keys are in sorted order: extensions,
// resources, modules and commits keep the order the catalog gave them.
Json artifact_to_json_value(const Artifact& a) {
  Json extensions = Json::array();
  for (const Extension& x : a.extensions) extensions.push_back(extension_to_json_value(x));
  Json resources = Json::array();
  for (const Resource& r : a.resources) resources.push_back(resource_to_json_value(r));
  Json out = Json::object();
  out["arch"] = a.arch;
  out["archive"] = a.archive;
  out["backport_commits"] = a.backport_commits;
  out["build_revision"] = a.build_revision;
  out["bytes"] = a.bytes;
  out["entrypoints"] = entrypoints_to_json_value(a.entrypoints);
  out["extensions"] = std::move(extensions);
  out["id"] = a.id;
  out["legacy_security_backports"] = a.legacy_security_backports;
  out["libc"] = a.libc;
  out["min_version"] = optional_text(a.min_version);
  out["modules"] = a.modules;
  out["notice_file"] = a.notice_file;
  out["os"] = a.os;
  out["php_api"] = a.php_api;
  out["php_version"] = a.php_version;
  out["resources"] = std::move(resources);
  out["sapi"] = a.sapi;
  out["sha256"] = a.sha256;
  out["source_archive_sha256"] = a.source_archive_sha256;
  out["source_archive_url"] = a.source_archive_url;
  out["source_commit"] = a.source_commit;
  out["thread_safety"] = a.thread_safety;
  out["url"] = a.url;
  out["zend_extension_api"] = a.zend_extension_api;
  out["zend_module_api"] = a.zend_module_api;
  return out;
}

}  // namespace kestro
