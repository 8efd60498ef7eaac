// daemon: the start-up order, then the supervision cycles.
#include "daemon.h"

#include <err.h>
#include <sanitizer/lsan_interface.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char **environ;

int main(int argc, char **argv) {
  // Before anything reads argv: the title is later written over the
  // argument area, so libbsd moves the arguments and environment away first.
  setproctitle_init(argc, argv, environ);
  // glibc's messages name the program through a pointer into that area.
  if (char *name = strdup(program_invocation_short_name)) program_invocation_short_name = name;

  run_state state;
  save_caller_signals_and_ignore();
  parse_command_line(&state, argc, argv);
  start_up(&state);

  if (state.run_mode == run_mode::RUN_DETACH_ONLY) exec_command(&state);

  set_up_supervisor(&state);
  do {
    state.run_mode = run_mode::RUN_SUPERVISING;
    daemon_eventloop(&state);
    daemon_sleep(&state);
  } while (state.restart_enabled);
  cleanup_and_exit(&state);
}

// LeakSanitizer builds only: libbsd's setproctitle_init keeps a copy of the
// program name that it never frees, by design.
extern "C" const char *__lsan_default_suppressions() { return "leak:setproctitle_init\n"; }

extern "C" const char *__lsan_default_options() { return "print_suppressions=0"; }
