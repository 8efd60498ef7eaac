// Contents: the copy into the temporary file and the comparison with an old
// target, each feeding the digest in the same pass.
#include <sysexits.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "install.h"

namespace {

// One read: 2 MiB on machines with more than 32768 pages, 1 MiB otherwise.
size_t chunk_size() {
  static size_t size = 0;
  if (size == 0) {
    long pages = sysconf(_SC_PHYS_PAGES);
    size = pages > 32768 ? 0x200000 : 0x100000;
  }
  return size;
}

// Allocated on first use, kept for the run.
char *copy_buffer = nullptr;
char *compare_buffer = nullptr; // two halves of chunk_size()

// A buffer of size bytes on transparent huge pages where the kernel allows:
// with 4 KiB pages, reads into a 2 MiB buffer spend most of their time in
// TLB misses (measured: 0.67 s against 0.17 s for 1 GiB from the page cache).
char *allocate_buffer(size_t size) {
  constexpr size_t HUGE_PAGE = 0x200000;
  void *p = aligned_alloc(HUGE_PAGE, (size + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1));
  if (p) madvise(p, size, MADV_HUGEPAGE); // only a hint: 4 KiB pages still work
  return static_cast<char *>(p);
}

// copy_file_range refusals that mean "not between these files", not failure.
bool kernel_copy_refused(int error) {
  return error == EINVAL || error == EXDEV || error == ENOSYS || error == EOPNOTSUPP;
}

} // namespace

digest_string copy_contents(int source_fd, const char *source_name, int temp_fd, const char *temp_name) {
  bool done = false;
  if (settings.digest_kind == digest_kind::DIGEST_NONE) {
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
      fatal(EX_OSERR, "%s", temp_name);
    }
  }

  digest_context context;
  if (!done) {
    digest_init(&context, settings.digest_kind);
    const size_t size = chunk_size();
    if (!copy_buffer && !(copy_buffer = allocate_buffer(size))) fatal(EXIT_FAILURE_PLAIN, "Not enough memory");
    for (;;) {
      ssize_t n = read(source_fd, copy_buffer, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        fatal(EX_OSERR, "%s", source_name);
      }
      if (n == 0) break;
      digest_update(&context, copy_buffer, static_cast<size_t>(n));
      for (ssize_t off = 0; off < n;) {
        ssize_t w = write(temp_fd, copy_buffer + off, static_cast<size_t>(n - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          fatal(EX_OSERR, "%s", temp_name);
        }
        off += w;
      }
    }
  }

  if (settings.safe_copy && fsync(temp_fd) != 0) fatal(EX_OSERR, "fsync failed for %s", temp_name);
  if (done) return nullptr;
  return digest_end(&context);
}

int compare_files(int fd_a, off_t size_a, int fd_b, off_t size_b, digest_string *digest_text) {
  if (size_a != size_b) return 0;

  const bool digesting = settings.digest_kind != digest_kind::DIGEST_NONE && !*digest_text;
  digest_context context;
  if (digesting) digest_init(&context, settings.digest_kind);

  const size_t half = chunk_size();
  if (!compare_buffer && !(compare_buffer = allocate_buffer(2 * half))) fatal(EXIT_FAILURE_PLAIN, "Not enough memory");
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
