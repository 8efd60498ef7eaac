// The event queue on epoll and poll: one signalfd per watched signal and one
// timerfd per timer in an epoll set, and the watched read descriptors polled
// beside it, level-triggered.
#include "event_queue.h"
#include "descriptors.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <unistd.h>

namespace {

// The signalfd of every watched signal, for event_queue_wait_writable.  The
// supervisor has one queue and three signals.
struct watched_signal {
  int queue;
  int signo;
  int fd;
};
watched_signal watched[8];
int watched_count = 0;

// Read registrations, polled beside the epoll descriptor rather than inside
// it (see event_queue_wait).  A descriptor that was closed shows as POLLNVAL
// and is forgotten.
struct watched_read {
  int queue;
  int fd;
};
watched_read reads[4];
int read_count = 0;

void forget_read(int index) { reads[index] = reads[--read_count]; }

// A descriptor that the queue has just opened cannot be one that a read
// registration means: the number was free, so that descriptor was closed
// before the registration could be forgotten.  Polled as a read, the new one
// would be reported as data (a timer as an event error).
void forget_reads_of(int fd) {
  for (int i = read_count - 1; i >= 0; i--)
    if (reads[i].fd == fd) forget_read(i);
}

int signal_fd_of(int queue, int signo) {
  for (int i = 0; i < watched_count; i++)
    if (watched[i].queue == queue && watched[i].signo == signo) return watched[i].fd;
  return -1;
}

// What an epoll record stands for travels in its 64-bit data word: the
// filter, the signal number (signals only) and the descriptor to read.
std::uint64_t pack(event_filter filter, int signo, int fd) {
  return static_cast<std::uint64_t>(filter) << 48 | static_cast<std::uint64_t>(signo & 0xffff) << 32 |
         static_cast<std::uint32_t>(fd);
}
event_filter filter_of(std::uint64_t data) { return static_cast<event_filter>(data >> 48); }
int signo_of(std::uint64_t data) { return static_cast<int>((data >> 32) & 0xffff); }
int fd_of(std::uint64_t data) { return static_cast<int>(static_cast<std::uint32_t>(data)); }

bool add(int queue, int fd, std::uint32_t events, std::uint64_t data) {
  epoll_event record{};
  record.events = events;
  record.data.u64 = data;
  return epoll_ctl(queue, EPOLL_CTL_ADD, fd, &record) == 0;
}

// A read of a signalfd or timerfd record; a stop and continue, or a tracer,
// can interrupt it even though the descriptor is non-blocking.
ssize_t read_record(int fd, void *record, std::size_t size) {
  ssize_t n;
  do n = read(fd, record, size);
  while (n < 0 && errno == EINTR);
  return n;
}

} // namespace

int event_queue_open() {
  int queue = epoll_create1(EPOLL_CLOEXEC);
  // Registrations left by a queue of the same number are stale.
  for (int i = read_count - 1; i >= 0; i--)
    if (reads[i].queue == queue) forget_read(i);
  return queue;
}

bool event_queue_watch_signal(int queue, int signo) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  // Blocked, the signal stays pending for the signalfd even when ignored.
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return false;
  forget_reads_of(fd);
  if (!add(queue, fd, EPOLLIN, pack(event_filter::signal, signo, fd))) {
    close_if_open(&fd);
    return false;
  }
  if (watched_count < static_cast<int>(sizeof watched / sizeof watched[0]))
    watched[watched_count++] = watched_signal{queue, signo, fd};
  return true;
}

bool event_queue_watch_read(int queue, int fd) {
  // Level-triggered: an edge-triggered pipe stalls when each read leaves
  // less than a page free for the writer.
  for (int i = 0; i < read_count; i++)
    if (reads[i].queue == queue && reads[i].fd == fd) return true;
  if (read_count == static_cast<int>(sizeof reads / sizeof reads[0])) {
    errno = ENOSPC;
    return false;
  }
  reads[read_count++] = watched_read{queue, fd};
  return true;
}

void event_queue_forget_read(int queue, int fd) {
  for (int i = read_count - 1; i >= 0; i--)
    if (reads[i].queue == queue && reads[i].fd == fd) forget_read(i);
}

bool event_queue_set_timer(int queue, int seconds) { return event_queue_set_timer_ms(queue, seconds * 1000L); }

bool event_queue_set_timer_ms(int queue, long milliseconds) {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return false;
  forget_reads_of(fd);
  itimerspec when{};
  when.it_value.tv_sec = milliseconds / 1000;
  when.it_value.tv_nsec = milliseconds % 1000 * 1000000;
  if (timerfd_settime(fd, 0, &when, nullptr) != 0 || !add(queue, fd, EPOLLIN, pack(event_filter::timer, 0, fd))) {
    close_if_open(&fd);
    return false;
  }
  return true;
}

// A pipe registered with epoll keeps an epoll callback on its wait queue
// for good, and the kernel then runs it on every write of the child, also
// while the supervisor is busy relaying: measured, that costs a child that
// writes line by line more than the relay itself.  A pipe that is polled
// has a waiter only while the supervisor sleeps in poll.  So the wait polls
// the epoll descriptor (signals and timers) and the read descriptors
// together; signals and timers come first, so a busy pipe cannot keep them
// out.
int event_queue_wait(int queue, queue_event *event) {
  pollfd watch[1 + sizeof reads / sizeof reads[0]];
  int owners[sizeof reads / sizeof reads[0]];
  nfds_t count = 0;
  watch[count++] = pollfd{queue, POLLIN, 0};
  for (int i = 0; i < read_count; i++)
    if (reads[i].queue == queue) {
      owners[count - 1] = i;
      watch[count++] = pollfd{reads[i].fd, POLLIN, 0};
    }
  int ready = poll(watch, count, -1);
  if (ready <= 0) return ready;
  epoll_event record{};
  if (watch[0].revents != 0) {
    int n = epoll_wait(queue, &record, 1, 0);
    if (n <= 0) return n;
  } else {
    nfds_t i = 1;
    while (i < count && watch[i].revents == 0) i++;
    if (i == count) return 0;
    if (watch[i].revents & POLLNVAL) {
      forget_read(owners[i - 1]);
      return 0;
    }
    record.events = (watch[i].revents & POLLIN ? +EPOLLIN : 0) | (watch[i].revents & POLLHUP ? +EPOLLHUP : 0) |
                    (watch[i].revents & POLLERR ? +EPOLLERR : 0);
    record.data.u64 = pack(event_filter::read, 0, watch[i].fd);
  }

  std::uint64_t data = record.data.u64;
  int fd = fd_of(data);
  *event = queue_event{};
  event->filter = filter_of(data);
  switch (event->filter) {
  case event_filter::signal: {
    event->ident = signo_of(data);
    signalfd_siginfo info;
    if (read_record(fd, &info, sizeof info) < 0) {
      if (errno == EAGAIN) return 0; // already collected; nothing pending
      event->error = errno;
    }
    return 1;
  }
  case event_filter::timer: {
    std::uint64_t expirations;
    if (read_record(fd, &expirations, sizeof expirations) < 0) {
      if (errno == EAGAIN) return 0;
      event->error = errno;
    }
    // One-shot: the timer and its registration end with its event.
    epoll_ctl(queue, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    return 1;
  }
  case event_filter::read: {
    event->ident = fd;
    int available = 0;
    if (ioctl(fd, FIONREAD, &available) != 0) event->error = errno;
    event->bytes_available = available > 0 ? static_cast<std::size_t>(available) : 0;
    event->end_of_file = (record.events & (EPOLLHUP | EPOLLERR)) != 0;
    // A pipe whose writers are gone reports EPOLLHUP on every wait; once it
    // is empty that says nothing new, so it is reported this last time only.
    if (event->end_of_file && event->bytes_available == 0) event_queue_forget_read(queue, fd);
    return 1;
  }
  }
  return 0;
}

int event_queue_wait_writable(int queue, int fd, int signo, int timeout_ms) {
  pollfd watch[2] = {{fd, POLLOUT, 0}, {-1, POLLIN, 0}};
  if (queue >= 0 && signo != 0) watch[1].fd = signal_fd_of(queue, signo);
  int n = poll(watch, watch[1].fd >= 0 ? 2 : 1, timeout_ms);
  if (n <= 0) return n;
  if (watch[0].revents != 0) return 1; // writable, or an error that the next write reports
  return 2;
}
