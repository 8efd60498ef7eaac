// The installer's file-system calls on Linux: O_TMPFILE and linkat for the
// unnamed file, /proc/PID/fd names for the private directory, O_PATH
// handles for directories, close_range for a child.
#include "filesystem.h"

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
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <tuple>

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

bool name_unnamed_file(int fd, place where) {
  // Directly where the kernel lets us (CAP_DAC_READ_SEARCH), else through
  // /proc: both name the open file, not a path someone could change.
  static bool empty_path_refused = false;
  if (!empty_path_refused) {
    if (linkat(fd, "", where.dir, where.name, AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT && errno != EPERM) return false;
    empty_path_refused = true;
  }
  path_buffer proc_name;
  std::ignore = proc_name.format("/proc/self/fd/%d", fd); // always fits
  return linkat(AT_FDCWD, proc_name.c_str(), where.dir, where.name, AT_SYMLINK_FOLLOW) == 0;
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

bool written_back(int fd, const char *directory) {
  // The file systems whose close never fails: no flush operation of their
  // own.  Any other (NFS, CIFS, FUSE, an overlay over one) is asked.
  static path_buffer last_directory;
  static bool known = false, close_reports = true;
  if (!known || strcmp(last_directory.c_str(), directory) != 0) {
    // A kind that cannot be told is asked like any other.
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) fs.f_type = 0;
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
  if (!close_reports) return true;
  const int second = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return second >= 0 && close(second) == 0;
}

bool has_extended_acl(int fd) {
  // A minimal ACL is kept as the mode alone; only an extended one is stored.
  const ssize_t n = fgetxattr(fd, "system.posix_acl_access", nullptr, 0);
  return n > 0 || (n < 0 && errno != ENODATA && errno != EOPNOTSUPP);
}

bool make_private_directory(const char *target, private_directory *dir) {
  const int dir_len = directory_length(target);
  if (!dir->name.format("%.*sINS@XXXXXX", dir_len, target) || !dir->file_name.format("%s", target + dir_len)) {
    errno = ENAMETOOLONG;
    return false;
  }
  return mkdtemp(dir->name.text) != nullptr;
}

bool open_private_directory(private_directory *dir, struct stat *st) {
  dir->handle.reset(open(dir->name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return dir->handle && fstat(dir->handle.get(), st) == 0;
}

bool private_directory_is_empty(const private_directory &private_dir) {
  unique_fd dir(openat(private_dir.handle.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return false;
  alignas(struct dirent64) char buffer[1024];
  for (;;) {
    const long n = syscall(SYS_getdents64, dir.get(), buffer, sizeof buffer);
    if (n <= 0) return n == 0;
    for (long at = 0; at < n;) {
      struct dirent64 entry;
      memcpy(&entry, buffer + at, offsetof(struct dirent64, d_name));
      const char *name = buffer + at + offsetof(struct dirent64, d_name);
      if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
        errno = ENOTEMPTY;
        return false;
      }
      at += entry.d_reclen;
    }
  }
}

bool name_private_file(private_directory *dir, const struct stat &st) {
  const int handle = dir->handle.get();
  const char *base = dir->file_name.c_str();
  path_buffer own_dir, others_dir;
  std::ignore = own_dir.format("/proc/self/fd/%d", handle);                              // always fits
  std::ignore = others_dir.format("/proc/%d/fd/%d", static_cast<int>(getpid()), handle); // always fits
  struct stat seen;
  bool fits;
  if (stat(others_dir.c_str(), &seen) == 0 && same_file(seen, st) && access(own_dir.c_str(), X_OK) == 0)
    fits = dir->own_path.format("%s/%s", own_dir.c_str(), base) &&
           dir->others_path.format("%s/%s", others_dir.c_str(), base);
  else // without /proc only the names are left, which the directory's mode keeps from other accounts
    fits =
        dir->own_path.format("%s/%s", dir->name.c_str(), base) && dir->others_path.format("%s", dir->own_path.c_str());
  if (!fits) errno = ENAMETOOLONG;
  return fits;
}

unique_fd create_private_file(const private_directory &dir) {
  return unique_fd(
      openat(dir.handle.get(), dir.file_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

unique_fd reopen_private_file(const private_directory &dir) {
  return unique_fd(openat(dir.handle.get(), dir.file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

bool move_private_file(const private_directory &dir, const char *name) {
  return renameat(dir.handle.get(), dir.file_name.c_str(), AT_FDCWD, name) == 0;
}

void remove_private_file(const private_directory &dir) {
  std::ignore = unlinkat(dir.handle.get(), dir.file_name.c_str(), 0); // gone already is as good
}

void remove_private_name(const private_directory &dir) {
  std::ignore = rmdir(dir.name.c_str()); // an error leaves an empty directory behind, nothing else
}

bool flush_directory_of(const char *name, const struct stat &named, int fd_in_it) {
  path_buffer dir;
  directory_of(name, &dir);
  unique_fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd && errno != EACCES) return false;
  struct stat held;
  if (fd && fstatat(fd.get(), name + directory_length(name), &held, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named))
    return fsync(fd.get()) == 0;
  // The file system of the file, else that of the directory at the path
  // (a link's, in the common case), else every one.
  const int on_it = fd_in_it >= 0 ? fd_in_it : fd.get();
  if (on_it < 0) {
    sync(); // reports nothing: done when it returns
    return true;
  }
  return syncfs(on_it) == 0;
}

unique_fd open_directory_handle(int at, const char *name, bool follow_link) {
  return unique_fd(openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW)));
}

bool set_handle_owner(int handle, uid_t uid, gid_t gid) { return fchownat(handle, "", uid, gid, AT_EMPTY_PATH) == 0; }

bool set_handle_mode(int handle, mode_t mode) {
  // fchmodat2 (Linux 6.6) takes the handle itself; older kernels, and
  // filters that refuse system calls they do not know, leave the
  // descriptor's /proc name, which chmod follows to the directory.
#ifndef SYS_fchmodat2
  constexpr long SYS_fchmodat2 = 452; // the same number on every architecture but alpha
#endif
  if (syscall(SYS_fchmodat2, handle, "", mode, AT_EMPTY_PATH) == 0) return true;
  const int first = errno;
  path_buffer proc_name;
  std::ignore = proc_name.format("/proc/self/fd/%d", handle); // always fits
  if (chmod(proc_name.c_str(), mode) == 0) return true;
  if (errno == ENOENT) errno = first; // no /proc: the first refusal is the one to report
  return false;
}

void close_descriptors_at_exec() { std::ignore = close_range(3, ~0U, CLOSE_RANGE_CLOEXEC); }
