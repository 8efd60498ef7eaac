// Descriptor operations that Linux spells its own way.
#include "descriptors.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>

int open_nonblocking_twin(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) return -1;
  // Opening a pipe or a device through /proc gives a new file description
  // of the same pipe or device; O_NONBLOCK set there leaves the caller's
  // description alone.  O_NOCTTY: the supervisor leads a session without a
  // terminal, and opening one would make it the session's.
  char path[32];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::size_t readable_bytes(int fd) {
  int held = 0;
  if (ioctl(fd, FIONREAD, &held) == -1) held = 0;
  return held > 0 ? static_cast<std::size_t>(held) : 0;
}

int open_directory_handle(const char *path) { return open(path, O_PATH | O_DIRECTORY | O_CLOEXEC); }

namespace {

// Links followed in a row before giving up, as the kernel's own limit for a
// path's last component.
constexpr int MAX_TRUSTED_LINKS = 8;

// The directory that `path` names its last component in, opened under `dir`.
int open_parent(int dir, const char *path) {
  const char *slash = strrchr(path, '/');
  if (slash == nullptr) return openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  char parent[PATH_MAX];
  std::size_t len = slash == path ? 1 : static_cast<std::size_t>(slash - path);
  if (len >= sizeof parent) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(parent, path, len);
  parent[len] = '\0';
  return openat(dir, parent, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// What is done with a link at the end of a path.
enum class link_verdict {
  follow_text, // root's or ours: its text, read, is the next path
  kernel,      // one of our own descriptors (/proc/self/fd/N, what /dev/stdout leads to): only the
               // kernel can follow it (a pipe has no path), and nobody else can change it
  refused,     // errno set: EACCES for anyone else's link
};

// Judges the link `path` under `dir` and reads its text into text, through
// one descriptor of the link's own, so that no other link can take its
// place in between.
link_verdict judge_link(int dir, const char *path, char *text, std::size_t size) {
  int link = openat(dir, path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (link < 0) return link_verdict::refused;
  struct stat st;
  struct statfs fs;
  link_verdict verdict = link_verdict::refused;
  ssize_t len = -1;
  if (fstat(link, &st) == 0 && S_ISLNK(st.st_mode)) {
    if (st.st_uid != 0 && st.st_uid != geteuid())
      errno = EACCES;
    else if (fstatfs(link, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC)
      verdict = link_verdict::kernel;
    else if ((len = readlinkat(link, "", text, size - 1)) >= 0)
      verdict = link_verdict::follow_text;
  }
  if (len >= 0) text[len] = '\0';
  close_if_open(&link);
  return verdict;
}

} // namespace

int open_following_trusted_links(int dir, const char *path, int flags, mode_t mode) {
  char texts[2][PATH_MAX]; // the link being followed, and the one it leads to
  int base = dir;          // where `path` is resolved; ours to close unless it is `dir`
  for (int links = 0;; links++) {
    int fd = openat(base, path, flags | O_NOFOLLOW, mode);
    if (fd < 0 && errno == ELOOP && links < MAX_TRUSTED_LINKS) {
      char *text = texts[links % 2];
      int parent = open_parent(base, path);
      link_verdict verdict = parent >= 0 ? judge_link(base, path, text, PATH_MAX) : link_verdict::refused;
      if (verdict == link_verdict::kernel) fd = openat(base, path, flags, mode);
      if (verdict == link_verdict::follow_text) {
        if (base != dir) close_if_open(&base);
        base = parent;
        path = text;
        continue;
      }
      close_if_open(&parent);
    }
    if (base != dir) close_if_open(&base);
    return fd;
  }
}

void close_descriptors_above_stderr(int keep) {
  if (keep < 0) {
    close_range(STDERR_FILENO + 1, ~0U, 0);
    return;
  }
  if (keep > STDERR_FILENO + 1) close_range(STDERR_FILENO + 1, static_cast<unsigned>(keep) - 1, 0);
  close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
}

// The records go to the socket that glibc's syslog uses.
constexpr const char *LOG_PATH = "/dev/log";

int open_log_socket(bool *stream) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, LOG_PATH);
  // A datagram first, as glibc's syslog does; a log that listens on a stream
  // refuses it with EPROTOTYPE.
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
      *stream = type == SOCK_STREAM;
      return fd;
    }
    bool other_type = errno == EPROTOTYPE;
    close_if_open(&fd);
    if (!other_type) break;
  }
  return -1;
}

ssize_t write_without_waiting(int fd, const void *bytes, std::size_t len) {
  iovec piece{const_cast<void *>(bytes), len};
  return pwritev2(fd, &piece, 1, -1, RWF_NOWAIT); // -1: at the current position, as write
}

ssize_t send_without_blocking(int fd, const void *bytes, std::size_t len) {
  return send(fd, bytes, len, MSG_DONTWAIT | MSG_NOSIGNAL);
}
