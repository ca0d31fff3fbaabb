/* A stand-in PHP worker for tests: runs the real PHP named by SHIM_PHP with this program's own
 * arguments and replaces every SHIM_FROM on its standard output by SHIM_TO. Standard error and the
 * exit status pass through unchanged. Built by the tests with one compiler call. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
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
  const size_t from_length = strlen(SHIM_FROM);
  for (size_t i = 0; i < size;) {
    if (size - i >= from_length && memcmp(text + i, SHIM_FROM, from_length) == 0) {
      fputs(SHIM_TO, stdout);
      i += from_length;
    } else {
      putchar(text[i++]);
    }
  }
  fflush(stdout);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
