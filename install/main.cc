// install: copies files into place with an owner, group, mode and flags.
// The options fill `settings`; then one of three run modes: directories
// (-d), one source onto one target, or sources into a directory.
#include <fcntl.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <tuple>

#include "install.h"
#include "directory.h"
#include "filesystem.h"
#include "install_file.h"
#include "metalog.h"
#include "options.h"

namespace {

// Checks for two operands whose target exists and is not a directory, made
// before anything is written: the target must be a regular file and must
// not be the source itself (also through a hard or symbolic link).
void check_single_target(const char *source, const char *target, const file_status &target_status) {
  file_status source_status;
  if (stat_file(source, &source_status) != 0) fatal(EX_OSERR, "%s", source);
  if (!S_ISREG(target_status.st.st_mode)) fatalc(EX_CANTCREAT, EFTYPE, "%s", target);
  if (same_file(source_status.st, target_status.st)) fatalx(EX_USAGE, "%s and %s are the same file", source, target);
}

// Started with a standard descriptor closed, the metadata log or an
// installed file would take its number, and the verbose lines or a warning
// would be written into it.  Closed standard descriptors are held on
// /dev/null before anything is opened, the way round that keeps them
// closed to their use: standard input open only for writing, so that
// reading it as a source fails with EBADF (it has no contents to give, and
// an empty file would be installed), standard output only for reading, so
// that a verbose line fails to be written as on a full device.  Standard
// error takes what is written: no one could be told otherwise.  Without
// /dev/null (a bare chroot) a handle of "/" holds the number, which can be
// neither read nor written; a number that nothing holds ends the run.
void hold_standard_descriptors() {
  static constexpr int held_as[] = {O_WRONLY, O_RDONLY, O_WRONLY};
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int held = open("/dev/null", held_as[fd]);
    if (held < 0) {
      held = open_directory_handle(AT_FDCWD, "/", true).release();
      if (held >= 0) std::ignore = fcntl(held, F_SETFD, 0); // a strip program finds it held too
    }
    if (held != fd) fatal(EX_OSERR, "/dev/null"); // the lowest free number is fd, if any was had
  }
}

// Standard output is written only when the run ends: a verbose line that
// could not be written is a failure of the run (status 1).  The log is
// closed first, so that its warning comes before the verbose lines' end.
int finish_output() {
  close_metalog();
  if (fflush(stdout) != 0 || ferror(stdout)) {
    xwarn("write error");
    return EXIT_FAILURE_PLAIN;
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  catch_signals();
  // A failed operator new (the run's record of written targets) ends the
  // run like every other failed allocation, instead of throwing.
  std::set_new_handler(fatal_no_memory);
  hold_standard_descriptors();
  int first = parse_options(argc, argv);
  char **operands = argv + first;
  int count = argc - first;

  if (settings.dir_mode) {
    for (int i = 0; i < count; i++) install_directory(operands[i]);
    return finish_output();
  }

  const char *target = operands[count - 1];
  file_status target_status;
  if (stat_file(target, &target_status) != 0) {
    if (count > 2) {
      xwarnx("target directory `%s' does not exist", target);
      usage();
    }
    install_file(operands[0], target, false, nullptr);
    return finish_output();
  }

  if (S_ISDIR(target_status.st.st_mode)) {
    if (settings.link_flags & LINK_SYMBOLIC) {
      // With -l s a symbolic link to a directory is itself the target.
      file_status link_status;
      if (lstat_file(target, &link_status) != 0) fatal(EX_OSERR, "%s vanished", target);
      if (S_ISLNK(link_status.st.st_mode)) {
        if (count > 2) fatalc(EX_CANTCREAT, ENOTDIR, "%s", target);
        install_file(operands[0], target, false, nullptr);
        return finish_output();
      }
    }
    written_targets written;
    for (int i = 0; i < count - 1; i++) install_file(operands[i], target, true, &written);
    return finish_output();
  }

  if (count > 2) {
    xwarnx("target `%s' is not a directory", target);
    usage();
  }
  if (settings.link_flags == 0 && strcmp(operands[0], "-") != 0)
    check_single_target(operands[0], target, target_status);
  install_file(operands[0], target, false, nullptr);
  return finish_output();
}
