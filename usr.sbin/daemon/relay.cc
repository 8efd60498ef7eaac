// The child output relay: the pipe's byte stream is cut into lines of at most
// LBUF_SIZE - 1 bytes, and each line (or piece of an over-long line) goes to
// the system log, the output file or the supervisor's standard output.
#include "daemon.h"
#include "descriptors.h"
#include "event_queue.h"

#include <assert.h>
#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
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

// How long destinations are still waited for once the supervisor has been
// asked to stop; after that, whatever a destination does not take at once
// is dropped and counted.
constexpr long STOP_GRACE_MS = 2000;
timespec stop_deadline{}; // zero until the stop begins: the monotonic clock is past it by then
size_t dropped_pieces = 0;

long ms_to_deadline() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long ms = (stop_deadline.tv_sec - now.tv_sec) * 1000 + (stop_deadline.tv_nsec - now.tv_nsec) / 1000000;
  return ms > 0 ? ms : 0;
}

// Waits for room at a destination that would block: without limit until a
// stop is asked for (a SIGTERM that is pending asks for it), then until the
// stop's deadline.  False when the deadline has passed.
bool stop_begun() { return stop_deadline.tv_sec != 0 || stop_deadline.tv_nsec != 0; }

bool wait_for_room(int fd, const run_state *state) {
  for (;;) {
    bool stop_asked = stop_begun();
    int timeout = stop_asked ? static_cast<int>(ms_to_deadline()) : -1;
    if (timeout == 0) return false;
    int n = event_queue_wait_writable(state->event_queue_fd, fd, stop_asked ? 0 : SIGTERM, timeout);
    if (n == 1) return true;
    if (n == 2)
      (void)relay_begin_stop(); // the event loop forwards SIGTERM once this relay returns
    else if (n == 0 || errno != EINTR)
      return false;
  }
}

enum class sent { all, failed, dropped };

// A destination that was still full when the stop's deadline passed; from
// then on it is not tried again, so that dropping costs nothing.
struct stuck_flag {
  int fd = -1;
  bool stuck = false;
};
stuck_flag stuck_log, stuck_stdout, stuck_file, stuck_stderr;

// Writes len bytes to a destination that does not block (send for a socket),
// waiting while it is full; *done gets the bytes written.  `failed` leaves
// errno set; `dropped` means the stop's deadline passed first.
sent write_all(int fd, bool socket, const char *bytes, size_t len, size_t *done, const run_state *state,
               stuck_flag *flag) {
  *done = 0;
  if (flag->fd != fd) *flag = stuck_flag{fd, false};
  if (flag->stuck) return sent::dropped;
  while (*done < len) {
    ssize_t n = socket ? send_without_blocking(fd, bytes + *done, len - *done) : write(fd, bytes + *done, len - *done);
    if (n > 0) {
      *done += static_cast<size_t>(n);
      continue;
    }
    if (n == -1 && errno == EINTR) continue;
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_for_room(fd, state)) continue;
      flag->stuck = true;
      return sent::dropped;
    }
    if (n == 0) errno = EIO; // no progress on a regular file: do not spin
    return sent::failed;
  }
  return sent::all;
}

// The supervisor's standard output or error as a destination: a twin that
// never blocks when it is a pipe, send() when it is a socket, the descriptor
// itself otherwise.  Decided at the first use, for the rest of the process.
struct standard_sink {
  int fd = -1;
  bool socket = false;
};

standard_sink sink_of(int fd, standard_sink *cache) {
  if (cache->fd == -1) {
    struct stat st;
    cache->socket = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
    int twin = cache->socket ? -1 : open_nonblocking_twin(fd);
    cache->fd = twin >= 0 ? twin : fd;
  }
  return *cache;
}

standard_sink stdout_sink, stderr_sink;

// The system log: records in the form that glibc's syslog sends, on a
// datagram socket of our own that never blocks (glibc's blocks for good
// when nobody reads the log's socket).  Without a log socket records are
// dropped, as glibc does.
int log_fd = -1;

// The pid that every record names, the supervisor's: asked for once, not
// with each line.
pid_t record_pid() {
  static const pid_t pid = getpid();
  return pid;
}

bool connect_log() {
  close_if_open(&log_fd);
  log_fd = open_log_socket();
  return log_fd >= 0;
}

// True when the record went out or cannot go anywhere; false when it was
// dropped for the stop.
bool send_to_log(const char *piece, size_t len, const run_state *state) {
  if (stuck_log.stuck && stuck_log.fd == log_fd) return false;
  char record[LBUF_SIZE + 256];
  time_t now = time(nullptr);
  struct tm local;
  char stamp[32];
  strftime(stamp, sizeof stamp, "%h %e %T", localtime_r(&now, &local));
  int n = snprintf(record, sizeof record, "<%d>%s %s[%d]: %.*s", state->syslog_facility | state->syslog_priority, stamp,
                   state->syslog_tag, static_cast<int>(record_pid()), static_cast<int>(len), piece);
  size_t size = std::min(static_cast<size_t>(std::max(n, 0)), sizeof record - 1);
  for (int attempt = 0; attempt < 2; attempt++) {
    if (log_fd < 0 && !connect_log()) return true;
    size_t done;
    sent result = write_all(log_fd, true, record, size, &done, state, &stuck_log);
    if (result != sent::failed) return result == sent::all;
    // The log daemon restarted, or its socket went away: connect anew once.
    close_if_open(&log_fd);
  }
  return true;
}

// The destinations other than the output file: the system log, or standard
// output when neither the log nor a file takes the output and the standard
// descriptors were kept.  The text of a piece ends at a NUL byte in it.
bool has_text_destination(const run_state *state) {
  return state->send_to_syslog || (state->output_file_fd == -1 && state->keep_std_fds);
}

void emit_text(const char *piece, size_t len, const run_state *state) {
  if (!has_text_destination(state)) return; // the file alone: no piece to cut at a NUL
  len = strnlen(piece, len);
  if (state->send_to_syslog) {
    if (!send_to_log(piece, len, state)) dropped_pieces++;
  } else if (len > 0) {
    standard_sink out = sink_of(STDOUT_FILENO, &stdout_sink);
    size_t done;
    if (write_all(out.fd, out.socket, piece, len, &done, state, &stuck_stdout) == sent::dropped) dropped_pieces++;
  }
}

// The pieces in bytes that are all lines ending in a newline, except perhaps
// the last one.
size_t count_pieces(const char *bytes, size_t len) {
  auto pieces = static_cast<size_t>(std::count(bytes, bytes + len, '\n'));
  if (len > 0 && bytes[len - 1] != '\n') pieces++;
  return pieces;
}

// The output file's descriptor made non-blocking (it is ours alone, and a
// regular file ignores the flag), and whether a write that was cut short
// left the file in the middle of a line.
int nonblocking_file_fd = -1;
bool file_in_line = false; // the last byte written is not a newline
bool file_torn = false;    // ... and the rest of that line was lost

// Appends len bytes (one piece or several whole lines) to the output file.  A
// write that is only partly done is completed, so no part of a line is lost
// silently; a failure warns once for every piece not written whole.  A line
// that a failure tore is ended with a newline before anything else is
// written, so that no line of the file holds parts of two.
void write_file(const char *bytes, size_t len, const run_state *state) {
  int fd = state->output_file_fd;
  if (fd != nonblocking_file_fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1) (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    nonblocking_file_fd = fd;
  }
  size_t done = 0;
  sent result = sent::all;
  if (file_torn) {
    result = write_all(fd, false, "\n", 1, &done, state, &stuck_file);
    if (result == sent::all) file_torn = file_in_line = false;
  }
  if (result == sent::all) {
    result = write_all(fd, false, bytes, len, &done, state, &stuck_file);
    if (done > 0) file_in_line = bytes[done - 1] != '\n';
    if (result == sent::all) return;
  } else {
    done = 0;
  }
  if (file_in_line) file_torn = true;
  size_t pieces = count_pieces(bytes + done, len - done);
  if (result == sent::dropped) {
    dropped_pieces += pieces;
    return;
  }
  int saved = errno;
  for (; pieces > 0; pieces--) {
    errno = saved;
    warn("write");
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
  if (has_text_destination(state)) {
    for (;;) {
      const char *newline = static_cast<const char *>(memchr(line_buffer + start, '\n', bytes_read - start));
      if (newline == nullptr) break;
      size_t bytes_line = static_cast<size_t>(newline - line_buffer) + 1 - start;
      assert(bytes_line <= bytes_read - start);
      emit_text(line_buffer + start, bytes_line, state);
      start += bytes_line;
    }
  } else if (const void *last = memrchr(line_buffer, '\n', bytes_read)) {
    // The file alone takes whole lines in one batch: only the last newline
    // matters.
    start = static_cast<size_t>(static_cast<const char *>(last) - line_buffer) + 1;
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
  // After a read error the buffered bytes stay, as listen_child leaves them.
  if (relay_pending(fd, readable_bytes(fd), state)) flush_rest(state);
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

void relay_output_file_replaced() { file_in_line = file_torn = false; }

long relay_begin_stop() {
  if (!stop_begun()) {
    clock_gettime(CLOCK_MONOTONIC, &stop_deadline);
    stop_deadline.tv_sec += STOP_GRACE_MS / 1000;
    stop_deadline.tv_nsec += STOP_GRACE_MS % 1000 * 1000000;
    if (stop_deadline.tv_nsec >= 1000000000) {
      stop_deadline.tv_sec++;
      stop_deadline.tv_nsec -= 1000000000;
    }
  }
  return ms_to_deadline();
}

void report_dropped_lines(run_state *state) {
  if (dropped_pieces == 0) return;
  char text[160];
  int n = snprintf(text, sizeof text, "%s: %zu lines dropped: the destination did not take them in time\n",
                   program_invocation_short_name, dropped_pieces);
  size_t len = std::min(static_cast<size_t>(std::max(n, 0)), sizeof text - 1);
  dropped_pieces = 0;
  size_t done;
  if (state->output_file_fd != -1) {
    int fd = state->output_file_fd;
    if (file_torn && write_all(fd, false, "\n", 1, &done, state, &stuck_file) == sent::all) file_torn = false;
    if (!file_torn && write_all(fd, false, text, len, &done, state, &stuck_file) == sent::all) return;
  }
  standard_sink err = sink_of(STDERR_FILENO, &stderr_sink);
  (void)write_all(err.fd, err.socket, text, len, &done, state, &stuck_stderr);
}
