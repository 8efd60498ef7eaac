// The output file's writes, made by a thread of their own (file_writer-linux.cc).
// A write to a regular file cannot be made non-blocking, and on a file
// system that stops answering (a FUSE file system whose server hangs, a
// frozen one) it never returns: made by the supervisor itself it would keep
// every signal, the command's end and the stop's deadline out.  The thread
// takes one request at a time, of its own copy of the bytes, and the
// supervisor goes on relaying meanwhile; before its next request it waits
// for the last one's end as for a full pipe (the done descriptor), and may
// stop waiting.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct file_writer;

// The writer and its thread, which blocks every signal.  Null with errno
// set when it cannot be made.
[[nodiscard]] file_writer *file_writer_start();

// Readable while a finished write's result waits to be taken.
int file_writer_done_fd(const file_writer *writer);

// True while a write is handed over and its result not taken.
bool file_writer_busy(const file_writer *writer);

// Hands over the writes to fd of a newline when `newline_first` and then of
// `bytes` (at most FILE_WRITER_MAX), as many as it takes until all are
// written or one fails; the bytes are copied.  Only when not busy.
inline constexpr std::size_t FILE_WRITER_MAX = 16 * 4096;
void file_writer_submit(file_writer *writer, int fd, bool newline_first, const char *bytes, std::size_t len);

// The bytes of the last request (its newline first), until the next.
const char *file_writer_bytes(const file_writer *writer);

// When the writes handed over have ended: true, the count written in
// *written and, when that is short, the errno of the write that failed in
// *error, and the writer is no longer busy.  False while they run.
bool file_writer_take(file_writer *writer, std::size_t *written, int *error);
