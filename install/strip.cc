// Stripping through an external program: STRIPBIN, or "strip" found along
// the search path.  It inherits the whole environment, the working
// directory and every descriptor, so its own messages reach our standard
// error.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include "install.h"

extern char **environ;

namespace {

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
  if (before.st_dev == now.st_dev && before.st_ino == now.st_ino) return true;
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
  bool same = lstat(to_name, &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
  if (!same) {
    // A file of our own, as mkstemp made it: never one found at the name.
    if (unlink(to_name) != 0 && errno != ENOENT) return false;
    unique_fd fresh(open(to_name, O_RDWR | O_CREAT | O_EXCL, 0600));
    if (!fresh || dup2(fresh.get(), to_fd) < 0) return false;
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

  pid_t child;
  int error = posix_spawnp(&child, program, nullptr, nullptr, const_cast<char *const *>(args), environ);
  if (error != 0) fatalc(error == EAGAIN || error == ENOMEM ? EX_TEMPFAIL : EX_OSERR, error, "spawn %s", program);
  dashed_source.reset();

  int status;
  if (waitpid(child, &status, 0) == -1) fatal(EX_SOFTWARE, "wait");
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
