// install: the external strip program (-s).
#pragma once

#include "digest.h"

// Runs the strip program: with from_name, "strip -o to_name from_name"
// (false when it fails: to_fd is then again the empty file at to_name, and
// the caller copies and calls again without a source); without from_name,
// "strip to_name" in place (ends the run on failure).  target is the name
// the file is meant for, which the reports name.  On success *digest_out
// receives the digest of the stripped file.  Flushing it (-S) is the
// caller's: whatever file takes the target's name is flushed before.
bool strip_file(const char *to_name, int to_fd, const char *from_name, const char *target, digest_string *digest_out);
