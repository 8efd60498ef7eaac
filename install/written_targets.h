// install: the run's record of the targets written so far, which refuses a
// second source for one target.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

// The targets one run has written, by name and by device and inode, with
// the source that went there: a later source for one of them would
// overwrite it (and, under -b, the backup of the original with it).  A file
// that has other names too is matched by name alone: hard links in the
// directory (a kept -C target, a -l h link) are targets of their own; by
// inode otherwise, so that a directory that folds names is covered too.
// A target remembered without its record (a new file that needed no look)
// is looked at only when a later target exists under a name not seen yet,
// once, so that a run of new files pays nothing for the check.
class written_targets {
 public:
  // The source that was written to target (st: its record), or none.
  const char *source_of(const char *target, const struct stat &st);
  // st: the installed file's record, or none.
  void remember(const char *target, const struct stat *st, const char *source);

 private:
  std::map<std::string, const char *> by_name_;
  std::map<std::pair<dev_t, ino_t>, const char *> by_file_;
  std::vector<std::string> without_record_;
};
