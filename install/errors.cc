// Reports that know EFTYPE, in the same form as the platform's err family.
#include "errors.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char *error_text(int code) {
  if (code == EFTYPE) return "Inappropriate file type or format";
  return strerror(code);
}

void vreport(int code, const char *fmt, va_list ap) {
  fflush(stdout); // keep the verbose lines ahead of the report
  fprintf(stderr, "%s: ", program_invocation_short_name);
  vfprintf(stderr, fmt, ap);
  if (code >= 0)
    fprintf(stderr, ": %s\n", error_text(code));
  else
    fputc('\n', stderr);
}

void xwarnc(int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vreport(code, fmt, ap);
  va_end(ap);
}

void xwarn(const char *fmt, ...) {
  const int code = errno; // before the flush can change it
  va_list ap;
  va_start(ap, fmt);
  vreport(code, fmt, ap);
  va_end(ap);
}

void xwarnx(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vreport(-1, fmt, ap);
  va_end(ap);
}
