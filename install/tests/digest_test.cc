// Digests: the running digest and the digest of a named file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "install.h"
#include "digest.h"
#include "temp_file.h"

namespace {

// Checks the digest code two ways against fixed hex texts: fed in pieces through digest_init,
// digest_update and digest_end, and computed from a named file by digest_of_file. Both tests
// choose the algorithm through the global settings, which the fixture puts back after each test. A
// table row holds the expected digests of "abc" and of empty input for one algorithm, so a single
// loop covers the whole table.
struct vector_case {
  digest_kind kind;
  const char *abc;
  const char *empty;
};

const vector_case VECTORS[] = {
    {digest_kind::DIGEST_MD5, "900150983cd24fb0d6963f7d28e17f72", "d41d8cd98f00b204e9800998ecf8427e"},
    {digest_kind::DIGEST_RIPEMD160, "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc",
     "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
    {digest_kind::DIGEST_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {digest_kind::DIGEST_SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {digest_kind::DIGEST_SHA512,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2"
     "a9ac94fa54ca49f",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a"
     "538327af927da3e"},
};

class Digests : public ::testing::Test {
 protected:
  // The settings belong to the whole test process: a kind left set would reach the tests that run
  // after this one.
  void TearDown() override { writable_settings() = install_settings{}; }
};

TEST_F(Digests, KnownVectorsRunningAndWholeFile) {
  temp_file abc("abc"), empty("");
  for (const vector_case &v : VECTORS) {
    SCOPED_TRACE(static_cast<int>(v.kind));
    writable_settings().digest_kind = v.kind;
    digest_context context;
    digest_init(&context, settings.digest_kind);
    // Split as "a" and "bc" so that the context has to carry its state from one update to the
    // next; the text must equal that of the file holding "abc".
    digest_update(&context, "a", 1);
    digest_update(&context, "bc", 2);
    digest_string running = digest_end(&context);
    ASSERT_TRUE(running);
    EXPECT_STREQ(running.get(), v.abc);
    digest_string whole = digest_of_file(abc.path, settings.digest_kind);
    ASSERT_TRUE(whole);
    EXPECT_STREQ(whole.get(), v.abc);
    digest_string none = digest_of_file(empty.path, settings.digest_kind);
    ASSERT_TRUE(none);
    EXPECT_STREQ(none.get(), v.empty);
  }
}

TEST_F(Digests, NoneAndUnreadableGiveNoText) {
  temp_file abc("abc");
  writable_settings().digest_kind = digest_kind::DIGEST_NONE;
  digest_context context;
  digest_init(&context, settings.digest_kind);
  digest_update(&context, "abc", 3);
  EXPECT_FALSE(digest_end(&context));
  EXPECT_FALSE(digest_of_file(abc.path, settings.digest_kind));
  // A real kind, so that the missing texts below can come only from the unreadable paths.
  writable_settings().digest_kind = digest_kind::DIGEST_SHA1;
  EXPECT_FALSE(digest_of_file("/nonexistent/file", settings.digest_kind));
  EXPECT_FALSE(digest_of_file("/var/tmp", settings.digest_kind)); // a directory cannot be read
}

} // namespace
