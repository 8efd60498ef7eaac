// Temporary: stands in for the supervision loop and the output relay until
// they land, and keeps the program from starting a supervisor without them.
// Removed, with refuse_unbuilt_supervision and its call in main.cc, when
// eventloop.cc and relay.cc arrive.
#include "daemon.h"

#include <err.h>

void refuse_unbuilt_supervision(const run_state *state)
{
  if (state->run_mode != run_mode::RUN_DETACH_ONLY)
    errx(EXIT_FATAL, "supervision is not built yet: only runs without a supervision option work");
}

void daemon_eventloop(run_state *state) { cleanup_and_exit(state); }
bool reap_child(run_state *) { return true; }
void daemon_sleep(run_state *state) { cleanup_and_exit(state); }
void pidfile_truncate(run_state *) {}
bool listen_child(int, run_state *) { return false; }
void do_output(std::size_t, run_state *) {}
void reopen_output_file(run_state *) {}
