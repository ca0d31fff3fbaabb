/* A stand-in PHP for tests: runs the real PHP named by SHIM_PHP with this program's own arguments
 * and replaces every SHIM_FROM on its standard output by SHIM_TO (and, when given, every SHIM_FROM2
 * by SHIM_TO2). Standard error and the exit status pass through unchanged. Optional:
 *   SHIM_LOG            a file to which each run appends its arguments as one line;
 *   SHIM_SWAP_FROM/TO   a file renamed over another path when the run's arguments hold "-i";
 *   SHIM_HOLD_WHEN/FOR  a run one of whose arguments holds the text SHIM_HOLD_WHEN waits, before it
 *                       starts PHP, until the file SHIM_HOLD_FOR exists (the test lets it go on).
 * Built by the tests with one compiler call. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static size_t replace_at(const char* text, size_t i, size_t size, const char* from, const char* to) {
  const size_t from_length = strlen(from);
  if (from_length == 0 || size - i < from_length || memcmp(text + i, from, from_length) != 0) return 0;
  fputs(to, stdout);
  return from_length;
}

int main(int argc, char** argv) {
#ifdef SHIM_LOG
  FILE* log = fopen(SHIM_LOG, "a");
  if (log != NULL) {
    for (int a = 1; a < argc; ++a) fprintf(log, a > 1 ? " %s" : "%s", argv[a]);
    fputc('\n', log);
    fclose(log);
  }
#endif
#ifdef SHIM_SWAP_FROM
  for (int a = 1; a < argc; ++a)
    if (strcmp(argv[a], "-i") == 0) rename(SHIM_SWAP_FROM, SHIM_SWAP_TO);
#endif
#ifdef SHIM_HOLD_WHEN
  for (int a = 1; a < argc; ++a)
    if (strstr(argv[a], SHIM_HOLD_WHEN) != NULL) {
      while (access(SHIM_HOLD_FOR, F_OK) != 0) usleep(10000);
      break;
    }
#endif
  int out[2];
  if (pipe(out) != 0) return 127;
  pid_t child = fork();
  if (child < 0) return 127;
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    argv[0] = (char*)SHIM_PHP;
    (void)argc;
    execv(SHIM_PHP, argv);
    _exit(127);
  }
  close(out[1]);
  size_t size = 0, capacity = 65536;
  char* text = malloc(capacity + 1);
  for (;;) {
    if (size == capacity) text = realloc(text, (capacity *= 2) + 1);
    ssize_t n = read(out[0], text + size, capacity - size);
    if (n <= 0) break;
    size += (size_t)n;
  }
  text[size] = '\0';
  for (size_t i = 0; i < size;) {
    size_t used = replace_at(text, i, size, SHIM_FROM, SHIM_TO);
#ifdef SHIM_FROM2
    if (used == 0) used = replace_at(text, i, size, SHIM_FROM2, SHIM_TO2);
#endif
    if (used == 0) putchar(text[i++]);
    i += used;
  }
  fflush(stdout);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
