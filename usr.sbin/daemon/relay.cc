// The child output relay: the pipe's byte stream is cut into lines of at most
// LBUF_SIZE - 1 bytes, and each line (or piece of an over-long line) goes to
// the system log, the output file or the supervisor's standard output.  The
// supervisor's own reports go to its standard error the same way.  No write
// of the relay blocks for good: every destination is written without
// blocking, waited for while it is full only until the stop's deadline, and
// the reports are never waited for.  All the relay knows is in run_state's
// relay record.
#include "daemon.h"
#include "descriptors.h"
#include "event_queue.h"
#include "file_writer.h"

#include <assert.h>
#include <err.h>
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <tuple>

namespace {

// How long destinations are still waited for once the supervisor has been
// asked to stop; after that, whatever a destination does not take at once
// is dropped and counted.
constexpr long STOP_GRACE_MS = 2000;

// A wake-up that found less than TRICKLE_BYTES in the pipe makes the next
// one wait TRICKLE_PAUSE_NS before it reads (see relay_pending): far below
// anything a reader of the log could notice, and long enough for a child
// that writes line by line to put many lines into one read.
constexpr size_t TRICKLE_BYTES = LBUF_SIZE / 2;
constexpr long TRICKLE_PAUSE_NS = 20000;

// Whether the stop has begun: its deadline is set (zero until then; the
// monotonic clock is past zero by the time anything stops).
bool stop_requested(const run_state *state) {
  const timespec &deadline = state->relay.stop_deadline;
  return deadline.tv_sec != 0 || deadline.tv_nsec != 0;
}

long ms_to_deadline(const run_state *state) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const timespec &deadline = state->relay.stop_deadline;
  long ms = (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
  return ms > 0 ? ms : 0;
}

// Waits until a destination that would block takes more (readable false:
// room in a pipe, say) or until the file writer has finished (readable
// true: its done descriptor): without limit until a stop is asked for (a
// stop request that is pending asks for it), then until the stop's
// deadline.  False when the deadline has passed.
bool wait_for(int fd, bool readable, run_state *state) {
  for (;;) {
    bool stopping = stop_requested(state);
    int timeout = stopping ? static_cast<int>(ms_to_deadline(state)) : -1;
    if (timeout == 0) return false;
    std::span<const int> signos = stopping ? std::span<const int>{} : std::span<const int>(STOP_SIGNALS);
    int n = readable ? event_queue_wait_readable(&state->event_queue, fd, signos, timeout)
                     : event_queue_wait_writable(&state->event_queue, fd, signos, timeout);
    if (n == 1) return true;
    if (n == 2)
      std::ignore = relay_begin_stop(state); // the event loop stops the service once this relay returns
    else if (n == 0 || errno != EINTR)
      return false;
  }
}

bool wait_for_room(int fd, run_state *state) { return wait_for(fd, false, state); }

// The writer, started at its first use; the event loop watches its done
// descriptor, so that a write's outcome is taken when it ends
// (relay_file_writer_event) even when no other write follows it.
file_writer *writer_of(run_state *state) {
  relay_state &relay = state->relay;
  if (relay.writer == nullptr) {
    relay.writer = file_writer_start();
    if (relay.writer != nullptr)
      std::ignore =
          event_queue_watch_read(&state->event_queue, file_writer_done_fd(relay.writer)); // else at the next write
  }
  return relay.writer;
}

// Waits for the writer to end its writes: false when the stop's deadline
// passed first.
bool wait_for_writer(file_writer *writer, std::size_t *written, int *error, run_state *state) {
  while (!file_writer_take(writer, written, error))
    if (!wait_for(file_writer_done_fd(writer), true, state)) return false;
  return true;
}

// The writer, free for a new request: a request for a file replaced since
// (given up on at the stop's deadline) is waited for, its outcome of no use
// now.  Null when it cannot be made (errno set), or when that wait gave up
// too (errno ETIME).
file_writer *free_writer(run_state *state) {
  file_writer *writer = writer_of(state);
  if (writer == nullptr || !file_writer_busy(writer)) return writer;
  std::size_t written;
  int error;
  if (wait_for_writer(writer, &written, &error, state)) return writer;
  errno = ETIME;
  return nullptr;
}

// A write to the output file made by the file writer's thread and waited
// for as a full pipe is: a file system that stops answering holds the
// supervisor only until the stop's deadline.  -1 with ETIME when that has
// passed first; the thread may stay in that write for good.  What the
// writer still had in hand is settled first.  Where the thread cannot be
// made, the write is the supervisor's own, as it was.
ssize_t delegated_write(const relay_sink *sink, const char *bytes, size_t len, run_state *state) {
  relay_settle_file(state);
  if (state->relay.file.stuck) {
    errno = ETIME;
    return -1;
  }
  file_writer *writer = free_writer(state);
  if (writer == nullptr && errno == ETIME) return -1;
  if (writer == nullptr) return write(sink->fd, bytes, len);
  len = std::min(len, FILE_WRITER_MAX);
  file_writer_submit(writer, sink->fd, false, bytes, len);
  std::size_t written;
  int error;
  if (!wait_for_writer(writer, &written, &error, state)) {
    errno = ETIME;
    return -1;
  }
  if (written > 0) return static_cast<ssize_t>(written);
  errno = error;
  return -1;
}

// One write to a destination, in the way that never blocks for it.
ssize_t write_once(const relay_sink *sink, const char *bytes, size_t len, run_state *state) {
  if (sink->delegated) return delegated_write(sink, bytes, len, state);
  if (sink->socket) return send_without_blocking(sink->fd, bytes, len);
  if (sink->nowait) return write_without_waiting(sink->fd, bytes, len);
  return write(sink->fd, bytes, len);
}

enum class write_outcome { written, failed, dropped };

// Writes len bytes to a destination that does not block, waiting while it is
// full; *done gets the bytes written.  `failed` leaves errno set; `dropped`
// means the stop's deadline passed first, and the destination is not tried
// again, so that dropping costs nothing.
write_outcome write_all(relay_sink *sink, const char *bytes, size_t len, size_t *done, run_state *state) {
  *done = 0;
  if (sink->stuck) return write_outcome::dropped;
  while (*done < len) {
    ssize_t n = write_once(sink, bytes + *done, len - *done, state);
    if (n > 0) {
      *done += static_cast<size_t>(n);
      continue;
    }
    if (n == -1 && errno == EINTR) continue;
    if (n == -1 && errno == ETIME) { // the file writer is still in the write: the deadline passed
      sink->stuck = true;
      return write_outcome::dropped;
    }
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_for_room(sink->fd, state)) continue;
      sink->stuck = true;
      return write_outcome::dropped;
    }
    if (n == 0) errno = EIO; // no progress on a regular file: do not spin
    return write_outcome::failed;
  }
  return write_outcome::written;
}

// The supervisor's standard output or error as a destination (see
// relay_sink).  Decided at the first use once the start is complete, for the
// rest of the process; before then (the close-fds option may still put
// /dev/null in its place) a twin serves one write and is closed.
relay_sink *standard_sink(int fd, relay_sink *cache, relay_sink *once, const run_state *state) {
  if (cache->fd != -1) return cache;
  relay_sink *sink = state->start_report_fd < 0 ? cache : once;
  struct stat st;
  bool known = fstat(fd, &st) == 0;
  sink->socket = known && S_ISSOCK(st.st_mode);
  int twin = sink->socket ? -1 : open_nonblocking_twin(fd);
  sink->fd = twin >= 0 ? twin : fd;
  sink->own = twin >= 0;
  // A pipe of another account's (a caller that switched users after making
  // it) cannot be opened anew; each write then asks not to wait instead.
  sink->nowait = twin < 0 && known && S_ISFIFO(st.st_mode);
  return sink;
}

void release_once(relay_sink *once) {
  if (once->own) close_if_open(&once->fd);
  *once = relay_sink{};
}

// Writes a report to the supervisor's standard error at once or not at all
// (the rest of one that was taken in part is dropped too): a report is never
// waited for.
void write_report(const char *text, size_t len, run_state *state) {
  relay_sink once;
  relay_sink *err = standard_sink(STDERR_FILENO, &state->relay.standard_error, &once, state);
  size_t done = 0;
  while (done < len) {
    ssize_t n = write_once(err, text + done, len - done, state);
    if (n > 0)
      done += static_cast<size_t>(n);
    else if (n != -1 || errno != EINTR)
      break;
  }
  release_once(&once);
}

// A report in the form of warn(3), written at once or not at all.
[[gnu::format(printf, 3, 0)]] void vreport(run_state *state, int error, const char *format, va_list args) {
  char text[1024];
  write_report(text, format_report(text, sizeof text, error, format, args), state);
}

// The system log: records in the form that glibc's syslog sends, on a socket
// of our own that never blocks (glibc's blocks for good when nobody reads the
// log's socket).  Without a log socket records are dropped, as glibc does.

bool connect_log(run_state *state) {
  relay_sink &log = state->relay.log;
  close_if_open(&log.fd);
  log = relay_sink{};
  log.fd = open_log_socket(&state->relay.log_stream);
  log.socket = true;
  return log.fd >= 0;
}

// True when the record went out or cannot go anywhere; false when it was
// dropped for the stop.
bool send_to_log(const char *piece, size_t len, run_state *state) {
  relay_state &relay = state->relay;
  if (relay.log.stuck) return false;
  if (relay.record_pid == 0) relay.record_pid = getpid(); // the supervisor's, asked for once
  char record[LBUF_SIZE + 256];
  time_t now = time(nullptr);
  struct tm local;
  char stamp[32];
  strftime(stamp, sizeof stamp, "%h %e %T", localtime_r(&now, &local));
  int n = snprintf(record, sizeof record, "<%d>%s %s[%d]: %.*s", state->syslog_facility | state->syslog_priority, stamp,
                   state->syslog_tag, static_cast<int>(relay.record_pid), static_cast<int>(len), piece);
  size_t size = std::min(static_cast<size_t>(std::max(n, 0)), sizeof record - 1);
  for (int attempt = 0; attempt < 2; attempt++) {
    if (relay.log.fd < 0 && !connect_log(state)) return true;
    // On a stream the records are ended by their NUL byte, as glibc's are.
    size_t framed = relay.log_stream ? size + 1 : size;
    size_t done;
    write_outcome result = write_all(&relay.log, record, framed, &done, state);
    if (result != write_outcome::failed) return result == write_outcome::written;
    // The log daemon restarted, or its socket went away: connect anew once.
    close_if_open(&relay.log.fd);
  }
  return true;
}

// --timestamps: "2027-01-03T14:22:46.123456Z " before each line that goes
// to the output file or to standard output (RFC 3339, UTC, microseconds).
constexpr size_t STAMP_SIZE = 64; // room for one; a year past 9999 makes it longer

size_t format_stamp(const timespec &when, char *out, relay_state *relay) {
  // The lines of one read share their stamp: made once.
  if (relay->last_stamp_len != 0 && relay->last_stamp_at.tv_sec == when.tv_sec &&
      relay->last_stamp_at.tv_nsec == when.tv_nsec) {
    memcpy(out, relay->last_stamp, relay->last_stamp_len);
    return relay->last_stamp_len;
  }
  if (relay->stamp_second != when.tv_sec) {
    struct tm utc;
    relay->stamp_text_len = gmtime_r(&when.tv_sec, &utc) != nullptr
                                ? strftime(relay->stamp_text, sizeof relay->stamp_text, "%Y-%m-%dT%H:%M:%S.", &utc)
                                : 0;
    relay->stamp_second = when.tv_sec;
  }
  size_t len = relay->stamp_text_len;
  memcpy(out, relay->stamp_text, len);
  long micros = when.tv_nsec / 1000;
  for (size_t i = len + 5;; i--) {
    out[i] = static_cast<char>('0' + micros % 10);
    micros /= 10;
    if (i == len) break;
  }
  out[len + 6] = 'Z';
  out[len + 7] = ' ';
  relay->last_stamp_at = when;
  relay->last_stamp_len = len + 8;
  memcpy(relay->last_stamp, out, len + 8);
  return len + 8;
}

// The stamp of the line whose start goes out now: the time its first byte
// was read.  Nothing without the option, or for the rest of a line whose
// first piece went out already.
size_t line_stamp(run_state *state, char *out) {
  if (!state->timestamps || state->relay.mid_line) return 0;
  return format_stamp(state->relay.line_read_at, out, &state->relay);
}

// The destinations other than the output file: the system log, or standard
// output when neither the log nor a file takes the output and the standard
// descriptors were kept.  The text of a piece ends at a NUL byte in it.
bool has_text_destination(const run_state *state) {
  return state->send_to_syslog || (state->output_file_fd == -1 && state->keep_std_fds);
}

void emit_text(const char *piece, size_t len, run_state *state) {
  if (!has_text_destination(state)) return; // the file alone: no piece to cut at a NUL
  // The newline that ends a line cut into pieces is no piece of its own: a
  // record for it would be an empty one that the line never had.
  bool end_of_cut_line = state->relay.line_cut && len == 1 && piece[0] == '\n';
  state->relay.line_cut = false;
  len = strnlen(piece, len);
  if (state->send_to_syslog && end_of_cut_line) return;
  if (state->send_to_syslog) {
    if (!send_to_log(piece, len, state)) state->relay.dropped_pieces++;
  } else if (len > 0) {
    // A stamped line goes out in one write, as an unstamped one does.
    char stamped[STAMP_SIZE + LBUF_SIZE];
    size_t stamp_len = line_stamp(state, stamped);
    if (stamp_len > 0) {
      memcpy(stamped + stamp_len, piece, len);
      piece = stamped;
      len += stamp_len;
    }
    relay_sink once;
    relay_sink *out = standard_sink(STDOUT_FILENO, &state->relay.standard_output, &once, state);
    size_t done;
    if (write_all(out, piece, len, &done, state) == write_outcome::dropped) state->relay.dropped_pieces++;
    if (done > 0) state->relay.standard_output_in_line = piece[done - 1] != '\n';
    release_once(&once);
  }
}

// The pieces in bytes that are all lines ending in a newline, except perhaps
// the last one.
size_t count_pieces(const char *bytes, size_t len) {
  auto pieces = static_cast<size_t>(std::count(bytes, bytes + len, '\n'));
  if (len > 0 && bytes[len - 1] != '\n') pieces++;
  return pieces;
}

// The output file as a destination: its descriptor, made non-blocking at its
// first write (the description is ours alone, and a regular file ignores the
// flag).  A reopen starts it afresh.
relay_sink *file_sink(run_state *state) {
  relay_sink &file = state->relay.file;
  if (file.fd == -1) {
    file.fd = state->output_file_fd;
    std::ignore = set_nonblocking(file.fd); // where refused, a write may block as before
    // What the flag cannot make wait-free: written by a thread of its own.
    struct stat st;
    file.delegated = fstat(file.fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
  }
  return &file;
}

// A write of len bytes to the output file that stopped after `done`: the
// line it tore is to be ended before anything else is written, and each
// piece it did not write whole is warned about (the write's `error`) or, when
// the stop's deadline passed first, counted as dropped.
void file_write_fell_short(const char *bytes, size_t len, size_t done, write_outcome result, int error,
                           run_state *state) {
  relay_state &relay = state->relay;
  if (done > 0) relay.file_in_line = bytes[done - 1] != '\n';
  if (relay.file_in_line) relay.file_torn = true;
  size_t pieces = count_pieces(bytes + done, len - done);
  if (result == write_outcome::dropped) {
    relay.dropped_pieces += pieces;
    return;
  }
  for (; pieces > 0; pieces--) {
    errno = error;
    supervisor_warn(state, "write");
  }
}

// The output file through its writer: the bytes are handed over and the
// relay goes on while they are written; the outcome is taken before the
// next write (relay_settle_file).  The file is taken to be where the bytes
// leave it meanwhile.
bool hand_to_writer(const char *bytes, size_t len, run_state *state) {
  relay_state &relay = state->relay;
  relay_settle_file(state);
  relay_sink *file = file_sink(state);
  if (file->stuck) {
    file_write_fell_short(bytes, len, 0, write_outcome::dropped, 0, state);
    return true;
  }
  file_writer *writer = free_writer(state);
  if (writer == nullptr && errno == ETIME) {
    file->stuck = true;
    file_write_fell_short(bytes, len, 0, write_outcome::dropped, 0, state);
    return true;
  }
  if (writer == nullptr) return false;
  relay.file_pending_newline = relay.file_torn;
  relay.file_pending_in_line = relay.file_in_line;
  relay.file_pending = (relay.file_torn ? 1 : 0) + len;
  file_writer_submit(writer, file->fd, relay.file_torn, bytes, len);
  relay.file_torn = false;
  relay.file_in_line = bytes[len - 1] != '\n';
  return true;
}

// Appends len bytes (one piece or several whole lines, at most a file
// batch) to the output file.  A write that is only partly done is
// completed, so no part of a line is lost silently; a failure warns once for
// every piece not written whole.  A line that a failure tore is ended with a
// newline before anything else is written, so that no line of the file
// holds parts of two.
void write_file(const char *bytes, size_t len, run_state *state) {
  relay_state &relay = state->relay;
  relay_sink *file = file_sink(state);
  if (file->delegated && hand_to_writer(bytes, len, state)) return;
  size_t done = 0;
  write_outcome result = write_outcome::written;
  if (relay.file_torn) {
    result = write_all(file, "\n", 1, &done, state);
    if (result == write_outcome::written) relay.file_torn = relay.file_in_line = false;
  }
  if (result == write_outcome::written) {
    result = write_all(file, bytes, len, &done, state);
    if (result == write_outcome::written) {
      if (done > 0) relay.file_in_line = bytes[done - 1] != '\n';
      return;
    }
  } else {
    done = 0;
  }
  file_write_fell_short(bytes, len, done, result, errno, state);
}

void flush_batch(run_state *state) {
  relay_state &relay = state->relay;
  if (relay.batch_len != 0) {
    write_file(relay.file_batch, relay.batch_len, state);
    relay.batch_len = 0;
  }
}

void batch_lines(const char *bytes, size_t len, run_state *state) {
  relay_state &relay = state->relay;
  if (relay.batch_len + len > sizeof relay.file_batch) flush_batch(state);
  memcpy(relay.file_batch + relay.batch_len, bytes, len);
  relay.batch_len += len;
}

// Sends the unterminated rest of the buffer, if any, and empties the buffer.
void flush_rest(run_state *state) {
  if (state->relay.bytes_read != 0) {
    do_output(state->relay.bytes_read, state);
    state->relay.bytes_read = 0;
  }
  // What comes after the end of the stream starts a line of its own.
  state->relay.mid_line = false;
}

// Sends every complete line of the buffer, each piece to the log (or standard
// output) on its own, and all of them to the file batch; then
// moves what is left to the start.  A rest of LBUF_SIZE - 1 bytes without a
// newline goes out as a piece of its own.
void relay_lines(run_state *state) {
  relay_state &relay = state->relay;
  char *line_buffer = relay.line_buffer;
  size_t start = 0;
  if (state->timestamps) {
    // Line by line, each with its stamp; every line after the first began
    // in the last read.
    for (;;) {
      const char *newline = static_cast<const char *>(memchr(line_buffer + start, '\n', relay.bytes_read - start));
      if (newline == nullptr) break;
      size_t bytes_line = static_cast<size_t>(newline - line_buffer) + 1 - start;
      emit_text(line_buffer + start, bytes_line, state);
      if (state->output_file_fd != -1) {
        char stamp[STAMP_SIZE];
        batch_lines(stamp, line_stamp(state, stamp), state);
        batch_lines(line_buffer + start, bytes_line, state);
      }
      start += bytes_line;
      relay.mid_line = false;
      relay.line_read_at = relay.read_at;
    }
  } else if (has_text_destination(state)) {
    for (;;) {
      const char *newline = static_cast<const char *>(memchr(line_buffer + start, '\n', relay.bytes_read - start));
      if (newline == nullptr) break;
      size_t bytes_line = static_cast<size_t>(newline - line_buffer) + 1 - start;
      assert(bytes_line <= relay.bytes_read - start);
      emit_text(line_buffer + start, bytes_line, state);
      start += bytes_line;
    }
  } else if (const void *last = memrchr(line_buffer, '\n', relay.bytes_read)) {
    // The file alone takes whole lines in one batch: only the last newline
    // matters.
    start = static_cast<size_t>(static_cast<const char *>(last) - line_buffer) + 1;
  }
  if (start > 0) {
    if (state->output_file_fd != -1 && !state->timestamps) batch_lines(line_buffer, start, state);
    relay.bytes_read -= start;
    memmove(line_buffer, line_buffer + start, relay.bytes_read);
  }
  if (relay.bytes_read >= LBUF_SIZE - 1) {
    do_output(relay.bytes_read, state);
    relay.bytes_read = 0;
    relay.line_cut = true;
    relay.mid_line = true;
  }
}

// What one read of the pipe came to.
struct read_result {
  ssize_t n;    // what read gave
  size_t asked; // the room that the read was offered
};

// One read into the free part of the line buffer, of at most `most` bytes;
// then the lines it completed are relayed.
read_result read_and_relay(int fd, size_t most, run_state *state) {
  relay_state &relay = state->relay;
  assert(relay.bytes_read < LBUF_SIZE - 1);
  size_t asked = std::min(most, LBUF_SIZE - 1 - relay.bytes_read);
  ssize_t n = read(fd, relay.line_buffer + relay.bytes_read, asked);
  if (n > 0 && state->timestamps) {
    clock_gettime(CLOCK_REALTIME, &relay.read_at);
    if (relay.bytes_read == 0) relay.line_read_at = relay.read_at;
  }
  if (n > 0) {
    relay.bytes_read += static_cast<size_t>(n);
    assert(relay.bytes_read <= LBUF_SIZE - 1);
    relay.line_buffer[LBUF_SIZE - 1] = '\0';
    relay_lines(state);
  }
  return read_result{n, asked};
}

// The outcome of one read: the bytes consumed; 0 when
// interrupted or when the pipe (non-blocking) is empty for now; -1 at end of
// stream (after sending the unterminated rest) or on a read error (warned,
// buffered bytes kept).
ssize_t listen_once(read_result r, run_state *state) {
  if (r.n > 0) return r.n;
  if (r.n == -1 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  if (r.n == -1)
    supervisor_warn(state, "read");
  else
    flush_rest(state);
  return -1;
}

// Reads and relays until a read comes back with less than it was offered
// (the pipe held no more at that moment) or `most` bytes are consumed; the
// file gets the complete lines of all those reads in one write.  False at
// end of stream (after the unterminated rest) or on a read error.
bool relay_reads(int fd, size_t most, run_state *state) {
  while (most > 0) {
    read_result r = read_and_relay(fd, most, state);
    ssize_t n = listen_once(r, state);
    if (n < 0) {
      flush_batch(state);
      return false;
    }
    state->relay.bytes_consumed += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < r.asked) break;
    most -= static_cast<size_t>(n);
  }
  flush_batch(state);
  return true;
}

} // namespace

bool relay_pending(int fd, run_state *state) {
  relay_state &relay = state->relay;
  // A child that writes line by line wakes the relay for every few lines,
  // and a relay that reads each line the moment it comes keeps touching the
  // pipe that the child writes to: measured, that slows the child more than
  // the relay's own work.  So when the last wake-up found only a trickle,
  // the lines of a few microseconds more are let in before the read.
  if (relay.trickle) {
    timespec pause{0, TRICKLE_PAUSE_NS};
    std::ignore = clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr); // cut short by a stop: read at once
  }
  // At most one file batch per wake-up, so that a child writing without
  // pause cannot keep the wait, and the signals it reports first, away.
  size_t before = relay.bytes_consumed;
  bool more = relay_reads(fd, sizeof relay.file_batch, state);
  relay.trickle = relay.bytes_consumed - before < TRICKLE_BYTES;
  return more;
}

void drain_child_output(int fd, run_state *state) {
  // After a read error the buffered bytes stay, for a later read.
  if (relay_reads(fd, readable_bytes(fd), state)) flush_rest(state);
}

void do_output(size_t len, run_state *state) {
  assert(len <= LBUF_SIZE);
  if (len == 0) return;
  emit_text(state->relay.line_buffer, len, state);
  if (state->output_file_fd != -1) {
    char stamp[STAMP_SIZE];
    size_t stamp_len = line_stamp(state, stamp);
    if (stamp_len > 0) {
      // The stamp and the piece in one write, through the batch.
      batch_lines(stamp, stamp_len, state);
      batch_lines(state->relay.line_buffer, len, state);
    }
    flush_batch(state);
    if (stamp_len == 0) write_file(state->relay.line_buffer, len, state);
  }
}

void relay_output_file_replaced(run_state *state, bool same_file) {
  relay_state &relay = state->relay;
  relay.file = relay_sink{};
  if (!same_file) relay.file_in_line = relay.file_torn = false;
}

long relay_begin_stop(run_state *state) {
  relay_state &relay = state->relay;
  if (!stop_requested(state)) {
    clock_gettime(CLOCK_MONOTONIC, &relay.stop_deadline);
    relay.stop_deadline.tv_sec += STOP_GRACE_MS / 1000;
    relay.stop_deadline.tv_nsec += STOP_GRACE_MS % 1000 * 1000000;
    if (relay.stop_deadline.tv_nsec >= 1000000000) {
      relay.stop_deadline.tv_sec++;
      relay.stop_deadline.tv_nsec -= 1000000000;
    }
  }
  return ms_to_deadline(state);
}

void relay_settle_file(run_state *state) {
  relay_state &relay = state->relay;
  if (relay.file_pending == 0) return;
  std::size_t pending = relay.file_pending, written = 0;
  int error = 0;
  relay.file_pending = 0;
  bool ended = wait_for_writer(relay.writer, &written, &error, state);
  if (ended && written == pending) return;
  // What the bytes were to leave the file as does not hold: back to where
  // it was before them, and what they did write.
  const char *bytes = file_writer_bytes(relay.writer);
  std::size_t newline = relay.file_pending_newline ? 1 : 0;
  relay.file_torn = relay.file_pending_newline;
  relay.file_in_line = relay.file_pending_in_line;
  if (!ended) {
    // The writer is still in it, perhaps for good: nothing more is tried.
    relay.file.stuck = true;
    written = 0;
  } else if (newline == 1 && written > 0) {
    relay.file_torn = relay.file_in_line = false;
  }
  std::size_t done = written > newline ? written - newline : 0;
  file_write_fell_short(bytes + newline, pending - newline, done,
                        ended ? write_outcome::failed : write_outcome::dropped, error, state);
}

int relay_file_writer_fd(const run_state *state) {
  return state->relay.writer != nullptr ? file_writer_done_fd(state->relay.writer) : -1;
}

void relay_file_writer_event(run_state *state) {
  if (state->relay.file_pending != 0) {
    relay_settle_file(state);
    return;
  }
  // The end of a request given up on at the stop's deadline: nothing
  // waits for its outcome.
  std::size_t written;
  int error;
  std::ignore = file_writer_take(state->relay.writer, &written, &error);
}

void relay_end_run(run_state *state) {
  relay_state &relay = state->relay;
  // As after a torn line: the next write to the file starts with a newline.
  if (relay.file_in_line) relay.file_torn = true;
}

void relay_supervisor_line(run_state *state, const char *text, size_t len) {
  relay_state &relay = state->relay;
  // After whatever the command wrote so far, its unterminated rest included.
  if (relay.bytes_read != 0) flush_rest(state);
  flush_batch(state);
  if (state->send_to_syslog && !send_to_log(text, strnlen(text, len), state)) relay.dropped_pieces++;
  char line[STAMP_SIZE + 1024 + 1];
  size_t line_len = 0;
  if (state->timestamps) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    line_len = format_stamp(now, line, &relay);
  }
  len = std::min(len, sizeof line - 1 - line_len);
  memcpy(line + line_len, text, len);
  line_len += len;
  if (state->output_file_fd != -1) {
    // Into the file as a line of its own (write_file ends a torn one first).
    if (relay.file_in_line) relay.file_torn = true;
    write_file(line, line_len, state);
  }
  if (has_text_destination(state) && !state->send_to_syslog) {
    relay_sink once;
    relay_sink *out = standard_sink(STDOUT_FILENO, &relay.standard_output, &once, state);
    size_t done;
    if (relay.standard_output_in_line && write_all(out, "\n", 1, &done, state) == write_outcome::written)
      relay.standard_output_in_line = false;
    if (write_all(out, line, line_len, &done, state) == write_outcome::dropped) relay.dropped_pieces++;
    release_once(&once);
  }
}

bool relay_wait_readable(int fd, run_state *state) { return wait_for(fd, true, state); }

timespec relay_stop_began(const run_state *state) {
  timespec began = state->relay.stop_deadline;
  began.tv_sec -= STOP_GRACE_MS / 1000;
  static_assert(STOP_GRACE_MS % 1000 == 0, "whole seconds");
  return began;
}

void report_dropped_lines(run_state *state) {
  relay_state &relay = state->relay;
  relay_settle_file(state); // what it drops counts too
  if (relay.dropped_pieces == 0) return;
  char text[160];
  int n = snprintf(text, sizeof text, "%s: %zu lines dropped: the destination did not take them in time\n",
                   program_invocation_short_name, relay.dropped_pieces);
  size_t len = std::min(static_cast<size_t>(std::max(n, 0)), sizeof text - 1);
  relay.dropped_pieces = 0;
  size_t done;
  if (state->output_file_fd != -1) {
    relay_sink *file = file_sink(state);
    if (relay.file_torn && write_all(file, "\n", 1, &done, state) == write_outcome::written) relay.file_torn = false;
    if (!relay.file_torn && write_all(file, text, len, &done, state) == write_outcome::written) return;
  }
  write_report(text, len, state);
}

std::size_t format_report(char *text, std::size_t size, int errnum, const char *format, va_list args) {
  // What does not fit is cut, and the line still ends: each part's length is
  // held to the room that is left before the newline.
  const std::size_t most = size - 2;
  auto add = [most](std::size_t len, int n) { return std::min(len + static_cast<std::size_t>(std::max(n, 0)), most); };
  std::size_t len = add(0, snprintf(text, size, "%s: ", program_invocation_short_name));
  len = add(len, vsnprintf(text + len, size - len, format, args));
  // The error's text as strerror gives it in the C locale, which the
  // program never leaves, without strerror's locale lookup: a child that
  // shares the supervisor's memory reports through here too.
  const char *description = strerrordesc_np(errnum);
  if (errnum != 0 && description != nullptr)
    len = add(len, snprintf(text + len, size - len, ": %s", description));
  else if (errnum != 0)
    len = add(len, snprintf(text + len, size - len, ": Unknown error %d", errnum));
  text[len++] = '\n';
  return len;
}

void supervisor_report(run_state *state, const char *text, std::size_t len) { write_report(text, len, state); }

void supervisor_warn(run_state *state, const char *format, ...) {
  int error = errno;
  va_list args;
  va_start(args, format);
  vreport(state, error, format, args);
  va_end(args);
  errno = error;
}
