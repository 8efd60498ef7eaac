/* A preload library for the tests: holds the program at one call, so that
 * a test can change the file system at exactly that moment.
 *
 *   INSTALL_HOLD_CALL  the call to hold at: open (also open64, openat,
 *                      openat64: each name holds the whole family), statx,
 *                      rename (renameat, renameat2), link (linkat), symlink
 *                      (symlinkat), unlink (unlinkat), rmdir, mkdir
 *                      (mkdirat), fsync, or
 *                      fork (held in the parent only, with INSTALL_HOLD_AFTER:
 *                      just after the child is made)
 *   INSTALL_HOLD_PATH  the hold happens at the first such call whose path
 *                      (either path of rename and link, the new name of
 *                      symlink; for fsync the descriptor's /proc name; a
 *                      name relative to a directory's descriptor is taken
 *                      with that directory's /proc name before it) ends
 *                      with this text ("" holds at the first call); a text
 *                      with '?' or '*' is a shell pattern that the end of
 *                      the path must match, for names the run makes up
 *                      ("INS@??????")
 *   INSTALL_HOLD_AFTER when set, the hold comes once the call has done its
 *                      work (errno kept), not before it
 *   INSTALL_HOLD_HELD  a file created when the call is held
 *   INSTALL_HOLD_GATE  the call goes on (or returns) once this file exists
 *
 * Without INSTALL_HOLD_AFTER the call is made after the gate opens, so the
 * test sees the program stopped just before it; with it, just after.  A
 * signal that the program does not hold back meets it in the wait.  The
 * wait ends after 120 seconds whatever happens, so a test that fails never
 * leaves a program behind for good. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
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
  if (strpbrk(suffix, "?*") != NULL) {
    char pattern[4096];
    return snprintf(pattern, sizeof pattern, "*%s", suffix) < (int)sizeof pattern && fnmatch(pattern, path, 0) == 0;
  }
  size_t n = strlen(path), m = strlen(suffix);
  return n >= m && strcmp(path + n - m, suffix) == 0;
}

/* The family a call name belongs to: "openat" holds open too, and so on. */
static const char *family(const char *name) {
  static const char *const families[][4] = {
      {"open", "open64", "openat", "openat64"}, {"rename", "renameat", "renameat2", ""}, {"link", "linkat", "", ""},
      {"symlink", "symlinkat", "", ""},         {"unlink", "unlinkat", "", ""},          {"mkdir", "mkdirat", "", ""}};
  for (size_t f = 0; f < sizeof families / sizeof families[0]; f++)
    for (size_t i = 0; i < 4; i++)
      if (families[f][i][0] != '\0' && strcmp(name, families[f][i]) == 0) return families[f][0];
  return name;
}

/* The path that a call of the at family names: a relative name in a
 * directory's descriptor with the descriptor's /proc name before it. */
static const char *at_path(int dirfd, const char *path, char *out, size_t size) {
  if (dirfd == AT_FDCWD || path == NULL || path[0] == '\0' || path[0] == '/') return path;
  char name[64];
  snprintf(name, sizeof name, "/proc/self/fd/%d", dirfd);
  ssize_t n = readlink(name, out, size - 1);
  if (n < 0) return path;
  /* "." is the directory itself: its name with a final '/', as by name. */
  snprintf(out + n, size - (size_t)n, "/%s", strcmp(path, ".") == 0 ? "" : path);
  return out;
}

/* after: 0 on the way into the call, 1 on the way out. */
static void hold_at(const char *call, const char *path, const char *other, int after) {
  const char *want = getenv("INSTALL_HOLD_CALL"), *suffix = getenv("INSTALL_HOLD_PATH");
  if (want != NULL) want = family(want);
  const char *marker = getenv("INSTALL_HOLD_HELD"), *gate = getenv("INSTALL_HOLD_GATE");
  if (held || want == NULL || suffix == NULL || gate == NULL || strcmp(call, want) != 0) return;
  if (after != (getenv("INSTALL_HOLD_AFTER") != NULL)) return;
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

/* The call name of libc's definition next after this library's: held on
 * the way in, called, held on the way out.  dlsym gives an object pointer,
 * copied into a function pointer as POSIX allows. */
#define HELD_CALL(name, path, other, ...)                     \
  do {                                                        \
    hold_at(family(#name), path, other, 0);                   \
    __typeof__(&name) real;                                   \
    void *symbol = dlsym(RTLD_NEXT, #name);                   \
    memcpy(&real, &symbol, sizeof real);                      \
    __typeof__(real(__VA_ARGS__)) result = real(__VA_ARGS__); \
    hold_at(family(#name), path, other, 1);                   \
    return result;                                            \
  } while (0)

static mode_t mode_argument(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

/* The open family takes its mode only when it creates. */
#define OPEN_MODE(last)                   \
  va_list ap;                             \
  va_start(ap, last);                     \
  mode_t mode = mode_argument(flags, ap); \
  va_end(ap)

int open(const char *path, int flags, ...) {
  OPEN_MODE(flags);
  HELD_CALL(open, path, NULL, path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  OPEN_MODE(flags);
  HELD_CALL(open64, path, NULL, path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...) {
  OPEN_MODE(flags);
  char full[8192];
  HELD_CALL(openat, at_path(dirfd, path, full, sizeof full), NULL, dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) {
  OPEN_MODE(flags);
  char full[8192];
  HELD_CALL(openat64, at_path(dirfd, path, full, sizeof full), NULL, dirfd, path, flags, mode);
}

int statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *out) {
  char full[8192];
  HELD_CALL(statx, at_path(dirfd, path, full, sizeof full), NULL, dirfd, path, flags, mask, out);
}

int rename(const char *from, const char *to) { HELD_CALL(rename, from, to, from, to); }

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  char full_from[8192], full_to[8192];
  HELD_CALL(renameat, at_path(from_dir, from, full_from, sizeof full_from),
            at_path(to_dir, to, full_to, sizeof full_to), from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags) {
  char full_from[8192], full_to[8192];
  HELD_CALL(renameat2, at_path(from_dir, from, full_from, sizeof full_from),
            at_path(to_dir, to, full_to, sizeof full_to), from_dir, from, to_dir, to, flags);
}

int link(const char *from, const char *to) { HELD_CALL(link, from, to, from, to); }

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) {
  char full_from[8192], full_to[8192];
  HELD_CALL(linkat, at_path(from_dir, from, full_from, sizeof full_from), at_path(to_dir, to, full_to, sizeof full_to),
            from_dir, from, to_dir, to, flags);
}

int symlink(const char *text, const char *to) { HELD_CALL(symlink, to, NULL, text, to); }

int symlinkat(const char *text, int to_dir, const char *to) { HELD_CALL(symlinkat, to, NULL, text, to_dir, to); }

int unlink(const char *path) { HELD_CALL(unlink, path, NULL, path); }

int unlinkat(int dirfd, const char *path, int flags) { HELD_CALL(unlinkat, path, NULL, dirfd, path, flags); }

int rmdir(const char *path) { HELD_CALL(rmdir, path, NULL, path); }

int mkdir(const char *path, mode_t mode) { HELD_CALL(mkdir, path, NULL, path, mode); }

int mkdirat(int dirfd, const char *path, mode_t mode) { HELD_CALL(mkdirat, path, NULL, dirfd, path, mode); }

/* The descriptor's /proc name stands for its path. */
int fsync(int fd) {
  char name[64], target[4096] = "";
  snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(name, target, sizeof target - 1);
  target[n >= 0 ? n : 0] = '\0';
  HELD_CALL(fsync, n >= 0 ? target : NULL, NULL, fd);
}

/* Only the parent has a path to match (""): the child goes on at once. */
pid_t fork(void) {
  pid_t (*real)(void);
  void *symbol = dlsym(RTLD_NEXT, "fork");
  memcpy(&real, &symbol, sizeof real);
  pid_t pid = real();
  if (pid > 0) hold_at("fork", "", NULL, 1);
  return pid;
}
