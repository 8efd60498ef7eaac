/* A preload library for the tests: holds the program at one call, so that
 * a test can change the file system at exactly that moment.
 *
 *   INSTALL_HOLD_CALL  the call to hold at: open (also open64, openat,
 *                      openat64: each name holds the whole family), statx,
 *                      rename (renameat, renameat2), link (linkat) or fsync
 *   INSTALL_HOLD_PATH  the hold happens at the first such call whose path
 *                      (either path of rename and link; for fsync the
 *                      descriptor's /proc name) ends with this text
 *   INSTALL_HOLD_HELD  a file created when the call is held
 *   INSTALL_HOLD_GATE  the call goes on once this file exists
 *
 * The call is made after the gate opens, so the test sees the program
 * stopped just before it.  The wait ends after 120 seconds whatever
 * happens, so a test that fails never leaves a program behind for good. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static int held;

static int ends_with(const char *path, const char *suffix) {
  size_t n = strlen(path), m = strlen(suffix);
  return n >= m && strcmp(path + n - m, suffix) == 0;
}

/* The family a call name belongs to: "openat" holds open too, and so on. */
static const char *family(const char *name) {
  static const char *const families[][4] = {
      {"open", "open64", "openat", "openat64"}, {"rename", "renameat", "renameat2", ""}, {"link", "linkat", "", ""}};
  for (size_t f = 0; f < sizeof families / sizeof families[0]; f++)
    for (size_t i = 0; i < 4; i++)
      if (families[f][i][0] != '\0' && strcmp(name, families[f][i]) == 0) return families[f][0];
  return name;
}

static void hold(const char *call, const char *path, const char *other) {
  const char *want = getenv("INSTALL_HOLD_CALL"), *suffix = getenv("INSTALL_HOLD_PATH");
  if (want != NULL) want = family(want);
  const char *marker = getenv("INSTALL_HOLD_HELD"), *gate = getenv("INSTALL_HOLD_GATE");
  if (held || want == NULL || suffix == NULL || gate == NULL || strcmp(call, want) != 0) return;
  if (!((path != NULL && ends_with(path, suffix)) || (other != NULL && ends_with(other, suffix)))) return;
  held = 1;
  int saved = errno;
  if (marker != NULL) {
    /* The raw system call: open here would come back to this library. */
    long fd = syscall(SYS_openat, AT_FDCWD, marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close((int)fd);
  }
  struct timespec pause = {0, 1000000};
  for (int i = 0; i < 120000 && access(gate, F_OK) != 0; i++) nanosleep(&pause, NULL);
  errno = saved;
}

/* Calls the next definition of name (libc's): dlsym gives an object
 * pointer, copied into a function pointer as POSIX allows. */
#define CALL_NEXT(name, ...)                \
  do {                                      \
    __typeof__(&name) real;                 \
    void *symbol = dlsym(RTLD_NEXT, #name); \
    memcpy(&real, &symbol, sizeof real);    \
    return real(__VA_ARGS__);               \
  } while (0)

static mode_t mode_argument(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_argument(flags, ap);
  va_end(ap);
  hold("open", path, NULL);
  CALL_NEXT(open, path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_argument(flags, ap);
  va_end(ap);
  hold("open", path, NULL);
  CALL_NEXT(open64, path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_argument(flags, ap);
  va_end(ap);
  hold("open", path, NULL);
  CALL_NEXT(openat, dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_argument(flags, ap);
  va_end(ap);
  hold("open", path, NULL);
  CALL_NEXT(openat64, dirfd, path, flags, mode);
}

int statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *out) {
  hold("statx", path, NULL);
  CALL_NEXT(statx, dirfd, path, flags, mask, out);
}

int rename(const char *from, const char *to) {
  hold("rename", from, to);
  CALL_NEXT(rename, from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  hold("rename", from, to);
  CALL_NEXT(renameat, from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags) {
  hold("rename", from, to);
  CALL_NEXT(renameat2, from_dir, from, to_dir, to, flags);
}

int link(const char *from, const char *to) {
  hold("link", from, to);
  CALL_NEXT(link, from, to);
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) {
  hold("link", from, to);
  CALL_NEXT(linkat, from_dir, from, to_dir, to, flags);
}

int fsync(int fd) {
  char name[64], target[4096];
  snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(name, target, sizeof target - 1);
  if (n >= 0) {
    target[n] = '\0';
    hold("fsync", target, NULL);
  }
  CALL_NEXT(fsync, fd);
}
