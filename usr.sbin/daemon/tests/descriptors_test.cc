// The descriptor layer: the closing helper and the platform's descriptor
// operations, on real pipes, sockets, directories and processes.
#include "descriptors.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(CloseIfOpen, ClosesSetsMinusOneAndKeepsErrno) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int stale = fds[1];
  close(stale); // a number that close refuses with EBADF
  struct row {
    const char *what;
    int fd;
    bool was_open;
  };
  const row rows[] = {
      {"an open descriptor", fds[0], true},
      {"a number that is no longer open", stale, false},
      {"-1", -1, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    int fd = r.fd;
    errno = ENOSPC;
    close_if_open(&fd);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, ENOSPC);
    if (r.was_open) {
      EXPECT_FALSE(is_open(r.fd));
    }
  }
}

TEST(ReadableBytes, WhatThePipeHoldsAndZeroWhenUnknown) {
  for (std::size_t held : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{65536}}) {
    SCOPED_TRACE(held);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    std::string bytes(held, 'x');
    if (held > 0) {
      ASSERT_EQ(write(fds[1], bytes.data(), held), static_cast<ssize_t>(held));
    }
    EXPECT_EQ(readable_bytes(fds[0]), held);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(readable_bytes(fds[0]), 0u); // closed: cannot be told
  }
}

// A twin writes to the same pipe or terminal as the original without
// blocking, and leaves the original's description blocking; a regular file
// or a socket has none (the file would get an offset of its own).
TEST(OpenNonblockingTwin, PipesAndTerminalsButNotFilesOrSockets) {
  scratch_dir scratch;
  int pipe_fds[2], socket_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, socket_fds), 0);
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  int file = open(scratch.at("file").c_str(), O_WRONLY | O_CREAT, 0600);
  struct row {
    const char *what;
    int fd;
    int reader; // where the twin's bytes arrive; -1: no twin
  };
  const row rows[] = {
      {"a pipe", pipe_fds[1], pipe_fds[0]},
      {"a terminal", terminal, master},
      {"a regular file", file, -1},
      {"a socket", socket_fds[0], -1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    int twin = open_nonblocking_twin(r.fd);
    if (r.reader < 0) {
      EXPECT_EQ(twin, -1);
      continue;
    }
    ASSERT_GE(twin, 0);
    EXPECT_TRUE(fcntl(twin, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(twin, F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(fcntl(r.fd, F_GETFL) & O_NONBLOCK);
    ASSERT_EQ(write(twin, "x", 1), 1);
    char got = 0;
    EXPECT_EQ(read(r.reader, &got, 1), 1);
    EXPECT_EQ(got, 'x');
    close(twin);
  }
  for (int fd : {pipe_fds[0], pipe_fds[1], socket_fds[0], socket_fds[1], master, terminal, file}) close(fd);
}

TEST(OpenDirectoryHandle, ADirectoryForAtCallsAndTheErrorsOfOtherPaths) {
  scratch_dir scratch;
  std::string file = scratch.at("file");
  close(open(file.c_str(), O_WRONLY | O_CREAT, 0600));
  struct row {
    std::string path;
    int error; // 0: a handle
  };
  const row rows[] = {
      {scratch.path(), 0},
      {file, ENOTDIR},
      {scratch.at("missing"), ENOENT},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.path);
    errno = 0;
    int dir = open_directory_handle(r.path.c_str());
    if (r.error != 0) {
      EXPECT_EQ(dir, -1);
      EXPECT_EQ(errno, r.error);
      continue;
    }
    ASSERT_GE(dir, 0);
    EXPECT_TRUE(fcntl(dir, F_GETFD) & FD_CLOEXEC);
    int made = openat(dir, "made", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(made, 0);
    EXPECT_EQ(access(scratch.at("made").c_str(), F_OK), 0);
    close(made);
    close(dir);
  }
}

// What a file holds, or "(none)" when it cannot be read.
std::string contents(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(none)";
  char text[256];
  ssize_t n = read(fd, text, sizeof text);
  close(fd);
  return n < 0 ? "(none)" : std::string(text, static_cast<std::size_t>(n));
}

TEST(OpenFollowingTrustedLinks, OnlyLinksOfRootOrOursAreFollowed) {
  scratch_dir scratch;
  ASSERT_EQ(mkdir(scratch.at("sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(scratch.at("other").c_str(), 0755), 0);
  int victim = open(scratch.at("victim").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(victim, 0);
  close(victim);
  // Ours: relative texts are read from the link's own directory.
  ASSERT_EQ(symlink("../victim", scratch.at("sub/ours").c_str()), 0);
  ASSERT_EQ(symlink("sub/ours", scratch.at("chain").c_str()), 0);
  ASSERT_EQ(symlink("new", scratch.at("sub/dangling").c_str()), 0);
  ASSERT_EQ(symlink("loop", scratch.at("loop").c_str()), 0);
  // Someone else's, also at the end of a chain of ours.
  ASSERT_EQ(symlink(scratch.at("victim").c_str(), scratch.at("other/theirs").c_str()), 0);
  ASSERT_EQ(symlink("other/theirs", scratch.at("to-theirs").c_str()), 0);
  bool can_give_away = lchown(scratch.at("other/theirs").c_str(), 65534, 65534) == 0;
  struct row {
    const char *path;
    int error;           // 0: opened
    const char *created; // what the write creates or appends to
  };
  const row rows[] = {
      {"plain", 0, "plain"},
      {"sub/ours", 0, "victim"},
      {"chain", 0, "victim"},
      {"sub/dangling", 0, "sub/new"},
      {"loop", ELOOP, nullptr},
      {"missing/file", ENOENT, nullptr},
      {"other/theirs", EACCES, nullptr},
      {"to-theirs", EACCES, nullptr},
  };
  int dir = open_directory_handle(scratch.path().c_str());
  ASSERT_GE(dir, 0);
  for (const row &r : rows) {
    SCOPED_TRACE(r.path);
    if (r.error == EACCES && !can_give_away) continue; // needs CAP_CHOWN
    errno = 0;
    std::string before = r.created != nullptr ? contents(scratch.at(r.created)) : "";
    std::string victim_before = contents(scratch.at("victim"));
    int fd = open_following_trusted_links(dir, r.path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (r.error != 0) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, r.error);
      EXPECT_EQ(contents(scratch.at("victim")), victim_before);
      continue;
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "x", 1), 1);
    close(fd);
    EXPECT_EQ(contents(scratch.at(r.created)), (before == "(none)" ? "" : before) + "x");
  }
  // A link to one of our descriptors, as /dev/stdout is, leads to what only
  // the kernel can name: a pipe.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(symlink(("/proc/self/fd/" + std::to_string(ends[1])).c_str(), scratch.at("to-pipe").c_str()), 0);
  int to_pipe = open_following_trusted_links(dir, "to-pipe", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(to_pipe, 0);
  EXPECT_EQ(write(to_pipe, "p", 1), 1);
  char got = 0;
  EXPECT_EQ(read(ends[0], &got, 1), 1);
  EXPECT_EQ(got, 'p');
  close(to_pipe);
  close(ends[0]);
  close(ends[1]);
  close(dir);
  // Through the working directory as well.
  int fd = open_following_trusted_links(AT_FDCWD, scratch.at("chain").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  close(fd);
  if (!can_give_away) GTEST_SKIP() << "cannot give a link away (no CAP_CHOWN): someone else's links untried";
}

// In a child, since everything above standard error goes: `opened`
// descriptors are opened, all but the one at keep_index (-1: none) closed,
// and the exit status has a bit set for each that is still open.
std::vector<bool> open_after_closing(int opened, int keep_index) {
  pid_t pid = fork();
  if (pid == 0) {
    int fds[8];
    for (int i = 0; i < opened; i++) fds[i] = open("/dev/null", O_RDONLY);
    close_descriptors_above_stderr(keep_index < 0 ? -1 : fds[keep_index]);
    int still = 0;
    for (int i = 0; i < opened; i++)
      if (is_open(fds[i])) still |= 1 << i;
    _exit(still);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return {};
  std::vector<bool> still;
  for (int i = 0; i < opened; i++) still.push_back((WEXITSTATUS(status) >> i) & 1);
  return still;
}

TEST(CloseDescriptorsAboveStderr, EveryOneButTheKeptOne) {
  constexpr int OPENED = 5;
  for (int keep_index : {-1, 0, 2, OPENED - 1}) {
    SCOPED_TRACE(keep_index);
    std::vector<bool> want(OPENED, false);
    if (keep_index >= 0) want[static_cast<size_t>(keep_index)] = true;
    EXPECT_EQ(open_after_closing(OPENED, keep_index), want);
  }
}

TEST(WriteWithoutWaiting, AFullPipeIsEagainAndItsDescriptionStaysBlocking) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  char block[4096] = {};
  std::size_t written = 0;
  ssize_t n;
  while ((n = write_without_waiting(ends[1], block, sizeof block)) > 0) written += static_cast<std::size_t>(n);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_GT(written, 0u);
  EXPECT_EQ(fcntl(ends[1], F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(read(ends[0], block, 1), 1);
  close(ends[0]);
  close(ends[1]);
}

TEST(SendWithoutBlocking, AFullSocketAndAGonePeerAreErrorsNotWaitsOrSignals) {
  // SIGPIPE keeps its default here: a send that raised it would end the test.
  int full[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, full), 0);
  char datagram[512] = {};
  ssize_t n;
  while ((n = send_without_blocking(full[0], datagram, sizeof datagram)) > 0) {}
  EXPECT_EQ(n, -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
  close(full[0]);
  close(full[1]);

  int gone[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, gone), 0);
  close(gone[1]);
  EXPECT_EQ(send_without_blocking(gone[0], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(gone[0]);
}

} // namespace
