// Contents: the copy into the new file and the comparison with an old
// target, each feeding the digest in the same pass, both through the one
// buffer and the one read loop of chunks.h.
#include <pthread.h>
#include <signal.h>
#include <sysexits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <tuple>

#include "install.h"
#include "chunks.h"
#include "copy.h"
#include "digest.h"
#include "util.h"

namespace {

// The registered temporary goes with the report.
[[noreturn]] void copy_failed(const char *what) { fatal(EX_OSERR, "%s", what); }

// Writes all of data at offset (or at the current offset when it is
// CURRENT_OFFSET).  False with errno set on failure; a write of 0 bytes makes
// no progress, so it is an error (EIO), not a loop.
bool write_all(int fd, const char *data, size_t length, off_t offset) {
  for (size_t off = 0; off < length;) {
    ssize_t w = offset == CURRENT_OFFSET ? write(fd, data + off, length - off)
                                         : pwrite(fd, data + off, length - off, offset + static_cast<off_t>(off));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    off += static_cast<size_t>(w);
  }
  return true;
}

// A regular file with fewer blocks than its length has holes.  Only one
// read from its start is copied by segments (standard input may stand
// elsewhere, and is copied from there), and only where the file system
// answers SEEK_DATA.
// A record the caller took before opening only rules holes out (the common
// case, at no cost); one that shows holes is taken again from the open file,
// whose length the copy will have.
bool has_holes(int fd, const struct stat *known, off_t *size) {
  if (known && (!S_ISREG(known->st_mode) || known->st_blocks * 512 >= known->st_size)) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_blocks * 512 >= st.st_size) return false;
  if (lseek(fd, 0, SEEK_CUR) != 0) return false;
  if (lseek(fd, 0, SEEK_DATA) < 0 && errno != ENXIO) return false;
  *size = st.st_size;
  return true;
}

// Feeds length zero bytes to the digest: a hole reads as zeros.
void digest_zeros(digest_context *context, off_t length) {
  static const char zeros[64 * 1024] = {};
  while (length > 0) {
    size_t n = length < static_cast<off_t>(sizeof zeros) ? static_cast<size_t>(length) : sizeof zeros;
    digest_update(context, zeros, n);
    length -= static_cast<off_t>(n);
  }
}

// Copies from start (or where both descriptors stand) for length bytes (or
// to the source's end) through the buffer, digesting each piece before it
// is written.  Returns the count copied: less than length where the source
// ends sooner (a file of /proc or /sys, or one made shorter meanwhile).
off_t copy_by_pieces(int source_fd, const char *source_name, int temp_fd, const char *temp_name, off_t start,
                     off_t length, digest_context *context) {
  off_t copied = 0;
  read_result read =
      read_pieces(source_fd, start, length, first_chunk(), CHUNK_SIZE, [&](const char *data, size_t n, off_t offset) {
        if (context) digest_update(context, data, n);
        if (!write_all(temp_fd, data, n, offset)) copy_failed(temp_name);
        copied += static_cast<off_t>(n);
        return true;
      });
  if (read == read_result::failed) copy_failed(source_name);
  return copied;
}

// The other side of a digesting copy: a thread that writes each piece to
// the new file while the caller's thread digests it and reads the next one,
// so the copy costs about what the digest alone costs.  The pieces are
// the two halves of the buffer; put() hands one over once the one before
// it is written, so the half that the caller reads into next is free.
// Pieces of 128 KiB: each hand-over wakes the thread (a system call or
// two), and with 64 KiB pieces (the buffer's first half alone) the copy of
// 1 GiB took 1.06x the digest alone against 0.99x with 128 KiB (medians of
// 9 alternating runs).
// One thread serves the whole run and waits between files: a thread started
// and ended per file cost more than the overlap saved on files of 600 KiB
// (about 30 system calls, a fresh stack and its release each time).
class piece_writer {
 public:
  // Starts the thread on the first call; false when no thread can be had,
  // and the caller then writes itself.  A forked child has no thread of
  // ours, and the lock it inherits may have been held at the fork: it
  // writes itself too, and never touches the lock, so that it needs no
  // handler of the fork (which could only re-initialise the lock, and POSIX
  // leaves that undefined).
  bool ready() {
    if (!tried_) {
      tried_ = true;
      started_ = start();
      owner_ = getpid();
    }
    return started_ && owner_ == getpid();
  }

  // The file that the next pieces go to.
  void begin(int fd) {
    pthread_mutex_lock(&lock_);
    fd_ = fd;
    error_ = 0;
    pthread_mutex_unlock(&lock_);
  }

  // Hands over a piece for the given offset once the previous one is
  // written.  False when a write has failed (see finish).
  bool put(const char *data, size_t length, off_t offset) {
    pthread_mutex_lock(&lock_);
    while (pending_) pthread_cond_wait(&written_, &lock_);
    bool ok = error_ == 0;
    if (ok) {
      data_ = data;
      length_ = length;
      offset_ = offset;
      pending_ = true;
      pthread_cond_signal(&handed_over_);
    }
    pthread_mutex_unlock(&lock_);
    return ok;
  }

  // Waits until the last piece is written: 0, or the error of the write
  // that failed.
  int finish() {
    pthread_mutex_lock(&lock_);
    while (pending_) pthread_cond_wait(&written_, &lock_);
    int error = error_;
    pthread_mutex_unlock(&lock_);
    return error;
  }

 private:
  bool start() {
    // The thread takes no signals: a signal's handling stays with the
    // thread that runs the installer.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 64 * 1024);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    bool started = pthread_create(&thread, &attributes, run, this) == 0;
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
  }

  static void *run(void *self) {
    static_cast<piece_writer *>(self)->write_pieces();
    return nullptr;
  }

  // Until the process ends.
  [[noreturn]] void write_pieces() {
    pthread_mutex_lock(&lock_);
    for (;;) {
      while (!pending_) pthread_cond_wait(&handed_over_, &lock_);
      pthread_mutex_unlock(&lock_);
      bool ok = write_all(fd_, data_, length_, offset_);
      int error = errno;
      pthread_mutex_lock(&lock_);
      if (!ok) error_ = error;
      pending_ = false;
      pthread_cond_signal(&written_);
    }
  }

  bool tried_ = false;
  bool started_ = false;
  pid_t owner_ = 0; // the process whose thread it is
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t handed_over_ = PTHREAD_COND_INITIALIZER;
  pthread_cond_t written_ = PTHREAD_COND_INITIALIZER;
  // Under lock_ (the thread reads the piece's fields after taking it):
  int fd_ = -1;
  const char *data_ = nullptr;
  size_t length_ = 0;
  off_t offset_ = 0;
  bool pending_ = false;
  int error_ = 0;
};

piece_writer writer;

// Below this the overlap saves less than the hand-overs cost.
constexpr off_t OVERLAPPED_COPY_FROM = 4 * static_cast<off_t>(CHUNK_SIZE);

// A digesting copy of a regular file read from its start, with the writes
// in the second thread.  False when no thread can be had (nothing is copied
// then).
bool copy_overlapped(int source_fd, const char *source_name, int temp_fd, const char *temp_name,
                     digest_context *context) {
  if (!writer.ready()) return false;
  writer.begin(temp_fd);
  read_result read =
      read_pieces(source_fd, 0, TO_THE_END, chunk_buffer(), CHUNK_SIZE, [&](const char *data, size_t n, off_t offset) {
        if (!writer.put(data, n, offset)) return false;
        digest_update(context, data, n);
        return true;
      });
  int read_error = errno;
  int write_error = writer.finish();
  if (write_error != 0) {
    errno = write_error;
    copy_failed(temp_name);
  }
  if (read == read_result::failed) {
    errno = read_error;
    copy_failed(source_name);
  }
  return true;
}

// A source with holes: only its data segments are copied, and the length
// is set at the end, so the holes stay holes in the new file.  The digest
// still covers the whole contents, the holes' zeros included.  The length
// is where the data ends, whatever the record said: a segment that ends
// sooner is the source's end (a file of /sys reports 4096 bytes and holds
// a few), and data past the recorded length is copied too.
void copy_sparse(int source_fd, const char *source_name, int temp_fd, const char *temp_name, off_t size,
                 digest_context *context) {
  off_t pos = 0;
  bool ended = false; // the source ended before size
  while (pos < size) {
    off_t data = lseek(source_fd, pos, SEEK_DATA);
    if (data < 0) {
      if (errno != ENXIO) copy_failed(source_name);
      data = size; // only a hole up to the end
    }
    if (data > size) data = size;
    if (context) digest_zeros(context, data - pos);
    if (data >= size) break;
    off_t hole = lseek(source_fd, data, SEEK_HOLE);
    if (hole < 0) copy_failed(source_name);
    if (hole > size) hole = size;
    off_t start = data;
    if (!context) {
      // In the kernel while it agrees; the buffer does the rest, and
      // names the file of a failure (the kernel's error does not say).
      while (start < hole) {
        off_t in = start, out = start;
        ssize_t n = copy_file_range(source_fd, &in, temp_fd, &out, static_cast<size_t>(hole - start), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // 0: the read below finds the source's end
        start += n;
      }
    }
    if (start < hole) {
      const off_t copied = copy_by_pieces(source_fd, source_name, temp_fd, temp_name, start, hole - start, context);
      if (start + copied < hole) {
        size = start + copied; // the source's end
        ended = true;
        break;
      }
    }
    pos = hole;
  }
  if (!ended && copy_by_pieces(source_fd, source_name, temp_fd, temp_name, size, TO_THE_END, context) > 0)
    return; // the source grew: its data is the end
  if (ftruncate(temp_fd, size) != 0) copy_failed(temp_name);
}

// The whole rest of the source in the kernel, one request repeated until
// the length the source's record gave (known, or -1) is copied in full: the
// request that would only confirm the end is not made.  A record of 0 bytes
// proves nothing (files of /proc have data and no size), so at least one
// request is made.  The kernel's 0 is not taken for the end: kernels from
// 5.3 to 5.18 give it for files of /proc and /sys that hold data, so a read
// tells.  False when the kernel stops short of the record, does not copy
// these files, or fails: the offsets then stand where the copy goes on by
// reading and writing, whose failure names the file it is of.
bool copy_in_kernel(int source_fd, int temp_fd, off_t known) {
  for (off_t copied = 0;;) {
    ssize_t n = copy_file_range(source_fd, nullptr, temp_fd, nullptr, SSIZE_MAX, 0);
    if (n > 0) {
      copied += n;
      if (copied == known) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// True when fd has no byte at offset size (the read there gives 0).
bool ends_at(int fd, off_t size) {
  char byte;
  return read_piece(fd, &byte, 1, size) == 0;
}

} // namespace

digest_string copy_contents(int source_fd, const char *source_name, int temp_fd, const char *temp_name,
                            const struct stat *source_st) {
  const bool digesting = settings.digest_kind != digest_kind::DIGEST_NONE;
  digest_context context;
  digest_init(&context, settings.digest_kind); // nothing runs for DIGEST_NONE, and digest_end gives none
  digest_context *feed = digesting ? &context : nullptr;
  off_t sparse_size = 0;
  const bool from_start = source_st != nullptr && S_ISREG(source_st->st_mode);
  if (has_holes(source_fd, source_st, &sparse_size)) {
    copy_sparse(source_fd, source_name, temp_fd, temp_name, sparse_size, feed);
  } else if (!digesting) {
    if (!copy_in_kernel(source_fd, temp_fd, from_start ? source_st->st_size : -1))
      copy_by_pieces(source_fd, source_name, temp_fd, temp_name, CURRENT_OFFSET, TO_THE_END, nullptr);
  } else if (!from_start || source_st->st_size < OVERLAPPED_COPY_FROM ||
             !copy_overlapped(source_fd, source_name, temp_fd, temp_name, &context)) {
    copy_by_pieces(source_fd, source_name, temp_fd, temp_name, CURRENT_OFFSET, TO_THE_END, feed);
  }

  return digest_end(&context);
}

int compare_files(int fd_a, off_t size_a, int fd_b, off_t size_b, digest_string *digest_text) {
  if (size_a != size_b) return 0;

  const bool digesting = settings.digest_kind != digest_kind::DIGEST_NONE && !*digest_text;
  digest_context context;
  if (digesting) digest_init(&context, settings.digest_kind);

  // The first half of one read's room for fd_a, the second for fd_b: two
  // 64 KiB halves stay in the processor's caches, and on 1 GiB from the page cache
  // that beat 2 MiB reads (which fall out of them) and 1 to 8 MiB mmap
  // windows, which also count against resident memory and raise SIGBUS when
  // another process shortens a file while it is mapped.
  std::span<char> buffer = first_chunk();
  const size_t half = buffer.size() / 2;
  char *second = buffer.data() + half;

  // Both are read from their starts by offset, for exactly the size their
  // records gave: a file that ends before it (shorter than its record, or
  // shrunk while compared) is different, whatever the bytes it still has,
  // and so is one that goes on past it.
  read_result read = read_pieces(fd_a, 0, size_a, buffer.first(half), half, [&](const char *first, size_t n, off_t at) {
    bool same = read_piece(fd_b, second, n, at) == static_cast<ssize_t>(n) && memcmp(first, second, n) == 0;
    if (digesting) digest_update(&context, first, n);
    return same;
  });
  const bool identical = read == read_result::end && ends_at(fd_a, size_a) && ends_at(fd_b, size_b);
  // A copy that follows reads the same source descriptor from its start.
  std::ignore = lseek(fd_a, 0, SEEK_SET); // a failed seek shows in that copy's reads
  std::ignore = lseek(fd_b, 0, SEEK_SET); // the same for whoever reads the target next

  if (digesting) {
    digest_string text = digest_end(&context);
    if (identical) *digest_text = std::move(text);
  }
  return identical ? 1 : 0;
}
