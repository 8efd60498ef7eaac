// The output relay over a real pipe: how the stream is cut into pieces, what
// each destination receives, write failures and reopening the output file.
#include "daemon.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

int readable_bytes_in(int fd) {
  int held = 0;
  return ioctl(fd, FIONREAD, &held) == 0 ? held : 0;
}

std::string read_all(int fd) {
  std::string text;
  char chunk[8192];
  ssize_t n;
  while ((n = pread(fd, chunk, sizeof chunk, static_cast<off_t>(text.size()))) > 0)
    text.append(chunk, static_cast<size_t>(n));
  return text;
}

// The child's pipe, fed by the test, with a read end that does not block
// as the supervisor's does.  Each write is followed by the relay of a read
// event (relay_pending) until the pipe is empty, so that every write arrives
// in reads of its own; finish() closes the write end and relays to the end
// of stream.  Both then take the outcome of the output file's writes
// (relay_settle_file), as the supervisor's next write would.
struct child_pipe {
  int fd[2] = {-1, -1};
  child_pipe() {
    EXPECT_EQ(pipe(fd), 0);
    EXPECT_EQ(fcntl(fd[0], F_SETFL, O_NONBLOCK), 0);
  }
  ~child_pipe() {
    for (int d : fd)
      if (d >= 0) close(d);
  }
  void feed(const std::string &bytes, run_state *state) {
    ASSERT_EQ(write(fd[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    for (int held = 1; ioctl(fd[0], FIONREAD, &held) == 0 && held > 0;) ASSERT_TRUE(relay_pending(fd[0], state));
    relay_settle_file(state);
  }
  void finish(run_state *state) {
    close(fd[1]);
    fd[1] = -1;
    int calls = 0;
    while (relay_pending(fd[0], state)) ASSERT_LT(++calls, 100);
    relay_settle_file(state);
  }
};

// A standard descriptor pointed at a datagram socket.  Every piece that the
// relay prints on unbuffered standard output is one datagram, so piece
// boundaries can be seen; a socket is also free of the file size limit.
struct captured_output {
  int target;
  int saved = -1;
  int sock[2] = {-1, -1};
  explicit captured_output(int fd = 1) : target(fd) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sock), 0);
    fflush(stdout);
    setvbuf(stdout, nullptr, _IONBF, 0);
    saved = dup(target);
    dup2(sock[0], target);
  }
  ~captured_output() {
    restore();
    close(sock[0]);
    close(sock[1]);
  }
  void restore() {
    if (saved >= 0) {
      dup2(saved, target);
      close(saved);
      saved = -1;
    }
  }
  std::vector<std::string> pieces() const {
    std::vector<std::string> got;
    static char datagram[LBUF_SIZE * 2];
    ssize_t n;
    while ((n = recv(sock[1], datagram, sizeof datagram, MSG_DONTWAIT)) >= 0)
      got.emplace_back(datagram, static_cast<size_t>(n));
    return got;
  }
  // Ends the capture (so that test failures are printed again) and gives
  // the pieces printed so far.
  std::vector<std::string> stop() {
    restore();
    return pieces();
  }
  std::string text() {
    std::string all;
    for (const std::string &piece : stop()) all += piece;
    return all;
  }
};

struct cutting_case {
  const char *name;
  std::vector<std::string> writes;
  std::vector<std::string> pieces; // as printed on standard output
};

const std::string line_4094 = std::string(4094, 'a');
const std::string line_4095 = std::string(4095, 'b');
const std::string line_10000 = std::string(10000, 'c');

const cutting_case cutting_cases[] = {
    {"several lines in one read", {"one\ntwo\n\nthree\n"}, {"one\n", "two\n", "\n", "three\n"}},
    {"a line across reads", {"par", "tial\nnext"}, {"partial\n", "next"}},
    {"last line without a newline", {"end"}, {"end"}},
    {"4094 bytes and the newline go out whole", {line_4094 + "\n"}, {line_4094 + "\n"}},
    {"4095 bytes and the newline are cut before the newline", {line_4095 + "\n"}, {line_4095, "\n"}},
    {"a long line is cut every 4095 bytes",
     {line_10000.substr(0, 3000), line_10000.substr(3000) + "\n"},
     {std::string(4095, 'c'), std::string(4095, 'c'), std::string(1810, 'c') + "\n"}},
    {"a NUL byte ends the printed text of its piece", {"ab\0cd\nef\n"s}, {"ab", "ef\n"}},
    {"nothing at all", {}, {}},
};

TEST(Relay, CutsTheStreamIntoPiecesForStandardOutput) {
  for (const cutting_case &c : cutting_cases) {
    SCOPED_TRACE(c.name);
    run_state state;
    captured_output out;
    child_pipe child;
    for (const std::string &w : c.writes) child.feed(w, &state);
    child.finish(&state);
    EXPECT_EQ(out.stop(), c.pieces);
  }
}

TEST(Relay, OutputFileGetsEveryByteAndStandardOutputNothing) {
  scratch_dir dir;
  for (const cutting_case &c : cutting_cases) {
    SCOPED_TRACE(c.name);
    run_state state;
    std::string path = dir.at("out");
    unlink(path.c_str());
    state.output_file_fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(state.output_file_fd, 0);
    captured_output out;
    child_pipe child;
    std::string all;
    for (const std::string &w : c.writes) {
      child.feed(w, &state);
      all += w;
    }
    child.finish(&state);
    EXPECT_TRUE(out.stop().empty());
    EXPECT_EQ(read_all(state.output_file_fd), all);
    close(state.output_file_fd);
  }
}

TEST(Relay, CloseFdsWithoutLogOrFileDropsTheOutput) {
  run_state state;
  state.keep_std_fds = 0;
  captured_output out;
  child_pipe child;
  child.feed("dropped\n", &state);
  child.finish(&state);
  EXPECT_TRUE(out.stop().empty());
}

// Warnings name the failure once for every piece that the failed write
// carried; what was written before the failure stays.
// The warnings as err(3) prints them: every line after the program's name.
std::string with_program_name(const std::string &lines) {
  std::string all;
  for (size_t start = 0; start < lines.size();) {
    size_t end = lines.find('\n', start) + 1;
    all += std::string(program_invocation_short_name) + ": " + lines.substr(start, end - start);
    start = end;
  }
  return all;
}

struct write_failure_case {
  const char *name;
  rlim_t file_size_limit; // RLIM_INFINITY: the output file is /dev/full
  std::string input;
  std::string file;     // what the file holds afterwards
  std::string warnings; // each line after the program name and ": "
  std::string then;     // relayed once the limit is lifted
  std::string file_then;
  bool reopen; // SIGHUP's reopen of the same path before `then`
};

const write_failure_case write_failure_cases[] = {
    {"a full device: each piece warns", RLIM_INFINITY, "a\nb\nrest", "",
     "write: No space left on device\n"
     "write: No space left on device\n"
     "write: No space left on device\n",
     "", "", false},
    {"a short write is completed up to the failure", 10, "0123456\nabcdef\n", "0123456\nab", "write: File too large\n",
     // Once there is room again, the torn line is ended before the next.
     "next\n", "0123456\nab\nnext\n", false},
    {"a reopen of the same file still ends the torn line", 10, "0123456\nabcdef\n", "0123456\nab",
     "write: File too large\n", "next\n", "0123456\nab\nnext\n", true},
    {"a line cut between its pieces is ended too", 4095 + 5, std::string(5000, 'p') + "\nlost\n",
     std::string(4095 + 5, 'p'), "write: File too large\nwrite: File too large\n", "next\n",
     std::string(4095 + 5, 'p') + "\nnext\n", false},
    {"a line that was not cut gets no newline", 8, "0123456\nabcdef\n", "0123456\n", "write: File too large\n",
     "next\n", "0123456\nnext\n", false},
};

TEST(Relay, WriteFailuresWarnOncePerPiece) {
  scratch_dir dir;
  for (const write_failure_case &c : write_failure_cases) {
    SCOPED_TRACE(c.name);
    run_state state;
    std::string path = c.file_size_limit == RLIM_INFINITY ? "/dev/full" : dir.at("limited");
    unlink(dir.at("limited").c_str());
    state.output_file_fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(state.output_file_fd, 0);

    // Over the file size limit a write is cut short, and the next one fails
    // with EFBIG instead of raising SIGXFSZ.
    rlimit saved_limit;
    getrlimit(RLIMIT_FSIZE, &saved_limit);
    rlimit limit = saved_limit;
    limit.rlim_cur = c.file_size_limit;
    struct sigaction ignore {
    }, saved_action;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &saved_action);
    setrlimit(RLIMIT_FSIZE, &limit);

    captured_output err(2);
    child_pipe child;
    child.feed(c.input, &state);
    bool regular = path != "/dev/full";
    std::string file = regular ? read_all(state.output_file_fd) : "";

    setrlimit(RLIMIT_FSIZE, &saved_limit);
    sigaction(SIGXFSZ, &saved_action, nullptr);
    if (c.reopen) {
      state.output_file = path.c_str();
      reopen_output_file(&state);
    }
    child.feed(c.then, &state);
    child.finish(&state);
    std::string warnings = err.text();

    EXPECT_EQ(warnings, with_program_name(c.warnings));
    if (regular) {
      EXPECT_EQ(file, c.file);
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC); // a reopened descriptor is write-only
      EXPECT_EQ(read_all(fd), c.file_then);
      close(fd);
    }
    close(state.output_file_fd);
  }
}

// After the child has ended, a descendant may still hold the pipe's write
// end: what is in the pipe is relayed, the unterminated rest too, and the
// drain returns without waiting for an end of stream.
TEST(Relay, DrainAfterTheChildDoesNotWaitForADescendant) {
  run_state state;
  captured_output out;
  child_pipe child;
  child.feed("first\nlast without newline", &state);
  // The write end stays open, as in a background job of the command.
  std::string more = "more\n" + std::string(6000, 'x') + "\ntail";
  ASSERT_EQ(write(child.fd[1], more.data(), more.size()), static_cast<ssize_t>(more.size()));
  drain_child_output(child.fd[0], &state);
  std::vector<std::string> want = {"first\n", "last without newlinemore\n", std::string(4095, 'x'),
                                   std::string(1905, 'x') + "\n", "tail"};
  std::vector<std::string> got = out.pieces();

  // The buffer is empty again: the next child's output starts afresh.
  child.feed("next\n", &state);
  std::vector<std::string> next = out.stop();
  EXPECT_EQ(got, want);
  EXPECT_EQ(next, std::vector<std::string>{"next\n"});
}

TEST(Relay, ReopenCreatesTheMovedFileAnewAndKeepsTheOldOnFailureUntilTheNext) {
  scratch_dir dir;
  std::string path = dir.at("out.log");
  std::string moved = dir.at("out.log.1");
  run_state state;
  state.output_file = path.c_str();
  state.output_file_mode = 0640;
  state.output_file_fd = open_output_file(&state);
  ASSERT_GE(state.output_file_fd, 0);
  child_pipe child;
  child.feed("before\n", &state);

  // Moved away, as log rotation does: a new file with the mode, the old one
  // closed after the lines that were relayed before.
  ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
  reopen_output_file(&state);
  child.feed("after\n", &state);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(read_all(fd), "after\n");
  close(fd);
  fd = open(moved.c_str(), O_RDONLY);
  EXPECT_EQ(read_all(fd), "before\n");
  close(fd);

  // A reopen that fails warns and keeps writing to the file it had.
  std::string gone = dir.at("no-such-dir/out.log");
  state.output_file = gone.c_str();
  captured_output err(2);
  reopen_output_file(&state);
  EXPECT_EQ(err.text(), with_program_name("open: " + gone + ": No such file or directory\n"));
  child.feed("kept\n", &state);

  // The next reopen tries again.
  ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
  state.output_file = path.c_str();
  reopen_output_file(&state);
  child.feed("again\n", &state);
  child.finish(&state);
  fd = open(moved.c_str(), O_RDONLY);
  EXPECT_EQ(read_all(fd), "after\nkept\n");
  close(fd);
  fd = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(read_all(fd), "again\n");
  close(fd);
  close(state.output_file_fd);
}

// What the relay knows of the output file belongs to that file: after two
// reopens the new descriptor may have the number of the first, and must
// still be made non-blocking before the relay writes to it.
TEST(Relay, EveryNewOutputFileIsWrittenWithoutBlocking) {
  scratch_dir dir;
  std::string fifo = dir.at("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  run_state state;
  state.output_file = fifo.c_str();
  state.output_file_fd = open_output_file(&state);
  ASSERT_GE(state.output_file_fd, 0);
  int first = state.output_file_fd;
  child_pipe child;
  for (int reopen = 0; reopen <= 2; reopen++) {
    SCOPED_TRACE(reopen);
    if (reopen > 0) reopen_output_file(&state);
    EXPECT_FALSE(fcntl(state.output_file_fd, F_GETFL) & O_NONBLOCK) << "opened blocking, as the caller's files are";
    child.feed("line\n", &state);
    EXPECT_TRUE(fcntl(state.output_file_fd, F_GETFL) & O_NONBLOCK);
  }
  EXPECT_EQ(state.output_file_fd, first) << "the second reopen did not take the first number";
  char got[64];
  EXPECT_EQ(read(reader, got, sizeof got), 15);
  close(state.output_file_fd);
  close(reader);
}

// The supervisor's own reports: warn(3)'s form, errno kept, and never a
// wait: a standard error that takes nothing drops them at once.
TEST(Relay, OwnReportsAreWrittenAtOnceOrDropped) {
  run_state state;
  {
    captured_output err(2);
    errno = ENOSPC;
    supervisor_warn(&state, "write %d", 7);
    EXPECT_EQ(errno, ENOSPC);
    supervisor_report(&state, "daemon: plain\n", 14);
    EXPECT_EQ(err.stop(),
              (std::vector<std::string>{with_program_name("write 7: No space left on device\n"), "daemon: plain\n"}));
  }
  int full[2];
  ASSERT_EQ(pipe(full), 0);
  ASSERT_EQ(fcntl(full[1], F_SETFL, O_NONBLOCK), 0);
  while (write(full[1], "x", 1) == 1) {}
  ASSERT_EQ(fcntl(full[1], F_SETFL, 0), 0); // the caller's description blocks
  int saved = dup(2);
  dup2(full[1], 2);
  run_state other;
  alarm(10); // a report that waited for room would end the test here
  supervisor_warn(&other, "dropped");
  alarm(0);
  dup2(saved, 2);
  close(saved);
  close(full[0]);
  close(full[1]);
}

// After a read event the relay reads until a read finds no more, but takes
// at most one file batch per call, so that a writer without pause cannot
// keep the event loop away from its signals.
TEST(Relay, PendingDataIsReadToTheEndOfWhatIsThereAndBoundedPerCall) {
  scratch_dir dir;
  run_state state;
  std::string path = dir.at("out");
  state.output_file_fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(state.output_file_fd, 0);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
  std::string lines;
  for (int i = 0; lines.size() < 3 * sizeof state.relay.file_batch; i++) lines += "line " + std::to_string(i) + "\n";
  ASSERT_EQ(write(fds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  EXPECT_TRUE(relay_pending(fds[0], &state));
  relay_settle_file(&state);
  std::size_t first = read_all(state.output_file_fd).size();
  EXPECT_LE(first, sizeof state.relay.file_batch);
  EXPECT_GT(first, sizeof state.relay.file_batch - LBUF_SIZE);
  while (readable_bytes_in(fds[0]) > 0) ASSERT_TRUE(relay_pending(fds[0], &state));
  EXPECT_TRUE(relay_pending(fds[0], &state)) << "an empty pipe is no end of stream";
  relay_settle_file(&state);
  EXPECT_EQ(read_all(state.output_file_fd), lines);
  close(fds[1]);
  EXPECT_FALSE(relay_pending(fds[0], &state));
  close(fds[0]);
  close(state.output_file_fd);
}

} // namespace
