// Supervision: one cycle per child (start_cycle with its fork, then watch,
// relay, reap, drain) and the restart wait between cycles.  Everything
// asynchronous arrives as one event of the queue per wait; no signal handler
// runs in the supervisor.
#include "daemon.h"
#include "descriptors.h"
#include "event_queue.h"
#include "oom.h"
#include "pidfile.h"
#include "process_title.h"

#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>

namespace {

// Waits for the next event; a wake-up without one and EINTR wait again.  A
// failed wait ends the process with `what` and the system error; an event
// that could not be collected ends it with "Event error".
queue_event next_event(run_state *state, const char *what) {
  for (;;) {
    queue_event event;
    int n = event_queue_wait(&state->event_queue, &event);
    if (n == 0 || (n == -1 && errno == EINTR)) continue;
    if (n == -1) supervisor_fatal(state, EXIT_FATAL, errno, "%s", what);
    if (event.error != 0) supervisor_fatal(state, EXIT_FATAL, 0, "Event error: %s", strerror(event.error));
    return event;
  }
}

// SIGHUP, in the wait loop and in the restart wait alike.
void on_sighup(run_state *state) {
  if (state->reopen_on_sighup && state->output_file_fd >= 0) reopen_output_file(state);
}

// SIGTERM, and SIGCONT since a stopped process would hold SIGTERM pending
// for good, to `target` (a pid, or a process group as -pgid).  A target
// that is gone is no error.
void tell_to_end(pid_t target) {
  std::ignore = kill(target, SIGTERM); // ESRCH: nothing left to tell
  std::ignore = kill(target, SIGCONT);
}

// Once the child has ended, whatever is left of its process group (the
// workers it forked) is the rest of the service.  Only what left the group
// (setsid, setpgid) is beyond reach.
void tell_child_group_to_end(const run_state *state) {
  if (state->child_group > 0) tell_to_end(-state->child_group);
}

// The workers that earlier children left are the service as much as the
// last child's: a stop tells them at once, since their children have ended.
void tell_earlier_groups_to_end(const run_state *state) {
  for (int i = 0; i < state->earlier_group_count; i++) tell_to_end(-state->earlier_groups[i]);
}

bool group_has_members(pid_t group) { return kill(-group, 0) == 0 || errno != ESRCH; }

// Before a new child takes its place: the last child's group joins the
// earlier ones while it has members, and the groups that have none left are
// let go (their number may lead a new group of someone else's one day).
void keep_earlier_groups(run_state *state) {
  int kept = 0;
  for (int i = 0; i < state->earlier_group_count; i++)
    if (group_has_members(state->earlier_groups[i])) state->earlier_groups[kept++] = state->earlier_groups[i];
  state->earlier_group_count = kept;
  if (state->child_group <= 0 || !group_has_members(state->child_group)) return;
  if (state->earlier_group_count == run_state::MAX_EARLIER_GROUPS) {
    std::copy(state->earlier_groups + 1, state->earlier_groups + kept, state->earlier_groups);
    state->earlier_group_count--;
  }
  state->earlier_groups[state->earlier_group_count++] = state->child_group;
}

// SIGTERM, once: no restart; the child is told to end, or when it has ended
// already, what is left of its group; the earlier children's workers at
// once; the supervisor lets go of the pipe's write end, so the stream can
// end once the child's descendants let go too; and the stop's deadline
// bounds how long the end may take.
void begin_stop(run_state *state) {
  if (state->run_mode == run_mode::RUN_STOPPING) return; // further requests change nothing
  state->run_mode = run_mode::RUN_STOPPING;
  if (state->child_pid > 0)
    tell_to_end(state->child_pid);
  else
    tell_child_group_to_end(state);
  tell_earlier_groups_to_end(state);
  close_if_open(&state->pipe_fd[1]);
  if (!event_queue_set_timer_ms(&state->event_queue, std::max(relay_begin_stop(state), 1L)))
    supervisor_fatal(state, EXIT_FATAL, errno, "failed to register timer");
}

// A read event of a descriptor that is no longer the pipe: its number was
// taken by another descriptor (a reopened output file, say) after the pipe
// was closed on a failed fork.  Its registration is dropped.
bool stale_read(run_state *state, const queue_event &event) {
  if (event.ident == state->pipe_fd[0]) return false;
  event_queue_forget_read(&state->event_queue, event.ident);
  return true;
}

// What one wait of a cycle has to follow beyond run_mode.
struct cycle_state {
  bool stream_open = true;   // the pipe has not reached its end of stream
  bool stop_expired = false; // the stop's deadline has passed (its timer fired)
};

void on_signal(run_state *state, int signo) {
  switch (signo) {
  case SIGHUP: on_sighup(state); break;
  case SIGTERM: begin_stop(state); break;
  case SIGCHLD:
    if (reap_child(state)) child_ended(state);
    break;
  default: break;
  }
}

// The cycle ends when the child has ended and, unless the pipe is held over
// for a restart, the stream has ended too or the stop's time is up.
bool cycle_over(const run_state *state, const cycle_state *cycle) {
  if (state->child_pid != -1) return false;
  return restart_follows(state) || !cycle->stream_open || cycle->stop_expired;
}

// A read event: relays what the pipe holds; a pipe whose writers have all
// gone ends the stream, after the unterminated rest.
void on_readable(run_state *state, cycle_state *cycle, const queue_event &event) {
  if (event.readable && relay_pending(state->pipe_fd[0], state)) return;
  if (event.end_of_file || event.readable) {
    drain_child_output(state->pipe_fd[0], state);
    cycle->stream_open = false;
  }
}

// The supervisor's side of the first child's report: once the child runs
// the command the caller is let go.  A first child that did not get there
// has been collected; what it wrote is relayed, and then the start is
// complete with its message when a restart follows (retrying is what the
// restart options are for), and ends otherwise, as after any child, with
// the child's status.  A child pidfile that cannot be written ends the
// start either way.
void first_child_started(run_state *state, const first_child_report &report) {
  if (report.runs) {
    complete_start(state);
    return;
  }
  child_ended(state);
  std::string_view told(report.message, report.message_len);
  if (restart_follows(state) && report.status != EXIT_PIDFILE_OPEN) {
    complete_start(state, told);
    return;
  }
  if (state->pipe_fd[0] >= 0) drain_child_output(state->pipe_fd[0], state);
  report_dropped_lines(state);
  std::ignore = tell_waiting_caller(state, told); // the caller waits: the start is not complete
  end_start(state, report.status);
}

} // namespace

bool restart_follows(const run_state *state) {
  return state->restart_enabled && state->run_mode != run_mode::RUN_STOPPING;
}

bool start_cycle(run_state *state) {
  protect_from_oom_killer();
  // A pipe held over from the cycle before serves this child too.
  if (state->pipe_fd[0] == -1) {
    // The kernel's default pipe size: a larger one showed no gain and counts
    // against the account's pipe allowance.  The read end is the
    // supervisor's alone and non-blocking, so the relay reads until a read
    // finds no more instead of asking how much there is.
    if (pipe(state->pipe_fd) != 0 || !set_nonblocking(state->pipe_fd[0]))
      supervisor_fatal(state, EXIT_FATAL, errno, "pipe");
    if (!event_queue_watch_read(&state->event_queue, state->pipe_fd[0]))
      supervisor_fatal(state, EXIT_FATAL, errno, "failed to register kevent");
  }
  // The first child confirms that its pidfile holds its pid before the
  // caller is let go.
  int confirm[2];
  if (!open_first_child_report(state, confirm)) supervisor_fatal(state, EXIT_FATAL, errno, "pipe");

  fflush(nullptr);
  pid_t pid = fork();
  if (pid == -1) {
    if (confirm[0] >= 0) supervisor_fatal(state, EXIT_FATAL, errno, "fork");
    supervisor_warn(state, "fork");
    state->child_pid = -1;
    close_if_open(&state->pipe_fd[0]);
    close_if_open(&state->pipe_fd[1]);
    state->run_mode = run_mode::RUN_CHILD_GONE;
    return false;
  }
  if (pid == 0) {
    // A group of its own, so that a stop reaches the workers the command
    // leaves behind; the parent asks the same, so that the group exists
    // whichever of the two runs first.
    std::ignore = setpgid(0, 0); // cannot fail: a new child is no session leader
    event_queue_close(&state->event_queue);
    close_if_open(&confirm[0]);
    start_first_child(state, confirm[1]);
    attach_child_output(state);
    exec_command(state);
  }
  std::ignore = setpgid(pid, pid); // EACCES once the child has executed the command: it did it itself
  keep_earlier_groups(state);
  state->child_pid = pid;
  state->child_group = pid;
  // With restarts the supervisor keeps the write end for the next child, so
  // the pipe outlives this one and its descendants are still relayed.
  if (!state->restart_enabled) close_if_open(&state->pipe_fd[1]);
  if (confirm[0] >= 0) {
    close(confirm[1]);
    first_child_started(state, confirm_first_child(pid, confirm[0]));
  }
  set_process_title("%s[%d]", state->title, static_cast<int>(state->child_pid));
  return true;
}

void daemon_eventloop(run_state *state) {
  if (!start_cycle(state)) return;
  cycle_state cycle;
  while (!cycle_over(state, &cycle)) {
    queue_event event = next_event(state, "kevent wait");
    if (event.filter == event_filter::read && stale_read(state, event)) continue;
    if (event.filter == event_filter::read) {
      // Everything the pipe held when the event was taken is relayed
      // before the next wait; what a busy child writes meanwhile is
      // reported by that wait (the registration is level-triggered), after
      // any signal that is already waiting, so it cannot shut signals out.
      // After the child's end the loop goes on for as long as a descendant
      // holds the pipe: a worker that outlives the command is the service.
      on_readable(state, &cycle, event);
    } else if (event.filter == event_filter::signal) {
      on_signal(state, event.ident);
    } else if (event.filter == event_filter::timer) {
      cycle.stop_expired = true;
    } else {
      assert(0 && "Unexpected kevent filter type");
    }
  }
  if (restart_follows(state)) return;
  if (cycle.stream_open) drain_child_output(state->pipe_fd[0], state);
  close_if_open(&state->pipe_fd[0]);
  close_if_open(&state->pipe_fd[1]);
}

bool reap_child(run_state *state) {
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid == state->child_pid && (WIFEXITED(status) || WIFSIGNALED(status))) return true;
    if (pid == -1) {
      if (errno == EINTR) continue;
      supervisor_warn(state, "waitpid");
      return false;
    }
    if (pid == 0) return false;
  }
}

void child_ended(run_state *state) {
  state->child_pid = -1;
  // Its pid may name any new process from now on.
  if (state->child_pidfile_handle != nullptr) pidfile_truncate(state);
  if (state->run_mode == run_mode::RUN_STOPPING)
    tell_child_group_to_end(state);
  else
    state->run_mode = run_mode::RUN_CHILD_GONE;
  // With a restart to follow, the pipe is held over for the next child (and
  // for what the old child's descendants still write); the cycle ends with
  // what the pipe holds now, the unterminated last line included.
  if (restart_follows(state)) drain_child_output(state->pipe_fd[0], state);
}

void end_service(const run_state *state) {
  if (state->child_pid > 0) tell_to_end(state->child_pid);
  tell_child_group_to_end(state);
  tell_earlier_groups_to_end(state);
}

void pidfile_truncate(run_state *state) {
  int pfd = pidfile_fd(state->child_pidfile_handle);
  assert(pfd >= 0);
  // The pid is written with pwrite at offset 0: the file offset plays no
  // part and is left alone.
  std::ignore = ftruncate(pfd, 0); // a pidfile that keeps its text is what readers met before
}

void daemon_sleep(run_state *state) {
  // The pipe is closed unless it is held over for the next child.
  assert(restart_follows(state) || state->pipe_fd[0] == -1);
  assert(restart_follows(state) || state->pipe_fd[1] == -1);
  if (!restart_follows(state)) {
    report_dropped_lines(state);
    cleanup_and_exit(state);
  }
  if (!event_queue_set_timer(&state->event_queue, state->restart_delay_secs))
    supervisor_fatal(state, EXIT_FATAL, errno, "failed to register timer");
  for (;;) {
    queue_event event = next_event(state, "kevent");
    if (event.filter == event_filter::timer) break;
    if (event.filter == event_filter::read && stale_read(state, event)) continue;
    if (event.filter == event_filter::read) {
      // The old child's descendants write on; the pipe is not at its end,
      // since the supervisor holds its write end.
      if (event.readable) std::ignore = relay_pending(state->pipe_fd[0], state); // its end comes with the timer
      continue;
    }
    assert(event.filter == event_filter::signal);
    if (event.ident == SIGHUP) {
      on_sighup(state);
    } else if (event.ident == SIGTERM) {
      state->run_mode = run_mode::RUN_STOPPING;
      // The child has ended; the workers it and earlier children left
      // behind end with the service.
      tell_child_group_to_end(state);
      tell_earlier_groups_to_end(state);
      if (state->pipe_fd[0] >= 0) drain_child_output(state->pipe_fd[0], state);
      report_dropped_lines(state);
      cleanup_and_exit(state);
    }
  }
  assert(restart_follows(state));
}
