// The supervisor's event queue: signals, readable descriptors and a one-shot
// timer, reported one event per wait.  Everything it opens is close-on-exec.
//
// Signals: watching a signal blocks it in the calling process, so it is
// reported even while its disposition is SIG_IGN; several deliveries between
// two waits arrive as one event.  A child must give back the caller's mask
// before it executes a command.
//
// Read registrations are level-triggered: a descriptor is reported again on
// every wait while unread data is left.  Once its write end is closed and no
// data is left, it is reported once more (readable false, end_of_file)
// and then no longer, so a pipe whose writer is gone costs nothing.  The
// event says whether data is there, not how much: the reader reads what
// its buffer has room for and learns the rest from the read's result.  Closing
// the descriptor removes the registration at the next wait; a timer or
// signal descriptor of the queue that takes the number before then drops it,
// but any other descriptor would inherit it, so forget it first
// (event_queue_forget_read) where that can happen.
#pragma once

#include <cstddef>
#include <span>

enum class event_filter { read, signal, timer };

struct queue_event {
  event_filter filter = event_filter::read;
  int ident = 0;            // signal: its number; read: the descriptor; timer: 0
  bool readable = false;    // read: a read gives data without waiting
  bool end_of_file = false; // read: every write end is closed
  int error = 0;            // non-zero: the event could not be collected (an errno value)
};

// A queue and everything it watches, held by its user for as long as the
// queue lives (the supervisor's run_state).  The tables are fixed: the
// supervisor watches three signals and one pipe; a registration beyond them
// fails with ENOSPC.
struct event_queue {
  static constexpr int MAX_SIGNALS = 8;
  static constexpr int MAX_READS = 4;
  struct watched_signal {
    int signo;
    int fd; // its signalfd
  };
  int fd = -1; // the epoll descriptor: signals and timers
  watched_signal signals[MAX_SIGNALS] = {};
  int signal_count = 0;
  int reads[MAX_READS] = {}; // read registrations, polled beside fd
  int read_count = 0;
};

// A new queue; its fd is -1 with errno set when it cannot be made.
[[nodiscard]] event_queue event_queue_open();

// Closes the queue and the descriptors of its signals; fd becomes -1.  The
// signals stay blocked.  errno is kept.
void event_queue_close(event_queue *queue);

// In a new child: closes its copies of the queue's descriptors and leaves
// the record as it is, which the child may share with its parent.
void event_queue_close_copy(const event_queue *queue);

// Reports `signo` as signal events from now on (and blocks it).  False with
// errno set on failure (ENOSPC when the table is full).
[[nodiscard]] bool event_queue_watch_signal(event_queue *queue, int signo);

// Reports `fd` as read events while it has data or until its writer is gone.
[[nodiscard]] bool event_queue_watch_read(event_queue *queue, int fd);
// Ends the read registration of `fd`, if any.
void event_queue_forget_read(event_queue *queue, int fd);

// One timer event after `seconds` (>= 1), once.  A new timer does not cancel
// an earlier one.
[[nodiscard]] bool event_queue_set_timer(event_queue *queue, int seconds);
// The same after `milliseconds` (>= 1).
[[nodiscard]] bool event_queue_set_timer_ms(event_queue *queue, long milliseconds);

// Waits, without time-out, for one event: 1 with *event filled; 0 when the
// wake-up had nothing to report (wait again); -1 with errno set (EINTR after
// a stop and continue is possible).
[[nodiscard]] int event_queue_wait(event_queue *queue, queue_event *event);

// Writing to a destination without blocking for good.

// Waits until `fd` can take more bytes (1), one of `signos`, watched by
// `queue`, is pending (2, the signal is left for the queue to report), or
// `timeout_ms` has passed (0; -1 waits without limit).  `queue` null or
// `signos` empty waits for the descriptor alone.  -1 with errno set on
// failure.
[[nodiscard]] int event_queue_wait_writable(const event_queue *queue, int fd, std::span<const int> signos,
                                            int timeout_ms);
// The same for `fd` having data to read.
[[nodiscard]] int event_queue_wait_readable(const event_queue *queue, int fd, std::span<const int> signos,
                                            int timeout_ms);
