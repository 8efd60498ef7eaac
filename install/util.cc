#include "util.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errors.h"

bool path_buffer::format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, SIZE, fmt, ap);
  va_end(ap);
  return n >= 0 && static_cast<size_t>(n) < SIZE;
}

void remove_keeping_errno(const char *path) {
  errno_saver keep;
  unlink(path);
}

namespace {

const char *registered_temporary = nullptr;

// code < 0: no error text.
[[noreturn]] __attribute__((format(printf, 3, 0))) void report_and_exit(int status, int code, const char *fmt,
                                                                        va_list ap) {
  if (registered_temporary != nullptr) {
    remove_keeping_errno(registered_temporary);
    registered_temporary = nullptr;
  }
  vreport(code, fmt, ap);
  exit(status);
}

} // namespace

void register_temporary(const char *name) { registered_temporary = name; }

void forget_temporary() { registered_temporary = nullptr; }

void fatal(int status, const char *fmt, ...) {
  const int code = errno; // before anything can change it
  va_list ap;
  va_start(ap, fmt);
  report_and_exit(status, code, fmt, ap);
}

void fatalx(int status, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  report_and_exit(status, -1, fmt, ap);
}

void fatalc(int status, int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  report_and_exit(status, code, fmt, ap);
}
