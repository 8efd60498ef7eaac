/*
 * Clears an old target's protecting flags through a descriptor, which the object then keeps so
 * that restore() needs no name.
 */
#include "protection.h"

#include <fcntl.h>

#include <tuple>

#include "attributes.h"
#include "install.h"

// The flags are remembered before fchflags clears them, so a run ended in between can still put
// them back; O_NONBLOCK keeps a fifo swapped in at the name from stalling the open.
void lifted_protection::lift(const char *target, const file_status &seen) {
  const unsigned long flags = seen.st_flags;
  if (!(flags & PROTECTED_FLAGS)) return;
  file_status now;
  unique_fd fd(open(target, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || fstat_file(fd.get(), &now) != 0 || !same_file(now.st, seen.st)) return;
  old_target_ = std::move(fd);
  lifted_.remember(old_target_.get(), flags);
  std::ignore = fchflags(old_target_.get(), flags & ~PROTECTED_FLAGS); // may fail: the replacement then reports
}

void lifted_protection::restore() { lifted_.restore(); }
