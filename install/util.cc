#include "util.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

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
const char *registered_directory = nullptr;
pid_t registered_child = 0;

// code < 0: no error text.
[[noreturn]] __attribute__((format(printf, 3, 0))) void report_and_exit(int status, int code, const char *fmt,
                                                                        va_list ap) {
  if (registered_temporary != nullptr) {
    remove_keeping_errno(registered_temporary);
    registered_temporary = nullptr;
  }
  if (registered_directory != nullptr) {
    errno_saver keep;
    std::ignore = rmdir(registered_directory); // empty once the temporary is gone; else it stays
    registered_directory = nullptr;
  }
  vreport(code, fmt, ap);
  exit(status);
}

} // namespace

void register_temporary(const char *name) { registered_temporary = name; }

void forget_temporary() { registered_temporary = nullptr; }

void register_temporary_directory(const char *path) { registered_directory = path; }

void register_child(pid_t pid) { registered_child = pid; }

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
