/* A preload library for the tests only: holds a run inside one kind of
 * call, so that a suite can send it a signal at that point.
 *
 *   INSTALL_STALL_CALL=rename|link|symlink   the call to hold in (rename
 *                          also holds renameat and renameat2, link linkat,
 *                          symlink symlinkat)
 *   INSTALL_STALL_READY=F  the file created once the run is held there
 *   INSTALL_STALL_AFTER=1  hold once the call has done its work, not before
 *   INSTALL_STALL_SECONDS=S  how long to hold (default 60)
 *
 * The first such call creates F and then sleeps until a signal ends the
 * process; after S seconds it goes on, so that a suite that failed to send
 * one still ends, and a signal that the run holds back meets it later. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int held;

/* after: 0 on the way in, 1 on the way out (errno kept). */
static void hold(const char *call, int after) {
  const char *wanted = getenv("INSTALL_STALL_CALL");
  const char *ready = getenv("INSTALL_STALL_READY");
  const char *seconds = getenv("INSTALL_STALL_SECONDS");
  if (held || !wanted || !ready || strcmp(wanted, call) != 0 || after != (getenv("INSTALL_STALL_AFTER") != NULL))
    return;
  held = 1;
  const int saved = errno;
  int fd = open(ready, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  const long tenths = 10 * (seconds ? strtol(seconds, NULL, 10) : 60);
  for (long i = 0; i < tenths; i++) {
    struct timespec tenth = {0, 100 * 1000 * 1000};
    nanosleep(&tenth, NULL);
  }
  errno = saved;
}

/* The next definition of a call (the C library's).  Through memcpy: ISO C
 * has no conversion from dlsym's object pointer to a function pointer. */
static void next(const char *name, void *call, size_t size) {
  void *symbol = dlsym(RTLD_NEXT, name);
  memcpy(call, &symbol, size);
}

typedef int (*two_names)(const char *, const char *);
typedef int (*two_names_at)(int, const char *, int, const char *);

int rename(const char *from, const char *to) {
  hold("rename", 0);
  two_names call;
  next("rename", &call, sizeof call);
  const int result = call(from, to);
  hold("rename", 1);
  return result;
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  hold("rename", 0);
  two_names_at call;
  next("renameat", &call, sizeof call);
  const int result = call(from_dir, from, to_dir, to);
  hold("rename", 1);
  return result;
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) {
  hold("rename", 0);
  int (*call)(int, const char *, int, const char *, unsigned);
  next("renameat2", &call, sizeof call);
  const int result = call(from_dir, from, to_dir, to, flags);
  hold("rename", 1);
  return result;
}

int link(const char *from, const char *to) {
  hold("link", 0);
  two_names call;
  next("link", &call, sizeof call);
  const int result = call(from, to);
  hold("link", 1);
  return result;
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) {
  hold("link", 0);
  int (*call)(int, const char *, int, const char *, int);
  next("linkat", &call, sizeof call);
  const int result = call(from_dir, from, to_dir, to, flags);
  hold("link", 1);
  return result;
}

int symlink(const char *text, const char *to) {
  hold("symlink", 0);
  two_names call;
  next("symlink", &call, sizeof call);
  const int result = call(text, to);
  hold("symlink", 1);
  return result;
}

int symlinkat(const char *text, int to_dir, const char *to) {
  hold("symlink", 0);
  int (*call)(const char *, int, const char *);
  next("symlinkat", &call, sizeof call);
  const int result = call(text, to_dir, to);
  hold("symlink", 1);
  return result;
}
