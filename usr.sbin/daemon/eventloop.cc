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
#include "service.h"

#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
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

// How long processes that got SIGKILL are waited for: one that the kernel
// holds (in a write to a file system that does not answer, say) does not
// hold the supervisor's end for good.
constexpr long KILL_GRACE_MS = 1000;

long ms_until(const timespec &when) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (when.tv_sec - now.tv_sec) * 1000 + (when.tv_nsec - now.tv_nsec + 999999) / 1000000;
}

timespec ms_after(const timespec &from, long ms) {
  timespec when = from;
  when.tv_sec += ms / 1000;
  when.tv_nsec += ms % 1000 * 1000000;
  if (when.tv_nsec >= 1000000000) {
    when.tv_sec++;
    when.tv_nsec -= 1000000000;
  }
  return when;
}

bool is_set(const timespec &when) { return when.tv_sec != 0 || when.tv_nsec != 0; }

long ms_since(const timespec &when) { return -ms_until(when); }

// The restart delay after a run of ran_secs, kept in backoff.delay_secs
// for the restart wait and the report.  With --restart-max-delay a run
// shorter than the maximum is quick, and after k quick runs in a row the
// delay is the -R delay times 2^(k-1), at most the maximum (even below a
// longer -R delay); a longer run starts the count again.
void note_run_end(run_state *state, long ran_secs) {
  restart_backoff &backoff = state->backoff;
  backoff.delay_secs = state->restart_delay_secs;
  if (backoff.max_delay_secs <= 0) return;
  backoff.quick_runs = ran_secs < backoff.max_delay_secs ? backoff.quick_runs + 1 : 0;
  for (int k = 1; k < backoff.quick_runs && backoff.delay_secs < backoff.max_delay_secs; k++)
    backoff.delay_secs = std::min(backoff.delay_secs, INT_MAX / 2) * 2;
  backoff.delay_secs = std::min(backoff.delay_secs, backoff.max_delay_secs);
}

// --report-exits: one line for each end of the child, in a fixed form.
void report_exit(run_state *state, pid_t pid, long ran_secs) {
  // The command's name without its directories, as a process list shows it.
  const char *name = strrchr(state->command_argv[0], '/');
  name = name != nullptr && name[1] != '\0' ? name + 1 : state->command_argv[0];
  int status = state->child_wait_status;
  char how[64];
  if (WIFSIGNALED(status))
    snprintf(how, sizeof how, "killed by signal %d%s", WTERMSIG(status), WCOREDUMP(status) ? " (core dumped)" : "");
  else
    snprintf(how, sizeof how, "exited with status %d", WEXITSTATUS(status));
  char next[48];
  if (restart_follows(state))
    snprintf(next, sizeof next, "restarting in %d s", state->backoff.delay_secs);
  else
    snprintf(next, sizeof next, "not restarted");
  char text[1024];
  int n = snprintf(text, sizeof text, "%s: %.200s[%d] %s after %ld s; %s\n", program_invocation_short_name, name,
                   static_cast<int>(pid), how, ran_secs, next);
  // Without a restart the cycle reads on until the end of the stream; the
  // report follows what the pipe holds now.
  if (!restart_follows(state) && state->pipe_fd[0] >= 0) drain_child_output(state->pipe_fd[0], state);
  relay_supervisor_line(state, text, std::min(static_cast<size_t>(std::max(n, 0)), sizeof text - 1));
}

// A timer for `when`; every timer event looks at the clock (on_timer), so
// one that fires for a deadline that no longer matters does nothing.
void set_timer_for(run_state *state, const timespec &when) {
  if (!event_queue_set_timer_ms(&state->event_queue, std::max(ms_until(when), 1L)))
    supervisor_fatal(state, EXIT_FATAL, errno, "failed to register timer");
}

bool was_told(const stop_state *stop, pid_t pid) {
  return std::find(stop->told, stop->told + stop->told_count, pid) != stop->told + stop->told_count;
}

void forget_told(stop_state *stop, pid_t pid) {
  pid_t *end = stop->told + stop->told_count;
  pid_t *found = std::find(stop->told, end, pid);
  if (found == end) return;
  *found = end[-1];
  stop->told_count--;
}

// The processes of the service other than the child: the supervisor's
// other children, orphans of the service that came to it as their reaper.
struct others {
  run_state *state;
  int signo; // SIGTERM: told to end, once; SIGKILL: killed
};

void signal_other(pid_t pid, void *context) {
  auto *to = static_cast<others *>(context);
  stop_state &stop = to->state->stop;
  if (pid == to->state->child_pid) return;
  if (to->signo == SIGKILL) {
    std::ignore = kill(pid, SIGKILL); // not collected: cannot fail but for a process that has just ended
    return;
  }
  if (was_told(&stop, pid)) return;
  tell_to_end(pid);
  if (stop.told_count < stop_state::MAX_TOLD) stop.told[stop.told_count++] = pid;
}

void signal_others(run_state *state, int signo) {
  others to{state, signo};
  std::ignore = for_each_own_child(signal_other, &to); // without /proc: the child alone is reached
}

// The stop's time is up: SIGKILL to the child, to the group it leads while it
// is uncollected, and to every other process of the service; what comes to
// the supervisor later gets it at once (reap_child).
void kill_service(run_state *state) {
  stop_state &stop = state->stop;
  stop.killed = true;
  clock_gettime(CLOCK_MONOTONIC, &stop.killed_at);
  if (state->child_pid > 0) {
    std::ignore = kill(-state->child_pid, SIGKILL); // the group lives while its leader is uncollected
    std::ignore = kill(state->child_pid, SIGKILL);
  }
  signal_others(state, SIGKILL);
  set_timer_for(state, ms_after(stop.killed_at, KILL_GRACE_MS));
  if (state->report_exits) {
    char text[160];
    int n =
        snprintf(text, sizeof text, "%s: stop timed out after %d s; sending SIGKILL to what is left of the service\n",
                 program_invocation_short_name, stop.timeout_secs);
    relay_supervisor_line(state, text, std::min(static_cast<size_t>(std::max(n, 0)), sizeof text - 1));
  }
}

// What one wait of the supervisor has to follow beyond run_state.
struct wait_state {
  bool restart_due = false; // the restart wait is over
};

// A timer event: whichever deadline has come is served.  Every timer sets
// a deadline of the state, so a stale one finds nothing due.
void on_timer(run_state *state, wait_state *wait) {
  stop_state &stop = state->stop;
  if (state->run_mode == run_mode::RUN_STOPPING) {
    if (!stop.killed && stop.timeout_secs >= 0 && ms_until(ms_after(stop.began, stop.timeout_secs * 1000L)) <= 0)
      kill_service(state);
    else if (stop.killed && ms_until(ms_after(stop.killed_at, KILL_GRACE_MS)) <= 0)
      stop.gave_up = true;
    return;
  }
  if (is_set(stop.restart_at) && ms_until(stop.restart_at) <= 0) wait->restart_due = true;
}

// A read event of a descriptor that is no longer the pipe: its number was
// taken by another descriptor (a reopened output file, say) after the pipe
// was closed on a failed fork.  Its registration is dropped.
bool stale_read(run_state *state, const queue_event &event) {
  if (event.ident == state->pipe_fd[0]) return false;
  event_queue_forget_read(&state->event_queue, event.ident);
  return true;
}

void on_signal(run_state *state, int signo) {
  switch (signo) {
  case SIGHUP: on_sighup(state); break;
  // A stray interrupt or quit (a Ctrl-C habit, a script's kill -INT) asks
  // for the stop that SIGTERM asks for; the command gets SIGTERM.
  case SIGTERM:
  case SIGINT:
  case SIGQUIT: begin_stop(state); break;
  case SIGCHLD:
    if (reap_child(state)) child_ended(state);
    break;
  // The command's own (a reopen of its logs, say); nobody takes them between
  // two children.
  case SIGUSR1:
  case SIGUSR2:
    if (state->child_pid > 0) std::ignore = kill(state->child_pid, signo); // uncollected: still the command
    break;
  default: break;
  }
}

// Whatever the pipe holds: relayed, and an end of stream noted.
void on_readable(run_state *state, const queue_event &event) {
  if (event.readable && relay_pending(state->pipe_fd[0], state)) return;
  if (event.end_of_file || event.readable) drain_child_output(state->pipe_fd[0], state);
}

// The one wait of the supervisor, in a cycle and in the restart wait alike:
// events are served until `over` says so.
void serve_until(run_state *state, wait_state *wait, bool (*over)(const run_state *, const wait_state *),
                 const char *what) {
  while (!over(state, wait)) {
    // The description's text of a failed wait names the other platform's
    // call; scripts may match it, so it stays for epoll and poll too.
    queue_event event = next_event(state, what);
    if (event.filter == event_filter::read && event.ident == relay_file_writer_fd(state)) {
      relay_file_writer_event(state);
      continue;
    }
    if (event.filter == event_filter::read && stale_read(state, event)) continue;
    if (event.filter == event_filter::read) {
      // Everything the pipe held when the event was taken is relayed
      // before the next wait; what a busy child writes meanwhile is
      // reported by that wait (the registration is level-triggered), after
      // any signal that is already waiting, so it cannot shut signals out.
      on_readable(state, event);
    } else if (event.filter == event_filter::signal) {
      on_signal(state, event.ident);
    } else if (event.filter == event_filter::timer) {
      on_timer(state, wait);
    } else {
      assert(0 && "Unexpected kevent filter type");
    }
  }
}

// A stop is over once no process of the service is left, or once the
// processes that got SIGKILL were waited for long enough.
bool stop_over(const run_state *state) { return state->stop.service_gone || state->stop.gave_up; }

// A cycle is over when the child has ended and, unless the pipe is held
// over for a restart, the rest of the service has ended too.
bool cycle_over(const run_state *state, const wait_state *) {
  if (state->child_pid != -1) return false;
  return restart_follows(state) || stop_over(state);
}

bool restart_wait_over(const run_state *state, const wait_state *wait) {
  if (state->run_mode == run_mode::RUN_STOPPING) return stop_over(state);
  return wait->restart_due;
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
  state->child_wait_status = report.wait_status;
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

  pid_t pid = spawn_child(state, confirm);
  // The child no longer shares our dispositions (it has executed the command
  // or ended when it borrowed our memory, and a forked one has its own):
  // from the first cycle on, the stray signals are ignored.
  ignore_stray_signals();
  if (pid == -1) {
    if (confirm[0] >= 0) supervisor_fatal(state, EXIT_FATAL, errno, "fork");
    supervisor_warn(state, "fork");
    state->child_pid = -1;
    close_if_open(&state->pipe_fd[0]);
    close_if_open(&state->pipe_fd[1]);
    state->run_mode = run_mode::RUN_CHILD_GONE;
    return false;
  }
  std::ignore = setpgid(pid, pid); // EACCES once the child has executed the command: it did it itself
  clock_gettime(CLOCK_MONOTONIC, &state->backoff.child_began);
  state->child_pid = pid;
  state->stop.service_gone = false;
  // The title names the child while it runs the command (child_ended takes
  // the pid away again, also when the first child fails at once).
  set_process_title("%s[%d]", state->title, static_cast<int>(state->child_pid));
  // With restarts the supervisor keeps the write end for the next child, so
  // the pipe outlives this one and its descendants are still relayed.
  if (!state->restart_enabled) close_if_open(&state->pipe_fd[1]);
  // Asked for with every cycle (another process may have changed our score
  // meanwhile), once the child is on its way: the first one then has no
  // protection to give back.  Before the caller is let go, so that the
  // supervisor has nothing left to do while the caller ends (in memory
  // that the caller shared, it costs a few microseconds).
  protect_from_oom_killer();
  if (confirm[0] >= 0) {
    close(confirm[1]);
    // A child that forked (for a user switch) may wait long before the exec,
    // for the account's groups from a directory service that does not
    // answer, say: a stop asked for meanwhile holds only until its deadline,
    // and the child is then killed, which ends its report.
    bool killed = !relay_wait_readable(confirm[0], state);
    if (killed) std::ignore = kill(pid, SIGKILL); // uncollected: still our child
    first_child_report report = confirm_first_child(pid, confirm[0]);
    if (killed && !report.runs && report.message_len == 0)
      report.message_len = static_cast<std::size_t>(
          std::max(0, std::min(snprintf(report.message, sizeof report.message,
                                        "%s: stopped before the command was executed\n", program_invocation_short_name),
                               static_cast<int>(sizeof report.message) - 1)));
    first_child_started(state, report);
  }
  return true;
}

void daemon_eventloop(run_state *state) {
  if (!start_cycle(state)) return;
  wait_state wait;
  serve_until(state, &wait, cycle_over, "kevent wait");
}

void begin_stop(run_state *state) {
  if (state->run_mode == run_mode::RUN_STOPPING) return; // further requests change nothing
  stop_state &stop = state->stop;
  state->run_mode = run_mode::RUN_STOPPING;
  stop.restart_at = timespec{};
  // The stop began when it was first seen, perhaps by the relay while it
  // waited for a destination: --stop-timeout counts from there.
  std::ignore = relay_begin_stop(state);
  stop.began = relay_stop_began(state);
  // The child first: its workers are told once it has ended (reap_child),
  // so that it can stop them in its own order; the orphans of earlier
  // children and of its own workers at once.
  if (state->child_pid > 0) tell_to_end(state->child_pid);
  signal_others(state, SIGTERM);
  // The stream can end once the service lets go of it too.
  close_if_open(&state->pipe_fd[1]);
  if (stop.timeout_secs >= 0) set_timer_for(state, ms_after(stop.began, stop.timeout_secs * 1000L));
  // In the restart wait the service may be gone already, or never have
  // had a process besides the child.
  if (reap_child(state)) child_ended(state);
}

bool reap_child(run_state *state) {
  stop_state &stop = state->stop;
  bool stopping = state->run_mode == run_mode::RUN_STOPPING;
  bool ended = false;
  for (;;) {
    // Which process has ended is seen before it is collected: while the
    // child is uncollected its pid, and so its group's number, is nobody
    // else's, and a stop reaches its group now or never.
    siginfo_t info{};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      if (errno == ECHILD)
        stop.service_gone = true;
      else
        supervisor_warn(state, "waitpid");
      break;
    }
    pid_t pid = info.si_pid;
    if (pid == 0) break; // nothing more has ended
    if (pid == state->child_pid && stopping) {
      if (stop.killed)
        std::ignore = kill(-pid, SIGKILL);
      else
        tell_to_end(-pid);
    }
    int status = 0;
    pid_t collected = waitpid(pid, &status, WNOHANG);
    if (collected == -1 && errno == EINTR) continue; // seen again
    if (collected != pid) {
      supervisor_warn(state, "waitpid");
      break;
    }
    forget_told(&stop, pid);
    if (pid == state->child_pid) {
      ended = true;
      state->child_wait_status = status;
    }
  }
  // What came to the supervisor since (the workers of what ended) is the
  // service as much as what was there at the stop.
  if (stopping && !stop.service_gone) signal_others(state, stop.killed ? SIGKILL : SIGTERM);
  return ended;
}

void child_ended(run_state *state) {
  pid_t pid = state->child_pid;
  long ran_secs = ms_since(state->backoff.child_began) / 1000;
  note_run_end(state, ran_secs);
  state->child_pid = -1;
  // Its pid may name any new process from now on.
  if (state->child_pidfile_handle != nullptr) pidfile_truncate(state);
  set_process_title("%s", state->title);
  if (state->run_mode != run_mode::RUN_STOPPING) state->run_mode = run_mode::RUN_CHILD_GONE;
  // With a restart to follow, the pipe is held over for the next child (and
  // for what the old child's descendants still write); the cycle ends with
  // what the pipe holds now, the unterminated last line included.
  if (restart_follows(state)) {
    drain_child_output(state->pipe_fd[0], state);
    relay_end_run(state);
  }
  if (state->report_exits) report_exit(state, pid, ran_secs);
}

void end_service(run_state *state) {
  if (state->child_pid > 0) tell_to_end(state->child_pid);
  signal_others(state, SIGTERM);
}

void pidfile_truncate(run_state *state) {
  int pfd = pidfile_fd(state->child_pidfile_handle);
  assert(pfd >= 0);
  // The pid is written with pwrite at offset 0: the file offset plays no
  // part and is left alone.
  std::ignore = ftruncate(pfd, 0); // a pidfile that keeps its text is what readers met before
}

void end_supervision(run_state *state) {
  if (state->pipe_fd[0] >= 0) drain_child_output(state->pipe_fd[0], state);
  report_dropped_lines(state);
  cleanup_and_exit(state);
}

void daemon_sleep(run_state *state) {
  // The pipe is closed unless it is held over for the next child.
  if (!restart_follows(state)) end_supervision(state);
  clock_gettime(CLOCK_MONOTONIC, &state->stop.restart_at);
  int delay = state->backoff.delay_secs > 0 ? state->backoff.delay_secs : state->restart_delay_secs;
  state->stop.restart_at = ms_after(state->stop.restart_at, delay * 1000L);
  set_timer_for(state, state->stop.restart_at);
  wait_state wait;
  serve_until(state, &wait, restart_wait_over, "kevent");
  if (!restart_follows(state)) end_supervision(state);
  state->stop.restart_at = timespec{};
  assert(restart_follows(state));
}
