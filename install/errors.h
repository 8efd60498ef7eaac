// Error codes the platform lacks, and reports that know their texts.
//
// Linux has no EFTYPE.  The installer uses a code of its own for "a file of
// the wrong type"; strerror() does not know it, so every report that may
// carry it goes through xerrc/xwarnc (or error_text), never plain errc/err.
#pragma once

// "Inappropriate file type or format"; outside Linux's errno range.
inline constexpr int EFTYPE = 1079;

// strerror(code), and EFTYPE's text for EFTYPE.
const char *error_text(int code);

// Like errc/warnc: "install: <message>: <text of code>\n" on standard error;
// xerrc then exits with status.
[[noreturn]] void xerrc(int status, int code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void xwarnc(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
