#include "cli/cli.hpp"

#ifdef KESTRO_JEMALLOC
// jemalloc's settings for this program: a background thread gives pages back to the system one
// second after they were freed, without waiting for further allocations, so the resident size
// returns near its idle level once a burst of connections is over.
extern "C" {
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
#endif

int main(int argc, char** argv) {
  return kestro::run_process(argc, argv);
}
