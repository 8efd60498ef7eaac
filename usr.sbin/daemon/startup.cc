// The start-up order: the caller's signals saved (and given back to each
// command), the output file opened, the caller's descriptors closed, the
// pidfiles, the detach and the caller's wait until the start is
// complete, the first child's part in that, the supervisor's set-up, and
// the supervisor's orderly end.
#include "daemon.h"
#include "descriptors.h"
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

// What a start report holds, read to its end of stream.  START_EXEC alone:
// the command runs (the writer was about to execute it, and the exec closed
// the pipe).  START_COMPLETE first (supervisor to caller): the start is
// complete, and the rest is a message for the caller to print.
// START_FAILED, after a START_EXEC where the exec itself failed: the start
// failed, and the rest is the message.  Nothing at all: the writer ended
// without a word.
constexpr char START_COMPLETE = 'R';
constexpr char START_EXEC = 'E';
constexpr char START_FAILED = 'F';

// Room for a report: its kind and one message (longer messages are cut).
constexpr std::size_t REPORT_SIZE = LBUF_SIZE;

// What the caller gave us, for the command to get back: the mask and every
// disposition (what survives an exec of them: ignored or default).
sigset_t caller_mask;
struct sigaction caller_actions[NSIG];

// Signals whose default ends a process, that nothing asks the supervisor
// for and that a stray sender may still send: ignored, so that none ends
// the supervisor and orphans the service (the real-time ones too, below).
// The program's own faults (SEGV, BUS, ILL, FPE, ABRT, TRAP, SYS) keep
// their default: after one, nothing the supervisor would do can be trusted.
constexpr int IGNORED_SIGNALS[] = {SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT};

void ignore_stray_signals() {
  for (int signo : IGNORED_SIGNALS) signal(signo, SIG_IGN);
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; signo++) signal(signo, SIG_IGN);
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

// Reads a start report to its end of stream (what does not fit is read and
// dropped); gives its length.
std::size_t read_report(int fd, char *report, std::size_t size) {
  std::size_t len = 0;
  for (;;) {
    char spill[256];
    bool room = len < size;
    ssize_t n = room ? read(fd, report + len, size - len) : read(fd, spill, sizeof spill);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) return len;
    if (room) len += static_cast<std::size_t>(n);
  }
}

bool command_runs(const char *report, std::size_t len) { return len == 1 && report[0] == START_EXEC; }

// The message of a report of `kind` (START_COMPLETE or START_FAILED, the
// latter perhaps after START_EXEC); empty for any other report.
std::string_view report_text(const char *report, std::size_t len, char kind) {
  std::string_view text(report, len);
  if (kind == START_FAILED && !text.empty() && text[0] == START_EXEC) text.remove_prefix(1);
  if (text.empty() || text[0] != kind) return {};
  return text.substr(1);
}

// Writes all of `text` to fd; a reader that has gone loses it.
void write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A report of `kind` with `text` (cut to fit), in one write.
void send_report(int fd, char kind, std::string_view text) {
  char report[REPORT_SIZE];
  report[0] = kind;
  std::size_t len = 1 + text.copy(report + 1, sizeof report - 1);
  write_text(fd, std::string_view(report, len));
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

// The caller, after the fork of the detach: waits until the command runs
// (status 0, after printing the message that a complete start may bring)
// or the start has failed (the detached process's status, after printing
// its message; a message it wrote itself went to the standard error that we
// share).
[[noreturn]] void wait_for_start(pid_t detached, int report_fd) {
  char report[REPORT_SIZE];
  std::size_t len = read_report(report_fd, report, sizeof report);
  if (command_runs(report, len)) _exit(EXIT_STARTED);
  if (len > 0 && report[0] == START_COMPLETE) {
    write_text(STDERR_FILENO, report_text(report, len, START_COMPLETE));
    _exit(EXIT_STARTED);
  }
  write_text(STDERR_FILENO, report_text(report, len, START_FAILED));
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
  // The detached process becomes the supervisor, or the command, which
  // gets the caller's dispositions back.
  ignore_stray_signals();
  setsid();
  if (!state->keep_workdir) std::ignore = chdir("/"); // the root directory is always there
  return true;
}

} // namespace

bool close_standard_descriptors(const run_state *state) {
  if (state->keep_std_fds) return true;
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) return false;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
    if (dup2(null_fd, fd) == -1) return false;
  if (null_fd > STDERR_FILENO) close(null_fd);
  return true;
}

void report_exec(const run_state *state) {
  // A supervisor that is told nothing more takes the start as complete.
  if (state->start_report_fd >= 0) write_text(state->start_report_fd, std::string_view(&START_EXEC, 1));
}

void command_start_failed(const run_state *state, int status, int errnum, const char *format, ...) {
  char text[REPORT_SIZE - 1]; // and the report's kind
  va_list args;
  va_start(args, format);
  std::size_t len = format_report(text, sizeof text, errnum, format, args);
  va_end(args);
  std::string_view message(text, len);
  if (state->start_report_fd >= 0) send_report(state->start_report_fd, START_FAILED, message);
  // Standard error is the waiting caller's own until the command runs, or
  // /dev/null with the close-fds option: told by the one who waits.  Where
  // it goes into the pipe the message is relayed as the command's own
  // output would be.
  bool into_pipe = state->run_mode != run_mode::RUN_DETACH_ONLY && state->pipe_fd[0] == -1 &&
                   (state->output_mask & OUTPUT_STDERR) != 0;
  if (state->start_report_fd < 0 || into_pipe) write_text(STDERR_FILENO, message);
  exit(status);
}

// The first child's side of the start: it lets go of the caller, reports
// to the supervisor (which waits in confirm_first_child) from now on, and
// writes its pidfile while its standard error is still the supervisor's.
void start_first_child(run_state *state, int confirm_fd) {
  if (confirm_fd >= 0) {
    close_if_open(&state->start_report_fd);
    state->start_report_fd = confirm_fd;
    if (!close_standard_descriptors(state)) command_start_failed(state, EXIT_FATAL, errno, "daemon");
  }
  if (!pidfile_write_pid(state->child_pidfile_handle))
    command_start_failed(state, EXIT_PIDFILE_OPEN, errno, "pidfile ``%s''", state->child_pidfile);
}

// The supervisor's side: once the first child runs the command the caller
// is let go.  A first child that ended before is collected here, and what
// it wrote relayed; then the start is complete with its message when a
// restart follows (retrying is what the restart options are for), and ends
// otherwise, as after any child, with the child's status.  A child pidfile
// that cannot be written ends the start either way.
void confirm_first_child(run_state *state, int confirm_fd) {
  char report[REPORT_SIZE];
  std::size_t len = read_report(confirm_fd, report, sizeof report);
  close(confirm_fd);
  if (command_runs(report, len)) {
    complete_start(state);
    return;
  }
  int status = exit_status_of(state->child_pid);
  child_ended(state);
  std::string_view told = report_text(report, len, START_FAILED);
  if (restart_follows(state) && status != EXIT_PIDFILE_OPEN) {
    complete_start(state, told);
    return;
  }
  if (state->pipe_fd[0] >= 0) drain_child_output(state->pipe_fd[0], state);
  report_dropped_lines(state);
  send_report(state->start_report_fd, START_FAILED, told);
  end_start(state, status);
}

void save_caller_signals_and_ignore() {
  sigprocmask(SIG_BLOCK, nullptr, &caller_mask);
  for (int signo = 1; signo < NSIG; signo++) sigaction(signo, nullptr, &caller_actions[signo]);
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
  for (int signo = 1; signo < NSIG; signo++)
    if (signo != SIGKILL && signo != SIGSTOP) sigaction(signo, &caller_actions[signo], nullptr);
  // The command starts with these two at their default, whatever the caller had.
  signal(SIGHUP, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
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

  if (!detach(state)) {
    warn("daemon");
    cleanup_and_exit(state);
  }
}

void complete_start(run_state *state, std::string_view told) {
  if (state->start_report_fd < 0) return;
  if (!close_standard_descriptors(state)) supervisor_fatal(state, EXIT_FATAL, errno, "daemon");
  send_report(state->start_report_fd, START_COMPLETE, told);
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
  for (int signo : SUPERVISOR_SIGNALS) sigaddset(&watched, signo);
  sigprocmask(SIG_BLOCK, &watched, nullptr);
  state->supervisor_pid = getpid();
  // Every orphan of the service comes to us, so that a stop reaches it.
  if (!become_service_reaper()) supervisor_fatal(state, EXIT_FATAL, errno, "prctl");
  if (!pidfile_write_pid(state->supervisor_pidfile_handle))
    supervisor_fatal(state, EXIT_PIDFILE_OPEN, errno, "ppidfile ``%s''", state->supervisor_pidfile);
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
  exit(EXIT_FATAL);
}

void supervisor_fatal(run_state *state, int status, int errnum, const char *format, ...) {
  char text[REPORT_SIZE - 1]; // and the report's kind
  va_list args;
  va_start(args, format);
  std::size_t len = format_report(text, sizeof text, errnum, format, args);
  va_end(args);
  // The caller that still waits prints it, and ends with our status.
  if (state->start_report_fd >= 0)
    send_report(state->start_report_fd, START_FAILED, std::string_view(text, len));
  else
    supervisor_report(state, text, len);
  end_service(state);
  release_everything(state);
  exit(status);
}
