// The path buffer's one writer, and the fatal report's clean-up: the
// registered temporary goes, the reported error is the one that caused the
// report.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "../errors.h"
#include "../util.h"

namespace {

TEST(path_buffer, format_refuses_what_does_not_fit) {
  struct format_case {
    size_t length;
    bool fits;
  };
  for (const format_case &c : {format_case{0, true}, {1023, true}, {1024, false}, {5000, false}}) {
    SCOPED_TRACE(c.length);
    const std::string text(c.length, 'x');
    path_buffer buffer;
    EXPECT_EQ(buffer.format("%s", text.c_str()), c.fits);
    EXPECT_EQ(std::string(buffer.c_str()), text.substr(0, path_buffer::SIZE - 1)); // cut, never unterminated
  }
}

class fatal_report : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/util-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    temp_.format("%s/INS@temp", dir_.c_str());
    int fd = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  void TearDown() override {
    unlink(temp_.c_str());
    rmdir(dir_.c_str());
  }
  bool temp_exists() const {
    struct stat st;
    return stat(temp_.c_str(), &st) == 0;
  }

  std::string dir_;
  path_buffer temp_;
};

TEST_F(fatal_report, removes_the_registered_temporary_and_reports_the_saved_error) {
  EXPECT_EXIT(
      {
        register_temporary(temp_.c_str());
        errno = ENOSPC;
        fatal(EX_OSERR, "%s", "x/INS@temp");
      },
      ::testing::ExitedWithCode(EX_OSERR), "^[^:]*: x/INS@temp: No space left on device\n$");
  EXPECT_FALSE(temp_exists());
}

TEST_F(fatal_report, each_form_of_the_message) {
  struct report_case {
    const char *name;
    void (*report)();
    int status;
    const char *expected;
  };
  const report_case cases[] = {
      {"fatalx", [] { fatalx(EX_USAGE, "a %s b", "and"); }, EX_USAGE, "^[^:]*: a and b\n$"},
      {"fatalc", [] { fatalc(EX_OSERR, EFTYPE, "%s", "f"); }, EX_OSERR,
       "^[^:]*: f: Inappropriate file type or format\n$"},
  };
  for (const report_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          register_temporary(temp_.c_str());
          c.report();
        },
        ::testing::ExitedWithCode(c.status), c.expected);
    EXPECT_FALSE(temp_exists());
    int fd = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
}

TEST_F(fatal_report, a_forgotten_temporary_stays) {
  // Once renamed into place the name is the installed file's.
  EXPECT_EXIT(
      {
        register_temporary(temp_.c_str());
        forget_temporary();
        fatalx(EX_OSERR, "late");
      },
      ::testing::ExitedWithCode(EX_OSERR), "late");
  EXPECT_TRUE(temp_exists());
}

} // namespace
