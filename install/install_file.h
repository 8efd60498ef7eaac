// install: one source onto one target.
#pragma once

#include "written_targets.h"

// Installs one source onto one target (or into the directory to_name when
// into_directory): the new file is complete, with owner, mode, flags and
// times, before it takes the target's name in one step, so a failure
// leaves the old target as it was.  A source that is its own target is
// refused, and so is a target in written (when given), before anything is
// written; the target is then added to it.  With -l it hands the job to
// make_link.  Returns only on success.
void install_file(const char *from_name, const char *to_name, bool into_directory, written_targets *written);
