// The child output relay: the pipe's byte stream is cut into lines of at most
// LBUF_SIZE - 1 bytes, and each line (or piece of an over-long line) goes to
// the system log, the output file or the supervisor's standard output.
#include "daemon.h"

#include <assert.h>
#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>

namespace {

// One buffer for the whole process: it holds the start of a line that has
// not been completed yet, across calls and from one child to the next.  Data
// never reaches the last byte, which stays NUL.
char line_buffer[LBUF_SIZE];
size_t bytes_read = 0;

// Complete lines of the reads made in one call of listen_child or
// relay_pending, bound for the output file in one write (one write per
// wake-up, not one per line or read).  Flushed before the call returns and
// before any piece that goes to the file on its own, so the file's bytes keep
// their order; between calls it is empty.
char file_batch[16 * LBUF_SIZE];
size_t batch_len = 0;

// The destinations other than the output file: the system log, or standard
// output when neither the log nor a file takes the output and the standard
// descriptors were kept.  "%.*s" stops at a NUL byte inside the piece.
void emit_text(const char *piece, size_t len, const run_state *state) {
  if (state->send_to_syslog)
    syslog(state->syslog_priority, "%.*s", static_cast<int>(len), piece);
  else if (state->output_file_fd == -1 && state->keep_std_fds)
    printf("%.*s", static_cast<int>(len), piece);
}

// The pieces in bytes that are all lines ending in a newline, except perhaps
// the last one.
size_t count_pieces(const char *bytes, size_t len) {
  auto pieces = static_cast<size_t>(std::count(bytes, bytes + len, '\n'));
  if (len > 0 && bytes[len - 1] != '\n') pieces++;
  return pieces;
}

// Appends len bytes (one piece or several whole lines) to the output file.  A
// write that is only partly done is completed, so no part of a line is lost
// silently; a failure warns once for every piece not written whole.
void write_file(const char *bytes, size_t len, const run_state *state) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(state->output_file_fd, bytes + done, len - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == -1 && errno == EINTR) continue;
    if (n == 0) errno = EIO; // no progress on a regular file: do not spin
    int saved = errno;
    for (size_t pieces = count_pieces(bytes + done, len - done); pieces > 0; pieces--) {
      errno = saved;
      warn("write");
    }
    return;
  }
}

void flush_batch(const run_state *state) {
  if (batch_len != 0) {
    write_file(file_batch, batch_len, state);
    batch_len = 0;
  }
}

void batch_lines(const char *bytes, size_t len, const run_state *state) {
  if (batch_len + len > sizeof file_batch) flush_batch(state);
  memcpy(file_batch + batch_len, bytes, len);
  batch_len += len;
}

// Sends the unterminated rest of the buffer, if any, and empties the buffer.
void flush_rest(run_state *state) {
  if (bytes_read != 0) {
    do_output(bytes_read, state);
    bytes_read = 0;
  }
}

// Sends every complete line of the buffer, each piece to the log (or standard
// output) on its own, and all of them to the file batch; then
// moves what is left to the start.  A rest of LBUF_SIZE - 1 bytes without a
// newline goes out as a piece of its own.
void relay_lines(run_state *state) {
  size_t start = 0;
  for (;;) {
    const char *newline = static_cast<const char *>(memchr(line_buffer + start, '\n', bytes_read - start));
    if (newline == nullptr) break;
    size_t bytes_line = static_cast<size_t>(newline - line_buffer) + 1 - start;
    assert(bytes_line <= bytes_read - start);
    emit_text(line_buffer + start, bytes_line, state);
    start += bytes_line;
  }
  if (start > 0) {
    if (state->output_file_fd != -1) batch_lines(line_buffer, start, state);
    bytes_read -= start;
    memmove(line_buffer, line_buffer + start, bytes_read);
  }
  if (bytes_read >= LBUF_SIZE - 1) {
    do_output(bytes_read, state);
    bytes_read = 0;
  }
}

// One read of at most `most` bytes (and never more than the buffer has room
// for), then the lines it completed are relayed.  Gives what read gave.
ssize_t read_and_relay(int fd, size_t most, run_state *state) {
  assert(bytes_read < LBUF_SIZE - 1);
  ssize_t n = read(fd, line_buffer + bytes_read, std::min(most, LBUF_SIZE - 1 - bytes_read));
  if (n <= 0) return n;
  bytes_read += static_cast<size_t>(n);
  assert(bytes_read <= LBUF_SIZE - 1);
  line_buffer[LBUF_SIZE - 1] = '\0';
  relay_lines(state);
  return n;
}

// One read of at most `most` bytes, with listen_child's outcomes: the number
// of bytes consumed; 0 when interrupted; -1 at end of stream (after sending
// the unterminated rest) or on a read error (warned, buffered bytes kept).
ssize_t listen_once(int fd, size_t most, run_state *state) {
  ssize_t n = read_and_relay(fd, most, state);
  if (n > 0) return n;
  if (n == -1 && errno == EINTR) return 0;
  if (n == -1)
    warn("read");
  else
    flush_rest(state);
  return -1;
}

} // namespace

bool listen_child(int fd, run_state *state) {
  bool more = listen_once(fd, LBUF_SIZE, state) >= 0;
  flush_batch(state);
  return more;
}

bool relay_pending(int fd, size_t held, run_state *state) {
  while (held > 0) {
    ssize_t n = listen_once(fd, held, state);
    if (n < 0) {
      flush_batch(state);
      return false;
    }
    held -= std::min(held, static_cast<size_t>(n));
  }
  flush_batch(state);
  return true;
}

void drain_child_output(int fd, run_state *state) {
  int held = 0;
  if (ioctl(fd, FIONREAD, &held) == -1) held = 0;
  // After a read error the buffered bytes stay, as listen_child leaves them.
  if (relay_pending(fd, static_cast<size_t>(std::max(held, 0)), state)) flush_rest(state);
}

void do_output(size_t len, run_state *state) {
  assert(len <= LBUF_SIZE);
  if (len == 0) return;
  emit_text(line_buffer, len, state);
  if (state->output_file_fd != -1) {
    flush_batch(state);
    write_file(line_buffer, len, state);
  }
}

void reopen_output_file(run_state *state) {
  int fd = open_output_file(state);
  if (fd == -1) {
    // Keep the file we have: a failed reopen must not lose output.
    warn("open");
    return;
  }
  if (state->output_file_fd >= 0) close(state->output_file_fd);
  state->output_file_fd = fd;
}
