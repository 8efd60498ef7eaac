// The event queue over real signals, pipes and timers.  Every wait that
// could hang is bounded by a one-shot timer of the queue itself.
#include "event_queue.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <vector>

namespace {

struct EventQueue : ::testing::Test {
  event_queue queue_record;
  event_queue *queue = &queue_record;
  int pipe_fd[2] = {-1, -1};
  void SetUp() override {
    queue_record = event_queue_open();
    ASSERT_GE(queue->fd, 0);
    ASSERT_EQ(pipe(pipe_fd), 0);
  }
  void TearDown() override {
    event_queue_close(queue);
    for (int fd : {pipe_fd[0], pipe_fd[1]})
      if (fd >= 0) close(fd);
  }
  queue_event next() {
    queue_event event;
    int n;
    while ((n = event_queue_wait(queue, &event)) == 0) {}
    EXPECT_EQ(n, 1);
    EXPECT_EQ(event.error, 0);
    return event;
  }
  // The next event is the watchdog timer: nothing else was pending.
  void expect_nothing_else() {
    ASSERT_TRUE(event_queue_set_timer(queue, 1));
    EXPECT_EQ(next().filter, event_filter::timer);
  }
};

TEST_F(EventQueue, IgnoredSignalIsReportedOnceForSeveralDeliveries) {
  signal(SIGUSR1, SIG_IGN);
  ASSERT_TRUE(event_queue_watch_signal(queue, SIGUSR1));
  kill(getpid(), SIGUSR1);
  kill(getpid(), SIGUSR1);
  queue_event event = next();
  EXPECT_EQ(event.filter, event_filter::signal);
  EXPECT_EQ(event.ident, SIGUSR1);
  expect_nothing_else();
}

TEST_F(EventQueue, DefaultSignalOfAChildIsReported) {
  ASSERT_TRUE(event_queue_watch_signal(queue, SIGCHLD));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(0);
  queue_event event = next();
  EXPECT_EQ(event.filter, event_filter::signal);
  EXPECT_EQ(event.ident, SIGCHLD);
  EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
}

TEST_F(EventQueue, UnreadDataIsReportedAgainAndAGoneWriterOnlyOnce) {
  ASSERT_TRUE(event_queue_watch_read(queue, pipe_fd[0]));
  ASSERT_EQ(write(pipe_fd[1], "0123456789", 10), 10);
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    queue_event event = next();
    EXPECT_EQ(event.filter, event_filter::read);
    EXPECT_EQ(event.ident, pipe_fd[0]);
    EXPECT_TRUE(event.readable);
    EXPECT_FALSE(event.end_of_file);
  }
  close(pipe_fd[1]);
  pipe_fd[1] = -1;
  queue_event event = next();
  EXPECT_TRUE(event.readable);
  EXPECT_TRUE(event.end_of_file);
  char buffer[16];
  ASSERT_EQ(read(pipe_fd[0], buffer, sizeof buffer), 10);
  event = next();
  EXPECT_EQ(event.filter, event_filter::read);
  EXPECT_FALSE(event.readable);
  EXPECT_TRUE(event.end_of_file);
  expect_nothing_else();
}

TEST_F(EventQueue, ClosedReadDescriptorIsForgottenAndSignalsComeBeforeData) {
  ASSERT_TRUE(event_queue_watch_read(queue, pipe_fd[0]));
  ASSERT_TRUE(event_queue_watch_signal(queue, SIGUSR2));
  ASSERT_EQ(write(pipe_fd[1], "data", 4), 4);
  kill(getpid(), SIGUSR2);
  // A pipe that always has data must not keep a signal out.
  queue_event event = next();
  EXPECT_EQ(event.filter, event_filter::signal);
  EXPECT_EQ(event.ident, SIGUSR2);
  EXPECT_EQ(next().filter, event_filter::read);
  close(pipe_fd[0]);
  pipe_fd[0] = -1;
  expect_nothing_else();
}

// A read descriptor that is closed gives its number to the next descriptor
// opened, the queue's own timer or signal descriptor, say: the registration
// must not carry over to it, or that descriptor would also be polled as a
// read of a descriptor that is no pipe (an event error).
TEST_F(EventQueue, DescriptorOfTheQueueTakingTheNumberOfAClosedReadIsNoRead) {
  for (bool timer : {true, false}) {
    SCOPED_TRACE(timer ? "a timer" : "a signal");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    ASSERT_TRUE(event_queue_watch_read(queue, fds[0]));
    int number = fds[0];
    close(fds[0]);
    if (timer)
      ASSERT_TRUE(event_queue_set_timer_ms(queue, 1));
    else
      ASSERT_TRUE(event_queue_watch_signal(queue, SIGUSR1));
    ASSERT_EQ(fcntl(number, F_GETFD), FD_CLOEXEC) << "the queue's descriptor did not take the closed number";
    EXPECT_EQ(queue->read_count, 0);
    if (timer) {
      EXPECT_EQ(next().filter, event_filter::timer);
    }
  }
  expect_nothing_else();
}

// The tables are fixed: a registration beyond them fails, and says so,
// instead of being dropped while the call reports success.
TEST_F(EventQueue, RegistrationsBeyondTheTablesFail) {
  const int signals[] = {SIGUSR1, SIGUSR2, SIGHUP, SIGTERM, SIGCHLD, SIGALRM, SIGWINCH, SIGURG};
  static_assert(sizeof signals / sizeof signals[0] == event_queue::MAX_SIGNALS);
  sigset_t saved;
  sigprocmask(SIG_BLOCK, nullptr, &saved);
  for (int signo : signals) ASSERT_TRUE(event_queue_watch_signal(queue, signo));
  errno = 0;
  EXPECT_FALSE(event_queue_watch_signal(queue, SIGPROF));
  EXPECT_EQ(errno, ENOSPC);
  sigset_t now;
  sigprocmask(SIG_BLOCK, nullptr, &now);
  EXPECT_FALSE(sigismember(&now, SIGPROF)) << "a refused signal is left as it was";
  sigprocmask(SIG_SETMASK, &saved, nullptr);

  std::vector<int> ends;
  for (int i = 0; i < event_queue::MAX_READS; i++) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ends.insert(ends.end(), {fds[0], fds[1]});
    ASSERT_TRUE(event_queue_watch_read(queue, fds[0]));
  }
  errno = 0;
  EXPECT_FALSE(event_queue_watch_read(queue, pipe_fd[0]));
  EXPECT_EQ(errno, ENOSPC);
  for (int fd : ends) close(fd);
}

// A writer that keeps the pipe full while each event is answered by one read
// of 4095 bytes: every byte must arrive.
TEST_F(EventQueue, FullPipeReadInPiecesNeverStalls) {
  constexpr std::size_t total = 1 << 20;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipe_fd[0]);
    std::vector<char> data(total, 'x');
    for (std::size_t done = 0; done < total;) {
      ssize_t n = write(pipe_fd[1], data.data() + done, total - done);
      if (n <= 0) _exit(1);
      done += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(pipe_fd[1]);
  pipe_fd[1] = -1;
  ASSERT_TRUE(event_queue_watch_read(queue, pipe_fd[0]));
  ASSERT_TRUE(event_queue_set_timer(queue, 20)); // watchdog
  std::size_t received = 0;
  char buffer[4095];
  for (;;) {
    queue_event event = next();
    ASSERT_EQ(event.filter, event_filter::read) << "stalled after " << received << " bytes";
    ssize_t n = read(pipe_fd[0], buffer, sizeof buffer);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    received += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(received, total);
  int status;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
}

TEST_F(EventQueue, TimerFiresOnceAfterItsSeconds) {
  using clock = std::chrono::steady_clock;
  ASSERT_TRUE(event_queue_set_timer(queue, 1));
  clock::time_point start = clock::now();
  queue_event event = next();
  std::chrono::duration<double> elapsed = clock::now() - start;
  EXPECT_EQ(event.filter, event_filter::timer);
  EXPECT_EQ(event.ident, 0);
  EXPECT_GE(elapsed.count(), 0.9);
  // Firing again would be reported before this second timer.
  ASSERT_TRUE(event_queue_set_timer(queue, 2));
  start = clock::now();
  EXPECT_EQ(next().filter, event_filter::timer);
  elapsed = clock::now() - start;
  EXPECT_GE(elapsed.count(), 1.9);
}

} // namespace
