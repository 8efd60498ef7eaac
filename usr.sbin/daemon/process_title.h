// The supervisor's process title, written over the argument area that the
// kernel shows in /proc/PID/cmdline and ps.
#pragma once

// Moves the arguments and the environment out of that area (argv[] and
// environ point at copies afterwards).  Call first thing in main, before
// anything keeps a pointer into argv.
void process_title_init(int argc, char **argv);

// Sets the title to "NAME: " and the formatted text, cut to the area's size,
// with nothing after it.  No-op before process_title_init.
[[gnu::format(printf, 1, 2)]] void set_process_title(const char *format, ...);
