// The rewrite engine's host for one request of a site: file tests go through the request's lookup
// memo and never leave the site root, chains come from the site's access-file walk, and every
// rewritten path passes the same check as a requested one.
#include <algorithm>

#include "common/utf8.hpp"
#include "request/request.hpp"

namespace kestro {

SiteRewriteHost::SiteRewriteHost(const SiteEntry& site, LookupMemo& memo) : site_(site), memo_(memo) {
  if (!site.root_text) root_text_ = replace_invalid_utf8(site.root_path);
}

std::optional<FileFacts> SiteRewriteHost::stat(std::string_view relative) {
  return stat_site_path(memo_, site_.root_dir, relative);
}

Result<DirectoryChain> SiteRewriteHost::load_chain(std::string_view path) {
  return load_directory_chain(site_, path);
}

Status SiteRewriteHost::check_path(std::string_view path) {
  return check_request_path(path);
}

RewriteSite SiteRewriteHost::rewrite_site() const {
  RewriteSite out;
  out.server_rewrites = site_.server_rewrites;
  out.document_root = site_.root_text ? std::string_view(*site_.root_text) : std::string_view(root_text_);
  if (site_.server_scheme) out.server_scheme = *site_.server_scheme;
  out.imported_from_apache = site_.imported_from_apache;
  return out;
}

}  // namespace kestro
