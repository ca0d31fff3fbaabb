// Where PHP dispatch joins the pipeline. Until it does, a PHP script is answered as on a site
// without a PHP back end.
#include "request/pipeline.hpp"

namespace kestro {

boost::asio::awaitable<Result<HttpResponse>> dispatch_php(const Generation&, const SiteEntry&, HttpRequest&,
                                                          ResolvedFile, const RewriteResult&,
                                                          const ErrorRedirect*) {
  co_return plain_text_response(503, "PHP backend not configured\n");
}

}  // namespace kestro
