// The event queue on epoll and poll: one signalfd per watched signal and one
// timerfd per timer in an epoll set, and the watched read descriptors polled
// beside it, level-triggered.  What the queue watches is in its own record
// (event_queue), none of it in this file.
#include "event_queue.h"
#include "descriptors.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <unistd.h>

#include <iterator>
#include <tuple>

namespace {

void forget_read(event_queue *queue, int index) { queue->reads[index] = queue->reads[--queue->read_count]; }

// A descriptor that the queue has just opened cannot be one that a read
// registration means: the number was free, so that descriptor was closed
// before the registration could be forgotten.  Polled as a read, the new one
// would be reported as data (a timer as an event error).
void forget_reads_of(event_queue *queue, int fd) {
  for (int i = queue->read_count - 1; i >= 0; i--)
    if (queue->reads[i] == fd) forget_read(queue, i);
}

int signal_fd_of(const event_queue *queue, int signo) {
  for (int i = 0; i < queue->signal_count; i++)
    if (queue->signals[i].signo == signo) return queue->signals[i].fd;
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

event_queue event_queue_open() {
  event_queue queue;
  queue.fd = epoll_create1(EPOLL_CLOEXEC);
  return queue;
}

void event_queue_close(event_queue *queue) {
  close_if_open(&queue->fd);
  for (int i = 0; i < queue->signal_count; i++) close_if_open(&queue->signals[i].fd);
  queue->signal_count = 0;
  queue->read_count = 0;
}

void event_queue_close_copy(const event_queue *queue) {
  if (queue->fd >= 0) close(queue->fd);
  for (int i = 0; i < queue->signal_count; i++) close(queue->signals[i].fd);
}

bool event_queue_watch_signal(event_queue *queue, int signo) {
  // Full, the table could not give the signal's descriptor to
  // event_queue_wait_writable: refused before anything changes.
  if (queue->signal_count == event_queue::MAX_SIGNALS) {
    errno = ENOSPC;
    return false;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  // Blocked, the signal stays pending for the signalfd even when ignored.
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return false;
  forget_reads_of(queue, fd);
  if (!add(queue->fd, fd, EPOLLIN, pack(event_filter::signal, signo, fd))) {
    close_if_open(&fd);
    return false;
  }
  queue->signals[queue->signal_count++] = event_queue::watched_signal{signo, fd};
  return true;
}

bool event_queue_watch_read(event_queue *queue, int fd) {
  // Level-triggered: an edge-triggered pipe stalls when each read leaves
  // less than a page free for the writer.
  for (int i = 0; i < queue->read_count; i++)
    if (queue->reads[i] == fd) return true;
  if (queue->read_count == event_queue::MAX_READS) {
    errno = ENOSPC;
    return false;
  }
  queue->reads[queue->read_count++] = fd;
  return true;
}

void event_queue_forget_read(event_queue *queue, int fd) { forget_reads_of(queue, fd); }

bool event_queue_set_timer(event_queue *queue, int seconds) { return event_queue_set_timer_ms(queue, seconds * 1000L); }

bool event_queue_set_timer_ms(event_queue *queue, long milliseconds) {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return false;
  forget_reads_of(queue, fd);
  itimerspec when{};
  when.it_value.tv_sec = milliseconds / 1000;
  when.it_value.tv_nsec = milliseconds % 1000 * 1000000;
  if (timerfd_settime(fd, 0, &when, nullptr) != 0 || !add(queue->fd, fd, EPOLLIN, pack(event_filter::timer, 0, fd))) {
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
int event_queue_wait(event_queue *queue, queue_event *event) {
  pollfd watch[1 + event_queue::MAX_READS];
  nfds_t count = 0;
  watch[count++] = pollfd{queue->fd, POLLIN, 0};
  for (int i = 0; i < queue->read_count; i++) watch[count++] = pollfd{queue->reads[i], POLLIN, 0};
  int ready = poll(watch, count, -1);
  if (ready <= 0) return ready;
  epoll_event record{};
  if (watch[0].revents != 0) {
    int n = epoll_wait(queue->fd, &record, 1, 0);
    if (n <= 0) return n;
  } else {
    nfds_t i = 1;
    while (i < count && watch[i].revents == 0) i++;
    if (i == count) return 0;
    if (watch[i].revents & POLLNVAL) {
      forget_reads_of(queue, watch[i].fd);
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
    std::ignore = epoll_ctl(queue->fd, EPOLL_CTL_DEL, fd, nullptr); // closing the timer removes it anyway
    close_if_open(&fd);
    return 1;
  }
  case event_filter::read: {
    event->ident = fd;
    // poll says whether the pipe holds data: POLLIN stays set while a byte
    // is left, also beside POLLHUP once the writers are gone.
    event->readable = (record.events & EPOLLIN) != 0;
    event->end_of_file = (record.events & (EPOLLHUP | EPOLLERR)) != 0;
    // A pipe whose writers are gone reports POLLHUP on every wait; once it
    // is empty that says nothing new, so it is reported this last time only.
    if (event->end_of_file && !event->readable) forget_reads_of(queue, fd);
    return 1;
  }
  }
  return 0;
}

namespace {

int wait_ready(const event_queue *queue, int fd, short events, std::span<const int> signos, int timeout_ms) {
  pollfd watch[1 + event_queue::MAX_SIGNALS] = {{fd, events, 0}};
  nfds_t count = 1;
  if (queue != nullptr)
    for (int signo : signos)
      if (int signal_fd = signal_fd_of(queue, signo); signal_fd >= 0 && count < std::size(watch))
        watch[count++] = pollfd{signal_fd, POLLIN, 0};
  int n = poll(watch, count, timeout_ms);
  if (n <= 0) return n;
  if (watch[0].revents != 0) return 1; // ready, or an error that the next call reports
  return 2;
}

} // namespace

int event_queue_wait_writable(const event_queue *queue, int fd, std::span<const int> signos, int timeout_ms) {
  return wait_ready(queue, fd, POLLOUT, signos, timeout_ms);
}

int event_queue_wait_readable(const event_queue *queue, int fd, std::span<const int> signos, int timeout_ms) {
  return wait_ready(queue, fd, POLLIN, signos, timeout_ms);
}
