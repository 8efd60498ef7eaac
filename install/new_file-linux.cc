// The installer's own files and directories on Linux: O_TMPFILE and
// linkat for the unnamed file, /proc/PID/fd names for the private
// directory, O_PATH handles for directories, close_range for a child.
#include "new_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "errors.h"
#include "install.h"

namespace {

// The length of name's directory part, its final '/' included (0: none).
int directory_length(const char *name) {
  const char *slash = strrchr(name, '/');
  return slash ? static_cast<int>(slash - name + 1) : 0;
}

// The directory part of name in dir ("." when it has none).
void directory_of(const char *name, path_buffer *dir) {
  const int len = directory_length(name);
  if (len > 0)
    std::ignore = dir->format("%.*s", len, name); // a prefix of a name that fits
  else
    std::ignore = dir->format(".");
}

// The private directory (st) as the kernel shows it, judged by what
// matters on every file system, not by what one of them reports: it is
// ours and no one else may enter it; or, where a file system gives every
// file of a mount one owner and mode (exFAT, FAT: no mode bits to set),
// it has the owner and mode of the target's directory (target_dir), so
// that it is no more reachable than that, which the run writes anyway.
// (A directory's link count is no measure: btrfs reports 1.)
bool private_enough(const struct stat &st, const struct stat &target_dir) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid == geteuid() && (st.st_mode & 077) == 0) return true;
  return st.st_uid == target_dir.st_uid && (st.st_mode & 07777) == (target_dir.st_mode & 07777);
}

// True when the directory of handle has no entry but "." and "..".
bool directory_is_empty(int handle) {
  unique_fd dir(openat(handle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return false;
  alignas(struct dirent64) char buffer[1024];
  for (;;) {
    const long n = syscall(SYS_getdents64, dir.get(), buffer, sizeof buffer);
    if (n <= 0) return n == 0;
    for (long at = 0; at < n;) {
      struct dirent64 entry;
      memcpy(&entry, buffer + at, offsetof(struct dirent64, d_name));
      const char *name = buffer + at + offsetof(struct dirent64, d_name);
      if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) return false;
      at += entry.d_reclen;
    }
  }
}

} // namespace

place directory_cache::of(const char *path) {
  const char *slash = strrchr(path, '/');
  in_working_directory_ = slash == nullptr;
  if (slash == nullptr || slash[1] == '\0') return {AT_FDCWD, path};
  const int length = slash == path ? 1 : static_cast<int>(slash - path); // "/name": the root
  if (!handle_ || strncmp(text_.c_str(), path, static_cast<size_t>(length)) != 0 || text_.c_str()[length] != '\0') {
    handle_.reset();
    known_ = false;
    if (!text_.format("%.*s", length, path)) return {AT_FDCWD, path}; // a prefix of a name that fits
    handle_.reset(open(text_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!handle_) return {AT_FDCWD, path};
    known_ = fstat(handle_.get(), &identity_) == 0;
  }
  return {handle_.get(), slash + 1};
}

bool directory_cache::apart_from(const directory_cache &other) const {
  static struct stat working_directory;
  static const bool working_directory_known = stat(".", &working_directory) == 0;
  auto identity = [](const directory_cache &cache) -> const struct stat * {
    if (cache.in_working_directory_) return working_directory_known ? &working_directory : nullptr;
    return cache.handle_ && cache.known_ ? &cache.identity_ : nullptr;
  };
  const struct stat *mine = identity(*this), *theirs = identity(other);
  return mine != nullptr && theirs != nullptr && !same_file(*mine, *theirs);
}

unique_fd make_unnamed_file(place directory, mode_t mode) {
  return unique_fd(openat(directory.dir, directory.name, O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
}

int name_unnamed_file(int fd, place where) {
  // Directly where the kernel lets us (CAP_DAC_READ_SEARCH), else through
  // /proc: both name the open file, not a path someone could change.
  static bool empty_path_refused = false;
  if (!empty_path_refused) {
    if (linkat(fd, "", where.dir, where.name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return errno;
    empty_path_refused = true;
  }
  path_buffer proc_name;
  std::ignore = proc_name.format("/proc/self/fd/%d", fd); // always fits
  return linkat(AT_FDCWD, proc_name.c_str(), where.dir, where.name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

void next_temp_letters(char *x) {
  static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static uint64_t state = 0;
  if (state == 0 && getrandom(&state, sizeof state, 0) != sizeof state) state = static_cast<uint64_t>(getpid());
  state = state * 6364136223846793005ULL + 1442695040888963407ULL; // a 64-bit linear congruential step
  uint64_t bits = state >> 16;
  for (int i = 0; i < 6; i++, bits /= sizeof LETTERS - 1) x[i] = LETTERS[bits % (sizeof LETTERS - 1)];
}

mode_t creation_mask() {
  static const mode_t mask = [] {
    const mode_t m = umask(0);
    std::ignore = umask(m); // puts back the mask just read
    return m;
  }();
  return mask;
}

bool made_with_exact_mode(const char *directory, mode_t mode) {
  if ((mode & creation_mask()) != 0 || (mode & S_ISGID) != 0) return false;
  // A default ACL replaces the umask and may take other bits.  The answer
  // is a hint for whether the mode needs setting, so a directory swapped
  // after the look costs at most bits of the mode, never more than asked.
  static path_buffer last_directory;
  static bool known = false, has_default_acl = false;
  if (!known || strcmp(last_directory.c_str(), directory) != 0) {
    const ssize_t n = getxattr(*directory ? directory : ".", "system.posix_acl_default", nullptr, 0);
    has_default_acl = n > 0 || (n < 0 && errno != ENODATA && errno != EOPNOTSUPP);
    known = last_directory.format("%s", directory);
  }
  return !has_default_acl;
}

int written_back(int fd, const char *directory) {
  // The file systems whose close never fails: no flush operation of their
  // own.  Any other (NFS, CIFS, FUSE, an overlay over one) is asked.
  static path_buffer last_directory;
  static bool known = false, close_reports = true;
  if (!known || strcmp(last_directory.c_str(), directory) != 0) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return errno;
    switch (fs.f_type) {
    case EXT4_SUPER_MAGIC: // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC: close_reports = false; break;
    default: close_reports = true;
    }
    known = last_directory.format("%s", directory);
  }
  if (!close_reports) return 0;
  const int second = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (second < 0) return errno;
  return close(second) == 0 ? 0 : errno;
}

unique_fd make_private_file(const char *target, private_directory *out) {
  const signals_held hold; // from each name made here until it is registered
  const int dir_len = directory_length(target);
  const char *base = target + dir_len;
  if (!out->name.format("%.*sINS@XXXXXX", dir_len, target) || !out->file_name.format("%s", base))
    fatalc(EX_OSERR, ENAMETOOLONG, "%.*s", dir_len, target);
  if (mkdtemp(out->name.text) == nullptr) {
    path_buffer dir;
    directory_of(target, &dir);
    fatal(EX_OSERR, "%s", dir.c_str());
  }
  register_temporary_directory(out->name.c_str(), -1); // not checked yet: only if empty
  // The name was ours a moment ago; what it leads to now must still be an
  // empty directory of ours that no one else can enter.
  out->handle.reset(open(out->name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!out->handle || fstat(out->handle.get(), &st) != 0) fatal(EX_OSERR, "%s", out->name.c_str());
  path_buffer dir;
  directory_of(target, &dir);
  struct stat target_dir;
  if (stat(dir.c_str(), &target_dir) != 0) fatal(EX_OSERR, "%s", dir.c_str());
  if (!private_enough(st, target_dir) || !directory_is_empty(out->handle.get()))
    fatalc(EX_OSERR, EFTYPE, "%s", out->name.c_str());
  register_temporary_directory(out->name.c_str(), out->handle.get());

  // A child reaches the directory as /proc/PID/fd/N, which must lead to it:
  // a /proc of another PID namespace would name another process.
  const int handle = out->handle.get();
  path_buffer own_dir, others_dir;
  std::ignore = own_dir.format("/proc/self/fd/%d", handle);                              // always fits
  std::ignore = others_dir.format("/proc/%d/fd/%d", static_cast<int>(getpid()), handle); // always fits
  struct stat seen;
  if (stat(others_dir.c_str(), &seen) == 0 && same_file(seen, st) && access(own_dir.c_str(), X_OK) == 0) {
    if (!out->own_path.format("%s/%s", own_dir.c_str(), base) ||
        !out->others_path.format("%s/%s", others_dir.c_str(), base))
      fatalc(EX_OSERR, ENAMETOOLONG, "%s", target);
  } else if (!out->own_path.format("%s/%s", out->name.c_str(), base) ||
             !out->others_path.format("%s", out->own_path.c_str())) {
    // Without /proc only the names are left, which the directory's mode
    // keeps from other accounts, not from renames in the target's directory.
    fatalc(EX_OSERR, ENAMETOOLONG, "%s", target);
  }

  unique_fd fd(openat(handle, base, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) fatal(EX_OSERR, "%s", out->name.c_str());
  register_temporary(out->own_path.c_str());
  return fd;
}

unique_fd reopen_private_file(const private_directory &dir) {
  return unique_fd(openat(dir.handle.get(), dir.file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

int move_private_file(const private_directory &dir, const char *name) {
  return renameat(dir.handle.get(), dir.file_name.c_str(), AT_FDCWD, name) == 0 ? 0 : errno;
}

void remove_private_directory(private_directory *dir, bool with_file) {
  if (!dir->handle) return;
  if (with_file) {
    std::ignore = unlinkat(dir->handle.get(), dir->file_name.c_str(), 0); // gone already is as good
    forget_temporary();
  }
  // By name: the handle cannot remove it.  rmdir takes only an empty
  // directory and never follows a link, so whatever now has the name loses
  // nothing but an empty directory under a name this run made.
  std::ignore = rmdir(dir->name.c_str()); // an error leaves an empty directory behind, nothing else
  register_temporary_directory(nullptr, -1);
  dir->handle.reset();
}

int flush_directory_of(const char *name, const struct stat &named, int fd_in_it) {
  path_buffer dir;
  directory_of(name, &dir);
  unique_fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd && errno != EACCES) return errno;
  struct stat held;
  if (!fd || fstatat(fd.get(), name + directory_length(name), &held, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(held, named))
    return syncfs(fd_in_it) == 0 ? 0 : errno;
  return fsync(fd.get()) == 0 ? 0 : errno;
}

unique_fd open_directory_handle(int at, const char *name, bool follow_link) {
  return unique_fd(openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW)));
}

int set_handle_owner(int handle, uid_t uid, gid_t gid) { return fchownat(handle, "", uid, gid, AT_EMPTY_PATH); }

int set_handle_mode(int handle, mode_t mode) {
  // fchmodat2 (Linux 6.6) takes the handle itself; older kernels, and
  // filters that refuse system calls they do not know, leave the
  // descriptor's /proc name, which chmod follows to the directory.
#ifndef SYS_fchmodat2
  constexpr long SYS_fchmodat2 = 452; // the same number on every architecture but alpha
#endif
  if (syscall(SYS_fchmodat2, handle, "", mode, AT_EMPTY_PATH) == 0) return 0;
  const int first = errno;
  path_buffer proc_name;
  std::ignore = proc_name.format("/proc/self/fd/%d", handle); // always fits
  if (chmod(proc_name.c_str(), mode) == 0) return 0;
  if (errno == ENOENT) errno = first; // no /proc: the first refusal is the one to report
  return -1;
}

void close_descriptors_at_exec() { std::ignore = close_range(3, ~0U, CLOSE_RANGE_CLOEXEC); }
