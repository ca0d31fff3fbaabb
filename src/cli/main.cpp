#include "cli/cli.hpp"

int main(int argc, char** argv) {
  return kestro::run_process(argc, argv);
}
