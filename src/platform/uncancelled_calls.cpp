// The program's own recv, send, sendmsg and epoll_pwait: the system call and nothing else.
//
// The C library's wrappers make each of these calls a thread-cancellation point. In a process with
// more than one thread that costs two atomic read-modify-writes of the calling thread's
// cancellation state around every call (turned on before the system call, off after it), and a
// keep-alive request makes one receive and one send, and under light load one readiness wait
// (the event loops' epoll_wait, src/platform/readiness_waits.cpp, waits through epoll_pwait). The program never cancels a thread, so these
// definitions, which take the place of the library's for the whole program, make the system call
// alone: same arguments, same result, errno set the same way on failure.
//
// Sanitizer builds keep the library's entries: their runtime intercepts these calls to check the
// buffers passed.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KESTRO_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRO_SANITIZED 1
#endif

#if defined(__linux__) && !defined(KESTRO_SANITIZED)

namespace {

// One system call with up to six arguments, each a full register's worth as the kernel takes it:
// the result, or -1 with errno set.
#if defined(__x86_64__)
long system_call(long number, long a1, long a2, long a3, long a4 = 0, long a5 = 0, long a6 = 0) noexcept {
  register long r10 asm("r10") = a4;
  register long r8 asm("r8") = a5;
  register long r9 asm("r9") = a6;
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  if (result < 0 && result > -4096) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return result;
}
#else
long system_call(long number, long a1, long a2, long a3, long a4 = 0, long a5 = 0, long a6 = 0) noexcept {
  return ::syscall(number, a1, a2, a3, a4, a5, a6);
}
#endif

long arg(const void* pointer) noexcept { return reinterpret_cast<long>(pointer); }

}  // namespace

// Declared here rather than through <sys/socket.h>, whose fortified inline versions of recv would
// clash with a definition.
struct msghdr;

extern "C" ssize_t recv(int fd, void* buffer, size_t length, int flags) {
  return system_call(SYS_recvfrom, fd, arg(buffer), static_cast<long>(length), flags);
}

extern "C" ssize_t send(int fd, const void* buffer, size_t length, int flags) {
  return system_call(SYS_sendto, fd, arg(buffer), static_cast<long>(length), flags);
}

extern "C" ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
  return system_call(SYS_sendmsg, fd, arg(message), flags);
}

struct epoll_event;

// The signal mask's size is the kernel's (64 signals), as the library passes it.
extern "C" int epoll_pwait(int set, struct epoll_event* events, int room, int timeout, const sigset_t* mask) {
  return static_cast<int>(system_call(SYS_epoll_pwait, set, arg(events), room, timeout, arg(mask), 64 / 8));
}

#endif
