/*
 * Answers both KestroCache requests with an error of kind unsupported that names the option,
 * ignoring the request itself, so callers get no report.
 */
#include "cli/seams.hpp"

namespace kestro::seam {

namespace {

Error not_built(const std::string& what) {
  return Error(what + " is not available in this build", ErrorKind::unsupported);
}

}  // namespace

Result<Json> install_kestrocache_module(const KestroCacheRequest&) {
  return not_built("the KestroCache installation (--kestrocache install)");
}

Result<Json> kestrocache_action(const KestroCacheRequest&) {
  return not_built("the KestroCache ini action (--kestrocache ini)");
}

}  // namespace kestro::seam
