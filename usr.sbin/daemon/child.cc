// The child side: from fork (or the detach, without a supervisor) to the
// command: its output into the pipe, the user switch, exec.  The child
// undoes all the supervisor's signal set-up before exec
// (restore_caller_signals).  Every failure on the way is the start's
// (command_start_failed): the one who waits for the start hears of it.
#include "daemon.h"
#include "login_context.h"
#include "oom.h"
#include "service.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

void duplicate_or_die(const run_state *state, int from, int to) {
  if (dup2(from, to) == -1) command_start_failed(state, EXIT_FATAL, errno, "dup2");
}

} // namespace

void attach_child_output(run_state *state) {
  if (state->output_mask & OUTPUT_STDERR) duplicate_or_die(state, state->pipe_fd[1], STDERR_FILENO);
  if (state->output_mask & OUTPUT_STDOUT) duplicate_or_die(state, state->pipe_fd[1], STDOUT_FILENO);
  if (state->pipe_fd[1] != STDOUT_FILENO && state->pipe_fd[1] != STDERR_FILENO) close(state->pipe_fd[1]);
  close(state->pipe_fd[0]);
  // From here on standard output and error are the pipe, as output_mask says.
  state->pipe_fd[0] = state->pipe_fd[1] = -1;
}

void exec_command(run_state *state) {
  // The child pidfile was written right after the fork, before the
  // standard error went into the pipe (see start_cycle).
  // Before the user switch: the new user may no longer write our /proc entry.
  restore_oom_score();
  if (state->user != nullptr) {
    const struct passwd *account = getpwnam(state->user);
    if (account == nullptr) command_start_failed(state, EXIT_FATAL, 0, "unknown user: %s", state->user);
    if (!set_user_context(account)) command_start_failed(state, EXIT_FATAL, errno, "failed to set user environment");
    setenv("USER", account->pw_name, 1);
    setenv("LOGNAME", account->pw_name, 1);
    setenv("HOME", account->pw_dir, 1);
    setenv("SHELL", account->pw_shell[0] != '\0' ? account->pw_shell : "/bin/sh", 1);
  }
  // Without a supervisor the detached process is the command, and the
  // close-fds option is applied here; a first child applied it at its start.
  if (state->run_mode == run_mode::RUN_DETACH_ONLY && !close_standard_descriptors(state))
    command_start_failed(state, EXIT_FATAL, errno, "daemon");
  // A supervisor killed outright (SIGKILL, the OOM killer) cannot stop its
  // command: the kernel does, so that no second copy runs beside the one a
  // new start makes.  After the user switch, which clears the request.
  if (state->run_mode != run_mode::RUN_DETACH_ONLY && !end_with_supervisor(state->supervisor_pid))
    command_start_failed(state, EXIT_FATAL, 0, "the supervisor has ended");
  report_exec(state);
  restore_caller_signals();
  execvp(state->command_argv[0], state->command_argv);
  command_start_failed(state, EXIT_FATAL, errno, "%s", state->command_argv[0]);
}
