// Counts the heap allocations of a whole process: loaded with LD_PRELOAD, it passes every
// malloc, calloc, realloc and aligned allocation, and every C++ operator new, on to the allocator
// behind it and counts the call. operator new is counted on its own because an allocator that
// brings its own (jemalloc does) serves it without going through malloc. On SIGUSR2 it writes the count so far, in decimal and on a line of its own, to the file
// named by $MALLOC_COUNT_FILE (overwritten each time), so a benchmark can take the count before
// and after a run of requests.
//
//   cc -O2 -shared -fPIC -o malloc_count.so bench/malloc_count.c -ldl
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_ulong count;
static int out_fd = -1;

static void* (*next_malloc)(size_t);
static void* (*next_calloc)(size_t, size_t);
static void* (*next_realloc)(void*, size_t);
static void* (*next_aligned_alloc)(size_t, size_t);
static int (*next_posix_memalign)(void**, size_t, size_t);
static void* (*next_memalign)(size_t, size_t);

// calloc is asked for by dlsym itself before the real one is known: a small static arena serves
// those first calls.
static char bootstrap[4096];
static size_t bootstrap_used;

static void write_count(int signal) {
  (void)signal;
  if (out_fd < 0) return;
  char digits[32];
  int n = sizeof digits;
  unsigned long value = atomic_load_explicit(&count, memory_order_relaxed);
  digits[--n] = '\n';
  do {
    digits[--n] = (char)('0' + value % 10);
    value /= 10;
  } while (value > 0);
  (void)ftruncate(out_fd, 0);
  (void)pwrite(out_fd, digits + n, sizeof digits - (size_t)n, 0);
}

__attribute__((constructor)) static void start(void) {
  next_malloc = dlsym(RTLD_NEXT, "malloc");
  next_calloc = dlsym(RTLD_NEXT, "calloc");
  next_realloc = dlsym(RTLD_NEXT, "realloc");
  next_aligned_alloc = dlsym(RTLD_NEXT, "aligned_alloc");
  next_posix_memalign = dlsym(RTLD_NEXT, "posix_memalign");
  next_memalign = dlsym(RTLD_NEXT, "memalign");
  const char* path = getenv("MALLOC_COUNT_FILE");
  if (path) out_fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = write_count;
  action.sa_flags = SA_RESTART;
  sigaction(SIGUSR2, &action, NULL);
}

static void counted(void) {
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
}

void* malloc(size_t size) {
  if (!next_malloc) next_malloc = dlsym(RTLD_NEXT, "malloc");
  counted();
  return next_malloc(size);
}

// True while calloc looks up the real one (dlsym itself allocates with calloc).
static int resolving_calloc;

void* calloc(size_t n, size_t size) {
  if (!next_calloc && !resolving_calloc) {
    // Libraries initialised before this one (GnuTLS, say) allocate before the constructor ran.
    resolving_calloc = 1;
    next_calloc = dlsym(RTLD_NEXT, "calloc");
    resolving_calloc = 0;
  }
  if (!next_calloc) {
    // Called from dlsym before the real calloc is known.
    size_t want = (n * size + 15) & ~(size_t)15;
    if (bootstrap_used + want > sizeof bootstrap) return NULL;
    void* p = bootstrap + bootstrap_used;
    bootstrap_used += want;
    return p;
  }
  counted();
  return next_calloc(n, size);
}

void free(void* p) {
  static void (*next_free)(void*);
  if ((char*)p >= bootstrap && (char*)p < bootstrap + sizeof bootstrap) return;
  if (!next_free) next_free = dlsym(RTLD_NEXT, "free");
  next_free(p);
}

void* realloc(void* p, size_t size) {
  if (!next_realloc) next_realloc = dlsym(RTLD_NEXT, "realloc");
  counted();
  return next_realloc(p, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  if (!next_aligned_alloc) next_aligned_alloc = dlsym(RTLD_NEXT, "aligned_alloc");
  counted();
  return next_aligned_alloc(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (!next_posix_memalign) next_posix_memalign = dlsym(RTLD_NEXT, "posix_memalign");
  counted();
  return next_posix_memalign(out, alignment, size);
}

void* memalign(size_t alignment, size_t size) {
  if (!next_memalign) next_memalign = dlsym(RTLD_NEXT, "memalign");
  counted();
  return next_memalign(alignment, size);
}

// The C++ allocation functions, by their mangled names (size_t is unsigned long here): each is
// passed to the definition behind this library (the allocator's own, or the C++ library's, which
// calls malloc and is then counted there too: only one of the two counts then).
static int new_calls_malloc = -1;

// Whether the operator new behind this library comes from the C++ library (which allocates with
// malloc, counted already) rather than from an allocator of its own.
static int new_is_libstdcxx(void* next) {
  if (new_calls_malloc < 0) {
    Dl_info info;
    new_calls_malloc = dladdr(next, &info) && info.dli_fname && strstr(info.dli_fname, "libstdc++") != NULL;
  }
  return new_calls_malloc;
}

#define COUNTED_NEW(mangled, params, args)                              \
  void* mangled params {                                                \
    static void* (*next) params;                                        \
    if (!next) next = (void* (*) params)dlsym(RTLD_NEXT, #mangled);     \
    if (!new_is_libstdcxx((void*)next)) counted();                      \
    return next args;                                                   \
  }

typedef struct nothrow_tag nothrow_tag;
COUNTED_NEW(_Znwm, (size_t size), (size))
COUNTED_NEW(_Znam, (size_t size), (size))
COUNTED_NEW(_ZnwmRKSt9nothrow_t, (size_t size, const nothrow_tag* tag), (size, tag))
COUNTED_NEW(_ZnamRKSt9nothrow_t, (size_t size, const nothrow_tag* tag), (size, tag))
COUNTED_NEW(_ZnwmSt11align_val_t, (size_t size, size_t alignment), (size, alignment))
COUNTED_NEW(_ZnamSt11align_val_t, (size_t size, size_t alignment), (size, alignment))
COUNTED_NEW(_ZnwmSt11align_val_tRKSt9nothrow_t, (size_t size, size_t alignment, const nothrow_tag* tag),
            (size, alignment, tag))
COUNTED_NEW(_ZnamSt11align_val_tRKSt9nothrow_t, (size_t size, size_t alignment, const nothrow_tag* tag),
            (size, alignment, tag))
