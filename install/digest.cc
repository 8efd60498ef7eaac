// Digests through libcrypto's one-call-per-algorithm interface (it uses
// the processor's SHA instructions, as EVP does).  The kind comes with every
// call that starts a digest; the context keeps it until digest_end.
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
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <openssl/md5.h>
#include <openssl/ripemd.h>
#include <openssl/sha.h>

#include "install.h"
#include "digest.h"

namespace {

static_assert(sizeof(MD5_CTX) <= sizeof(digest_context::state) &&
              sizeof(RIPEMD160_CTX) <= sizeof(digest_context::state) &&
              sizeof(SHA_CTX) <= sizeof(digest_context::state) && sizeof(SHA256_CTX) <= sizeof(digest_context::state) &&
              sizeof(SHA512_CTX) <= sizeof(digest_context::state));

template <typename T>
T *state_of(digest_context *context) {
  return reinterpret_cast<T *>(context->state);
}

} // namespace

void digest_init(digest_context *context, ::digest_kind kind) {
  context->kind = kind;
  int ok = 1;
  switch (context->kind) {
  case digest_kind::DIGEST_MD5: ok = MD5_Init(state_of<MD5_CTX>(context)); break;
  case digest_kind::DIGEST_RIPEMD160: ok = RIPEMD160_Init(state_of<RIPEMD160_CTX>(context)); break;
  case digest_kind::DIGEST_SHA1: ok = SHA1_Init(state_of<SHA_CTX>(context)); break;
  case digest_kind::DIGEST_SHA256: ok = SHA256_Init(state_of<SHA256_CTX>(context)); break;
  case digest_kind::DIGEST_SHA512: ok = SHA512_Init(state_of<SHA512_CTX>(context)); break;
  case digest_kind::DIGEST_NONE: break;
  }
  if (ok != 1) context->kind = digest_kind::DIGEST_NONE;
}

void digest_update(digest_context *context, const void *data, size_t length) {
  int ok = 1;
  switch (context->kind) {
  case digest_kind::DIGEST_MD5: ok = MD5_Update(state_of<MD5_CTX>(context), data, length); break;
  case digest_kind::DIGEST_RIPEMD160: ok = RIPEMD160_Update(state_of<RIPEMD160_CTX>(context), data, length); break;
  case digest_kind::DIGEST_SHA1: ok = SHA1_Update(state_of<SHA_CTX>(context), data, length); break;
  case digest_kind::DIGEST_SHA256: ok = SHA256_Update(state_of<SHA256_CTX>(context), data, length); break;
  case digest_kind::DIGEST_SHA512: ok = SHA512_Update(state_of<SHA512_CTX>(context), data, length); break;
  case digest_kind::DIGEST_NONE: break;
  }
  if (ok != 1) context->kind = digest_kind::DIGEST_NONE;
}

digest_string digest_end(digest_context *context) {
  unsigned char value[SHA512_DIGEST_LENGTH];
  unsigned length = 0;
  int ok = 0;
  switch (context->kind) {
  case digest_kind::DIGEST_MD5:
    ok = MD5_Final(value, state_of<MD5_CTX>(context));
    length = MD5_DIGEST_LENGTH;
    break;
  case digest_kind::DIGEST_RIPEMD160:
    ok = RIPEMD160_Final(value, state_of<RIPEMD160_CTX>(context));
    length = RIPEMD160_DIGEST_LENGTH;
    break;
  case digest_kind::DIGEST_SHA1:
    ok = SHA1_Final(value, state_of<SHA_CTX>(context));
    length = SHA_DIGEST_LENGTH;
    break;
  case digest_kind::DIGEST_SHA256:
    ok = SHA256_Final(value, state_of<SHA256_CTX>(context));
    length = SHA256_DIGEST_LENGTH;
    break;
  case digest_kind::DIGEST_SHA512:
    ok = SHA512_Final(value, state_of<SHA512_CTX>(context));
    length = SHA512_DIGEST_LENGTH;
    break;
  case digest_kind::DIGEST_NONE: break;
  }
  context->kind = digest_kind::DIGEST_NONE;
  if (ok != 1) return nullptr;
  char *text = static_cast<char *>(malloc(2 * length + 1));
  if (!text) fatal_no_memory(); // "no digest" would leave it out of the log line
  static constexpr char HEX[] = "0123456789abcdef";
  for (unsigned i = 0; i < length; i++) {
    text[2 * i] = HEX[value[i] >> 4];
    text[2 * i + 1] = HEX[value[i] & 0xf];
  }
  text[2 * length] = '\0';
  return digest_string(text);
}

digest_string digest_of_file(const char *path, ::digest_kind kind) {
  if (kind == digest_kind::DIGEST_NONE) return nullptr;
  unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return nullptr;
  static char buffer[128 * 1024];
  digest_context context;
  digest_init(&context, kind);
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    digest_update(&context, buffer, static_cast<size_t>(n));
  }
  return digest_end(&context);
}
