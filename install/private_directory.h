// install: the strip program's private directory in the run: made beside
// the target, checked to be ours, registered with the clean-up (which
// removes it and what is in it) and removed at the end, over the platform's
// steps of filesystem.h.
#pragma once

#include "filesystem.h"

// Makes the private directory beside target and the empty file in it
// (mode 0600), registered with the clean-up, which removes both.  Returns
// the file's descriptor, open for reading and writing; ends the run when
// either cannot be made, or when what the new name leads to is not an empty
// directory of ours that no one else can enter.
unique_fd make_private_file(const char *target, private_directory *out);

// Removes the private directory, with its file unless that has moved out
// (with_file false), and unregisters both.  Errors are ignored: what could
// stay is an empty directory.
void remove_private_directory(private_directory *dir, bool with_file);
