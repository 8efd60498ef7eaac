// The output file's writer thread: one request at a time, handed over through
// an atomic flag (and a condition variable once the thread sleeps), its end
// told through an atomic flag and an eventfd that the supervisor polls
// beside its signals.
#include "file_writer.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

struct file_writer {
  pthread_t thread{};
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t requested = PTHREAD_COND_INITIALIZER;
  int done_fd = -1;
  // A request waits, or runs: set by the supervisor after fd, len and
  // bytes, cleared by the thread once it has written.
  std::atomic<bool> pending{false};
  bool sleeping = false; // under `lock`: the thread waits for `requested`
  int fd = -1;
  std::size_t len = 0;
  char bytes[1 + FILE_WRITER_MAX]; // a newline that a torn line needs, then the bytes
  // Set by the thread once the write has returned, before it counts done_fd
  // up and then sets `done`; read by the supervisor once it has seen `done`.
  std::size_t written = 0;
  std::atomic<bool> done{false};
  int error = 0;
  bool busy = false; // the supervisor's own view: handed over, not taken
};

namespace {

// Handing a batch over and back costs two wake-ups of a sleeping thread,
// which in a bulk relay cost more than the writes: each side first looks for
// the other's word for about 20 microseconds (pause instructions) before it
// sleeps.
constexpr int SPIN_CHECKS = 1000;

bool spin_for(const std::atomic<bool> &flag) {
  for (int spin = 0; spin < SPIN_CHECKS; spin++) {
    if (flag.load(std::memory_order_acquire)) return true;
    __builtin_ia32_pause();
  }
  return flag.load(std::memory_order_acquire);
}

void *write_requests(void *context) {
  auto *writer = static_cast<file_writer *>(context);
  for (;;) {
    if (!spin_for(writer->pending)) {
      pthread_mutex_lock(&writer->lock);
      writer->sleeping = true;
      while (!writer->pending.load(std::memory_order_acquire)) pthread_cond_wait(&writer->requested, &writer->lock);
      writer->sleeping = false;
      pthread_mutex_unlock(&writer->lock);
    }
    // The one call that may never return; nothing is held meanwhile.  A
    // short count (a full file system) is followed by a write that says why.
    std::size_t written = 0;
    int error = 0;
    while (written < writer->len) {
      ssize_t n = write(writer->fd, writer->bytes + written, writer->len - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else if (n == 0 || errno != EINTR) {
        error = n == 0 ? EIO : errno; // no progress: do not spin
        break;
      }
    }
    writer->written = written;
    writer->error = error;
    writer->pending.store(false, std::memory_order_relaxed);
    std::uint64_t one = 1;
    while (write(writer->done_fd, &one, sizeof one) == -1 && errno == EINTR) {}
    writer->done.store(true, std::memory_order_release);
  }
  return nullptr;
}

} // namespace

file_writer *file_writer_start() {
  auto *writer = new (std::nothrow) file_writer;
  if (writer == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  writer->done_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (writer->done_fd < 0) {
    delete writer;
    return nullptr;
  }
  // Signals are the supervisor's queue's: the thread takes none of them.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024); // one write call deep
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int failed = pthread_create(&writer->thread, &attr, write_requests, writer);
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (failed != 0) {
    close(writer->done_fd);
    delete writer;
    errno = failed;
    return nullptr;
  }
  return writer;
}

int file_writer_done_fd(const file_writer *writer) { return writer->done_fd; }

bool file_writer_busy(const file_writer *writer) { return writer->busy; }

void file_writer_submit(file_writer *writer, int fd, bool newline_first, const char *bytes, std::size_t len) {
  std::size_t prefix_len = newline_first ? 1 : 0;
  if (len > FILE_WRITER_MAX) len = FILE_WRITER_MAX; // the caller hands over the rest next
  writer->bytes[0] = '\n';
  memcpy(writer->bytes + prefix_len, bytes, len);
  writer->fd = fd;
  writer->len = prefix_len + len;
  writer->busy = true;
  writer->pending.store(true, std::memory_order_release);
  // A thread that looked for the flag before it was set sleeps, or is about
  // to: under the lock it either sees the flag or is woken.
  pthread_mutex_lock(&writer->lock);
  if (writer->sleeping) pthread_cond_signal(&writer->requested);
  pthread_mutex_unlock(&writer->lock);
}

const char *file_writer_bytes(const file_writer *writer) { return writer->bytes; }

bool file_writer_take(file_writer *writer, std::size_t *written, int *error) {
  if (!writer->busy) return false;
  // Most writes (into the page cache) are done within microseconds.
  if (!spin_for(writer->done)) return false;
  // The count was made before `done`: it is there to be taken.
  std::uint64_t count;
  while (read(writer->done_fd, &count, sizeof count) == -1 && errno == EINTR) {}
  writer->done.store(false, std::memory_order_relaxed);
  *written = writer->written;
  *error = writer->error;
  writer->busy = false;
  return true;
}
