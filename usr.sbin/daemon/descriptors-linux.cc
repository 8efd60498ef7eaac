// Descriptor operations that Linux spells its own way.
#include "descriptors.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

int open_nonblocking_twin(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
  // Opening a pipe through /proc gives a new file description of the same
  // pipe; O_NONBLOCK set there leaves the caller's description alone.
  char path[32];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}
