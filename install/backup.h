// install: what files and links share when they replace a target: the
// backup of the old target (-b, -B) and the flush of a name given (-S).
#pragma once

#include <sys/stat.h>

// Under -S the name given (a link, a rename) reaches the disk before the
// run goes on; without -S nothing.  The file holds its new name or
// contents by then: a failure is reported ("fsync failed for" target), and
// nothing is removed.  name: the name given (the target, or the backup),
// which holds the file of *named; fd: a descriptor of the same file system,
// or -1 where the run has none (a link).
void flush_name(const char *target, const char *name, const struct stat &named, int fd);

// The backup of the old target (old_record: its lstat, a symbolic link seen
// as itself): a second hard link to the old file, so that its contents
// survive the rename without a copy, or a copy where the file system makes
// no links.  Made after the protection of the old target is lifted and
// before the new file or link takes its name; a failure ends the run,
// whose clean-up puts back the protection.  fd: as for flush_name.
void make_backup(const char *target, const struct stat &old_record, int fd);
