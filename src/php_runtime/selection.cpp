// The choice of the one build an installation takes, and the refusal of rollbacks.
#include <algorithm>

#include "common/ascii_text.hpp"
#include "php_runtime/php_runtime_platform.hpp"
#include "platform/trust.hpp"

namespace kestro {

namespace {

// Gives this file's own refusals the invalid_input kind; errors handed on by KESTRO_TRY keep
// theirs.
Error selection_refusal(std::string_view message) { return Error(std::string(message), ErrorKind::invalid_input); }

// True for 7.4, 8.0 and 8.1. Other 7.x series need no case here, because check_php_series has
// refused them before this is asked.
bool legacy_series(const PhpSeries& s) { return (s.major == 7 && s.minor == 4) || (s.major == 8 && s.minor <= 1); }

// The version of a verified artifact; verification has parsed it already.
PhpVersion candidate_version(const Artifact& a) {
  // A comparison cannot report an error, so a version that does not parse counts as a default
  // PhpVersion. Selection drops such artifacts before it sorts.
  const Result<PhpVersion> v = parse_exact_php_version(a.php_version);
  return v ? *v : PhpVersion{};
}

}  // namespace

// True when `a` ranks below `b`: the version decides, and build_revision counts only between equal
// versions, so 8.3.10 revision 1 ranks below 8.3.10 revision 2.
bool compare_runtime_candidates(const Artifact& a, const Artifact& b) {
  const PhpVersion va = candidate_version(a);
  const PhpVersion vb = candidate_version(b);
  if (va != vb) return va < vb;
  return a.build_revision < b.build_revision;
}

namespace detail {

// Checks the request first, then filters the catalog, takes the highest-ranked match and tests
// that one for ambiguity and KestroCache. The architecture comes from the caller, while OS and
// libc are asked of the platform.
Result<Artifact> select_php_artifact_on(const Catalog& catalog, const PhpInstallRequest& request,
                                        std::string_view native_arch) {
  const PhpSeries series = KESTRO_TRY(check_php_series(request.series));
  if (legacy_series(series) && !request.allow_legacy_php)
    return selection_refusal("legacy PHP requires --allow-legacy-php and a security-backported signed build");
  // This host runs only its own architecture: no emulation of another is attested.
  if (request.arch && *request.arch != native_arch)
    return selection_refusal("PHP architecture override permits only explicit Windows ARM64 to x64 execution");
  const std::string_view arch = native_arch;
  if (request.libc) return selection_refusal("PHP runtime libc override must match the attested native host loader");
  const std::string_view sapi = request.sapi ? std::string_view(*request.sapi) : std::string_view("cgi-fcgi");

  // Pointers into the catalog, which the caller keeps alive during the call; sorting them moves no
  // artifacts.
  std::vector<const Artifact*> candidates;
  for (const Artifact& a : catalog.artifacts) {
    if (a.os != platform::host_os() || a.arch != arch || a.libc != platform::host_libc() || a.sapi != sapi) continue;
    // An artifact whose version does not parse is passed over and does not fail the selection.
    const Result<PhpVersion> version = parse_exact_php_version(a.php_version);
    if (version && version->major == series.major && version->minor == series.minor) candidates.push_back(&a);
  }
  if (candidates.empty())
    return selection_refusal("no signed PHP runtime matches this native platform and requested SAPI/series");
  // Ascending order puts the newest build last, where back() takes it.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Artifact* a, const Artifact* b) { return compare_runtime_candidates(*a, *b); });
  const Artifact& chosen = *candidates.back();
  const auto same_build = [&](const Artifact* a) {
    return a->php_version == chosen.php_version && a->build_revision == chosen.build_revision;
  };
  // The count includes the chosen build itself, so 1 means unique. Two entries for 8.3.10 revision
  // 2 count 2 and are refused, so catalog order cannot decide between them.
  if (std::count_if(candidates.begin(), candidates.end(), same_build) != 1)
    return selection_refusal("ambiguous signed PHP runtime selection");
  // Asked of the chosen build alone: an older build that has the extension is not used in its
  // place.
  if (request.with_kestrocache &&
      std::none_of(chosen.extensions.begin(), chosen.extensions.end(),
                   [](const Extension& x) { return text::iequals(x.name, "kestrocache"); }))
    return selection_refusal("this signed runtime has no ABI-qualified KestroCache extension");
  return chosen;
}

}  // namespace detail

Result<Artifact> select_php_artifact(const Catalog& catalog, const PhpInstallRequest& request) {
  const std::string_view native_arch = KESTRO_TRY(platform::native_host_arch());
  return detail::select_php_artifact_on(catalog, request, native_arch);
}

// Compares the catalog first, then the build. An unparsable version on either side is returned as
// an error, so it also stops the installation.
Status refuse_php_rollback(const std::optional<Activation>& current, const Catalog& catalog,
                           std::string_view catalog_sha256, const Artifact& artifact) {
  if (!current) return ok();
  // With revision 7 active, revision 6 is refused, 7 passes only with the same digest, and 8
  // passes.
  if (catalog.revision < current->catalog_revision ||
      (catalog.revision == current->catalog_revision && catalog_sha256 != current->catalog_sha256))
    return selection_refusal("PHP catalog rollback or same-revision replacement refused");
  const PhpVersion active = KESTRO_TRY(parse_exact_php_version(current->php_version));
  const PhpVersion chosen = KESTRO_TRY(parse_exact_php_version(artifact.php_version));
  // Applies within one series: 8.3.10 to 8.3.9 is refused, and so is 8.3.10 revision 3 to revision
  // 2. The same build again passes, as does a move from 8.4 to 8.3.
  if (active.major == chosen.major && active.minor == chosen.minor &&
      (chosen.patch < active.patch ||
       (chosen.patch == active.patch && artifact.build_revision < current->build_revision)))
    return selection_refusal("PHP runtime version/build rollback refused");
  return ok();
}

}  // namespace kestro
