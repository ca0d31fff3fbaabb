#include "updates/update_install.hpp"

namespace kestro {

boost::asio::awaitable<Result<Json>> apply_update_in_place(std::string, UpdateArtifact) {
  co_return Error("the in-place installation of an update is not available in this build", ErrorKind::unsupported);
}

}  // namespace kestro
