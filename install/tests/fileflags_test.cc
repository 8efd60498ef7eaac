// Flag words and the Linux inode-flag layer on a real file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>

#include "fileflags.h"
#include "scratch_dir.h"

namespace {

// Checks the parsing of flag words and their mapping onto Linux inode flags. The table test works
// on text alone; the FileFlags tests create a real file, set flags through fchflags or chflags and
// look at the result through status records or the raw ioctl. They skip where the file system has
// no inode flags, and the round trip also skips where the privilege to set immutable or append is
// missing. The last test covers objects that carry no flags and a path that does not exist.
TEST(FlagWords, SetClearAndReportTheBadWord) {
  const struct {
    const char *text;
    int result;
    unsigned long set;
    unsigned long clear;
    const char *bad;
  } cases[] = {
      {"uchg", 0, UF_IMMUTABLE, 0, nullptr},
      {"schg,sappnd", 0, SF_IMMUTABLE | SF_APPEND, 0, nullptr},
      {"nodump", 0, UF_NODUMP, 0, nullptr},
      {"dump", 0, 0, UF_NODUMP, nullptr},
      {"nouchg", 0, 0, UF_IMMUTABLE, nullptr},
      {"uappend, simmutable", 0, UF_APPEND | SF_IMMUTABLE, 0, nullptr},
      {"arch,hidden", 0, SF_ARCHIVED | UF_HIDDEN, 0, nullptr},
      {"", 0, 0, 0, nullptr},
      {"uchg,bogus,nodump", -1, 0, 0, "bogus"},
      {"immutable", -1, 0, 0, "immutable"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    char *p = text.data();
    unsigned long set = 0, clear = 0;
    EXPECT_EQ(strtofflags(&p, &set, &clear), c.result);
    EXPECT_EQ(text, c.text) << "the caller's text must stay whole";
    if (c.result == 0) {
      EXPECT_EQ(set, c.set);
      EXPECT_EQ(clear, c.clear);
    } else {
      // The bad word must end in a NUL at p while the caller's text still reads
      // "uchg,bogus,nodump", so p cannot point into that text after a failure.
      EXPECT_STREQ(p, c.bad);
    }
  }
}

class FileFlags : public ::testing::Test {
 protected:
  // A skip or a fatal failure here keeps the test body from running, but TearDown still runs.
  void SetUp() override {
    path = dir.at("file");
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    int flags = 0; // the kernel reads and writes an int
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no inode flags on /var/tmp";
  }
  void TearDown() override {
    // Still -1 when the open in SetUp failed.
    if (fd >= 0) {
      std::ignore = fchflags(fd, 0); // without immutable or append, the file can be removed
      close(fd);
    }
  }
  scratch_dir dir{"/var/tmp"}; // /tmp may have no inode flags
  std::string path;
  int fd = -1;
};

TEST_F(FileFlags, RoundTripThroughStatRecords) {
  const struct {
    unsigned long set;
    // Differs from set where Linux has fewer flags: it knows one immutable flag, so UF_IMMUTABLE
    // comes back as SF_IMMUTABLE.
    unsigned long read_back;
  } cases[] = {
      {UF_NODUMP, UF_NODUMP},
      {UF_IMMUTABLE, SF_IMMUTABLE},
      {SF_APPEND | UF_NODUMP, SF_APPEND | UF_NODUMP},
      {0, 0},
  };
  // The rows share one file, so each also checks that fchflags replaces the earlier flags: the
  // append row must read back without the immutable flag set before it.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.set);
    if (fchflags(fd, c.set) != 0) {
      if (errno == EPERM) GTEST_SKIP() << "no CAP_LINUX_IMMUTABLE";
      FAIL() << strerror(errno);
    }
    file_status by_fd, by_path;
    ASSERT_EQ(fstat_file(fd, &by_fd), 0);
    ASSERT_EQ(lstat_file(path.c_str(), &by_path), 0);
    EXPECT_EQ(by_fd.st_flags, c.read_back);
    EXPECT_EQ(by_path.st_flags, c.read_back);
    EXPECT_TRUE(S_ISREG(by_fd.st.st_mode));
  }
}

TEST_F(FileFlags, KeepsOtherInodeFlags) {
  int before = 0, after = 0;
  // Read past the layer under test, since a status record shows only the flags that the layer
  // translates.
  ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &before), 0);
  ASSERT_EQ(fchflags(fd, UF_NODUMP), 0);
  ASSERT_EQ(fchflags(fd, 0), 0);
  ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &after), 0);
  EXPECT_EQ(before, after); // e.g. ext4's extents flag survives
}

TEST_F(FileFlags, WordsWithoutLinuxFlagAreNotSupported) {
  errno = 0;
  EXPECT_EQ(fchflags(fd, SF_ARCHIVED), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  // One word without a Linux flag refuses the request, even though UF_NODUMP beside it has one.
  EXPECT_EQ(chflags(path.c_str(), UF_HIDDEN | UF_NODUMP), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
}

TEST(FileStatus, LinksAndDevicesHaveNoFlags) {
  file_status st;
  ASSERT_EQ(stat_file("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st.st_mode));
  EXPECT_EQ(st.st_flags, 0u);
  // lstat_file describes the link itself, and the missing flags count as 0, not as an error.
  EXPECT_EQ(lstat_file("/proc/self", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st.st_mode));
  EXPECT_EQ(st.st_flags, 0u);
  EXPECT_EQ(stat_file("/nonexistent/x", &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

} // namespace
