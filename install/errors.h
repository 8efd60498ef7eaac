// Error codes the platform lacks, and reports that know their texts.
//
// Linux has no EFTYPE.  The installer uses a code of its own for "a file of
// the wrong type"; strerror() does not know it, so every report that may
// carry it goes through fatalc (cleanup.h) or xwarnc (or error_text), never
// plain warnc.
#pragma once

#include <cstdarg>

// "Inappropriate file type or format"; outside Linux's errno range.
inline constexpr int EFTYPE = 1079;

// strerror(code), and EFTYPE's text for EFTYPE.
const char *error_text(int code);

// "install: <message>: <text of code>\n" on standard error, after the
// verbose lines written so far; code < 0: no error text.  The one writer of
// the installer's reports (xwarnc, and the fatal report of cleanup.h).
void vreport(int code, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));

// Like warnc: vreport with the text of code.
void xwarnc(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
