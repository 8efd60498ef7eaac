// install: the content digests of the metadata log (-h), through libcrypto.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

#include "util.h"

// The content digest chosen with -h (values fixed: they are the option's table order).
enum class digest_kind {
  DIGEST_NONE = 0,
  DIGEST_MD5 = 1,
  DIGEST_RIPEMD160 = 2,
  DIGEST_SHA1 = 3,
  DIGEST_SHA256 = 4,
  DIGEST_SHA512 = 5,
};

// An owned digest text.  No text (nullptr) means no digest.
using digest_string = std::unique_ptr<char, free_deleter>;

// A running digest of the kind it was started for.  Used as digest_init,
// digest_update..., digest_end; start again before reuse.
struct digest_context {
  alignas(16) unsigned char state[256];        // libcrypto's per-algorithm context
  digest_kind kind = digest_kind::DIGEST_NONE; // DIGEST_NONE: no digest running
  digest_context() = default;
  digest_context(const digest_context &) = delete;
  digest_context &operator=(const digest_context &) = delete;
};

// Starts the context for kind (nothing for DIGEST_NONE).
void digest_init(digest_context *context, ::digest_kind kind);
// Feeds length bytes (the bytes actually read).
void digest_update(digest_context *context, const void *data, size_t length);
// Finishes: the lowercase hexadecimal text, or none (DIGEST_NONE, or the
// context could not be started or finished).  No memory for the text ends
// the run.
digest_string digest_end(digest_context *context);
// The digest text of the whole regular file at path, or none (DIGEST_NONE,
// or, errno set, the file cannot be opened or read, or is not a regular
// file: EFTYPE; a fifo is never waited on).  Prints nothing.
digest_string digest_of_file(const char *path, ::digest_kind kind);
// The same for the open file fd, read from its start by offset.
digest_string digest_of_descriptor(int fd, ::digest_kind kind);
