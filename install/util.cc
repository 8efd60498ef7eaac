/*
 * Bounded path formatting, and file removal that leaves errno alone.
 */
#include "util.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

bool path_buffer::format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, SIZE, fmt, ap);
  va_end(ap);
  // n is the uncut length without the NUL, so n == SIZE is already cut.
  return n >= 0 && static_cast<size_t>(n) < SIZE;
}

void remove_keeping_errno(const char *path) {
  errno_saver keep;
  unlink(path);
}
