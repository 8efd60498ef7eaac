// Supervision: one cycle per child (start, watch, relay, reap, drain) and the
// restart wait between cycles.  Everything asynchronous arrives as one event
// of the queue per wait; no signal handler runs in the supervisor.
#include "daemon.h"
#include "event_queue.h"

#include <assert.h>
#include <libutil.h>
#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Capacity asked for the child's pipe (see daemon_eventloop).
constexpr int PIPE_BYTES = 1 << 20;

// The queue's filters under the names that the invariants are stated in.
constexpr event_filter EVFILT_READ = event_filter::read;
constexpr event_filter EVFILT_SIGNAL = event_filter::signal;
constexpr event_filter EVFILT_TIMER = event_filter::timer;

// Waits for the next event; a wake-up without one and EINTR wait again.  A
// failed wait ends the process with `what` and the system error; an event
// that could not be collected ends it with "Event error".
queue_event next_event(const run_state *state, const char *what) {
  for (;;) {
    queue_event event;
    int n = event_queue_wait(state->event_queue_fd, &event);
    if (n == 0 || (n == -1 && errno == EINTR)) continue;
    if (n == -1) err(EXIT_FATAL, "%s", what);
    if (event.error != 0) errx(EXIT_FATAL, "Event error: %s", strerror(event.error));
    return event;
  }
}

// SIGHUP, in the wait loop and in the restart wait alike.
void on_sighup(run_state *state) {
  if (state->reopen_on_sighup && state->output_file_fd >= 0) reopen_output_file(state);
}

void on_signal(run_state *state, int signo) {
  switch (signo) {
  case SIGHUP: on_sighup(state); break;
  case SIGTERM:
    // Forwarded once; while the child is stopping, further requests
    // change nothing.
    if (state->run_mode != run_mode::RUN_SUPERVISING) break;
    state->restart_enabled = false;
    state->run_mode = run_mode::RUN_STOPPING;
    if (state->child_pid > 0) {
      kill(state->child_pid, SIGTERM);
      // A stopped child would hold SIGTERM pending for good.
      kill(state->child_pid, SIGCONT);
    }
    break;
  case SIGCHLD:
    if (!reap_child(state)) break;
    state->child_pid = -1;
    state->run_mode = run_mode::RUN_CHILD_GONE;
    drain_child_output(state->pipe_fd[0], state);
    break;
  default: break;
  }
}

} // namespace

void daemon_eventloop(run_state *state) {
  if (!start_cycle(state)) return;
  // A larger pipe lets a child that writes in bulk run ahead of the
  // relay with fewer wake-ups on both sides; where the size is refused the
  // default pipe serves as well.
  (void)fcntl(state->pipe_fd[0], F_SETPIPE_SZ, PIPE_BYTES);
  while (state->run_mode != run_mode::RUN_CHILD_GONE) {
    queue_event event = next_event(state, "kevent wait");
    if (event.filter == EVFILT_READ) {
      // Everything the pipe held when the event was taken is relayed
      // before the next wait; what a busy child writes meanwhile is
      // reported by that wait (the registration is level-triggered), after
      // any signal that is already waiting, so it cannot shut signals out.
      if (event.bytes_available > 0) (void)relay_pending(state->pipe_fd[0], event.bytes_available, state);
    } else if (event.filter == EVFILT_SIGNAL) {
      on_signal(state, event.ident);
    } else {
      assert(0 && "Unexpected kevent filter type");
    }
  }
  close(state->pipe_fd[0]);
  state->pipe_fd[0] = -1;
  if (state->child_pidfile_handle != nullptr && state->restart_enabled) pidfile_truncate(state);
}

bool reap_child(run_state *state) {
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid == state->child_pid && (WIFEXITED(status) || WIFSIGNALED(status))) return true;
    if (pid == -1) {
      if (errno == EINTR) continue;
      warn("waitpid");
      return false;
    }
    if (pid == 0) return false;
  }
}

void pidfile_truncate(run_state *state) {
  int pfd = pidfile_fileno(state->child_pidfile_handle);
  assert(pfd >= 0);
  if (ftruncate(pfd, 0) == 0) (void)lseek(pfd, 0, SEEK_SET);
}

void daemon_sleep(run_state *state) {
  assert(state->pipe_fd[0] == -1);
  assert(state->pipe_fd[1] == -1);
  if (!state->restart_enabled) cleanup_and_exit(state);
  if (!event_queue_set_timer(state->event_queue_fd, state->restart_delay_secs))
    err(EXIT_FATAL, "failed to register timer");
  for (;;) {
    queue_event event = next_event(state, "kevent");
    assert(event.filter == EVFILT_TIMER || event.filter == EVFILT_SIGNAL);
    if (event.filter == EVFILT_TIMER) break;
    if (event.ident == SIGHUP) {
      on_sighup(state);
    } else if (event.ident == SIGTERM) {
      state->restart_enabled = false;
      cleanup_and_exit(state);
    }
  }
  assert(state->restart_enabled);
}
