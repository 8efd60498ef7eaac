// Descriptors: the one closing helper that every file uses.
#pragma once

#include <unistd.h>

#include <cerrno>

// Closes *fd unless it is -1 and sets it to -1; errno is kept, so that a
// failure being cleaned up after is still the one reported.
inline void close_if_open(int *fd) {
  if (*fd < 0) return;
  int saved = errno;
  close(*fd);
  *fd = -1;
  errno = saved;
}
