#include "apache/apache.hpp"

namespace kestro {

Result<Config> import_apache_config(const std::string& path) {
  (void)path;
  return Error("Apache-style configuration import is not available in this build", ErrorKind::unsupported);
}

}  // namespace kestro
