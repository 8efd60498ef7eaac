// daemon: the start-up order, then the supervision cycles.
#include "daemon.h"
#include "process_title.h"

#include <err.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int main(int argc, char **argv) {
  // Before anything reads argv: the title is later written over the
  // argument area, so the arguments and environment move away first.
  process_title_init(argc, argv);
  // glibc's messages name the program through a pointer into that area.
  if (char *name = strdup(program_invocation_short_name)) program_invocation_short_name = name;

  run_state state;
  save_caller_signals_and_ignore();
  parse_command_line(&state, argc, argv);
  start_up(&state);
  // Only with --foreground: a detached process went on in daemon_main.
  daemon_main(&state);
}

void daemon_main(run_state *state) {
  if (state->run_mode == run_mode::RUN_DETACH_ONLY) become_command(state);

  set_up_supervisor(state);
  // The supervisor ends in daemon_sleep, when no restart follows.
  for (;;) {
    state->run_mode = run_mode::RUN_SUPERVISING;
    daemon_eventloop(state);
    daemon_sleep(state);
  }
}
