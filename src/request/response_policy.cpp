// The response policy of a directory chain. Charsets, expiry and header edits join here with
// static delivery; until then responses leave as the handler built them.
#include "request/pipeline.hpp"

namespace kestro {

void apply_response_policy(HttpResponse&, const DirectoryChain&, std::string_view) {}

}  // namespace kestro
