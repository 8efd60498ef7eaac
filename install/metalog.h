// install: the metadata log (-M): one encoded line per installed object.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>

#include "digest.h"

// What a log line states about an object's owner, group, mode and flags
// when they are not the run's (a hard link states the linked file's mode).
struct log_attributes {
  const char *owner_name = nullptr; // none: no uid/uname field
  const char *group_name = nullptr; // none: no gid/gname field
  uint16_t mode = 0;
  const char *flags_text = nullptr; // none: no flags field
};

// Opens the log for appending, created when missing, without waiting: a
// fifo that no one reads fails at once (ENXIO) instead of holding the run
// for good; one that is read is written as usual, waiting for its reader.
// None with errno on failure.
FILE *open_metalog(const char *path);

// At the end of a run: closes the log.  A file system that writes back at
// the close reports a lost line only there; that is warned about ("can't
// write"), as a line that could not be written is.
void close_metalog();

// Appends one line for an installed object to the metadata log under an
// exclusive whole-file lock, written whole before the unlock; a line that
// cannot be written whole is warned about and cut off again.  Does nothing
// without an open log.  The path is recorded relative to -D when it lies
// inside it, both compared in normal form (see compose_metalog_line); a
// path outside is recorded as given and warned about.  times: (access,
// modification) or none; only the modification time is written, and only
// under -p.  attributes: none for the run's owner, group, mode and flags.
// Ends the run only when there is no memory for the line, before anything
// is written; every other failure is a warning.
void log_metadata(const char *path, const char *type, const struct timespec *times, const char *link_target,
                  const char *digest, off_t size, const log_attributes *attributes = nullptr);

// One composed line, newline included, not NUL-counted in length.
struct metalog_line {
  std::unique_ptr<char, free_deleter> text;
  size_t length = 0;
};

// The line that log_metadata appends, from the current settings; the
// warning about a path outside -D is given here.  The comparison with -D
// takes both in normal form: no empty or "." components and no trailing
// '/', and a relative one taken from the working directory when the other
// is absolute ("/stagefoo/x" is still not under "/stage").  Ends the run
// when there is no memory for the line.  Declared for the unit tests.
metalog_line compose_metalog_line(const char *path, const char *type, const struct timespec *times,
                                  const char *link_target, const char *digest, off_t size,
                                  const log_attributes *attributes = nullptr);
