// The pidfile layer against real files in a scratch directory: the text it
// reads, the lock it reports, and the removal that spares a newer file.
#include "pidfile.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

namespace {

TEST(PidfileText, DigitsWithOptionalNewline) {
  struct row {
    const char *text;
    bool valid;
    pid_t pid;
  };
  const row rows[] = {
      {"1234", true, 1234},     {"1234\n", true, 1234},    {"1", true, 1},    {"2147483647\n", true, 2147483647},
      {"", false, 0},           {"\n", false, 0},          {"0\n", false, 0}, {"1234\n\n", false, 0},
      {" 1234", false, 0},      {"12 34", false, 0},       {"-5", false, 0},  {"1234x", false, 0},
      {"2147483648", false, 0}, {"99999999999", false, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    pid_t pid = 0;
    EXPECT_EQ(parse_pidfile_text(r.text, &pid), r.valid);
    if (r.valid) {
      EXPECT_EQ(pid, r.pid);
    }
  }
}

class PidfileFiles : public ::testing::Test {
 protected:
  std::string contents(const std::string &name) const {
    FILE *f = fopen(name.c_str(), "r");
    if (f == nullptr) return "(none)";
    char text[64] = {};
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    return std::string(text, n);
  }
  scratch_dir scratch;
  std::string dir = scratch.path(), path = scratch.at("x.pid");
};

TEST_F(PidfileFiles, WritesPidAndNewlineAndReportsTheHolder) {
  pid_t other = 0;
  pidfile_handle *held = pidfile_acquire(path.c_str(), 0600, &other);
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(pidfile_write_pid(held));
  EXPECT_EQ(contents(path), std::to_string(getpid()) + "\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A second open file description meets the lock, also in this process.
  errno = 0;
  EXPECT_EQ(pidfile_acquire(path.c_str(), 0600, &other), nullptr);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(other, getpid());
  EXPECT_EQ(contents(path), std::to_string(getpid()) + "\n"); // the refused open empties nothing

  pidfile_release(held);
  EXPECT_EQ(contents(path), "(none)");
}

TEST_F(PidfileFiles, RemovesOnlyTheFileItLocked) {
  pid_t other = 0;
  pidfile_handle *old = pidfile_acquire(path.c_str(), 0600, &other);
  ASSERT_NE(old, nullptr);
  ASSERT_EQ(unlink(path.c_str()), 0);
  pidfile_handle *newer = pidfile_acquire(path.c_str(), 0600, &other);
  ASSERT_NE(newer, nullptr);
  ASSERT_TRUE(pidfile_write_pid(newer));
  pidfile_release(old);
  EXPECT_EQ(contents(path), std::to_string(getpid()) + "\n");
  pidfile_release(newer);
  EXPECT_EQ(contents(path), "(none)");
}

// Two instances that start and end in turn under one name.  An ending one
// removes the name, then lets go of its lock; a start that opened the file
// just before may take that lock on a file that no name leads to any more,
// and a third instance would run beside it.  Each lock taken must be on the
// file that the name leads to.
TEST_F(PidfileFiles, LockIsAlwaysOnTheFileTheNameLeadsTo) {
  std::atomic<bool> done = false;
  std::atomic<int> stale = 0;
  auto start_and_end = [&](int rounds) {
    for (int i = 0; i < rounds && !done; i++) {
      pid_t other = 0;
      pidfile_handle *handle = pidfile_acquire(path.c_str(), 0600, &other);
      if (handle == nullptr) continue;
      struct stat named, locked;
      if (stat(path.c_str(), &named) != 0 || fstat(pidfile_fd(handle), &locked) != 0 || named.st_ino != locked.st_ino ||
          named.st_dev != locked.st_dev)
        stale++;
      pidfile_release(handle);
    }
  };
  std::thread other_instance(start_and_end, 1 << 30);
  start_and_end(100000);
  done = true;
  other_instance.join();
  EXPECT_EQ(stale, 0);
}

// The pidfile's directory may be the service account's (/run/svc), while the
// pidfile is taken by root: a link that account puts there under the
// pidfile's name must not make us empty and write a file of its choice.
// Root's and our own links are followed as before.
TEST_F(PidfileFiles, AnotherAccountsLinkAtTheNameIsRefused) {
  std::string victim = scratch.at("victim"), ours = scratch.at("ours.pid");
  FILE *f = fopen(victim.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("precious\n", f);
  fclose(f);
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  if (lchown(path.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give a link away (no CAP_CHOWN)";
  pid_t other = 0;
  errno = 0;
  EXPECT_EQ(pidfile_acquire(path.c_str(), 0600, &other), nullptr);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(contents(victim), "precious\n");

  ASSERT_EQ(symlink("target.pid", ours.c_str()), 0);
  pidfile_handle *handle = pidfile_acquire(ours.c_str(), 0600, &other);
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(pidfile_write_pid(handle));
  EXPECT_EQ(contents(scratch.at("target.pid")), std::to_string(getpid()) + "\n");
  pidfile_release(handle);
}

TEST_F(PidfileFiles, RelativePathRemovedAfterChdir) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  pid_t other = 0;
  pidfile_handle *handle = pidfile_acquire("x.pid", 0600, &other);
  ASSERT_EQ(chdir("/"), 0);
  ASSERT_NE(handle, nullptr);
  pidfile_release(handle);
  EXPECT_EQ(contents(path), "(none)");
  ASSERT_EQ(chdir(cwd), 0);
}

} // namespace
