// install: the one buffer that contents pass through (the copy, the compare,
// the digest of a named file) and the one loop that reads into it.
#pragma once

#include <sys/types.h>

#include <cassert>
#include <cstddef>
#include <span>

// One read: 128 KiB.  The digests run at 1 to 2 GiB/s whatever the piece,
// and 2 MiB pieces cost 2 MiB of resident memory more for no speed
// (measured on 1 GiB with sha256: about 1.5 s either way).
inline constexpr size_t CHUNK_SIZE = 128 * 1024;

// The run's one buffer: room for two reads, 2 x CHUNK_SIZE bytes.  A
// digesting copy of a large file alternates between the two halves (one is
// written while the next is read into the other); everything else reads
// into the first half only, so the second costs memory only where it buys
// speed.  It lives in the program's data, so no allocation can fail for it,
// and its pages cost memory only once touched.  One user at a time: the
// copy, the compare and the digest of a file never run inside one another.
std::span<char> chunk_buffer();
// Its first half, CHUNK_SIZE bytes, for one read at a time.
inline std::span<char> first_chunk() { return chunk_buffer().first(CHUNK_SIZE); }

// From where a descriptor stands (standard input, or a copy that the kernel
// refused part-way), as the start of read_pieces.
inline constexpr off_t CURRENT_OFFSET = -1;
// No limit: read to the end of the file.
inline constexpr off_t TO_THE_END = -1;

enum class read_result {
  end,     // the length asked for was read, or the end of the file without a length
  shorter, // the file ended before the length asked for
  stopped, // take returned false
  failed,  // a read failed (errno; EINTR is retried)
};

// Reads the next piece of at most want bytes into data, at offset (pread)
// or where fd stands (read, when offset is CURRENT_OFFSET); EINTR is
// retried.  The count read (0 at the end of the file), or -1 with errno.
ssize_t read_piece(int fd, char *data, size_t want, off_t offset);

// The read loop: reads fd from start (or where it stands) for length bytes
// (or to its end), piece bytes at a time, taking the pieces in turn from
// area, which piece divides (so two pieces in one area alternate, and the
// one before stays intact while the next is read), and hands each piece to
// take(data, n, offset), whose false stops the loop.  offset is where the
// piece lies in the file (CURRENT_OFFSET when read from where fd stood).
template <typename Take>
read_result read_pieces(int fd, off_t start, off_t length, std::span<char> area, size_t piece, Take take) {
  assert(piece > 0 && area.size() % piece == 0);
  const size_t slots = area.size() / piece;
  off_t offset = start;
  for (size_t i = 0;; i = (i + 1) % slots) {
    size_t want = piece;
    if (length != TO_THE_END) {
      if (length == 0) return read_result::end;
      if (length < static_cast<off_t>(want)) want = static_cast<size_t>(length);
    }
    char *data = area.data() + i * piece;
    ssize_t n = read_piece(fd, data, want, offset);
    if (n < 0) return read_result::failed;
    if (n == 0) return length == TO_THE_END ? read_result::end : read_result::shorter;
    if (!take(data, static_cast<size_t>(n), offset)) return read_result::stopped;
    if (offset != CURRENT_OFFSET) offset += n;
    if (length != TO_THE_END) length -= n;
  }
}
