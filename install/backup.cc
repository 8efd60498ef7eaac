// Backups (-b, -B) and the durability of the names the run gives (-S):
// what files and links share when they replace a target.
#include "backup.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "install.h"
#include "cleanup.h"
#include "copy.h"
#include "filesystem.h"

namespace {

// True when a link failed for a reason that a copy does not share: the
// file system makes no hard links (exFAT and FAT refuse with EPERM, a
// user-space file system without the call may answer ENOSYS), or no more
// of them to this file, or the kernel keeps us from linking a file of
// another's that we may still read.
bool link_refused_here(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK;
}

// The backup as a copy of the old file, where no second link can be had:
// made under a temporary name beside the target with the old file's mode
// and times, and renamed to the backup name.  The old target is only read:
// until the new file takes its name it is as it was, and a failure on the
// way removes the copy.  Only a regular file is copied; anything else
// reports the link's failure (link_error).
void copy_for_backup(const char *target, const char *backup_name, int fd, int link_error) {
  unique_fd old(open(target, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  file_status old_status;
  if (!old && errno == ELOOP) fatalc(EX_OSERR, link_error, "link: %s to %s", target, backup_name);
  if (!old || fstat_file(old.get(), &old_status) != 0) fatal(EX_OSERR, "%s", target);
  if (!S_ISREG(old_status.st.st_mode)) fatalc(EX_OSERR, link_error, "link: %s to %s", target, backup_name);
  const char *slash = strrchr(target, '/');
  const int dir_len = slash ? static_cast<int>(slash - target + 1) : 0;
  path_buffer copy_name;
  if (!copy_name.format("%.*sINS@XXXXXX", dir_len, target)) fatalc(EX_OSERR, ENAMETOOLONG, "%.*s", dir_len, target);
  unique_fd copy;
  {
    const signals_held hold; // until the name is registered
    copy.reset(mkostemp(copy_name.text, O_CLOEXEC));
    if (!copy) fatal(EX_OSERR, "%s", copy_name.c_str());
    register_backup_copy(copy_name.c_str());
  }
  std::ignore = copy_contents(old.get(), target, copy.get(), copy_name.c_str(), &old_status.st); // no digest wanted
  const struct stat &st = old_status.st;
  // Only the super-user gives a file to another; a copy made by anyone
  // else is the builder's, as the manual says.  The owner first: a change
  // of owner clears the set-id bits, which the mode then gives back.
  if (geteuid() == 0 && fchown(copy.get(), st.st_uid, st.st_gid) != 0) fatal(EX_OSERR, "%s: chown", copy_name.c_str());
  if (fchmod(copy.get(), st.st_mode & 07777) != 0) fatal(EX_OSERR, "%s: chmod", copy_name.c_str());
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  std::ignore = futimens(copy.get(), times); // as for -p: a copy without its times is whole
  if (settings.safe_copy && fsync(copy.get()) != 0) fatal(EX_OSERR, "fsync failed for %s", copy_name.c_str());
  struct stat made;
  if (fstat(copy.get(), &made) != 0) fatal(EX_OSERR, "%s", copy_name.c_str());
  // Some file systems report a failed write only at the close.
  if (close(copy.release()) != 0) fatal(EX_OSERR, "%s", copy_name.c_str());
  if (rename(copy_name.c_str(), backup_name) != 0) fatal(EX_OSERR, "rename: %s to %s", copy_name.c_str(), backup_name);
  register_backup_copy(nullptr);
  flush_name(target, backup_name, made, fd);
}

} // namespace

void flush_name(const char *target, const char *name, const struct stat &named, int fd) {
  if (!settings.safe_copy) return;
  if (!flush_directory_of(name, named, fd)) fatal(EX_OSERR, "fsync failed for %s", target);
}

void make_backup(const char *target, const struct stat &old_record, int fd) {
  path_buffer backup_name;
  if (!backup_name.format("%s%s", target, settings.backup_suffix))
    fatalx(EX_OSERR, "%s: backup filename too long", target);
  if (settings.verbose) printf("install: %s -> %s\n", target, backup_name.c_str());
  // The suffix is never empty (the options refuse it), so the old backup
  // removed here is never the target itself.
  if (unlink(backup_name.c_str()) != 0 && errno != ENOENT) fatal(EX_OSERR, "unlink: %s", backup_name.c_str());
  if (link(target, backup_name.c_str()) != 0) {
    if (!link_refused_here(errno)) fatal(EX_OSERR, "link: %s to %s", target, backup_name.c_str());
    copy_for_backup(target, backup_name.c_str(), fd, errno);
    return;
  }
  // The backup's name on disk before the rename takes the old file's.
  flush_name(target, backup_name.c_str(), old_record, fd);
}
