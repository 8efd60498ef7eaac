// install: the metadata log (-M): one encoded line per installed object.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "install.h"

// What a log line states about an object's owner, group, mode and flags
// when they are not the run's (a hard link states the linked file's mode).
struct log_attributes {
  const char *owner_name = nullptr; // none: no uid/uname field
  const char *group_name = nullptr; // none: no gid/gname field
  uint16_t mode = 0;
  const char *flags_text = nullptr; // none: no flags field
};

// Appends one line for an installed object to the metadata log under an
// exclusive whole-file lock, written whole before the unlock; a line that
// cannot be written whole is warned about and cut off again.  Does nothing
// without an open log.  times: (access, modification) or none; only the
// modification time is written, and only under -p.  attributes: none for
// the run's owner, group, mode and flags.  Never ends the run.
void log_metadata(const char *path, const char *type, const struct timespec *times, const char *link_target,
                  const char *digest, off_t size, const log_attributes *attributes = nullptr);

// The size of the working buffer for one line: 4 * n + 1, n the longest of
// path, link_target and the owner, group, flags and tags texts of the
// current settings and of attributes (none counts as empty); enough for any
// encoding.
size_t metalog_work_size(const char *path, const char *link_target, const log_attributes *attributes = nullptr);

// Writes the fields of one log line, newline included, to out from the
// current settings, encoding every text value in work (of
// metalog_work_size bytes).  log_metadata calls it under the lock; declared
// here for the unit tests, which check the line without a log file.
void write_metalog_line(FILE *out, char *work, size_t work_size, const char *path, const char *type,
                        const struct timespec *times, const char *link_target, const char *digest, off_t size,
                        const log_attributes *attributes = nullptr);
