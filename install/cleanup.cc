// The clean-up: the registry that a fatal report and the signal handler
// undo, the handler, the caller's signal state and the fatal report.
#include "cleanup.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "errors.h"
#include "fileflags.h"

namespace {

// The handler reads these without a lock: only lock-free atomics.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free &&
              std::atomic<int>::is_always_lock_free && std::atomic<unsigned long>::is_always_lock_free);

// A name of the registry: its own copy, valid only once complete, so that a
// signal in the middle of a registration never removes half a name.
struct registered_name {
  char text[path_buffer::SIZE] = "";
  std::atomic<bool> valid{false};

  void set(const char *name) {
    valid = false;
    if (name == nullptr) return;
    const size_t length = strlen(name);
    // Names come from path buffers; a cut one would name another file.
    if (length >= sizeof text) return;
    memcpy(text, name, length + 1);
    valid = true;
  }
  // The name for the one clean-up that removes it, or none.
  const char *take() { return valid.exchange(false) ? text : nullptr; }
};

registered_name temporary;
registered_name backup_copy;
registered_name temporary_directory;
std::atomic<int> temporary_directory_handle{-1}; // the directory itself, for its entries
std::atomic<pid_t> child_pid{0};
std::atomic<int> child_handle{-1};
// The old target whose protection was lifted: its descriptor (valid once
// its flags are stored) and the flag word to put back.
std::atomic<int> lifted_target{-1};
std::atomic<unsigned long> lifted_target_flags{0};

// The signals whose default action ends the process and that a caller, a
// timer or the system may send, besides the real-time ones: each gets the
// clean-up handler (SIGXCPU too: the kernel sends it at the CPU time limit,
// and anyone may).  Not the program's own faults (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT, SIGTRAP, SIGSYS): after one nothing the registry holds
// can be trusted.
constexpr int CAUGHT_SIGNALS[] = {SIGTERM,   SIGINT,  SIGHUP, SIGQUIT, SIGALRM,   SIGUSR1, SIGUSR2,
                                  SIGVTALRM, SIGPROF, SIGIO,  SIGPWR,  SIGSTKFLT, SIGXCPU};
sigset_t caught; // those of the caught signals that the caller did not ignore
struct sigaction caller_sigpipe {};
struct sigaction caller_sigxfsz {};
struct sigaction caller_sigchld {};
sigset_t caller_mask; // the signal mask the run started with

// Every signal that catch_signals gives the handler: CAUGHT_SIGNALS and
// SIGRTMIN..SIGRTMAX (whose bounds the C library knows only at run time).
sigset_t signals_to_catch() {
  sigset_t set;
  sigemptyset(&set);
  for (int number : CAUGHT_SIGNALS) sigaddset(&set, number);
  for (int number = SIGRTMIN; number <= SIGRTMAX; number++) sigaddset(&set, number);
  return set;
}

// Puts the lifted flags back, once.  Async-signal-safe: fchflags is two
// ioctls.
void restore_lifted_target() {
  const int fd = lifted_target.exchange(-1);
  if (fd < 0) return;
  errno_saver keep;
  std::ignore = fchflags(fd, lifted_target_flags); // best effort: the run ends with the first error
}

// The strip program first, so that nothing writes the files again; then
// the old target's protection, then the temporary, then the directory that
// held it.  Async-signal-safe.
void remove_registered() {
  const pid_t pid = child_pid.exchange(0);
  const int handle = child_handle.exchange(-1);
  if (pid > 0) end_child(handle, pid);
  restore_lifted_target();
  if (const char *name = temporary.take()) unlink(name);
  if (const char *name = backup_copy.take()) unlink(name);
  const int directory_handle = temporary_directory_handle.exchange(-1);
  if (const char *directory = temporary_directory.take()) remove_directory(directory_handle, directory);
}

extern "C" void end_by_signal(int number) {
  remove_registered();
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigaction(number, &default_action, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, number);
  raise(number); // pending until the unblock, which then ends the process
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  _exit(128 + number); // not reached
}

// code < 0: no error text.
[[noreturn]] __attribute__((format(printf, 3, 0))) void report_and_exit(int status, int code, const char *fmt,
                                                                        va_list ap) {
  // A signal now would find the registry half emptied; it is held until
  // the exit, which then discards it.
  sigprocmask(SIG_BLOCK, &caught, nullptr);
  remove_registered();
  vreport(code, fmt, ap);
  exit(status);
}

} // namespace

void register_temporary(const char *name) { temporary.set(name); }

void forget_temporary() { temporary.set(nullptr); }

void register_backup_copy(const char *name) { backup_copy.set(name); }

void register_temporary_directory(const char *path, int handle) {
  temporary_directory_handle = -1;
  temporary_directory.set(path);
  if (path != nullptr) temporary_directory_handle = handle;
}

void register_child(pid_t pid) {
  if (pid > 0) {
    child_handle = open_child_handle(pid);
    child_pid = pid;
    return;
  }
  child_pid = 0;
  const int handle = child_handle.exchange(-1);
  if (handle >= 0) close(handle);
}

void lifted_flags::remember(int fd, unsigned long flags) {
  lifted_target = -1;
  lifted_target_flags = flags;
  lifted_target = fd;
  registered_ = true;
}

void lifted_flags::restore() {
  if (!registered_) return;
  restore_lifted_target();
  registered_ = false;
}

void lifted_flags::forget() {
  if (!registered_) return;
  lifted_target = -1;
  registered_ = false;
}

signals_held::signals_held() { sigprocmask(SIG_BLOCK, &caught, &previous_); }

signals_held::~signals_held() {
  errno_saver keep;
  sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

void catch_signals() {
  sigprocmask(SIG_SETMASK, nullptr, &caller_mask);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &caller_sigpipe);
  // A write past the caller's file size limit then fails with EFBIG and is
  // reported like any failed write, after the clean-up; by default the
  // signal would end the run and leave a named temporary behind.
  sigaction(SIGXFSZ, &ignore, &caller_sigxfsz);
  // The strip program gets the caller's SIGCHLD, the run waits for it with
  // the default.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &default_action, &caller_sigchld);

  struct sigaction handler {};
  handler.sa_handler = end_by_signal;
  handler.sa_mask = signals_to_catch(); // one clean-up at a time
  sigemptyset(&caught);
  for (int number = 1; number < NSIG; number++) {
    if (sigismember(&handler.sa_mask, number) != 1) continue;
    // One the caller ignores stays ignored, as under nohup.
    struct sigaction before {};
    if (sigaction(number, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    if (sigaction(number, &handler, nullptr) == 0) sigaddset(&caught, number);
  }
}

void restore_caller_signals() {
  sigaction(SIGPIPE, &caller_sigpipe, nullptr);
  sigaction(SIGXFSZ, &caller_sigxfsz, nullptr);
  sigaction(SIGCHLD, &caller_sigchld, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int number = 1; number < NSIG; number++)
    if (sigismember(&caught, number) == 1) sigaction(number, &default_action, nullptr);
  // The child may come from under signals_held.
  sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
}

void fatal(int status, const char *fmt, ...) {
  const int code = errno; // before anything can change it
  va_list ap;
  va_start(ap, fmt);
  report_and_exit(status, code, fmt, ap);
}

void fatalx(int status, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  report_and_exit(status, -1, fmt, ap);
}

void fatalc(int status, int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  report_and_exit(status, code, fmt, ap);
}

void fatal_no_memory() { fatalx(EXIT_FAILURE_PLAIN, "Not enough memory"); }
