// The detached process on Linux: clone with CLONE_VM and no CLONE_VFORK,
// the process's own stack mapped for it.  A fork copies the caller's page
// tables and makes the new process fault in every page it touches, code
// included, and the caller's exit then tears the copy down: all of it on
// the way to the start that the caller's caller waits for.
//
// The caller's thread leaves the shared memory alone at its end: the kernel
// would clear its thread id in the thread control block (which is the new
// process's too, the same memory) and walk its robust-futex list there.
// Both registrations are dropped before the clone.
//
// AddressSanitizer keeps its own per-thread state in that control block and
// cannot tell two processes on one apart: built with it, the new process is
// a fork's, as it is where the stack cannot be mapped.
#include "detached_process.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define DETACHED_PROCESS_FORKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DETACHED_PROCESS_FORKS 1
#endif
#endif

namespace {

// The new process as a fork's copy, where sharing the memory cannot be had.
pid_t start_forked(void (*entry)(void *arg), void *arg) {
  pid_t pid = fork();
  if (pid == 0) {
    entry(arg);
    _exit(EXIT_FAILURE);
  }
  return pid;
}

} // namespace

#ifdef DETACHED_PROCESS_FORKS

pid_t start_detached_process(void (*entry)(void *arg), void *arg) { return start_forked(entry, arg); }

#else

namespace {

// As much as the main thread gets by default; reserved, not committed.
constexpr std::size_t STACK_SIZE = 8 << 20;

struct start_record {
  void (*entry)(void *);
  void *arg;
};

int run_entry(void *record) {
  auto *start = static_cast<start_record *>(record);
  start->entry(start->arg);
  _exit(EXIT_FAILURE); // entry does not return
}

} // namespace

pid_t start_detached_process(void (*entry)(void *arg), void *arg) {
  auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void *mapped =
      mmap(nullptr, STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  // Under an address-space limit too tight for the stack (ulimit -v), the
  // start is a fork's, as it was.
  if (mapped == MAP_FAILED) return start_forked(entry, arg);
  auto *stack = static_cast<char *>(mapped);
  // A guard page below, as a thread's stack has: an overflow faults.
  if (mprotect(stack, page, PROT_NONE) != 0) {
    munmap(mapped, STACK_SIZE);
    return start_forked(entry, arg);
  }
  // Static: read by the new process after this frame may be gone.
  static start_record start;
  start = start_record{entry, arg};
  syscall(SYS_set_tid_address, nullptr);
  syscall(SYS_set_robust_list, nullptr, sizeof(robust_list_head));
  pid_t pid = clone(run_entry, stack + STACK_SIZE, CLONE_VM | SIGCHLD, &start);
  if (pid == -1) {
    int saved = errno;
    munmap(mapped, STACK_SIZE);
    errno = saved;
  }
  return pid;
}

#endif
