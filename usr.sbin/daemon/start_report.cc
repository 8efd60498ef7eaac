// The start report: the caller returns only once the command runs, and a
// start that fails before then ends the caller with that failure's status
// and message.  One pipe leads from the detached process to the caller; the
// process that becomes the command (the detached one without a supervisor,
// the first child with one) reports on it that it is about to execute the
// command, or why it failed, and the exec closes it.  With a supervisor the
// first child reports to the supervisor on a pipe of its own, and the
// supervisor completes the start once the child's pidfile holds its pid and
// the command runs.
#include "daemon.h"
#include "descriptors.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <string_view>

namespace {

// What a start report holds, read to its end of stream.  START_EXEC alone:
// the command runs (the writer was about to execute it, and the exec closed
// the pipe).  START_COMPLETE (supervisor to caller): the start is complete
// (a message that goes with it the supervisor has written itself).
// START_FAILED, after a START_EXEC where the exec itself failed: the start
// failed, and the rest is the message for the caller to print.  Nothing at all: the writer ended
// without a word.
constexpr char START_COMPLETE = 'R';
constexpr char START_EXEC = 'E';
constexpr char START_FAILED = 'F';

// Room for a report: its kind and one message (longer messages are cut).
constexpr std::size_t REPORT_SIZE = LBUF_SIZE;
static_assert(START_MESSAGE_SIZE == REPORT_SIZE - 1, "a message and the report's kind fill a report");

// Reads a start report to its end of stream (what does not fit is read and
// dropped); gives its length.  A complete start's report is whole in its
// first read (send_report writes it at once, and no more than a pipe takes
// at once): with `until_complete` that read ends it, so that the caller
// need not wait for the supervisor to close the pipe.
std::size_t read_report(int fd, char *report, std::size_t size, bool until_complete = false) {
  static_assert(REPORT_SIZE <= PIPE_BUF, "a report is written at once");
  std::size_t len = 0;
  for (;;) {
    if (until_complete && len > 0 && report[0] == START_COMPLETE) return len;
    char spill[256];
    bool room = len < size;
    ssize_t n = room ? read(fd, report + len, size - len) : read(fd, spill, sizeof spill);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) return len;
    if (room) len += static_cast<std::size_t>(n);
  }
}

bool command_runs(const char *report, std::size_t len) { return len == 1 && report[0] == START_EXEC; }

// The message of a START_FAILED report (perhaps after START_EXEC); empty
// for any other report.
std::string_view failure_text(const char *report, std::size_t len) {
  std::string_view text(report, len);
  if (!text.empty() && text[0] == START_EXEC) text.remove_prefix(1);
  if (text.empty() || text[0] != START_FAILED) return {};
  return text.substr(1);
}

// Writes all of `text` to fd; a reader that has gone loses it.
void write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A report of `kind` with `text` (cut to fit), in one write.
void send_report(int fd, char kind, std::string_view text) {
  char report[REPORT_SIZE];
  report[0] = kind;
  std::size_t len = 1 + text.copy(report + 1, sizeof report - 1);
  write_text(fd, std::string_view(report, len));
}

// Waits for `pid` to end: its exit status, or EXIT_FATAL when a signal ended
// it or it cannot be waited for; *wait_status gets what waitpid gave.
int exit_status_of(pid_t pid, int *wait_status = nullptr) {
  int status = 0;
  pid_t done;
  do done = waitpid(pid, &status, 0);
  while (done == -1 && errno == EINTR);
  if (wait_status != nullptr) *wait_status = status;
  return done == pid && WIFEXITED(status) ? WEXITSTATUS(status) : EXIT_FATAL;
}

} // namespace

bool open_start_report(int report[2]) { return pipe2(report, O_CLOEXEC) == 0; }

void wait_for_start(pid_t detached, int report_fd) {
  // The detached process shares our memory while it runs: nothing here may
  // fail a call or write anything but this frame (detached_process.h).  A
  // complete start's message was written by the supervisor itself; a failed
  // one's is written once the detached process has ended.
  char report[REPORT_SIZE];
  std::size_t len = read_report(report_fd, report, sizeof report, true);
  if (command_runs(report, len) || (len > 0 && report[0] == START_COMPLETE)) _exit(EXIT_STARTED);
  int status = exit_status_of(detached);
  write_text(STDERR_FILENO, failure_text(report, len));
  _exit(status);
}

bool close_standard_descriptors(const run_state *state) {
  if (state->keep_std_fds) return true;
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) return false;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
    if (dup2(null_fd, fd) == -1) return false;
  if (null_fd > STDERR_FILENO) close(null_fd);
  return true;
}

void report_exec(const command_start *start) {
  // A supervisor that is told nothing more takes the start as complete.
  if (start->report_fd >= 0) write_text(start->report_fd, std::string_view(&START_EXEC, 1));
}

void command_start_failed(const command_start *start, int status, int errnum, const char *format, ...) {
  char text[START_MESSAGE_SIZE];
  va_list args;
  va_start(args, format);
  std::size_t len = format_report(text, sizeof text, errnum, format, args);
  va_end(args);
  std::string_view message(text, len);
  if (start->report_fd >= 0) send_report(start->report_fd, START_FAILED, message);
  // Standard error is the waiting caller's own until the command runs, or
  // /dev/null with the close-fds option: told by the one who waits.  Where
  // it goes into the pipe the message is relayed as the command's own
  // output would be.
  bool into_pipe = start->output_in_pipe && (start->state->output_mask & OUTPUT_STDERR) != 0;
  if (start->report_fd < 0 || into_pipe) write_text(STDERR_FILENO, message);
  // A child of the supervisor shares the supervisor's memory (spawn_child),
  // or is a copy of a process with a second thread (the file writer's) that
  // the copy does not have: nothing of the supervisor's exit work (a
  // sanitizer's leak check among it) is its own.
  if (start->state->run_mode != run_mode::RUN_DETACH_ONLY) _exit(status);
  exit(status);
}

bool open_first_child_report(const run_state *state, int confirm[2]) {
  confirm[0] = confirm[1] = -1;
  return state->start_report_fd < 0 || pipe2(confirm, O_CLOEXEC) == 0;
}

first_child_report confirm_first_child(pid_t child, int confirm_fd) {
  char report[REPORT_SIZE];
  std::size_t len = read_report(confirm_fd, report, sizeof report);
  close(confirm_fd);
  first_child_report verdict;
  verdict.runs = command_runs(report, len);
  if (verdict.runs) return verdict;
  verdict.status = exit_status_of(child, &verdict.wait_status);
  std::string_view told = failure_text(report, len);
  verdict.message_len = told.copy(verdict.message, sizeof verdict.message);
  return verdict;
}

void complete_start(run_state *state, std::string_view told) {
  if (state->start_report_fd < 0) return;
  // Where the caller would print it, before the caller has gone, and as the
  // supervisor's own reports are: a standard error that nobody reads does
  // not hold the start.
  if (!told.empty()) supervisor_report(state, told.data(), told.size());
  if (!close_standard_descriptors(state)) supervisor_fatal(state, EXIT_FATAL, errno, "daemon");
  send_report(state->start_report_fd, START_COMPLETE, {});
  close_if_open(&state->start_report_fd);
}

bool tell_waiting_caller(const run_state *state, std::string_view message) {
  if (state->start_report_fd < 0) return false;
  send_report(state->start_report_fd, START_FAILED, message);
  return true;
}
