// Error codes the platform lacks, and the one writer of the installer's
// reports.
//
// Linux has no EFTYPE.  The installer uses a code of its own for "a file of
// the wrong type"; strerror() does not know it, so every report that may
// carry it goes through fatalc (cleanup.h) or xwarnc (or error_text).
//
// Every warning goes through vreport, which writes the verbose lines that
// standard output holds first, so that on a pipe too a warning comes after
// the lines of what was done before it.  The C library's err family does
// not: its names are poisoned here, and a call of one does not compile
// (not err and errc, which system headers use for other things).
#pragma once

#include <err.h>

#include <cstdarg>

#pragma GCC poison warn warnx vwarn vwarnx errx verrx

// "Inappropriate file type or format"; outside Linux's errno range.
inline constexpr int EFTYPE = 1079;

// strerror(code), and EFTYPE's text for EFTYPE.
const char *error_text(int code);

// "install: <message>: <text of code>\n" on standard error, after the
// verbose lines written so far; code < 0: no error text.  The one writer of
// the installer's reports (xwarnc, and the fatal report of cleanup.h).
void vreport(int code, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));

// The warnings: with the text of code, of errno, or the message alone.
void xwarnc(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void xwarn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void xwarnx(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
