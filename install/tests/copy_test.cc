// copy_contents and compare_files over real files and pipes, with the
// digest that each computes on the way.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "install.h"
#include "copy.h"
#include "digest.h"
#include "temp_file.h"

namespace {

class Contents : public ::testing::Test {
 protected:
  void TearDown() override { writable_settings() = install_settings{}; }
};

TEST_F(Contents, CompareFiles) {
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

TEST_F(Contents, CompareDifferentSizesReadsNothing) {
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

TEST_F(Contents, CompareKeepsAnEarlierDigest) {
  writable_settings().digest_kind = digest_kind::DIGEST_SHA256;
  temp_file a("same"), b("same");
  digest_string text(strdup("earlier"));
  EXPECT_EQ(compare_files(a.fd, 4, b.fd, 4, &text), 1);
  EXPECT_STREQ(text.get(), "earlier");
}

TEST_F(Contents, LastDifferingByteInALaterChunk) {
  writable_settings().digest_kind = digest_kind::DIGEST_MD5;
  std::string base(3 << 20, 'q');
  std::string other = base;
  other.back() = 'r';
  temp_file a(base), b(other);
  digest_string text;
  EXPECT_EQ(compare_files(a.fd, static_cast<off_t>(base.size()), b.fd, static_cast<off_t>(other.size()), &text), 0);
  EXPECT_FALSE(text);
}

// The sizes come from records taken before the compare, and a file may be
// shorter or longer by the time it is read.  Only contents of exactly the
// recorded size on both sides are identical; the bytes that a short read
// leaves unread must never count as equal.  Before each case a compare of
// the full contents leaves them in the buffer, so a compare that ignored a
// short read would find them there and call the files identical.
TEST_F(Contents, CompareOnlyAsFarAsTheRecordedSize) {
  const std::string full(200 * 1024, 'f'); // longer than one piece of the compare
  const std::string half = full.substr(0, 100 * 1024);
  const off_t full_size = static_cast<off_t>(full.size());
  const struct {
    const char *name;
    const std::string &a, &b;
    off_t recorded; // the size given for both
  } cases[] = {
      {"target shorter than its record", full, half, full_size},
      {"both shorter than their records", half, half, full_size},
      {"source shorter than its record", half, full, full_size},
      {"target longer than its record", half, full, static_cast<off_t>(half.size())},
      {"source longer than its record", full, half, static_cast<off_t>(half.size())},
  };
  writable_settings().digest_kind = digest_kind::DIGEST_SHA256;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    {
      temp_file whole_a(full), whole_b(full);
      digest_string primed;
      ASSERT_EQ(compare_files(whole_a.fd, full_size, whole_b.fd, full_size, &primed), 1);
    }
    temp_file a(c.a), b(c.b);
    digest_string text;
    EXPECT_EQ(compare_files(a.fd, c.recorded, b.fd, c.recorded, &text), 0);
    EXPECT_FALSE(text) << "a digest only for identical contents";
    EXPECT_EQ(lseek(a.fd, 0, SEEK_CUR), 0);
    EXPECT_EQ(lseek(b.fd, 0, SEEK_CUR), 0);
  }
}

// Each way in: a named file with the record its caller took (the kernel
// copy that stops at the recorded size; with a digest, the copy that writes
// from a second thread), the same file without a record, and a pipe.  A
// record that no longer tells the file's size (the file grew, or shrank,
// after it was taken) still gives the whole file.
TEST_F(Contents, CopyEveryWayIn) {
  const std::string contents = std::string(3 << 20, 'z') + "tail";
  enum class way { file_with_record, file, pipe };
  const struct {
    const char *name;
    way from;
    off_t recorded_change; // added to the record's size
  } ways[] = {
      {"file with its record", way::file_with_record, 0},
      {"file that grew after its record", way::file_with_record, -4},
      {"file that shrank after its record", way::file_with_record, 4},
      {"file", way::file, 0},
      {"pipe", way::pipe, 0},
  };
  for (digest_kind kind : {digest_kind::DIGEST_NONE, digest_kind::DIGEST_SHA1}) {
    for (const auto &w : ways) {
      SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + " " + w.name);
      writable_settings().digest_kind = kind;
      temp_file source(contents), target("");
      int fds[2] = {-1, -1};
      int from = source.fd;
      pid_t writer = -1;
      if (w.from == way::pipe) {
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
      struct stat record;
      ASSERT_EQ(fstat(source.fd, &record), 0);
      record.st_size += w.recorded_change;
      digest_string text =
          copy_contents(from, "source", target.fd, target.path, w.from == way::file_with_record ? &record : nullptr);
      if (w.from == way::pipe) {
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

// The writing thread of a digesting copy serves the whole run; a child
// forked after it has run has no such thread and must copy all the same,
// by itself: the writer's lock it inherited is not its to take (nor to
// make anew), and it starts no writer of its own.
TEST_F(Contents, DigestingCopyInAForkedChild) {
  const std::string contents(2 << 20, 'c');
  writable_settings().digest_kind = digest_kind::DIGEST_SHA256;
  temp_file source(contents), first(""), second("");
  struct stat record;
  ASSERT_EQ(fstat(source.fd, &record), 0);
  digest_string text = copy_contents(source.fd, "source", first.fd, first.path, &record);
  ASSERT_TRUE(text);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(60); // a copy that waits for a thread that is not there ends here
    digest_string again = copy_contents(source.fd, "source", second.fd, second.path, &record);
    if (!again || strcmp(again.get(), text.get()) != 0 || second.read_all() != contents) _exit(1);
    struct stat task;
    _exit(stat("/proc/self/task", &task) == 0 && task.st_nlink == 3 ? 0 : 2); // ".", ".." and the one thread
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A write that fails ends the run with the new file's name and the error,
// whichever thread made it.
TEST_F(Contents, FailedWriteEndsTheRun) {
  const std::string contents(2 << 20, 'w');
  for (bool with_record : {true, false}) {
    SCOPED_TRACE(with_record ? "with its record" : "without");
    writable_settings().digest_kind = digest_kind::DIGEST_SHA256;
    temp_file source(contents), target("");
    int read_only = open(target.path, O_RDONLY);
    ASSERT_GE(read_only, 0);
    struct stat record;
    ASSERT_EQ(fstat(source.fd, &record), 0);
    EXPECT_EXIT(copy_contents(source.fd, "source", read_only, "INS@test", with_record ? &record : nullptr),
                testing::ExitedWithCode(EX_OSERR), "^install(_unit_tests)?: INS@test: Bad file descriptor\n$");
    close(read_only);
  }
}

TEST_F(Contents, SparseSourceFromItsStartOrWhereItStands) {
  // 8 MiB with 4 KiB of data at 3 MiB: the copy keeps the holes, and the
  // digest covers the zeros.  A source that stands elsewhere (standard
  // input read in part by the caller) is copied from there.
  const off_t length = 8 << 20, data_at = 3 << 20;
  const std::string data(4096, 'd');
  for (digest_kind kind : {digest_kind::DIGEST_NONE, digest_kind::DIGEST_SHA256}) {
    for (off_t start : {off_t{0}, off_t{1} << 20}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + " from " + std::to_string(start));
      writable_settings().digest_kind = kind;
      temp_file source(""), target(""), dense("");
      ASSERT_EQ(ftruncate(source.fd, length), 0);
      ASSERT_EQ(pwrite(source.fd, data.data(), data.size(), data_at), static_cast<ssize_t>(data.size()));
      struct stat st;
      ASSERT_EQ(fstat(source.fd, &st), 0);
      if (st.st_blocks * 512 >= length) GTEST_SKIP() << "no holes on this file system";
      std::string whole = source.read_all();
      const size_t rest = whole.size() - static_cast<size_t>(start);
      ASSERT_EQ(pwrite(dense.fd, whole.data() + start, rest, 0), static_cast<ssize_t>(rest));
      lseek(source.fd, start, SEEK_SET);
      digest_string text = copy_contents(source.fd, "source", target.fd, target.path);
      EXPECT_EQ(target.read_all(), whole.substr(static_cast<size_t>(start)));
      if (start == 0) {
        ASSERT_EQ(fstat(target.fd, &st), 0);
        EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the holes were filled";
      }
      EXPECT_EQ(static_cast<bool>(text), kind != digest_kind::DIGEST_NONE);
      if (text) {
        EXPECT_STREQ(text.get(), digest_of_file(dense.path, settings.digest_kind).get());
      }
    }
  }
}

} // namespace
