// Contents: the copy into the temporary file and the comparison with an old
// target, each feeding the digest in the same pass.
#include <sysexits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "install.h"
#include "copy.h"
#include "digest.h"

namespace {

// One read of the copy loop: 128 KiB.  The digest runs at about 1 GiB/s
// whatever the piece, and a buffer of 2 MiB cost 2 MiB of resident memory
// more for no speed (measured on 1 GiB with sha256: about 1.5 s either way).
size_t chunk_size() { return 128 * 1024; }

// Allocated on first use, kept for the run.
char *copy_buffer = nullptr;
// The comparison reads both files in 64 KiB pieces: two such buffers stay
// in the processor's caches, and on 1 GiB from the page cache that beat
// 2 MiB reads (which fall out of them) and 1 to 8 MiB mmap windows, which
// also count against resident memory and raise SIGBUS when another process
// shortens a file while it is mapped.
constexpr size_t COMPARE_PIECE = 64 * 1024;
char compare_buffer[2 * COMPARE_PIECE];

// The copy loops' buffer of chunk_size() bytes; no memory for it ends the
// run.
char *get_copy_buffer() {
  if (!copy_buffer && !(copy_buffer = static_cast<char *>(malloc(chunk_size()))))
    fatal(EXIT_FAILURE_PLAIN, "Not enough memory");
  return copy_buffer;
}

// copy_file_range refusals that mean "not between these files", not failure.
bool kernel_copy_refused(int error) {
  return error == EINVAL || error == EXDEV || error == ENOSYS || error == EOPNOTSUPP;
}

// The registered temporary goes with the report.
[[noreturn]] void copy_failed(const char *what) { fatal(EX_OSERR, "%s", what); }

// Writes all of data at offset (or at the current offset when it is -1).
// A write of 0 bytes makes no progress: it is an error (EIO), not a loop.
void write_all(int fd, const char *data, size_t length, off_t offset, const char *temp_name) {
  for (size_t off = 0; off < length;) {
    ssize_t w = offset < 0 ? write(fd, data + off, length - off)
                           : pwrite(fd, data + off, length - off, offset + static_cast<off_t>(off));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      copy_failed(temp_name);
    }
    off += static_cast<size_t>(w);
  }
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

// Copies [start, end) of the source to the same place in the temporary
// file, by the kernel when no digest is wanted, else through buffer.
void copy_range(int source_fd, const char *source_name, int temp_fd, const char *temp_name, off_t start, off_t end,
                digest_context *context, char *buffer, size_t size) {
  if (!context) {
    while (start < end) {
      off_t in = start, out = start;
      ssize_t n = copy_file_range(source_fd, &in, temp_fd, &out, static_cast<size_t>(end - start), 0);
      if (n > 0) {
        start += n;
        continue;
      }
      if (n == 0) return; // the source became shorter: its new end
      if (errno == EINTR) continue;
      if (!kernel_copy_refused(errno)) copy_failed(temp_name);
      break; // the buffer loop does the rest
    }
  }
  while (start < end) {
    size_t want = end - start < static_cast<off_t>(size) ? static_cast<size_t>(end - start) : size;
    ssize_t n = pread(source_fd, buffer, want, start);
    if (n < 0) {
      if (errno == EINTR) continue;
      copy_failed(source_name);
    }
    if (n == 0) return;
    if (context) digest_update(context, buffer, static_cast<size_t>(n));
    write_all(temp_fd, buffer, static_cast<size_t>(n), start, temp_name);
    start += n;
  }
}

// A source with holes: only its data segments are copied, and the length
// is set at the end, so the holes stay holes in the new file.  The digest
// still covers the whole contents, the holes' zeros included.
void copy_sparse(int source_fd, const char *source_name, int temp_fd, const char *temp_name, off_t size,
                 digest_context *context, char *buffer, size_t buffer_size) {
  off_t pos = 0;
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
    copy_range(source_fd, source_name, temp_fd, temp_name, data, hole, context, buffer, buffer_size);
    pos = hole;
  }
  if (ftruncate(temp_fd, size) != 0) copy_failed(temp_name);
}

} // namespace

digest_string copy_contents(int source_fd, const char *source_name, int temp_fd, const char *temp_name,
                            const struct stat *source_st) {
  const bool digesting = settings.digest_kind != digest_kind::DIGEST_NONE;
  digest_context context;
  digest_init(&context, settings.digest_kind); // nothing runs for DIGEST_NONE, and digest_end gives none
  bool done = false;
  off_t sparse_size = 0;
  if (has_holes(source_fd, source_st, &sparse_size)) {
    copy_sparse(source_fd, source_name, temp_fd, temp_name, sparse_size, digesting ? &context : nullptr,
                get_copy_buffer(), chunk_size());
    done = true;
  } else if (!digesting) {
    // The whole rest of the file in one request, repeated until it is 0.
    for (;;) {
      ssize_t n = copy_file_range(source_fd, nullptr, temp_fd, nullptr, SSIZE_MAX, 0);
      if (n > 0) continue;
      if (n == 0) {
        done = true;
        break;
      }
      if (errno == EINTR) continue;
      if (kernel_copy_refused(errno)) break; // read and write from where both offsets stand
      copy_failed(temp_name);
    }
  }

  if (!done) {
    char *buffer = get_copy_buffer();
    const size_t size = chunk_size();
    for (;;) {
      ssize_t n = read(source_fd, buffer, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        copy_failed(source_name);
      }
      if (n == 0) break;
      digest_update(&context, buffer, static_cast<size_t>(n));
      write_all(temp_fd, buffer, static_cast<size_t>(n), -1, temp_name);
    }
  }

  return digest_end(&context);
}

int compare_files(int fd_a, off_t size_a, int fd_b, off_t size_b, digest_string *digest_text) {
  if (size_a != size_b) return 0;

  const bool digesting = settings.digest_kind != digest_kind::DIGEST_NONE && !*digest_text;
  digest_context context;
  if (digesting) digest_init(&context, settings.digest_kind);

  const size_t half = COMPARE_PIECE;
  char *first = compare_buffer;
  char *second = compare_buffer + half;

  lseek(fd_a, 0, SEEK_SET);
  lseek(fd_b, 0, SEEK_SET);
  bool identical = true;
  for (;;) {
    ssize_t n = read(fd_a, first, half);
    if (n == 0) break;
    if (n < 0) { // an error (EINTR too) makes them different
      identical = false;
      break;
    }
    ssize_t m = read(fd_b, second, static_cast<size_t>(n));
    bool same = m == n && memcmp(first, second, static_cast<size_t>(n)) == 0;
    if (digesting) digest_update(&context, first, static_cast<size_t>(n));
    if (!same) {
      identical = false;
      break;
    }
  }
  lseek(fd_a, 0, SEEK_SET);
  lseek(fd_b, 0, SEEK_SET);

  if (digesting) {
    digest_string text = digest_end(&context);
    if (identical) *digest_text = std::move(text);
  }
  return identical ? 1 : 0;
}
