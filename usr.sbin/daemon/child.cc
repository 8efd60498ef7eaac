// The child side: from fork (or the detach, without a supervisor) to the
// command: its output into the pipe, the user switch, exec.  The child
// undoes all the supervisor's signal set-up before exec
// (restore_caller_signals).  Every failure on the way is the start's
// (command_start_failed): the one who waits for the start hears of it.
//
// A supervisor's child that does not switch users shares the supervisor's
// memory until it has executed the command (vfork; spawn_child): it then
// writes nothing but its own stack (command_start), calls nothing that takes
// a lock or allocates, and ends with _exit.
#include "daemon.h"
#include "descriptors.h"
#include "event_queue.h"
#include "login_context.h"
#include "oom.h"
#include "pidfile.h"
#include "service.h"

#include <pwd.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <tuple>

namespace {

void duplicate_or_die(const command_start *start, int from, int to) {
  if (dup2(from, to) == -1) command_start_failed(start, EXIT_FATAL, errno, "dup2");
}

// The first child lets go of the caller and reports to the supervisor
// (which waits in confirm_first_child) from now on, applies the close-fds
// option, and writes its pidfile while its standard error is still the
// supervisor's.
void start_child(command_start *start, int confirm_fd) {
  const run_state *state = start->state;
  if (confirm_fd >= 0) {
    if (state->start_report_fd >= 0) close(state->start_report_fd);
    start->report_fd = confirm_fd;
    if (!close_standard_descriptors(state)) command_start_failed(start, EXIT_FATAL, errno, "daemon");
  }
  if (!pidfile_write_pid(state->child_pidfile_handle))
    command_start_failed(start, EXIT_PIDFILE_OPEN, errno, "pidfile ``%s''", state->child_pidfile);
}

// A supervisor's child, from the fork to the command.
[[noreturn]] void run_child(const run_state *state, const int confirm[2]) {
  // A group of its own, so that a stop reaches the workers the command
  // leaves behind; the parent asks the same, so that the group exists
  // whichever of the two runs first.
  std::ignore = setpgid(0, 0); // cannot fail: a new child is no session leader
  event_queue_close_copy(&state->event_queue);
  if (confirm[0] >= 0) close(confirm[0]);
  command_start start{state, -1, false};
  start_child(&start, confirm[1]);
  attach_child_output(&start);
  exec_command(&start);
}

} // namespace

pid_t spawn_child(const run_state *state, const int confirm[2]) {
  // Nothing buffered may be written twice, by the child and by us.
  fflush(nullptr);
  // Until the child has executed the command or ended, the supervisor
  // waits: with vfork it does so in its memory, which the child borrows, and
  // the exec drops no copy of it (a fork's copy costs the exec about 0.1 ms,
  // which the caller's start waits for).  The user switch looks the account
  // up and allocates, which only a copy may do.
  pid_t pid = state->user == nullptr ? vfork() : fork();
  if (pid == 0) run_child(state, confirm);
  return pid;
}

void attach_child_output(command_start *start) {
  const run_state *state = start->state;
  int write_end = state->pipe_fd[1];
  if (state->output_mask & OUTPUT_STDERR) duplicate_or_die(start, write_end, STDERR_FILENO);
  if (state->output_mask & OUTPUT_STDOUT) duplicate_or_die(start, write_end, STDOUT_FILENO);
  if (write_end != STDOUT_FILENO && write_end != STDERR_FILENO) close(write_end);
  close(state->pipe_fd[0]);
  // From here on standard output and error are the pipe, as output_mask says.
  start->output_in_pipe = true;
}

void become_command(const run_state *state) {
  command_start start{state, state->start_report_fd, false};
  exec_command(&start);
}

void exec_command(const command_start *start) {
  const run_state *state = start->state;
  // The child pidfile was written right after the fork, before the
  // standard error went into the pipe (see start_child).
  // Before the user switch: the new user may no longer write our /proc entry.
  restore_oom_score();
  if (state->user != nullptr) {
    const struct passwd *account = getpwnam(state->user);
    if (account == nullptr) command_start_failed(start, EXIT_FATAL, 0, "unknown user: %s", state->user);
    if (!set_user_context(account)) command_start_failed(start, EXIT_FATAL, errno, "failed to set user environment");
    setenv("USER", account->pw_name, 1);
    setenv("LOGNAME", account->pw_name, 1);
    setenv("HOME", account->pw_dir, 1);
    setenv("SHELL", account->pw_shell[0] != '\0' ? account->pw_shell : "/bin/sh", 1);
  }
  // Without a supervisor the detached process is the command, and the
  // close-fds option is applied here; a first child applied it at its start.
  if (state->run_mode == run_mode::RUN_DETACH_ONLY && !close_standard_descriptors(state))
    command_start_failed(start, EXIT_FATAL, errno, "daemon");
  // A supervisor killed outright (SIGKILL, the OOM killer) cannot stop its
  // command: the kernel does, so that no second copy runs beside the one a
  // new start makes.  After the user switch, which clears the request.
  if (state->run_mode != run_mode::RUN_DETACH_ONLY && !end_with_supervisor(state->supervisor_pid)) {
    if (errno == ESRCH) command_start_failed(start, EXIT_FATAL, 0, "the supervisor has ended");
    command_start_failed(start, EXIT_FATAL, errno, "prctl");
  }
  report_exec(start);
  restore_caller_signals();
  execvp(state->command_argv[0], state->command_argv);
  command_start_failed(start, EXIT_FATAL, errno, "%s", state->command_argv[0]);
}
