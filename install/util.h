// install: the small helpers every file of the installer uses: a fixed path
// buffer, a descriptor owner, errno kept across clean-ups, and the one fatal
// report that removes the run's temporary file before the process ends.
//
// Nothing here knows the settings or the installer's operations, so a file
// that needs only these (the account-file scanners, their fuzzer) does not
// pull in the installer.
#pragma once

#include <cerrno>
#include <cstddef>
#include <unistd.h>

// A path of at most 1023 characters.  format() is its only writer: it
// formats like snprintf, always NUL-terminates, and returns false when the
// result was cut to fit.
struct path_buffer {
  static constexpr size_t SIZE = 1024;
  char text[SIZE] = "";

  bool format(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  const char *c_str() const { return text; }
};

// Saves errno on construction and puts it back on destruction, so a clean-up
// (close, unlink) cannot overwrite the error that is about to be reported.
class errno_saver {
 public:
  errno_saver() : saved_(errno) {}
  ~errno_saver() { errno = saved_; }
  errno_saver(const errno_saver &) = delete;
  errno_saver &operator=(const errno_saver &) = delete;
  int saved() const { return saved_; }

 private:
  int saved_;
};

// A move-only owned descriptor; -1 is "none".  Closing keeps errno.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
  unique_fd &operator=(unique_fd &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  ~unique_fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      errno_saver keep;
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// unlink() that keeps errno: for removing a temporary file before a report.
void remove_keeping_errno(const char *path);

// ---- the fatal report ------------------------------------------------------
//
// Every fatal error of the installer ends the process through fatal,
// fatalx or fatalc.  Each removes the registered temporary file if there
// is one, keeping errno, flushes standard output (so the verbose lines
// written so far come before the report, also on a pipe), then writes
// "install: <message>[: <error text>]" to standard error and exits.
// exit() runs no destructors of automatic objects: that is why the
// temporary is registered here rather than owned by its creator.

// Registers the named temporary file that a fatal report removes.  The
// text is read at the time of the report, so it must stay alive (a
// path_buffer of the caller) until forget_temporary().  One at a time.
void register_temporary(const char *name);
// From here on no report removes it (it was renamed, or removed).
void forget_temporary();
// Registers a private directory of the run that a report removes after the
// registered temporary (which may lie inside it); a null path unregisters.
// The text must stay alive like the temporary's.
void register_temporary_directory(const char *path);
// Registers the running strip program (0: none runs), so that whatever ends
// the run early can end it too.
void register_child(pid_t pid);

// The message with the text of errno.
[[noreturn]] void fatal(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The message alone.
[[noreturn]] void fatalx(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The message with the text of code (EFTYPE included).
[[noreturn]] void fatalc(int status, int code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
