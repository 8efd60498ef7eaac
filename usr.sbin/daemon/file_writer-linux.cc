// The output file's writer thread: one request at a time under a mutex, its
// end told through an eventfd that the supervisor polls beside its signals.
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
  // Under `lock`: a request waits, or runs.
  bool pending = false;
  int fd = -1;
  std::size_t len = 0;
  char bytes[FILE_WRITER_MAX];
  // Set by the thread once the write has returned, before it counts done_fd
  // up; read by the supervisor once it has counted done_fd down.
  ssize_t result = 0;
  int error = 0;
  bool busy = false; // the supervisor's own view: handed over, not taken
};

namespace {

void *write_requests(void *context) {
  auto *writer = static_cast<file_writer *>(context);
  for (;;) {
    pthread_mutex_lock(&writer->lock);
    while (!writer->pending) pthread_cond_wait(&writer->requested, &writer->lock);
    int fd = writer->fd;
    std::size_t len = writer->len;
    pthread_mutex_unlock(&writer->lock);
    // The one call that may never return; nothing is held meanwhile.
    ssize_t n;
    do n = write(fd, writer->bytes, len);
    while (n == -1 && errno == EINTR);
    writer->result = n;
    writer->error = n == -1 ? errno : 0;
    pthread_mutex_lock(&writer->lock);
    writer->pending = false;
    pthread_mutex_unlock(&writer->lock);
    std::atomic_thread_fence(std::memory_order_release);
    std::uint64_t one = 1;
    while (write(writer->done_fd, &one, sizeof one) == -1 && errno == EINTR) {}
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

void file_writer_submit(file_writer *writer, int fd, const char *bytes, std::size_t len) {
  if (len > FILE_WRITER_MAX) len = FILE_WRITER_MAX; // the caller completes a short write
  pthread_mutex_lock(&writer->lock);
  memcpy(writer->bytes, bytes, len);
  writer->fd = fd;
  writer->len = len;
  writer->pending = true;
  writer->busy = true;
  pthread_cond_signal(&writer->requested);
  pthread_mutex_unlock(&writer->lock);
}

bool file_writer_take(file_writer *writer, ssize_t *result, int *error) {
  if (!writer->busy) return false;
  std::uint64_t count;
  ssize_t n;
  do n = read(writer->done_fd, &count, sizeof count);
  while (n == -1 && errno == EINTR);
  if (n != sizeof count) return false; // EAGAIN: still running
  std::atomic_thread_fence(std::memory_order_acquire);
  *result = writer->result;
  *error = writer->error;
  writer->busy = false;
  return true;
}
