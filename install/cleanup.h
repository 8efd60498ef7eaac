// install: the platform's part of what a fatal report or a signal removes
// (util.h): ending the strip program for good, and a private directory with
// what was left in it.  Every call here is async-signal-safe: the signal
// handler makes them.
#pragma once

#include <sys/types.h>

// A handle of the child pid that no later process can take over (the pid
// itself may be reused once the child is waited for), or -1 when the system
// has none to give.
int open_child_handle(pid_t pid);

// Ends the child with SIGKILL and waits until it is gone, so that it cannot
// write again; through handle when there is one (which is then closed),
// else by pid.  A child that was already waited for is left alone when
// there is a handle.
void end_child(int handle, pid_t pid);

// Removes every entry of the directory that is not a directory through
// handle (a descriptor of the directory itself; -1: none, the entries
// stay), then the name path, which rmdir removes only while it leads to an
// empty directory.  Never through path: another process may have put
// another directory there.  Errors are ignored: this is the last thing a
// run does.
void remove_directory(int handle, const char *path);
