// Descriptor operations that Linux spells its own way.
#include "descriptors.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdio>
#include <cstring>

int open_nonblocking_twin(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
  // Opening a pipe through /proc gives a new file description of the same
  // pipe; O_NONBLOCK set there leaves the caller's description alone.
  char path[32];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

void set_pipe_capacity(int fd, int bytes) { (void)fcntl(fd, F_SETPIPE_SZ, bytes); }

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

int open_log_socket() {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, LOG_PATH);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return fd;
  close_if_open(&fd);
  return -1;
}

ssize_t send_without_blocking(int fd, const void *bytes, std::size_t len) {
  return send(fd, bytes, len, MSG_DONTWAIT | MSG_NOSIGNAL);
}
