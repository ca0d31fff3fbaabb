// Where the admission gate and the directory access checks join the pipeline. Until they are
// wired in, every request is admitted and every directory lets every client in.
#include "request/pipeline.hpp"

namespace kestro {

boost::asio::awaitable<std::optional<HttpResponse>> admission_gate(const Generation&, const IpAddress&,
                                                                   const HttpRequest&) {
  co_return std::nullopt;
}

boost::asio::awaitable<Result<AccessDecision>> check_directory_access(const Generation&, const SiteEntry&,
                                                            const DirectoryChain&, std::string_view,
                                                            const HttpRequest&) {
  co_return AccessDecision{};
}

}  // namespace kestro
