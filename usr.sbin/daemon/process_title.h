// The supervisor's process title, written over the argument area that the
// kernel shows in /proc/PID/cmdline and ps.
#pragma once

// Moves the arguments out of that area (argv[] points at copies
// afterwards).  Call first thing in main, before anything keeps a pointer
// into argv.  The environment follows the arguments there, and moves with
// the first title: until then environ is the caller's, left as it is.
void process_title_init(int argc, char **argv);

// Sets the title to "NAME: " and the formatted text, cut to the area's size,
// with nothing after it.  No-op before process_title_init.  The first
// title moves the environment's strings out of the area (environ points at
// copies afterwards); no other thread may read environ meanwhile.
[[gnu::format(printf, 1, 2)]] void set_process_title(const char *format, ...);
