// The start-up order: the caller's signals saved (and given back to each
// command), the output file opened, the caller's descriptors closed, the
// pidfiles, the detach (the caller then waits for the start report,
// start_report.cc), the supervisor's set-up, and the supervisor's orderly
// end.
#include "daemon.h"
#include "library_signals.h"
#include "descriptors.h"
#include "detached_process.h"
#include "event_queue.h"
#include "pidfile.h"
#include "service.h"

#include <err.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <tuple>

namespace {

// What the caller gave us, for the command to get back: the mask, and the
// disposition of every signal whose disposition we change (a disposition
// that survives an exec: ignored or default).  The others stay the caller's
// in every process of ours, and the command gets them as they are.
sigset_t caller_mask;
struct sigaction caller_actions[NSIG];
sigset_t changed_signals;
__sighandler_t our_handlers[NSIG]; // what we set, for the changed ones

// Sets the disposition of `signo`, keeping the caller's the first time.
void set_disposition(int signo, __sighandler_t handler) {
  struct sigaction action {};
  action.sa_handler = handler;
  bool first = sigismember(&changed_signals, signo) == 0;
  sigaction(signo, &action, first ? &caller_actions[signo] : nullptr);
  sigaddset(&changed_signals, signo);
  our_handlers[signo] = handler;
}

// Every signal whose default ends a process, that nothing asks the
// supervisor for and that a stray sender may still send, is ignored, so that
// none ends the supervisor and orphans the service: all numbers but these.
// Those whose default leaves a process running:
constexpr int HARMLESS_SIGNALS[] = {SIGCHLD, SIGCONT, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU, SIGURG, SIGWINCH};
// The program's own faults: after one, nothing the supervisor would do can
// be trusted, so they keep their default.
constexpr int PROGRAM_FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

template <std::size_t N>
bool is_one_of(int signo, const int (&signals)[N]) {
  return std::find(signals, signals + N, signo) != signals + N;
}

// The stray signals: those below the real-time ones that are none of the
// above, and the real-time ones (those that the C library keeps below
// SIGRTMIN are library_signals.h's).
sigset_t stray_signal_set() {
  constexpr int FIRST_REALTIME = 32; // the kernel's
  sigset_t strays;
  sigemptyset(&strays);
  for (int signo = 1; signo < FIRST_REALTIME; signo++)
    if (signo != SIGKILL && !is_one_of(signo, HARMLESS_SIGNALS) && !is_one_of(signo, PROGRAM_FAULT_SIGNALS) &&
        !is_one_of(signo, SUPERVISOR_SIGNALS))
      sigaddset(&strays, signo);
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; signo++) sigaddset(&strays, signo);
  return strays;
}

// The supervisor from its first step until its first child is on its way:
// the stray signals and those its queue will serve are blocked, so that
// none ends it meanwhile.  One call, where ignoring them all would be some sixty
// on the way to the command, and as many again in the first child to give
// the caller's back; a blocked signal waits, whatever its disposition.
void hold_supervisor_signals() {
  sigset_t held = stray_signal_set();
  for (int signo : SUPERVISOR_SIGNALS) sigaddset(&held, signo);
  sigprocmask(SIG_BLOCK, &held, nullptr);
  hold_library_signals();
}

// A locked pidfile (status 3) or another failure (status 2, `kind` and the
// quoted path with the error text); for the supervisor pidfile the child pidfile
// opened a moment before is removed first.
[[noreturn]] void pidfile_failure(run_state *state, const char *kind, const char *path, pid_t other) {
  int saved = errno;
  pidfile_release(state->child_pidfile_handle);
  state->child_pidfile_handle = nullptr;
  if (saved == EEXIST) errx(EXIT_PIDFILE_LOCKED, "process already running, pid: %d", static_cast<int>(other));
  errno = saved;
  err(EXIT_PIDFILE_OPEN, "%s ``%s''", kind, path);
}

bool is_fifo(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISFIFO(st.st_mode);
}

// A caller may start us with standard descriptors closed.  The output file
// or a pidfile would then take one of those numbers, and the detach, which
// points 0, 1 and 2 at /dev/null with the close-fds option, would replace it:
// the output would go nowhere and a pidfile would lose its lock, letting a
// second start run beside the first.  A closed standard descriptor is
// therefore held on /dev/null before anything is opened.
void hold_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) close(null_fd); // cannot happen: the lowest free number is fd
  }
}

// The caller's end of the start report, which the detached process closes.
int caller_report_end = -1;

// The detached process, from its first step: it becomes the supervisor, or
// the command, which gets the caller's mask back.
[[noreturn]] void enter_detached_process(void *arg) {
  auto *state = static_cast<run_state *>(arg);
  close(caller_report_end);
  setsid();
  if (!state->keep_workdir) std::ignore = chdir("/"); // the root directory is always there
  daemon_main(state);
}

// The detach: a new process in a new session that the caller waits for
// (see complete_start); with -c its working directory is /.  Standard
// descriptors stay the caller's until the start is complete, so that a
// failure before then is reported where the caller sees it.  The detached
// process shares the caller's memory until the caller ends
// (detached_process.h): from the start on, the caller only waits.  Returns
// only when the detach failed, with errno set.
void detach(run_state *state) {
  int report[2];
  if (!open_start_report(report)) return;
  caller_report_end = report[0];
  state->start_report_fd = report[1];
  // The caller ends after the start; nothing buffered may be written twice.
  fflush(nullptr);
  // The detached process is born with them held; the caller has its own
  // mask back at once.
  hold_supervisor_signals();
  pid_t pid = start_detached_process(enter_detached_process, state);
  sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
  if (pid == -1) {
    state->start_report_fd = -1;
    close_if_open(&report[0]);
    close_if_open(&report[1]);
    return;
  }
  close(report[1]);
  wait_for_start(pid, report[0]);
}

} // namespace

void save_caller_signals_and_ignore() {
  // Blocked before any is ignored, from the first step: with --foreground
  // the caller's pid is the supervisor's from its exec on, and a stop asked
  // for during the start-up waits for the queue instead of being discarded
  // (a blocked signal stays pending whatever its disposition).
  sigset_t watched;
  sigemptyset(&watched);
  for (int signo : SUPERVISOR_SIGNALS) sigaddset(&watched, signo);
  sigprocmask(SIG_BLOCK, &watched, &caller_mask);
  sigemptyset(&changed_signals);
  set_disposition(SIGHUP, SIG_IGN);
  set_disposition(SIGTERM, SIG_IGN);
  // A relay to a standard output whose reader has gone must not kill the
  // supervisor and orphan the command.
  set_disposition(SIGPIPE, SIG_IGN);
  // An output file past the file size limit is a failed write (EFBIG) that
  // the relay warns about, not the end of the supervisor.
  set_disposition(SIGXFSZ, SIG_IGN);
  // A caller may hand down SIGCHLD ignored; the kernel then reaps our
  // children itself and never raises SIGCHLD, and the supervisor would never
  // see its child end.
  set_disposition(SIGCHLD, SIG_DFL);
}

void ignore_stray_signals() {
  static bool done = false;
  if (done) return;
  done = true;
  sigset_t strays = stray_signal_set();
  for (int signo = 1; signo < NSIG; signo++)
    if (sigismember(&strays, signo) == 1) set_disposition(signo, SIG_IGN);
  ignore_library_signals();
  // Ignored, a stray signal is discarded as it comes instead of waiting in
  // the queue of pending ones; those that came meanwhile are discarded too.
  sigprocmask(SIG_UNBLOCK, &strays, nullptr);
  release_library_signals();
}

void restore_caller_signals() {
  // Each call counts on the way to the command's exec, which the caller's
  // start waits for: only what differs from the caller's is put back.
  for (int signo = 1; signo < NSIG; signo++)
    if (sigismember(&changed_signals, signo) == 1 && our_handlers[signo] != caller_actions[signo].sa_handler &&
        signo != SIGHUP && signo != SIGTERM)
      sigaction(signo, &caller_actions[signo], nullptr);
  // The command starts with these two at their default, whatever the caller had.
  signal(SIGHUP, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  restore_library_signals();
  sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
}

namespace {

// The supervisor in the calling process (--foreground): what the detach
// does but the fork, the new session and the wait for the start.
void stay_in_front(run_state *state) {
  hold_supervisor_signals();
  if (!state->keep_workdir) std::ignore = chdir("/"); // the root directory is always there
  if (!close_standard_descriptors(state)) err(EXIT_FATAL, "daemon");
}

} // namespace

void start_up(run_state *state) {
  // Process 1 of a PID namespace that detached would end at once, and the
  // kernel would end every process of the namespace with it: the service
  // would be gone while the caller reported a start.
  if (!state->foreground && getpid() == 1)
    errx(EXIT_FATAL, "process 1 of a PID namespace cannot detach: its end would end the service (use --foreground)");
  // A caller that detaches is no supervisor: its own mask again, so that
  // what it was sent meanwhile acts now (a Ctrl-C ends it before anything
  // starts; SIGHUP and SIGTERM stay ignored).
  if (!state->foreground) sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
  hold_standard_descriptors();
  if (state->output_file != nullptr) {
    // Opened before the caller's descriptors are closed: a path such as
    // /dev/fd/3 may name one of them.
    state->output_file_fd = open_output_file(state);
    if (state->output_file_fd < 0 && errno == ENXIO && is_fifo(state->output_file))
      errx(EXIT_OUTPUT_FILE, "open: %s: a FIFO that nobody reads", state->output_file);
    if (state->output_file_fd < 0) err(EXIT_OUTPUT_FILE, "open: %s", state->output_file);
  }
  // Whatever the caller holds above the standard descriptors (a pipe it
  // reads to its end, the lock of an init script) is not for the supervisor
  // or the command; the output file is ours.
  close_descriptors_above_stderr(state->output_file_fd);
  // Without it a reopen after the change-dir option would look under /.
  if (state->output_file != nullptr && state->output_file[0] != '/' && !state->keep_workdir)
    state->output_dir_fd = open_directory_handle(".");

  pid_t other = -1;
  if (state->child_pidfile != nullptr) {
    state->child_pidfile_handle = pidfile_acquire(state->child_pidfile, 0600, &other);
    if (state->child_pidfile_handle == nullptr) pidfile_failure(state, "pidfile", state->child_pidfile, other);
  }
  if (state->supervisor_pidfile != nullptr) {
    state->supervisor_pidfile_handle = pidfile_acquire(state->supervisor_pidfile, 0600, &other);
    if (state->supervisor_pidfile_handle == nullptr)
      pidfile_failure(state, "ppidfile", state->supervisor_pidfile, other);
  }

  if (state->foreground) {
    stay_in_front(state);
    return;
  }
  detach(state);
  warn("daemon");
  cleanup_and_exit(state);
}

void set_up_supervisor(run_state *state) {
  // Whatever the supervisor prints to standard output goes out at once.
  // setvbuf must come before the stream's first use, so it is set here,
  // once, and not with each child.
  setvbuf(stdout, nullptr, _IONBF, 0);
  // Blocked before a pidfile names us: a SIGTERM sent the moment the pid
  // appears must wait for the queue, not meet the ignored disposition.
  sigset_t watched;
  sigemptyset(&watched);
  for (int signo : SUPERVISOR_SIGNALS) sigaddset(&watched, signo);
  sigprocmask(SIG_BLOCK, &watched, nullptr);
  state->supervisor_pid = getpid();
  // Every orphan of the service comes to us, so that a stop reaches it.
  if (!become_service_reaper()) supervisor_fatal(state, EXIT_FATAL, errno, "prctl");
  if (!pidfile_write_pid(state->supervisor_pidfile_handle))
    supervisor_fatal(state, EXIT_PIDFILE_OPEN, errno, "ppidfile ``%s''", state->supervisor_pidfile);
  // The supervisor holds both locks, and a start refused by either names it
  // when the file does not name another (the child pidfile between children).
  pidfile_claim(state->supervisor_pidfile_handle);
  pidfile_claim(state->child_pidfile_handle);
  state->event_queue = event_queue_open();
  // "kqueue", and "kevent" for the waits: the description's texts, which
  // name the other platform's calls; callers may match them, so they stay.
  if (state->event_queue.fd < 0) supervisor_fatal(state, EXIT_FATAL, errno, "kqueue");
  for (int signo : SUPERVISOR_SIGNALS)
    if (!event_queue_watch_signal(&state->event_queue, signo))
      supervisor_fatal(state, EXIT_FATAL, errno, "failed to register kevent");
  state->run_mode = run_mode::RUN_SUPERVISING;
}

namespace {

// Closes what the supervisor holds and removes both pidfiles.
void release_everything(run_state *state) {
  event_queue_close(&state->event_queue);
  close_if_open(&state->output_file_fd);
  close_if_open(&state->output_dir_fd);
  close_if_open(&state->pipe_fd[0]);
  close_if_open(&state->pipe_fd[1]);
  close_if_open(&state->start_report_fd);
  pidfile_release(state->child_pidfile_handle);
  pidfile_release(state->supervisor_pidfile_handle);
  state->child_pidfile_handle = nullptr;
  state->supervisor_pidfile_handle = nullptr;
}

} // namespace

// A start that failed after the detach: the caller, waiting for us, ends
// with `status` once we have.
void end_start(run_state *state, int status) {
  release_everything(state);
  exit(status);
}

void cleanup_and_exit(run_state *state) {
  release_everything(state);
  exit(supervisor_exit_status(state));
}

int supervisor_exit_status(const run_state *state) {
  if (!state->foreground) return EXIT_FATAL;
  // A service manager that started us sees how the service ended: well
  // after a stop it asked for, or as the command ended.
  if (state->run_mode == run_mode::RUN_STOPPING) return EXIT_STOPPED;
  int status = state->child_wait_status;
  if (WIFSIGNALED(status)) return EXIT_SIGNALED + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : EXIT_FATAL;
}

void supervisor_fatal(run_state *state, int status, int errnum, const char *format, ...) {
  char text[START_MESSAGE_SIZE];
  va_list args;
  va_start(args, format);
  std::size_t len = format_report(text, sizeof text, errnum, format, args);
  va_end(args);
  // The caller that still waits prints it, and ends with our status.
  if (!tell_waiting_caller(state, std::string_view(text, len))) supervisor_report(state, text, len);
  end_service(state);
  // What the output file's writer has in hand, within the stop's bound.
  std::ignore = relay_begin_stop(state);
  relay_settle_file(state);
  release_everything(state);
  exit(status);
}
