// Stripping through an external program: STRIPBIN, or "strip" found along
// the search path.  It inherits the whole environment, the working
// directory, the standard descriptors (so its own messages reach our
// standard error) and the caller's SIGCHLD disposition, and no other
// descriptor, neither the installer's nor the caller's: it gets its files
// by name (the file to strip by a name that leads only to the installer's
// private directory).
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <tuple>

#include "install.h"
#include "strip.h"
#include "digest.h"
#include "filesystem.h"

namespace {

// fork and execvp rather than posix_spawnp: only a child of our own can be
// handed SIGCHLD ignored (spawn attributes can reset dispositions to the
// default, never to "ignore").  The exec error comes back through a
// close-on-exec pipe; 0 or the error number.  The running child is
// registered, so that whatever ends the run early can end it too.
int spawn_strip(pid_t *child, const char *program, const char *const *args) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return errno;
  unique_fd report_read(ends[0]), report_write(ends[1]);
  std::ignore = fflush(nullptr); // nothing buffered is written twice; a write error shows at the end
  // A signal between the fork and the registration would leave the child
  // running after the run: it comes once the child is registered.
  std::optional<signals_held> hold(std::in_place);
  pid_t pid = fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    restore_caller_signals();
    close_descriptors_at_exec();
    execvp(program, const_cast<char *const *>(args));
    const int error = errno;
    std::ignore = write(report_write.get(), &error, sizeof error); // the parent then sees a short report: it runs
    _exit(127);
  }
  register_child(pid); // a fatal report or a signal ends it
  hold.reset();
  report_write.reset();
  int error = 0;
  ssize_t n;
  while ((n = read(report_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {}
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
    // A file of our own, as the installer made it: never one found at the name.
    if (unlink(to_name) != 0 && errno != ENOENT) return false;
    unique_fd fresh(open(to_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fresh || dup3(fresh.get(), to_fd, O_CLOEXEC) < 0) return false;
  }
  return ftruncate(to_fd, 0) == 0 && lseek(to_fd, 0, SEEK_SET) == 0;
}

} // namespace

bool strip_file(const char *to_name, int to_fd, const char *from_name, const char *target, digest_string *digest_out) {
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
  const pid_t waited = waitpid(child, &status, 0);
  register_child(0);
  if (waited == -1) fatal(EX_SOFTWARE, "wait");
  if (status != 0) {
    // Stripping while copying fails quietly: the caller copies and strips
    // in place, which then reports.
    if (from_name != nullptr) {
      if (!restore_temp_file(to_name, to_fd)) fatal(EX_OSERR, "%s", target);
      return false;
    }
    // The file the user knows is the target; the strip program's own
    // messages name the file it was given.
    fatalx(EX_SOFTWARE, "strip command %s failed on %s", program, target);
  }
  *digest_out = digest_of_file(to_name, settings.digest_kind);
  // No digest means no line that states one: what the program left must
  // be a regular file that can be read (a fifo is not waited on).
  if (!*digest_out && settings.digest_kind != digest_kind::DIGEST_NONE) fatal(EX_OSERR, "stripping %s", target);
  return true;
}
