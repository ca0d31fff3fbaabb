// A stand-in for an engine executable inside test update packages. What it does when run with
// "--version" is chosen by the text after "KESTRO-STUB-MODE:" in its own file, which tests patch in
// a copy (same length):
//   print-0.4.1, print-0.4.2  print "kestrohttp " and that version, exit 0
//   exit-2                    print "kestrohttp 0.4.1", exit 2
//   hang                      sleep until killed
//   flood                     write without end
// Without "--version" it prints its mode and exits 0.
#include <unistd.h>

#include <cstdio>
#include <cstring>

static volatile const char mode_text[64] = "KESTRO-STUB-MODE:print-0.4.1";

int main(int argc, char** argv) {
  char mode[33];
  for (std::size_t i = 0; i < sizeof mode - 1; ++i) mode[i] = mode_text[17 + i];
  mode[sizeof mode - 1] = '\0';
  if (argc != 2 || std::strcmp(argv[1], "--version") != 0) {
    std::printf("%s\n", mode);
    return 0;
  }
  if (std::strncmp(mode, "print-", 6) == 0) {
    std::printf("kestrohttp %s\n", mode + 6);
    return 0;
  }
  if (std::strcmp(mode, "exit-2") == 0) {
    std::printf("kestrohttp 0.4.1\n");
    return 2;
  }
  if (std::strcmp(mode, "hang") == 0) {
    for (;;) pause();
  }
  if (std::strcmp(mode, "flood") == 0) {
    static char block[65536];
    std::memset(block, 'x', sizeof block);
    for (;;)
      if (write(1, block, sizeof block) < 0) return 1;
  }
  return 3;
}
