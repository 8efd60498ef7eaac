// The fatal report's clean-up: the registered temporary goes, the reported
// error is the one that caused the report.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "../errors.h"
#include "../cleanup.h"

namespace {

class FatalReport : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/util-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(temp_.format("%s/INS@temp", dir_.c_str()));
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

TEST_F(FatalReport, RemovesTheRegisteredTemporaryAndReportsTheSavedError) {
  EXPECT_EXIT(
      {
        register_temporary(temp_.c_str());
        errno = ENOSPC;
        fatal(EX_OSERR, "%s", "x/INS@temp");
      },
      ::testing::ExitedWithCode(EX_OSERR), "^[^:]*: x/INS@temp: No space left on device\n$");
  EXPECT_FALSE(temp_exists());
}

TEST_F(FatalReport, EachFormOfTheMessage) {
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

TEST_F(FatalReport, AForgottenTemporaryStays) {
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

// A strip program at work in a private directory: the directory, the
// temporary inside it, a file of the program's own beside it, and the
// program itself (a sleep) whose pid the dying process leaves in a file.
class RegisteredWork : public FatalReport {
 protected:
  void SetUp() override {
    FatalReport::SetUp();
    private_dir_ = dir_ + "/private";
    inner_temp_ = private_dir_ + "/INS@inner";
    pid_file_ = dir_ + "/pid";
  }
  void TearDown() override {
    unlink(inner_temp_.c_str());
    unlink((private_dir_ + "/st12345").c_str());
    rmdir(private_dir_.c_str());
    unlink(pid_file_.c_str());
    FatalReport::TearDown();
  }

  // In the dying process: makes and registers everything.
  void start_work() const {
    if (mkdir(private_dir_.c_str(), 0700) != 0) _exit(90);
    for (const std::string &name : {inner_temp_, private_dir_ + "/st12345"}) {
      int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0) _exit(91);
      close(fd);
    }
    pid_t pid = fork();
    if (pid == 0) {
      close_range(3, ~0U, 0); // the death test waits for the end of its pipe
      execlp("sleep", "sleep", "30", static_cast<char *>(nullptr));
      _exit(127);
    }
    FILE *f = fopen(pid_file_.c_str(), "w");
    fprintf(f, "%d\n", static_cast<int>(pid));
    fclose(f);
    register_child(pid);
    register_temporary(inner_temp_.c_str());
    // The handle stays open in the dying process: what a signal removes
    // goes through it.
    register_temporary_directory(private_dir_.c_str(), open(private_dir_.c_str(), O_PATH | O_DIRECTORY));
  }

  // The sleep was ended (and waited for, so no zombie stays either).
  bool child_gone() const {
    int pid = 0;
    std::ifstream(pid_file_) >> pid;
    if (pid <= 0) return false;
    for (int i = 0; i < 500; i++) {
      if (kill(pid, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string private_dir_, inner_temp_, pid_file_;
};

TEST_F(RegisteredWork, AReportOrASignalEndsTheChildAndRemovesTemporaryAndDirectory) {
  struct ending_case {
    const char *name;
    void (*end)();
    bool by_signal;
    int number; // the status or the signal
  };
  const ending_case cases[] = {
      {"fatal report", [] { fatalx(EX_OSERR, "failed"); }, false, EX_OSERR},
      {"SIGTERM", [] { raise(SIGTERM); }, true, SIGTERM},
      {"SIGINT", [] { raise(SIGINT); }, true, SIGINT},
      {"SIGHUP", [] { raise(SIGHUP); }, true, SIGHUP},
  };
  for (const ending_case &c : cases) {
    SCOPED_TRACE(c.name);
    auto statement = [&] {
      catch_signals();
      start_work();
      register_temporary(temp_.c_str()); // the last registration counts
      c.end();
      _exit(99); // a signal that did not end the run
    };
    if (c.by_signal)
      EXPECT_EXIT(statement(), ::testing::KilledBySignal(c.number), "");
    else
      EXPECT_EXIT(statement(), ::testing::ExitedWithCode(c.number), "failed");
    EXPECT_TRUE(child_gone());
    struct stat st;
    EXPECT_NE(stat(private_dir_.c_str(), &st), 0) << "the private directory stays";
    EXPECT_FALSE(temp_exists());
    int fd = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
}

TEST_F(RegisteredWork, NothingUnregisteredIsTouched) {
  EXPECT_EXIT(
      {
        catch_signals();
        start_work();
        register_temporary_directory(nullptr, -1);
        forget_temporary();
        register_child(0);
        raise(SIGTERM);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  struct stat st;
  EXPECT_EQ(stat(inner_temp_.c_str(), &st), 0);
  int pid = 0;
  std::ifstream(pid_file_) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(kill(pid, SIGKILL), 0) << "the unregistered child was ended";
}

} // namespace
