// install: hard and symbolic links (-l) and the texts of relative links.
#pragma once

#include <string_view>

#include "fileflags.h"
#include "util.h"

// Makes to_name a hard or symbolic link to from_name as link_flags says,
// replacing an existing target (target_status, or none when missing)
// atomically, and logs it.  Returns on success; ends the run on failure.
void make_link(const char *from_name, const char *to_name, const file_status *target_status);

// The text of a symbolic link at to_name that leads to from_name (which
// begins with "/"): the path from the target's resolved directory to the
// resolved source.  Ends the run when a name cannot be resolved or the text
// does not fit.
void relative_link_text(const char *from_name, const char *to_name, path_buffer *text);

// The relative path from the directory of the canonical absolute name target
// to the canonical absolute name source (the pure part of
// relative_link_text), declared here for the unit tests.  False when it
// does not fit in text.
bool relative_text_between(std::string_view source, std::string_view target, path_buffer *text);
