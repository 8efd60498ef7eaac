// The flag word on Linux inode flags, and stat records that carry it.
#include "fileflags.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "util.h"

namespace {

// Flag words and their bits.  "dump" is the one word whose plain form
// clears (nodump sets); every other word clears with a leading "no".
struct flag_word {
  std::string_view name;
  unsigned long bit;
  bool clears;
};

constexpr flag_word FLAG_WORDS[] = {
    {"arch", SF_ARCHIVED, false},        {"archived", SF_ARCHIVED, false}, {"nodump", UF_NODUMP, false},
    {"dump", UF_NODUMP, true},           {"opaque", UF_OPAQUE, false},     {"sappnd", SF_APPEND, false},
    {"sappend", SF_APPEND, false},       {"schg", SF_IMMUTABLE, false},    {"schange", SF_IMMUTABLE, false},
    {"simmutable", SF_IMMUTABLE, false}, {"sunlnk", SF_NOUNLINK, false},   {"sunlink", SF_NOUNLINK, false},
    {"snapshot", SF_SNAPSHOT, false},    {"uappnd", UF_APPEND, false},     {"uappend", UF_APPEND, false},
    {"uarch", UF_ARCHIVE, false},        {"uchg", UF_IMMUTABLE, false},    {"uchange", UF_IMMUTABLE, false},
    {"uimmutable", UF_IMMUTABLE, false}, {"uunlnk", UF_NOUNLINK, false},   {"uunlink", UF_NOUNLINK, false},
    {"hidden", UF_HIDDEN, false},        {"uhidden", UF_HIDDEN, false},    {"offline", UF_OFFLINE, false},
    {"uoffline", UF_OFFLINE, false},     {"rdonly", UF_READONLY, false},   {"readonly", UF_READONLY, false},
    {"urdonly", UF_READONLY, false},     {"sparse", UF_SPARSE, false},     {"usparse", UF_SPARSE, false},
    {"system", UF_SYSTEM, false},        {"usystem", UF_SYSTEM, false},    {"reparse", UF_REPARSE, false},
    {"ureparse", UF_REPARSE, false},
};

const flag_word *find_word(std::string_view name) {
  for (const flag_word &w : FLAG_WORDS)
    if (w.name == name) return &w;
  return nullptr;
}

// The bits that have a Linux inode flag, and those flags.  The inode-flag
// ioctls read and write an int, whatever their declared argument type says.
constexpr unsigned long MAPPED_FLAGS = UF_IMMUTABLE | SF_IMMUTABLE | UF_APPEND | SF_APPEND | UF_NODUMP;
constexpr int LINUX_FLAGS = FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL;

int to_linux(unsigned long flags) {
  int out = 0;
  if (flags & (UF_IMMUTABLE | SF_IMMUTABLE)) out |= FS_IMMUTABLE_FL;
  if (flags & (UF_APPEND | SF_APPEND)) out |= FS_APPEND_FL;
  if (flags & UF_NODUMP) out |= FS_NODUMP_FL;
  return out;
}

// statx reports the same three inode flags as attributes, so a stat record
// with flags costs one system call instead of open, ioctl and close.
unsigned long from_attributes(const struct statx &x) {
  unsigned long out = 0;
  uint64_t attr = x.stx_attributes & x.stx_attributes_mask;
  if (attr & STATX_ATTR_IMMUTABLE) out |= SF_IMMUTABLE;
  if (attr & STATX_ATTR_APPEND) out |= SF_APPEND;
  if (attr & STATX_ATTR_NODUMP) out |= UF_NODUMP;
  return out;
}

int status_of(int dirfd, const char *path, int at_flags, file_status *out) {
  struct statx x;
  if (statx(dirfd, path, at_flags | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &x) != 0) return -1;
  struct stat &st = out->st;
  st = {};
  st.st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
  st.st_ino = x.stx_ino;
  st.st_mode = x.stx_mode;
  st.st_nlink = x.stx_nlink;
  st.st_uid = x.stx_uid;
  st.st_gid = x.stx_gid;
  st.st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
  st.st_size = static_cast<off_t>(x.stx_size);
  st.st_blksize = x.stx_blksize;
  st.st_blocks = static_cast<blkcnt_t>(x.stx_blocks);
  st.st_atim = {x.stx_atime.tv_sec, x.stx_atime.tv_nsec};
  st.st_mtim = {x.stx_mtime.tv_sec, x.stx_mtime.tv_nsec};
  st.st_ctim = {x.stx_ctime.tv_sec, x.stx_ctime.tv_nsec};
  out->st_flags = (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) ? from_attributes(x) : 0;
  return 0;
}

} // namespace

int stat_file(const char *path, file_status *out) { return status_of(AT_FDCWD, path, 0, out); }
int lstat_file(const char *path, file_status *out) { return status_of(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, out); }
int fstat_file(int fd, file_status *out) { return status_of(fd, "", AT_EMPTY_PATH, out); }
int stat_file_at(int dir, const char *name, file_status *out) { return status_of(dir, name, 0, out); }
int lstat_file_at(int dir, const char *name, file_status *out) {
  return status_of(dir, name, AT_SYMLINK_NOFOLLOW, out);
}

int fchflags(int fd, unsigned long flags) {
  if (flags & ~MAPPED_FLAGS) {
    errno = EOPNOTSUPP;
    return -1;
  }
  int current = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &current) != 0) {
    if (errno == ENOTTY || errno == EINVAL) errno = EOPNOTSUPP;
    return -1;
  }
  int wanted = (current & ~LINUX_FLAGS) | to_linux(flags);
  if (wanted == current) return 0;
  if (ioctl(fd, FS_IOC_SETFLAGS, &wanted) != 0) {
    if (errno == ENOTTY || errno == EINVAL) errno = EOPNOTSUPP;
    return -1;
  }
  return 0;
}

int chflags(const char *path, unsigned long flags) {
  // O_NONBLOCK: never wait on a fifo; the ioctl refuses what has no flags.
  unique_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return -1;
  return fchflags(fd.get(), flags); // the close keeps the ioctl's errno
}

int strtofflags(char **stringp, unsigned long *setp, unsigned long *clrp) {
  // Parse a copy: the caller's text stays whole (the metadata log repeats it).
  static char *copy = nullptr;
  free(copy);
  copy = strdup(*stringp);
  if (!copy) return -1; // errno ENOMEM
  if (setp) *setp = 0;
  if (clrp) *clrp = 0;
  char *rest = copy;
  while (char *word = strsep(&rest, "\t ,")) {
    if (*word == '\0') continue;
    std::string_view name(word);
    const flag_word *w = find_word(name);
    bool clear = false;
    if (w) {
      clear = w->clears;
    } else if (name.starts_with("no") && (w = find_word(name.substr(2))) != nullptr) {
      clear = !w->clears;
    }
    if (!w) {
      *stringp = word;
      errno = EINVAL;
      return -1;
    }
    if (clear) {
      if (setp) *setp &= ~w->bit;
      if (clrp) *clrp |= w->bit;
    } else {
      if (setp) *setp |= w->bit;
      if (clrp) *clrp &= ~w->bit;
    }
  }
  return 0;
}
