// The one buffer of contents, and the read under the one read loop.
#include "chunks.h"

#include <unistd.h>

#include <cerrno>

namespace {

alignas(4096) char chunks[2 * CHUNK_SIZE];

} // namespace

std::span<char> chunk_buffer() { return chunks; }

ssize_t read_piece(int fd, char *data, size_t want, off_t offset) {
  for (;;) {
    ssize_t n = offset == CURRENT_OFFSET ? read(fd, data, want) : pread(fd, data, want, offset);
    if (n >= 0 || errno != EINTR) return n;
  }
}
