// Start-up in the invoking process (output file, system log, pidfiles), the
// detach, the supervisor's set-up, the start of each supervision cycle and
// the supervisor's orderly end.
#include "daemon.h"
#include "event_queue.h"

#include <err.h>
#include <fcntl.h>
#include <libutil.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void close_if_open(int *fd) {
  if (*fd >= 0) {
    close(*fd);
    *fd = -1;
  }
}

// pidfile_open with two additions.  A relative path is opened joined to the
// working directory of this moment: the handle removes its file by the path
// it was opened with, and the change-dir option moves the supervisor to /
// later, where the relative path would name another file.  And the
// descriptor is made close-on-exec, so the command inherits neither it nor
// the lock.  An empty path stays empty: it names no file, and joined it
// would name the working directory itself.
struct pidfh *open_pidfile(const char *path, pid_t *other) {
  char joined[PATH_MAX];
  const char *open_path = path;
  if (path[0] != '/' && path[0] != '\0') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return nullptr;
    int n = snprintf(joined, sizeof joined, "%s/%s", strcmp(cwd, "/") == 0 ? "" : cwd, path);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof joined) {
      errno = ENAMETOOLONG;
      return nullptr;
    }
    open_path = joined;
  }
  struct pidfh *handle = pidfile_open(open_path, 0600, other);
  if (handle != nullptr) fcntl(pidfile_fileno(handle), F_SETFD, FD_CLOEXEC);
  return handle;
}

// A locked pidfile (status 3) or another failure (status 2, `format` with
// the path and the error text); for the supervisor pidfile the child pidfile
// opened a moment before is removed first.
[[noreturn]] void pidfile_failure(run_state *state, const char *format, const char *path, pid_t other) {
  int saved = errno;
  pidfile_remove(state->child_pidfile_handle);
  state->child_pidfile_handle = nullptr;
  if (saved == EEXIST) errx(EXIT_PIDFILE_LOCKED, "process already running, pid: %d", static_cast<int>(other));
  errno = saved;
  err(EXIT_PIDFILE_OPEN, format, path);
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

} // namespace

int open_output_file(const run_state *state) {
  int dir = state->output_dir_fd >= 0 ? state->output_dir_fd : AT_FDCWD;
  return openat(dir, state->output_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, state->output_file_mode);
}

void start_up(run_state *state) {
  hold_standard_descriptors();
  if (state->output_file != nullptr) {
    state->output_file_fd = open_output_file(state);
    if (state->output_file_fd < 0) err(EXIT_OUTPUT_FILE, "open");
    // Without it a reopen after the change-dir option would look under /.
    if (state->output_file[0] != '/' && !state->keep_workdir)
      state->output_dir_fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (state->send_to_syslog) openlog(state->syslog_tag, LOG_PID | LOG_NDELAY, state->syslog_facility);

  pid_t other = -1;
  if (state->child_pidfile != nullptr) {
    state->child_pidfile_handle = open_pidfile(state->child_pidfile, &other);
    if (state->child_pidfile_handle == nullptr) pidfile_failure(state, "pidfile ``%s''", state->child_pidfile, other);
  }
  if (state->supervisor_pidfile != nullptr) {
    state->supervisor_pidfile_handle = open_pidfile(state->supervisor_pidfile, &other);
    if (state->supervisor_pidfile_handle == nullptr)
      pidfile_failure(state, "ppidfile ``%s''", state->supervisor_pidfile, other);
  }

  // The caller ends inside daemon(); nothing buffered may be written twice.
  fflush(nullptr);
  if (daemon(state->keep_workdir, state->keep_std_fds) == -1) {
    warn("daemon");
    cleanup_and_exit(state);
  }
}

void set_up_supervisor(run_state *state) {
  pidfile_write(state->supervisor_pidfile_handle);
  int queue = event_queue_open();
  if (queue < 0) err(EXIT_FATAL, "kqueue");
  for (int signo : {SIGHUP, SIGTERM, SIGCHLD})
    if (!event_queue_watch_signal(queue, signo)) err(EXIT_FATAL, "failed to register kevent");
  state->event_queue_fd = queue;
  state->run_mode = run_mode::RUN_SUPERVISING;
}

bool start_cycle(run_state *state) {
  protect_from_oom_killer();
  // A pipe kept from the cycle before serves this child too.
  if (state->pipe_fd[0] == -1) {
    if (pipe(state->pipe_fd) != 0) err(EXIT_FATAL, "pipe");
    if (!event_queue_watch_read(state->event_queue_fd, state->pipe_fd[0])) err(EXIT_FATAL, "failed to register kevent");
  }

  fflush(nullptr);
  pid_t pid = fork();
  if (pid == -1) {
    warn("fork");
    state->child_pid = -1;
    close_if_open(&state->pipe_fd[0]);
    close_if_open(&state->pipe_fd[1]);
    state->run_mode = run_mode::RUN_CHILD_GONE;
    return false;
  }
  if (pid == 0) {
    close_if_open(&state->event_queue_fd);
    attach_child_output(state);
    exec_command(state);
  }
  state->child_pid = pid;
  // With restarts the supervisor keeps the write end for the next child, so
  // the pipe outlives this one and its descendants are still relayed.
  if (!state->restart_enabled) close_if_open(&state->pipe_fd[1]);
  setproctitle("%s[%d]", state->title, static_cast<int>(state->child_pid));
  setvbuf(stdout, nullptr, _IONBF, 0);
  return true;
}

void cleanup_and_exit(run_state *state) {
  close_if_open(&state->event_queue_fd);
  close_if_open(&state->output_file_fd);
  close_if_open(&state->output_dir_fd);
  close_if_open(&state->pipe_fd[0]);
  close_if_open(&state->pipe_fd[1]);
  if (state->send_to_syslog) closelog();
  pidfile_remove(state->child_pidfile_handle);
  pidfile_remove(state->supervisor_pidfile_handle);
  exit(EXIT_FATAL);
}
