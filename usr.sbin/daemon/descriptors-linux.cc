// Descriptor operations that Linux spells its own way.
#include "descriptors.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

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

ssize_t send_without_blocking(int fd, const void *bytes, std::size_t len) {
  return send(fd, bytes, len, MSG_DONTWAIT | MSG_NOSIGNAL);
}
