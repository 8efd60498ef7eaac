// install: the plain types every file of the installer uses: a fixed path
// buffer, a descriptor owner, errno kept across clean-ups, an owned heap
// text.  What a fatal report or a signal undoes is the clean-up's
// (cleanup.h).
//
// Nothing here knows the settings, the installer's operations or its
// signals, so a file that needs only these (the account-file scanners,
// their fuzzer) does not pull in the installer.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>

// A path of at most PATH_MAX - 1 (4095) characters, the longest that
// Linux takes in a system call.  format() is its only writer: it formats
// like snprintf, always NUL-terminates, and returns false when the result
// was cut to fit.
struct path_buffer {
  static constexpr size_t SIZE = PATH_MAX;
  char text[SIZE] = "";

  [[nodiscard]] bool format(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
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

// An owned heap text (or other allocation of the C library) released with
// free().
struct free_deleter {
  void operator()(char *p) const { free(p); }
};

// Exit statuses that are not sysexits values.
inline constexpr int EXIT_FAILURE_PLAIN = 1; // unknown user/group, bad -l letter, no memory, long path

// unlink() that keeps errno: for removing a temporary file before a report.
void remove_keeping_errno(const char *path);
