// Digests through libcrypto's one-call-per-algorithm interface (it uses
// the processor's SHA instructions, as EVP does), one row of operations per
// algorithm.  The kind comes with every call that starts a digest; the
// context keeps it until digest_end.
//
// Why not EVP: in this libcrypto, EVP's first use sets up the provider and
// method-fetching machinery, about 2.3 MiB of resident memory, even with
// OPENSSL_INIT_NO_LOAD_CONFIG.  Measured with this program on 1 GiB from the
// page cache (medians of 5 alternating runs, peak RSS from time -v): EVP
// without the configuration file 4.5 MiB and 1.09 s for sha256, this
// interface 2.1 MiB and 1.10 s (sha512: 2.08 s against 1.99 s, md5 1.94 s
// against 1.92 s).  The interface is deprecated, but libcrypto still builds
// it in for these algorithms, without a provider; should a later libcrypto
// drop it, EVP with OPENSSL_INIT_NO_LOAD_CONFIG is the fallback.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <openssl/md5.h>
#include <openssl/ripemd.h>
#include <openssl/sha.h>

#include "install.h"
#include "chunks.h"
#include "digest.h"
#include "errors.h"
#include "util.h"

namespace {

// One algorithm's three operations on the context's state, which holds
// libcrypto's context of that algorithm.  Each returns libcrypto's 1 for
// success.
struct digest_operations {
  digest_kind kind;
  unsigned length; // bytes of the value
  int (*init)(void *state);
  int (*update)(void *state, const void *data, size_t length);
  int (*final)(unsigned char *value, void *state);
};

// The typed libcrypto calls behind the table's untyped signatures.
template <typename Context, int (*Init)(Context *)>
int init_as(void *state) {
  return Init(static_cast<Context *>(state));
}
template <typename Context, int (*Update)(Context *, const void *, size_t)>
int update_as(void *state, const void *data, size_t length) {
  return Update(static_cast<Context *>(state), data, length);
}
template <typename Context, int (*Final)(unsigned char *, Context *)>
int final_as(unsigned char *value, void *state) {
  return Final(value, static_cast<Context *>(state));
}

template <typename Context, int (*Init)(Context *), int (*Update)(Context *, const void *, size_t),
          int (*Final)(unsigned char *, Context *)>
constexpr digest_operations row(digest_kind kind, unsigned length) {
  static_assert(sizeof(Context) <= sizeof(digest_context::state) && alignof(Context) <= alignof(digest_context));
  return {kind, length, init_as<Context, Init>, update_as<Context, Update>, final_as<Context, Final>};
}

constexpr digest_operations DIGESTS[] = {
    row<MD5_CTX, MD5_Init, MD5_Update, MD5_Final>(digest_kind::DIGEST_MD5, MD5_DIGEST_LENGTH),
    row<RIPEMD160_CTX, RIPEMD160_Init, RIPEMD160_Update, RIPEMD160_Final>(digest_kind::DIGEST_RIPEMD160,
                                                                          RIPEMD160_DIGEST_LENGTH),
    row<SHA_CTX, SHA1_Init, SHA1_Update, SHA1_Final>(digest_kind::DIGEST_SHA1, SHA_DIGEST_LENGTH),
    row<SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final>(digest_kind::DIGEST_SHA256, SHA256_DIGEST_LENGTH),
    row<SHA512_CTX, SHA512_Init, SHA512_Update, SHA512_Final>(digest_kind::DIGEST_SHA512, SHA512_DIGEST_LENGTH),
};

// The row of kind; none for DIGEST_NONE.
constexpr const digest_operations *operations_of(digest_kind kind) {
  for (const digest_operations &d : DIGESTS)
    if (d.kind == kind) return &d;
  return nullptr;
}

constexpr unsigned LONGEST_VALUE = [] {
  unsigned longest = 0;
  for (const digest_operations &d : DIGESTS)
    if (d.length > longest) longest = d.length;
  return longest;
}();

static_assert(operations_of(digest_kind::DIGEST_NONE) == nullptr);
static_assert(operations_of(digest_kind::DIGEST_SHA256)->length == SHA256_DIGEST_LENGTH);

} // namespace

void digest_init(digest_context *context, ::digest_kind kind) {
  const digest_operations *d = operations_of(kind);
  context->kind = d != nullptr && d->init(context->state) == 1 ? kind : digest_kind::DIGEST_NONE;
}

void digest_update(digest_context *context, const void *data, size_t length) {
  const digest_operations *d = operations_of(context->kind);
  if (d != nullptr && d->update(context->state, data, length) != 1) context->kind = digest_kind::DIGEST_NONE;
}

digest_string digest_end(digest_context *context) {
  const digest_operations *d = operations_of(context->kind);
  context->kind = digest_kind::DIGEST_NONE;
  unsigned char value[LONGEST_VALUE];
  if (d == nullptr || d->final(value, context->state) != 1) return nullptr;
  char *text = static_cast<char *>(malloc(2 * d->length + 1));
  if (!text) fatal_no_memory(); // "no digest" would leave it out of the log line
  static constexpr char HEX[] = "0123456789abcdef";
  for (unsigned i = 0; i < d->length; i++) {
    text[2 * i] = HEX[value[i] >> 4];
    text[2 * i + 1] = HEX[value[i] & 0xf];
  }
  text[2 * d->length] = '\0';
  return digest_string(text);
}

digest_string digest_of_file(const char *path, ::digest_kind kind) {
  if (kind == digest_kind::DIGEST_NONE) return nullptr;
  // Without waiting for a writer: a fifo at path is refused, not read.
  unique_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0) return nullptr;
  if (!S_ISREG(st.st_mode)) {
    errno = EFTYPE;
    return nullptr;
  }
  return digest_of_descriptor(fd.get(), kind);
}

digest_string digest_of_descriptor(int fd, ::digest_kind kind) {
  if (kind == digest_kind::DIGEST_NONE) return nullptr;
  digest_context context;
  digest_init(&context, kind);
  read_result read =
      read_pieces(fd, 0, TO_THE_END, first_chunk(), CHUNK_SIZE, [&context](const char *data, size_t n, off_t) {
        digest_update(&context, data, n);
        return true;
      });
  if (read != read_result::end) return nullptr;
  return digest_end(&context);
}
