// The start-up order: the caller's signals saved (and given back to each
// command), the output file opened, the caller's descriptors closed, the
// pidfiles, the detach and the caller's wait until the start is
// complete, the first child's part in that, the supervisor's set-up, and
// the supervisor's orderly end.
#include "daemon.h"
#include "descriptors.h"
#include "event_queue.h"
#include "pidfile.h"

#include <err.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// What the detached process tells the caller on the start report pipe.
constexpr char START_COMPLETE = 'R';

// What the caller gave us, for the command to get back.
sigset_t caller_mask;
struct sigaction caller_sigpipe;
struct sigaction caller_sigxfsz;
struct sigaction caller_sigchld;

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

// Reads the one byte of a start report: true when it says the start is
// complete, false when the writer went without saying so.
bool start_reported(int fd) {
  char report = 0;
  ssize_t n;
  do n = read(fd, &report, 1);
  while (n == -1 && errno == EINTR);
  return n == 1 && report == START_COMPLETE;
}

// Waits for `pid` to end: its exit status, or EXIT_FATAL when a signal ended
// it or it cannot be waited for.
int exit_status_of(pid_t pid) {
  int status = 0;
  pid_t done;
  do done = waitpid(pid, &status, 0);
  while (done == -1 && errno == EINTR);
  return done == pid && WIFEXITED(status) ? WEXITSTATUS(status) : EXIT_FATAL;
}

// The caller, after the fork of the detach: waits until the detached
// process reports a complete start (status 0) or ends (its own status; its
// message went to the standard error that we share).
[[noreturn]] void wait_for_start(pid_t detached, int report_fd) {
  if (start_reported(report_fd)) _exit(EXIT_HELP);
  _exit(exit_status_of(detached));
}

// The detach: a new process in a new session that the caller waits for
// (see complete_start); with -c its working directory is /.  Standard
// descriptors stay the caller's until the start is complete, so that a
// failure before then is reported where the caller sees it.
bool detach(run_state *state) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return false;
  // The caller ends after the fork; nothing buffered may be written twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == -1) {
    close_if_open(&report[0]);
    close_if_open(&report[1]);
    return false;
  }
  if (pid > 0) {
    close(report[1]);
    wait_for_start(pid, report[0]);
  }
  close(report[0]);
  state->start_report_fd = report[1];
  setsid();
  if (!state->keep_workdir) (void)chdir("/");
  return true;
}

// With the close-fds option: standard input, output and error on /dev/null.
bool close_standard_descriptors(const run_state *state) {
  if (state->keep_std_fds) return true;
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) return false;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
    if (dup2(null_fd, fd) == -1) return false;
  if (null_fd > STDERR_FILENO) close(null_fd);
  return true;
}

} // namespace

// The first child's side of the start: its pidfile is written while its
// standard error is still the supervisor's (the caller's), then it lets go
// of the caller and tells the supervisor, which waits in confirm_first_child.
void start_first_child(run_state *state, int confirm_fd) {
  if (!pidfile_write_pid(state->child_pidfile_handle)) err(EXIT_PIDFILE_OPEN, "pidfile ``%s''", state->child_pidfile);
  if (confirm_fd < 0) return;
  close_if_open(&state->start_report_fd);
  if (!close_standard_descriptors(state)) err(EXIT_FATAL, "daemon");
  (void)write(confirm_fd, &START_COMPLETE, 1);
  close(confirm_fd);
}

// The supervisor's side: once the first child has written its pidfile the
// caller is let go; a child that ended before that ends the start with its
// status, and the supervisor removes both pidfiles.
void confirm_first_child(run_state *state, int confirm_fd) {
  bool confirmed = start_reported(confirm_fd);
  close(confirm_fd);
  if (confirmed) {
    complete_start(state);
    return;
  }
  end_start(state, exit_status_of(state->child_pid));
}

void save_caller_signals_and_ignore() {
  sigprocmask(SIG_BLOCK, nullptr, &caller_mask);
  sigaction(SIGPIPE, nullptr, &caller_sigpipe);
  sigaction(SIGXFSZ, nullptr, &caller_sigxfsz);
  sigaction(SIGCHLD, nullptr, &caller_sigchld);
  signal(SIGHUP, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  // A relay to a standard output whose reader has gone must not kill the
  // supervisor and orphan the command.
  signal(SIGPIPE, SIG_IGN);
  // An output file past the file size limit is a failed write (EFBIG) that
  // the relay warns about, not the end of the supervisor.
  signal(SIGXFSZ, SIG_IGN);
  // A caller may hand down SIGCHLD ignored; the kernel then reaps our
  // children itself and never raises SIGCHLD, and the supervisor would never
  // see its child end.
  signal(SIGCHLD, SIG_DFL);
}

void restore_caller_signals() {
  signal(SIGHUP, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigaction(SIGPIPE, &caller_sigpipe, nullptr);
  sigaction(SIGXFSZ, &caller_sigxfsz, nullptr);
  sigaction(SIGCHLD, &caller_sigchld, nullptr);
  sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
}

void start_up(run_state *state) {
  hold_standard_descriptors();
  if (state->output_file != nullptr) {
    // Opened before the caller's descriptors are closed: a path such as
    // /dev/fd/3 may name one of them.
    state->output_file_fd = open_output_file(state);
    if (state->output_file_fd < 0 && errno == ENXIO && is_fifo(state->output_file))
      errx(EXIT_OUTPUT_FILE, "open: %s: a FIFO that nobody reads", state->output_file);
    if (state->output_file_fd < 0) err(EXIT_OUTPUT_FILE, "open");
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

  if (!detach(state)) {
    warn("daemon");
    cleanup_and_exit(state);
  }
}

void complete_start(run_state *state) {
  if (state->start_report_fd < 0) return;
  if (!close_standard_descriptors(state)) {
    warn("daemon");
    cleanup_and_exit(state);
  }
  (void)write(state->start_report_fd, &START_COMPLETE, 1);
  close_if_open(&state->start_report_fd);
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
  for (int signo : {SIGHUP, SIGTERM, SIGCHLD}) sigaddset(&watched, signo);
  sigprocmask(SIG_BLOCK, &watched, nullptr);
  if (!pidfile_write_pid(state->supervisor_pidfile_handle)) {
    warn("ppidfile ``%s''", state->supervisor_pidfile);
    end_start(state, EXIT_PIDFILE_OPEN);
  }
  state->event_queue = event_queue_open();
  if (state->event_queue.fd < 0) err(EXIT_FATAL, "kqueue");
  for (int signo : {SIGHUP, SIGTERM, SIGCHLD})
    if (!event_queue_watch_signal(&state->event_queue, signo)) err(EXIT_FATAL, "failed to register kevent");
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
  exit(EXIT_FATAL);
}
