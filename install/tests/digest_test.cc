// Digests, and the copy and comparison that feed them, over real files
// and pipes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "install.h"

namespace {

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

// A temporary file with the given contents, removed at the end of the test.
struct temp_file {
  char path[64];
  int fd;
  explicit temp_file(const std::string &contents) {
    strcpy(path, "/var/tmp/digest_test.XXXXXX");
    fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    lseek(fd, 0, SEEK_SET);
  }
  ~temp_file() {
    close(fd);
    unlink(path);
  }
  std::string read_all() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    while ((n = pread(fd, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }
};

class Digests : public ::testing::Test {
 protected:
  void TearDown() override { writable_settings() = install_settings{}; }
};

TEST_F(Digests, KnownVectorsRunningAndWholeFile) {
  temp_file abc("abc"), empty("");
  for (const vector_case &v : VECTORS) {
    SCOPED_TRACE(static_cast<int>(v.kind));
    writable_settings().digest_kind = v.kind;
    digest_context context;
    digest_init(&context, settings.digest_kind);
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
  writable_settings().digest_kind = digest_kind::DIGEST_SHA1;
  EXPECT_FALSE(digest_of_file("/nonexistent/file", settings.digest_kind));
  EXPECT_FALSE(digest_of_file("/var/tmp", settings.digest_kind)); // a directory cannot be read
}

TEST_F(Digests, CompareFiles) {
  const struct {
    const char *name;
    std::string a, b;
    int identical;
  } cases[] = {
      {"same", "hello world", "hello world", 1},
      {"last byte", "hello world", "hello worle", 0},
      {"empty", "", "", 1},
      {"big same", std::string(5 << 20, 'x'), std::string(5 << 20, 'x'), 1}, // several chunks
  };
  writable_settings().digest_kind = digest_kind::DIGEST_SHA256;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    temp_file a(c.a), b(c.b);
    lseek(a.fd, 3, SEEK_SET);
    digest_string text;
    EXPECT_EQ(compare_files(a.fd, static_cast<off_t>(c.a.size()), b.fd, static_cast<off_t>(c.b.size()), &text),
              c.identical);
    EXPECT_EQ(lseek(a.fd, 0, SEEK_CUR), 0);
    EXPECT_EQ(lseek(b.fd, 0, SEEK_CUR), 0);
    EXPECT_EQ(static_cast<bool>(text), c.identical == 1) << "a digest only for identical contents";
    if (text) {
      EXPECT_STREQ(text.get(), digest_of_file(a.path, settings.digest_kind).get());
    }
  }
}

TEST_F(Digests, CompareDifferentSizesReadsNothing) {
  writable_settings().digest_kind = digest_kind::DIGEST_SHA256;
  temp_file a("abcd"), b("abc");
  lseek(a.fd, 2, SEEK_SET);
  lseek(b.fd, 1, SEEK_SET);
  digest_string text;
  EXPECT_EQ(compare_files(a.fd, 4, b.fd, 3, &text), 0);
  EXPECT_EQ(lseek(a.fd, 0, SEEK_CUR), 2);
  EXPECT_EQ(lseek(b.fd, 0, SEEK_CUR), 1);
  EXPECT_FALSE(text);
}

TEST_F(Digests, CompareKeepsAnEarlierDigest) {
  writable_settings().digest_kind = digest_kind::DIGEST_SHA256;
  temp_file a("same"), b("same");
  digest_string text(strdup("earlier"));
  EXPECT_EQ(compare_files(a.fd, 4, b.fd, 4, &text), 1);
  EXPECT_STREQ(text.get(), "earlier");
}

TEST_F(Digests, LastDifferingByteInALaterChunk) {
  writable_settings().digest_kind = digest_kind::DIGEST_MD5;
  std::string base(3 << 20, 'q');
  std::string other = base;
  other.back() = 'r';
  temp_file a(base), b(other);
  digest_string text;
  EXPECT_EQ(compare_files(a.fd, static_cast<off_t>(base.size()), b.fd, static_cast<off_t>(other.size()), &text), 0);
  EXPECT_FALSE(text);
}

TEST_F(Digests, CopyInKernelAndFromAPipe) {
  const std::string contents = std::string(3 << 20, 'z') + "tail";
  for (digest_kind kind : {digest_kind::DIGEST_NONE, digest_kind::DIGEST_SHA1}) {
    for (bool from_pipe : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + (from_pipe ? " pipe" : " file"));
      writable_settings().digest_kind = kind;
      temp_file source(contents), target("");
      int fds[2] = {-1, -1};
      int from = source.fd;
      pid_t writer = -1;
      if (from_pipe) {
        ASSERT_EQ(pipe(fds), 0);
        writer = fork();
        if (writer == 0) {
          close(fds[0]);
          size_t off = 0;
          while (off < contents.size()) {
            ssize_t n = write(fds[1], contents.data() + off, contents.size() - off);
            if (n <= 0) _exit(1);
            off += static_cast<size_t>(n);
          }
          _exit(0);
        }
        close(fds[1]);
        from = fds[0];
      }
      digest_string text = copy_contents(from, "source", target.fd, target.path);
      if (from_pipe) {
        close(fds[0]);
        int status;
        waitpid(writer, &status, 0);
      }
      EXPECT_EQ(target.read_all(), contents);
      EXPECT_EQ(static_cast<bool>(text), kind != digest_kind::DIGEST_NONE);
      if (text) {
        EXPECT_STREQ(text.get(), digest_of_file(source.path, settings.digest_kind).get());
      }
    }
  }
}

} // namespace
