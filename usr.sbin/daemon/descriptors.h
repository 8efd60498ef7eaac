// Descriptors: the one closing helper that every file uses, and what the
// platform spells its own way (descriptors-linux.cc).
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

// A descriptor that writes to the same pipe or FIFO as `fd` but never
// blocks, opened anew so that the non-blocking flag stays off the file
// description that `fd` shares with other processes; -1 when `fd` is no
// pipe or cannot be opened so.  Close-on-exec.
[[nodiscard]] int open_nonblocking_twin(int fd);
