/* A preload library for the tests only: makes one chosen allocation of a
 * run fail, or counts the allocations of a run, so that a suite can fail
 * each of them in turn.
 *
 *   INSTALL_FAIL_ALLOC=N   the Nth allocation from main on returns none
 *                          with ENOMEM (malloc, calloc, realloc,
 *                          reallocarray, posix_memalign, aligned_alloc,
 *                          memalign, valloc, pvalloc; what the C library
 *                          allocates for strdup, stdio and the rest goes
 *                          through these too)
 *   INSTALL_COUNT_ALLOC=F  at exit, the number of allocations from main
 *                          on is written to the file F
 *
 * Allocations before main (the loader, static constructors) are not
 * counted: what a run does with its memory starts there.  The variables
 * and LD_PRELOAD are taken out of the environment before main, so the
 * programs that the run starts (a strip program) count nothing. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static unsigned long fail_at;
static char count_path[4096];
static unsigned long allocations;
static int counting;

static void *(*next_malloc)(size_t);
static void *(*next_calloc)(size_t, size_t);
static void *(*next_realloc)(void *, size_t);
static void (*next_free)(void *);
static int (*next_posix_memalign)(void **, size_t, size_t);
static void *(*next_aligned_alloc)(size_t, size_t);
static void *(*next_memalign)(size_t, size_t);

/* dlsym may allocate while the next allocator is being looked up: those
 * few blocks come from here and are never freed. */
static _Alignas(max_align_t) char early[16384];
static size_t early_used;
static int resolving;

static void *early_block(size_t size) {
  size_t start = (early_used + _Alignof(max_align_t) - 1) & ~(_Alignof(max_align_t) - 1);
  if (start + size > sizeof early) return NULL;
  early_used = start + size;
  return early + start;
}

static int is_early(const void *p) { return (const char *)p >= early && (const char *)p < early + sizeof early; }

/* The next definition of a call (the C library's, or a sanitizer's).
 * Through memcpy: ISO C has no conversion from dlsym's object pointer to a
 * function pointer. */
static void next(const char *name, void *call, size_t size) {
  void *symbol = dlsym(RTLD_NEXT, name);
  memcpy(call, &symbol, size);
}

static void resolve(void) {
  if (next_malloc || resolving) return;
  resolving = 1;
  next("calloc", &next_calloc, sizeof next_calloc);
  next("realloc", &next_realloc, sizeof next_realloc);
  next("free", &next_free, sizeof next_free);
  next("posix_memalign", &next_posix_memalign, sizeof next_posix_memalign);
  next("aligned_alloc", &next_aligned_alloc, sizeof next_aligned_alloc);
  next("memalign", &next_memalign, sizeof next_memalign);
  next("malloc", &next_malloc, sizeof next_malloc); /* last: it ends the early blocks */
  resolving = 0;
}

/* True when this allocation is the one to fail. */
static int fails(void) {
  if (!counting) return 0;
  allocations++;
  if (allocations != fail_at) return 0;
  errno = ENOMEM;
  return 1;
}

void *malloc(size_t size) {
  resolve();
  if (!next_malloc) return early_block(size);
  return fails() ? NULL : next_malloc(size);
}

void *calloc(size_t n, size_t size) {
  resolve();
  if (!next_calloc) {
    if (size != 0 && n > SIZE_MAX / size) return NULL;
    return early_block(n * size); /* static: already zero */
  }
  return fails() ? NULL : next_calloc(n, size);
}

void *realloc(void *p, size_t size) {
  resolve();
  if (is_early(p)) { /* its size is unknown: copy what can be there */
    const size_t room = sizeof early - (size_t)((char *)p - early);
    void *q = malloc(size);
    if (q) memcpy(q, p, size < room ? size : room);
    return q;
  }
  return fails() ? NULL : next_realloc(p, size);
}

void *reallocarray(void *p, size_t n, size_t size) {
  if (size != 0 && n > SIZE_MAX / size) {
    errno = ENOMEM;
    return NULL;
  }
  return realloc(p, n * size);
}

void free(void *p) {
  if (p == NULL || is_early(p)) return;
  resolve();
  next_free(p);
}

int posix_memalign(void **out, size_t alignment, size_t size) {
  resolve();
  return fails() ? ENOMEM : next_posix_memalign(out, alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) {
  resolve();
  return fails() ? NULL : next_aligned_alloc(alignment, size);
}

void *memalign(size_t alignment, size_t size) {
  resolve();
  return fails() ? NULL : next_memalign(alignment, size);
}

void *valloc(size_t size) { return memalign((size_t)sysconf(_SC_PAGESIZE), size); }

void *pvalloc(size_t size) {
  size_t page = (size_t)sysconf(_SC_PAGESIZE);
  return memalign(page, (size + page - 1) & ~(page - 1));
}

/* ---- counting from main on ---------------------------------------------- */

typedef int (*main_function)(int, char **, char **);
static main_function program_main;

static int counting_main(int argc, char **argv, char **envp) {
  const char *fail = getenv("INSTALL_FAIL_ALLOC");
  const char *count = getenv("INSTALL_COUNT_ALLOC");
  if (fail) fail_at = strtoul(fail, NULL, 10);
  if (count && strlen(count) < sizeof count_path) strcpy(count_path, count);
  unsetenv("INSTALL_FAIL_ALLOC");
  unsetenv("INSTALL_COUNT_ALLOC");
  unsetenv("LD_PRELOAD");
  counting = 1;
  return program_main(argc, argv, envp);
}

int __libc_start_main(main_function main_, int argc, char **argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void *stack_end);
int __libc_start_main(main_function main_, int argc, char **argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void *stack_end) {
  typedef int (*start_function)(main_function, int, char **, void (*)(void), void (*)(void), void (*)(void), void *);
  start_function next_start;
  next("__libc_start_main", &next_start, sizeof next_start);
  program_main = main_;
  return next_start(counting_main, argc, argv, init, fini, rtld_fini, stack_end);
}

__attribute__((destructor)) static void report_count(void) {
  if (!count_path[0]) return;
  counting = 0;
  char text[32];
  int n = snprintf(text, sizeof text, "%lu\n", allocations);
  int fd = open(count_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  for (ssize_t done = 0, step; done < n; done += step) /* a short file fails the suite's reading */
    if ((step = write(fd, text + done, (size_t)(n - done))) <= 0) break;
  close(fd);
}
