// Stripping through an external program: STRIPBIN, or "strip" found along
// the search path.  It inherits the whole environment, the working
// directory, the standard descriptors (so its own messages reach our
// standard error) and the caller's SIGCHLD disposition, and no other
// descriptor: it gets its files by name.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>

#include "install.h"
#include "strip.h"
#include "digest.h"

namespace {

struct sigaction caller_sigchld {};

// fork and execvp rather than posix_spawnp: only a child of our own can be
// handed SIGCHLD ignored (spawn attributes can reset dispositions to the
// default, never to "ignore").  The exec error comes back through a
// close-on-exec pipe; 0 or the error number.
int spawn_strip(pid_t *child, const char *program, const char *const *args) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  fflush(nullptr); // nothing buffered is written twice
  pid_t pid = fork();
  if (pid < 0) {
    int error = errno;
    close(report[0]);
    close(report[1]);
    return error;
  }
  if (pid == 0) {
    sigaction(SIGCHLD, &caller_sigchld, nullptr);
    restore_caller_signals();
    // Descriptors that a library opened without close-on-exec stay behind too.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    execvp(program, const_cast<char *const *>(args));
    int error = errno;
    (void)!write(report[1], &error, sizeof error);
    _exit(127);
  }
  register_child(pid); // a fatal report or a signal ends it
  close(report[1]);
  int error = 0;
  ssize_t n;
  while ((n = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {}
  close(report[0]);
  if (n != sizeof error) error = 0; // closed by the exec: the program runs
  if (error != 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    register_child(0);
    return error;
  }
  *child = pid;
  return 0;
}

const char *strip_program() {
  const char *name = getenv("STRIPBIN");
  return name != nullptr ? name : "strip";
}

// Flushes the stripped file to stable storage under -S.  to_fd names the
// file as it was before the strip; a strip program that wrote a new file
// and renamed it over to_name left to_fd on the old, nameless one, so the
// file that to_name names now is flushed as well.
bool flush_stripped(const char *to_name, int to_fd) {
  if (fsync(to_fd) != 0) return false;
  struct stat before, now;
  if (fstat(to_fd, &before) != 0 || stat(to_name, &now) != 0) return false;
  if (same_file(before, now)) return true;
  unique_fd named(open(to_name, O_RDONLY | O_CLOEXEC));
  return named && fsync(named.get()) == 0;
}

// After a failed strip while copying the caller copies into to_fd and then
// strips to_name in place, so to_fd must again be the file that to_name
// names, empty.  A strip program may have removed its output on failure
// (the real strip does), replaced it with another file, or left part of its
// output behind: create the name afresh onto to_fd's number when it no
// longer names to_fd's file, and truncate.  False (errno set) when that
// cannot be done.
bool restore_temp_file(const char *to_name, int to_fd) {
  struct stat held, named;
  if (fstat(to_fd, &held) != 0) return false;
  bool same = lstat(to_name, &named) == 0 && same_file(named, held);
  if (!same) {
    // A file of our own, as mkstemp made it: never one found at the name.
    if (unlink(to_name) != 0 && errno != ENOENT) return false;
    unique_fd fresh(open(to_name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fresh || dup3(fresh.get(), to_fd, O_CLOEXEC) < 0) return false;
  }
  return ftruncate(to_fd, 0) == 0 && lseek(to_fd, 0, SEEK_SET) == 0;
}

} // namespace

bool strip_file(const char *to_name, int to_fd, const char *from_name, digest_string *digest_out) {
  const char *program = strip_program();

  // A source that begins with '-' would read as an option.
  std::unique_ptr<char, free_deleter> dashed_source;
  const char *source = from_name;
  if (from_name != nullptr && from_name[0] == '-') {
    char *text = nullptr;
    if (asprintf(&text, "./%s", from_name) < 0) return false;
    dashed_source.reset(text);
    source = text;
  }

  const char *in_place[] = {program, to_name, nullptr};
  const char *while_copying[] = {program, "-o", to_name, source, nullptr};
  const char *const *args = from_name != nullptr ? while_copying : in_place;

  pid_t child = -1;
  int error = spawn_strip(&child, program, args);
  if (error != 0) fatalc(error == EAGAIN || error == ENOMEM ? EX_TEMPFAIL : EX_OSERR, error, "spawn %s", program);
  dashed_source.reset();

  int status;
  if (waitpid(child, &status, 0) == -1) fatal(EX_SOFTWARE, "wait");
  register_child(0);
  if (status != 0) {
    // Stripping while copying fails quietly: the caller copies and strips
    // in place, which then reports.
    if (from_name != nullptr) {
      if (!restore_temp_file(to_name, to_fd)) fatal(EX_OSERR, "%s", to_name);
      return false;
    }
    fatalx(EX_SOFTWARE, "strip command %s failed on %s", program, to_name);
  }
  if (from_name != nullptr && settings.safe_copy && !flush_stripped(to_name, to_fd))
    fatal(EX_OSERR, "fsync failed for %s", to_name);
  *digest_out = digest_of_file(to_name, settings.digest_kind);
  return true;
}

void take_over_sigchld() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &default_action, &caller_sigchld);
}
