// Where rewrite evaluation joins the pipeline. Without a rewrite engine the outcome is the
// request's own path and query under its directory chain, with the chain's DirectoryIndex
// (index.php, index.html when no level sets one), its CGIPassAuth and its file-name denials.
#include "request/pipeline.hpp"

namespace kestro {

Result<RewriteResult> rewrite_request(const SiteEntry& site, const HttpRequest&, std::string_view path,
                                      std::string_view query, std::string_view, std::optional<DirectoryChain> chain,
                                      const ErrorRedirect*, LookupMemo&) {
  static const auto default_index =
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"index.php", "index.html"});
  RewriteResult outcome;
  outcome.path = path;
  outcome.query = query;
  outcome.chain = chain ? std::move(*chain) : KESTRO_TRY(load_directory_chain(site, path));
  for (auto level = outcome.chain.rbegin(); level != outcome.chain.rend(); ++level) {
    if (!level->access_file) continue;
    if (!outcome.directory_index && level->access_file->directory_index)
      outcome.directory_index = level->access_file->directory_index;
  }
  for (auto level = outcome.chain.rbegin(); level != outcome.chain.rend(); ++level) {
    if (level->access_file && level->access_file->cgi_pass_auth) {
      outcome.pass_authorization = *level->access_file->cgi_pass_auth;
      break;
    }
  }
  if (!outcome.directory_index) outcome.directory_index = default_index;
  const std::size_t slash = path.rfind('/');
  outcome.forbidden = files_denied(outcome.chain, slash == std::string_view::npos ? path : path.substr(slash + 1));
  return outcome;
}

}  // namespace kestro
