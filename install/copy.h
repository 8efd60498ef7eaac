// install: copying a source into the new file, and comparing two files (-C).
#pragma once

#include <sys/types.h>
#include <sys/stat.h>

#include "digest.h"

// Fills temp_fd from source_fd's current offset: in the kernel without a
// digest, else by read and write feeding the digest; a regular source read
// from its start that has holes is copied by its data segments, and the
// holes stay holes.  Returns the digest text (none for
// DIGEST_NONE).  Ends the run on failure through the fatal report, which
// removes the registered temporary.  The descriptors' offsets afterwards
// are unspecified.
// source_st: the source's record when the caller has one, else none; given,
// it promises a regular file whose offset is 0.  It saves calls per file:
// the kernel copy stops once the recorded size is copied (a record of 0
// proves nothing: files of /proc have data and no size), and a digesting
// copy of a large file writes from a second thread by offset.
digest_string copy_contents(int source_fd, const char *source_name, int temp_fd, const char *temp_name,
                            const struct stat *source_st = nullptr);

// 1 when the two open files have identical contents, 0 otherwise (also on a
// read error).  Different sizes: 0 without reading or seeking.  Otherwise
// both offsets are back at 0 on return.  When a digest kind is chosen and
// *digest_text is none, it receives the digest of fd_a's contents, but only
// when they are identical.
int compare_files(int fd_a, off_t size_a, int fd_b, off_t size_b, digest_string *digest_text);
