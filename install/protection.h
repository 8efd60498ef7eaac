// The protection (immutable, append-only) of an old target that a new file
// or link is to replace: lifted before the replacement and put back when it
// fails, or when the run ends before it (the clean-up knows of the lift:
// cleanup.h's lifted_flags).  Both go through a descriptor of the file that the one look at the
// target saw, never through the name: once unprotected the name can be
// given to another file by whoever may write the directory, and a name that
// leads elsewhere by then (a symbolic link put there, a directory of the
// path swapped) must not lose or regain anything.
#pragma once

#include "cleanup.h"
#include "fileflags.h"
#include "util.h"

class lifted_protection {
 public:
  // Clears the protected flags of target when seen (its lstat) has any and
  // the name still leads, without following a link, to that file.  Any
  // failure leaves the file as it is: the replacement then reports.
  void lift(const char *target, const file_status &seen);
  // Puts the flags back on the file that lift cleared, if any.  Keeps
  // errno: it runs on the way to the report of the first error.
  void restore();
  // The old target gave its name up: nothing is put back any more.
  void replaced() { lifted_.forget(); }

 private:
  unique_fd old_target_;
  lifted_flags lifted_; // declared after the descriptor: forgotten before it is closed
};
