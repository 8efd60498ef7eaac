// Pidfiles on flock.  The lock belongs to the open file description, so it
// is held by the supervisor and its children alike and ends with the last
// descriptor, never with a close in an unrelated part of the program as
// fcntl record locks would.
#include "pidfile.h"
#include "descriptors.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <tuple>

struct pidfile_handle {
  int fd = -1;     // the locked file
  int dir_fd = -1; // its directory, for the removal by name
  dev_t dev = 0;
  ino_t ino = 0;
  char name[NAME_MAX + 1] = {};
};

namespace {

// The process that claimed the file (pidfile_claim), or -1.
pid_t claimant_of(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) return -1;
  return lock.l_pid;
}

// The pid that a locked file gives, or else the process that claimed it (a
// child pidfile is empty between two children).  Its owner may have locked
// it a moment ago and neither written nor claimed it yet; an empty file is
// read again for up to 100 ms.
pid_t holder_of(int fd) {
  for (int attempt = 0; attempt < 20; attempt++) {
    char text[32];
    ssize_t n = pread(fd, text, sizeof text, 0);
    if (n < 0) return -1;
    if (n > 0) {
      pid_t pid;
      return parse_pidfile_text(std::string_view(text, static_cast<std::size_t>(n)), &pid) ? pid : -1;
    }
    if (pid_t claimant = claimant_of(fd); claimant > 0) return claimant;
    timespec pause = {0, 5'000'000};
    nanosleep(&pause, nullptr);
  }
  return -1;
}

// Opens and locks `name` under dir_fd: the descriptor and *st, or -1 with
// errno set (EEXIST and *other when another process holds the lock).  An
// ending instance removes the name before its lock goes; a file opened just
// before and locked just after is one that no name leads to any more, and a
// start that creates the name anew would run beside us.  Such a file is let
// go and the name opened again.
int open_locked(int dir_fd, const char *name, mode_t mode, pid_t *other, struct stat *st) {
  for (;;) {
    // The directory may be writable by others (the service's account, say)
    // while we run as root, and a pidfile is emptied as soon as it is locked:
    // only a link of root's or ours may lead elsewhere.
    int fd = open_following_trusted_links(dir_fd, name, O_RDWR | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        *other = holder_of(fd);
        errno = EEXIST;
      }
      close_if_open(&fd);
      return -1;
    }
    struct stat named;
    bool found = fstat(fd, st) == 0 && fstatat(dir_fd, name, &named, 0) == 0;
    if (!found && errno != ENOENT) {
      close_if_open(&fd);
      return -1;
    }
    if (found && named.st_dev == st->st_dev && named.st_ino == st->st_ino) return fd;
    close(fd);
  }
}

} // namespace

bool parse_pidfile_text(std::string_view text, pid_t *pid) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty() || text.size() > 10) return false;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value <= 0 || value > INT_MAX) return false;
  *pid = static_cast<pid_t>(value);
  return true;
}

pidfile_handle *pidfile_acquire(const char *path, mode_t mode, pid_t *other) {
  const char *slash = strrchr(path, '/');
  const char *name = slash != nullptr ? slash + 1 : path;
  if (strlen(name) > NAME_MAX) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  char dir[PATH_MAX];
  if (slash == nullptr) {
    strcpy(dir, ".");
  } else if (slash == path) {
    strcpy(dir, "/");
  } else {
    std::size_t len = static_cast<std::size_t>(slash - path);
    if (len >= sizeof dir) {
      errno = ENAMETOOLONG;
      return nullptr;
    }
    memcpy(dir, path, len);
    dir[len] = '\0';
  }

  auto *handle = new (std::nothrow) pidfile_handle;
  if (handle == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  strcpy(handle->name, name);
  handle->dir_fd = open_directory_handle(dir);
  struct stat st;
  if (handle->dir_fd >= 0) handle->fd = open_locked(handle->dir_fd, name, mode, other, &st);
  // A new file is empty already (the truncate would be a call of its own on
  // the way of every start).
  bool ok = handle->fd >= 0 && (st.st_size == 0 || ftruncate(handle->fd, 0) == 0);
  if (!ok) {
    close_if_open(&handle->fd);
    close_if_open(&handle->dir_fd);
    delete handle;
    return nullptr;
  }
  handle->dev = st.st_dev;
  handle->ino = st.st_ino;
  return handle;
}

bool pidfile_write_pid(pidfile_handle *handle) {
  if (handle == nullptr) return true;
  // Digits by hand: the first child writes this on the way to the command.
  char text[16];
  char *end = text + sizeof text, *digits = end;
  *--digits = '\n';
  for (unsigned value = static_cast<unsigned>(getpid()); digits == end - 1 || value != 0; value /= 10)
    *--digits = static_cast<char>('0' + value % 10);
  auto len = static_cast<ssize_t>(end - digits);
  if (ftruncate(handle->fd, 0) != 0) return false;
  ssize_t n = pwrite(handle->fd, digits, static_cast<std::size_t>(len), 0);
  if (n == len) return true;
  if (n >= 0) errno = ENOSPC; // a short write: the file system filled up
  return false;
}

int pidfile_fd(const pidfile_handle *handle) { return handle != nullptr ? handle->fd : -1; }

void pidfile_claim(pidfile_handle *handle) {
  if (handle == nullptr) return;
  // A record lock names its owner to anyone who asks (F_GETLK), which the
  // flock does not; it is the calling process's alone, not inherited by its
  // children, and goes with any close of the file by this process, which
  // happens only at the end.  It takes nothing from the flock, which stays
  // the lock that counts.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  std::ignore = fcntl(handle->fd, F_SETLK, &lock); // without it a second start names no one, as before
}

void pidfile_release(pidfile_handle *handle) {
  if (handle == nullptr) return;
  int saved = errno;
  // Whatever the name leads to (a link of root's, say), the file we locked
  // names no process once the lock has gone.
  std::ignore = ftruncate(handle->fd, 0); // a file that cannot be emptied cannot be helped
  struct stat st;
  if (fstatat(handle->dir_fd, handle->name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == handle->dev &&
      st.st_ino == handle->ino)
    unlinkat(handle->dir_fd, handle->name, 0);
  close(handle->fd);
  close(handle->dir_fd);
  delete handle;
  errno = saved;
}
