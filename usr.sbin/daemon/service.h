// The service's processes as the supervisor holds them (service-linux.cc):
// the supervisor is the reaper of every descendant of its children that
// loses its parent, so that each process of the service stays a child of
// the supervisor's until the supervisor collects it, and its pid cannot be
// anyone else's until then.
#pragma once

#include <sys/types.h>

// Makes the calling process the reaper of its orphaned descendants (a
// process that calls setsid or double-forks included).  False with errno set.
[[nodiscard]] bool become_service_reaper();

// Calls visit(pid, context) for every child of the calling process that is
// not collected yet; a child that appears meanwhile may be missed (the next
// call finds it).  False when the children cannot be listed (no /proc of
// this process's own pid namespace): nothing is visited then.
bool for_each_own_child(void (*visit)(pid_t pid, void *context), void *context);

// In a child, just before it executes the command: the kernel sends the
// command SIGKILL when `supervisor`, its parent, ends, also by SIGKILL.  Set
// after any change of user ids, which clears it.  False with errno set:
// ESRCH when the parent is no longer `supervisor` (it has ended before the
// request took hold).
[[nodiscard]] bool end_with_supervisor(pid_t supervisor);
