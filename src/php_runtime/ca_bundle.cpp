// The signed CA bundle of a slot and the CA directives PHP runs with.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

#include "common/ascii_text.hpp"
#include "common/hash.hpp"
#include "common/utf8.hpp"
#include "php_runtime/runtime_checks.hpp"
#include "platform/phpinfo.hpp"
#include "platform/trust.hpp"

namespace kestro {
namespace {

// Establishes that a slot holds the CA bundle its signed artifact names, and that PHP is
// configured to use that file. The bundle is tied to the artifact by path, privacy, size and hash,
// then parsed as certificates, and its path is returned. The configuration checks take that path
// and compare it with two directives, given directly or taken from a phpinfo report. An artifact
// without resources yields no path, and the configuration checks then pass without comparing
// anything.
constexpr std::string_view kConfigurationDiffers = "PHP CA configuration differs from the signed installed resource";

// The OpenSSL error queue as one cause, emptied.
Error openssl_queue_error(std::string_view fallback) {
  std::string text;
  // Takes the oldest error first until the queue returns 0. Emptying it matters because leftovers
  // would be blamed for a later failure; the fallback serves failures that OpenSSL itself did not
  // report.
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return Error(text.empty() ? std::string(fallback) : text, ErrorKind::invalid_data);
}

struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct StoreFree {
  void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};
struct X509Free {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
// OPENSSL_free is a macro, so it needs a wrapper to act as a deleter for the buffers that
// PEM_read_bio allocates.
struct OpensslFree {
  void operator()(void* p) const noexcept { OPENSSL_free(p); }
};

}  // namespace

Status check_ca_bundle_text(std::string_view bytes) {
  if (auto bad = utf8_error(bytes))
    return Error("PHP CA bundle must be PEM text", ErrorKind::invalid_data)
        .caused_by(Error(bad->message(), ErrorKind::invalid_data));
  // Searches the whole text in any letter case, so even a remark between sections that contains
  // these words is refused.
  if (text::icontains(bytes, "PRIVATE KEY"))
    return Error("PHP CA bundle may not contain private keys", ErrorKind::invalid_data);

  // The loop's end is recognised by the last queued error, so stale errors from earlier calls must
  // go first.
  ERR_clear_error();
  // The BIO reads `bytes` in place, and the length is passed as an int, so the text must outlive
  // the loop and fit that type.
  std::unique_ptr<BIO, BioFree> input(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!input || !store) return openssl_queue_error("out of memory");
  bool any = false;
  for (;;) {
    char* raw_name = nullptr;
    char* raw_header = nullptr;
    unsigned char* raw_data = nullptr;
    long length = 0;
    if (PEM_read_bio(input.get(), &raw_name, &raw_header, &raw_data, &length) != 1) {
      const unsigned long last = ERR_peek_last_error();
      // This reason means no further BEGIN line was found, which is the normal way to finish. Any
      // other reason is a damaged section and fails the whole bundle.
      if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // the text ends without another section
        break;
      }
      return Error("invalid PHP CA certificate PEM", ErrorKind::invalid_data)
          .caused_by(openssl_queue_error("malformed PEM section"));
    }
    std::unique_ptr<char, OpensslFree> name(raw_name);
    std::unique_ptr<char, OpensslFree> header(raw_header);
    std::unique_ptr<unsigned char, OpensslFree> data(raw_data);
    // Sections with other labels are skipped and do not count as certificates.
    if (std::string_view(name.get()) != "CERTIFICATE") continue;
    const unsigned char* cursor = data.get();
    std::unique_ptr<X509, X509Free> certificate(d2i_X509(nullptr, &cursor, length));
    // d2i_X509 moves the cursor past what it parsed, so anything short of the section's end means
    // extra bytes after the certificate.
    if (!certificate || cursor != data.get() + length)
      return Error("invalid PHP CA X.509 certificate", ErrorKind::invalid_data)
          .caused_by(openssl_queue_error("trailing bytes after the certificate"));
    // The store takes its own reference, so releasing `certificate` at the end of the pass is
    // fine.
    if (X509_STORE_add_cert(store.get(), certificate.get()) != 1)
      return Error("invalid PHP CA X.509 certificate", ErrorKind::invalid_data)
          .caused_by(openssl_queue_error("certificate cannot be a trust anchor"));
    any = true;
    // The store keeps one copy of a certificate given twice, as a TLS client's root store does.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
    // Counts what the store holds, not the sections read, so repeats do not use up the limit.
    // Testing on each pass stops at the first certificate beyond it.
    if (objects != nullptr && static_cast<std::size_t>(sk_X509_OBJECT_num(objects)) > kCaBundleMaxCertificates)
      return Error("PHP CA bundle exceeds 512 certificates", ErrorKind::invalid_data);
  }
  // Reached by an empty text as well as by one that has only other sections.
  if (!any) return Error("PHP CA bundle contains no certificates", ErrorKind::invalid_data);
  return ok();
}

Result<std::optional<std::string>> verify_ca_bundle(const std::string& slot_dir, const Artifact& artifact) {
  if (artifact.resources.empty()) return std::optional<std::string>();
  const Resource& resource = artifact.resources.front();
  // When resources are present there must be exactly one, of this kind and with a well-formed
  // hash; extra ones are refused, not ignored.
  if (artifact.resources.size() != 1 || resource.kind != "ca-bundle" || !is_sha256_hex(resource.sha256))
    return Error("invalid signed PHP CA resource", ErrorKind::invalid_data);
  std::string path = KESTRO_TRY(resolve_catalog_entrypoint(slot_dir, resource.path));
  KESTRO_TRY(platform::attest_private_path(path));
  FileHandle file = KESTRO_TRY(open_regular_file(path));
  const FileFacts facts = KESTRO_TRY(file_facts(file));
  // The size comes from the opened handle, so it describes the file that is read next.
  if (facts.size == 0 || facts.size > kCaBundleLimit)
    return Error("PHP CA bundle exceeds its 4 MiB bound or is empty", ErrorKind::invalid_data);
  const std::string bytes = KESTRO_TRY(read_up_to(file, kCaBundleLimit + 1));
  // The signed hash may use upper-case digits, so it is folded before the comparison with the
  // computed one.
  std::string expected = resource.sha256;
  for (char& c : expected) c = text::ascii_lower(c);
  // The read may go one byte past the limit and must match the earlier size, so a file that grew
  // or shrank in between is refused.
  if (bytes.size() != facts.size || to_hex(sha256(bytes)) != expected)
    return Error("PHP CA bundle differs from its signed file hash", ErrorKind::invalid_data);
  // Runs last, so the certificate parser sees only bytes that match the signed hash.
  KESTRO_TRY(check_ca_bundle_text(bytes));
  return std::optional<std::string>(std::move(path));
}

Status verify_ca_configuration(std::string_view cainfo, std::string_view cafile,
                               const std::optional<std::string>& bundle) {
  if (!bundle) return ok();
  // Both directives must name the bundle; an empty one is refused because PHP would then not be
  // using it explicitly.
  for (std::string_view value : {cainfo, cafile}) {
    if (value.empty()) return Error(std::string(kConfigurationDiffers));
    // Both sides are resolved first, so a different spelling of the same location still matches. A
    // path that cannot be resolved returns that error instead of the mismatch message.
    const std::string configured = KESTRO_TRY(canonical_path(std::string(value)));
    const std::string signed_bundle = KESTRO_TRY(canonical_path(*bundle));
    if (!same_path(configured, signed_bundle)) return Error(std::string(kConfigurationDiffers));
  }
  return ok();
}

Result<std::string> phpinfo_ca_value(std::string_view report, std::string_view directive) {
  auto value = platform::phpinfo_value(report, directive);
  if (!value) return Error("PHP CA ini metadata is unavailable");
  std::string_view local = *value;
  // A report line can hold a local and a master value: "/a/ca.pem => /b/ca.pem" gives "/a/ca.pem",
  // the one in effect.
  if (auto arrow = local.find(" => "); arrow != std::string_view::npos) local = local.substr(0, arrow);
  local = trim_unicode_whitespace(local);
  std::string result;
  for (std::size_t i = 0; i < local.size();) {
    // Undoes the escaping of ampersands in a single pass, so "&amp;amp;" becomes "&amp;" and is
    // not decoded again. Other entities are copied as they stand.
    if (local.substr(i).starts_with("&amp;")) {
      result += '&';
      i += 5;
    } else {
      result += local[i++];
    }
  }
  return result;
}

Status verify_phpinfo_ca_configuration(std::string_view report, const std::optional<std::string>& bundle) {
  // Returns before the report is searched, so missing directives are an error only when there is a
  // bundle to compare.
  if (!bundle) return ok();
  const std::string cainfo = KESTRO_TRY(phpinfo_ca_value(report, "curl.cainfo"));
  const std::string cafile = KESTRO_TRY(phpinfo_ca_value(report, "openssl.cafile"));
  return verify_ca_configuration(cainfo, cafile, bundle);
}

}  // namespace kestro
