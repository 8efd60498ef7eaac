// Descriptors: the one closing helper that every file uses, and what the
// platform spells its own way (descriptors-linux.cc).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

// Closes *fd unless it is -1 and sets it to -1; errno is kept, so that a
// failure being cleaned up after is still the one reported.
inline void close_if_open(int *fd) {
  if (*fd < 0) return;
  int saved = errno;
  close(*fd);
  *fd = -1;
  errno = saved;
}

// A descriptor that writes to the same pipe, FIFO or character device (a
// terminal) as `fd` but never blocks, opened anew so that the non-blocking
// flag stays off the file description that `fd` shares with other
// processes; never the controlling terminal; close-on-exec.  -1 when `fd`
// is none of those or cannot be opened so.
[[nodiscard]] int open_nonblocking_twin(int fd);

// Sets O_NONBLOCK on the description of `fd`, which must be ours alone.
// False with errno set on failure.
[[nodiscard]] bool set_nonblocking(int fd);

// The bytes that a read of `fd` gives now without waiting; 0 when that
// cannot be told.
std::size_t readable_bytes(int fd);

// A descriptor for the directory `path` that serves only as the base of
// the *at calls (it needs no read permission on the directory);
// close-on-exec.  -1 with errno set.
[[nodiscard]] int open_directory_handle(const char *path);

// openat(dir, path, flags, mode), except that a symbolic link as the last
// component (of path, and of each link's text in turn) is followed only when
// it belongs to root or to the calling user: anyone else's link fails with
// EACCES, as the kernel refuses links in sticky directories.  Whoever may
// write the file's directory cannot then point us at a file of their choice
// between two opens.
[[nodiscard]] int open_following_trusted_links(int dir, const char *path, int flags, mode_t mode);

// Closes every descriptor above standard error except `keep` (-1 for none).
void close_descriptors_above_stderr(int keep);

// A socket connected to the system log that never blocks; close-on-exec.  A
// datagram socket, or a stream where the log listens on one (*stream is
// then set).  -1 when there is no log to connect to.
[[nodiscard]] int open_log_socket(bool *stream);

// write() that never waits on a pipe or FIFO, also through a description that
// blocks and is shared with others (the flag is the call's, RWF_NOWAIT, not
// the description's): EAGAIN where it would wait.  EOPNOTSUPP where the
// kernel offers no such write (a terminal).
[[nodiscard]] ssize_t write_without_waiting(int fd, const void *bytes, std::size_t len);

// send() that never blocks and never raises SIGPIPE; otherwise as send.
[[nodiscard]] ssize_t send_without_blocking(int fd, const void *bytes, std::size_t len);
