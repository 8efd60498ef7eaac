// The detached process (detached_process-linux.cc): the caller's start waits
// for it, so it begins as cheaply as a process can.  It shares the caller's
// memory, as a child of vfork does, but runs beside the caller, on a stack
// of its own: nothing is copied for it, and the caller's end frees nothing
// of what it uses.  Its descriptors, signal dispositions and mask, working
// directory and ids are its own copies, as after fork.
#pragma once

#include <sys/types.h>

// Starts entry(arg) in the new process, which ends where entry would return.
// Gives its pid (a child of the caller's, its end reported by SIGCHLD), or
// -1 with errno set.  The sharp edge: from then on the caller may write
// nothing but its own stack frames below the one that calls this, nor fail
// a call (errno is the new process's too); it waits, without a signal
// handler, and ends with _exit.  Between the two, memory that the new
// process uses must not be changed, and stdio must be flushed before.
[[nodiscard]] pid_t start_detached_process(void (*entry)(void *arg), void *arg);
