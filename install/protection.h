// The protection (immutable, append-only) of an old target that a new file
// or link is to replace: lifted before the replacement and put back when it
// fails.  Both go through a descriptor of the file that the one look at the
// target saw, never through the name: once unprotected the name can be
// given to another file by whoever may write the directory, and a name that
// leads elsewhere by then (a symbolic link put there, a directory of the
// path swapped) must not lose or regain anything.
#pragma once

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
  void restore() const;

 private:
  unique_fd old_target_;
  unsigned long old_flags_ = 0;
};
