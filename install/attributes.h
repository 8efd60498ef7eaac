// install: the attributes an installed file is to get (owner, group, mode
// and the flag word) and the order they are set in, through the file's
// descriptor.  Flags that forbid a link or a rename (immutable,
// append-only) are tried on the new file before it takes the target's name,
// so that a refusal comes while the old target is whole, and set for good
// once it has the name.
#pragma once

#include <sys/types.h>

#include "cleanup.h"
#include "fileflags.h"

// Flags that forbid replacing or changing a file; cleared on an existing
// target before it is replaced or its owner, group or mode is changed.
inline constexpr unsigned long PROTECTED_FLAGS = UF_IMMUTABLE | UF_APPEND | SF_IMMUTABLE | SF_APPEND;

// The permission bits the installed file is to get: -m, under -U without
// the set-id and sticky bits.
mode_t installed_mode();

// The owner the installed file is to have: -o's, else (and always under
// -U) the effective user's, whose new file it would be.
uid_t installed_owner();

// Where the flag word of the installed file comes from when -f gives none:
// the named source's record (its flags less nodump), or none (standard
// input gives no flags).  The null device never gives flags, not even -f's.
struct flag_origin {
  bool null_device = false;
  const file_status *source = nullptr;
};

// Owner, then mode, through the descriptor, each only where the file
// differs from what is asked.  status: the file's record; without one (a
// new unnamed file) the file is ours, of a group that is not known, and
// has the asked mode when mode_exact.  A protected file is unprotected only
// while this needs it: the lift is registered in *lifted (when given), for
// the caller to put back or to forget once the file has the flags it is to
// have.  Ends the run on failure.
void set_owner_and_mode(int fd, const char *target, const file_status *status, bool mode_exact,
                        lifted_flags *lifted = nullptr);

// A target left in place (status: its record from the open): owner, mode
// and flags where they differ from what is asked.  It was whole before this
// run, so a failure reports and leaves it, with the protection it had; and
// where no flag word is to be set (the null device, or the source's flags
// are the target's), the flags lifted for the owner and mode are put back.
void correct_kept_target(int fd, const char *target, const file_status &status, const flag_origin &origin);

// The flag word on the new file before it has the target's name, less the
// protected flags unless -f asks for them (they are then set and cleared
// again, so that a refusal comes now).  *unsupported: the file system has no
// flags, warned about by set_protected_flags.  Ends the run on a refusal.
void set_flags_before_name(int fd, const char *target, const flag_origin &origin, bool *unsupported);

// Immutable and append-only, once the file has its name; unsupported as
// set_flags_before_name left it.  A failure is reported with its status; the
// installed file stays.  A file system without flags (found out before the
// name, or now) is warned about here, after the line that announced the
// file.
void set_protected_flags(int fd, const char *target, const flag_origin &origin, bool unsupported);
