#include <cstdio>
#include <string_view>

#include "cli/cli.hpp"
#include "common/error.hpp"

namespace kestro {

int run_process(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::fputs("kestrohttp 0.4.0\n", stdout);
    return 0;
  }
  const std::string report = render_error_report(Error("this build has no command line yet"));
  std::fputs(report.c_str(), stderr);
  return 1;
}

}  // namespace kestro
