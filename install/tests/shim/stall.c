/* A preload library for the tests only: holds a run inside one kind of
 * call, so that a suite can send it a signal at that point.
 *
 *   INSTALL_STALL_CALL=rename|link|symlink   the call to hold in (rename
 *                          also holds renameat and renameat2, link linkat,
 *                          symlink symlinkat)
 *   INSTALL_STALL_READY=F  the file created once the run is held there
 *
 * The first such call creates F and then sleeps, before it does its work,
 * until a signal ends the process; after 60 seconds it goes on, so that a
 * suite that failed to send one still ends. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int held;

static void hold(const char *call) {
  const char *wanted = getenv("INSTALL_STALL_CALL");
  const char *ready = getenv("INSTALL_STALL_READY");
  if (held || !wanted || !ready || strcmp(wanted, call) != 0) return;
  held = 1;
  int fd = open(ready, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  for (int i = 0; i < 600; i++) {
    struct timespec tenth = {0, 100 * 1000 * 1000};
    nanosleep(&tenth, NULL);
  }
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
  hold("rename");
  two_names call;
  next("rename", &call, sizeof call);
  return call(from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  hold("rename");
  two_names_at call;
  next("renameat", &call, sizeof call);
  return call(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) {
  hold("rename");
  int (*call)(int, const char *, int, const char *, unsigned);
  next("renameat2", &call, sizeof call);
  return call(from_dir, from, to_dir, to, flags);
}

int link(const char *from, const char *to) {
  hold("link");
  two_names call;
  next("link", &call, sizeof call);
  return call(from, to);
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) {
  hold("link");
  int (*call)(int, const char *, int, const char *, int);
  next("linkat", &call, sizeof call);
  return call(from_dir, from, to_dir, to, flags);
}

int symlink(const char *text, const char *to) {
  hold("symlink");
  two_names call;
  next("symlink", &call, sizeof call);
  return call(text, to);
}

int symlinkat(const char *text, int to_dir, const char *to) {
  hold("symlink");
  int (*call)(const char *, int, const char *);
  next("symlinkat", &call, sizeof call);
  return call(text, to_dir, to);
}
