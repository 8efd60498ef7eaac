// Digests through libcrypto's EVP interface (it uses the processor's SHA
// instructions).  The kind comes with every call that starts a digest.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "install.h"

namespace {

const EVP_MD *algorithm_of(::digest_kind kind) {
  switch (kind) {
  case digest_kind::DIGEST_MD5: return EVP_md5();
  case digest_kind::DIGEST_RIPEMD160: return EVP_ripemd160();
  case digest_kind::DIGEST_SHA1: return EVP_sha1();
  case digest_kind::DIGEST_SHA256: return EVP_sha256();
  case digest_kind::DIGEST_SHA512: return EVP_sha512();
  case digest_kind::DIGEST_NONE: break;
  }
  return nullptr;
}

void drop(digest_context *context) {
  EVP_MD_CTX_free(context->ctx);
  context->ctx = nullptr;
}

} // namespace

digest_context::~digest_context() { EVP_MD_CTX_free(ctx); }

void digest_init(digest_context *context, ::digest_kind kind) {
  drop(context);
  const EVP_MD *md = algorithm_of(kind);
  if (!md) return;
  // The built-in digests need no configuration file; not reading the
  // system's saves its parsing and about half a MiB of heap.
  static const bool initialised = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
  (void)initialised;
  context->ctx = EVP_MD_CTX_new();
  if (context->ctx && EVP_DigestInit_ex(context->ctx, md, nullptr) != 1) drop(context);
}

void digest_update(digest_context *context, const void *data, size_t length) {
  if (context->ctx && EVP_DigestUpdate(context->ctx, data, length) != 1) drop(context);
}

digest_string digest_end(digest_context *context) {
  if (!context->ctx) return nullptr;
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  int ok = EVP_DigestFinal_ex(context->ctx, value, &length);
  drop(context);
  if (ok != 1) return nullptr;
  char *text = static_cast<char *>(malloc(2 * length + 1));
  if (!text) return nullptr;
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
