// install: the small helpers every file of the installer uses: a fixed path
// buffer, a descriptor owner, errno kept across clean-ups, and the one fatal
// report that, like the handler of the run's signals, removes what the run
// has made under a temporary name before the process ends.
//
// Nothing here knows the settings or the installer's operations, so a file
// that needs only these (the account-file scanners, their fuzzer) does not
// pull in the installer.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>

// A path of at most PATH_MAX - 1 (4095) characters, the longest that
// Linux takes in a system call.  format() is its only writer: it formats
// like snprintf, always NUL-terminates, and returns false when the result
// was cut to fit.
struct path_buffer {
  static constexpr size_t SIZE = PATH_MAX;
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

// Exit statuses that are not sysexits values.
inline constexpr int EXIT_FAILURE_PLAIN = 1; // unknown user/group, bad -l letter, no memory, long path

// unlink() that keeps errno: for removing a temporary file before a report.
void remove_keeping_errno(const char *path);

// ---- what a fatal report or a signal removes ----------------------------
//
// Every fatal error of the installer ends the process through fatal,
// fatalx or fatalc; SIGTERM and the other signals of catch_signals end it
// through the handler that catch_signals installs.  Both first end the registered
// strip program (and wait for it, so that it cannot write again), then
// remove the registered temporary file, then the registered directory with
// whatever the strip program left in it.  The report then flushes standard
// output (so the verbose lines written so far come before it, also on a
// pipe), writes "install: <message>[: <error text>]" to standard error and
// exits; the signal ends the run by itself again, so that the caller sees
// it.  exit() runs no destructors of automatic objects, and a handler may
// run at any point: that is why what is to be removed is registered here
// rather than owned by its creator.
//
// The registry copies each name into a fixed buffer of its own and marks it
// valid only once the copy is complete: the handler reads it without a
// lock and allocates nothing.  A name is made and registered under
// signals_held, so that no signal comes in between.

// Registers the named temporary file (at most path_buffer::SIZE - 1
// characters, copied).  One at a time: a second replaces the first.
void register_temporary(const char *name);
// From here on nothing removes it (it was renamed, or removed).
void forget_temporary();
// Registers a private directory of the run, removed after the temporary
// inside it, together with every file left in it; nullptr unregisters.
// handle: a descriptor of the directory itself (O_PATH will do), through
// which its entries are removed, so that a directory that another process
// has put at path meanwhile loses nothing; -1 (before the directory was
// checked to be ours): only an empty directory at path is removed.
void register_temporary_directory(const char *path, int handle);
// Registers the running strip program, ended with SIGKILL and waited for
// by a fatal report or a signal; 0 unregisters (after it was waited for).
void register_child(pid_t pid);

// Holds the signals that the handler catches back for its lifetime (they
// arrive when it ends): for the calls from the create of a named
// temporary to its registration.  Keeps errno.
class signals_held {
 public:
  signals_held();
  ~signals_held();
  signals_held(const signals_held &) = delete;
  signals_held &operator=(const signals_held &) = delete;

 private:
  sigset_t previous_;
};

// Installs the run's signal dispositions, first thing in main: SIGPIPE
// ignored (a closed standard output is a write error, status 1), SIGXFSZ
// ignored (a write past the file size limit fails with EFBIG, status 71),
// and the clean-up handler for every signal whose default ends the process
// and that others may send (SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGALRM,
// SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT and the
// real-time signals), except for those that the caller ignores (under
// nohup a hangup stays harmless).  The program's own faults (SIGSEGV and
// the like) keep their default.
void catch_signals();
// In a child before it executes another program: the caller's SIGPIPE and
// SIGXFSZ dispositions, the default for the signals that catch_signals
// caught, and the signal mask the run started with (the child may be made
// under signals_held).
// Async-signal-safe.
void restore_caller_signals();

// ---- the fatal report ------------------------------------------------------

// The message with the text of errno.
[[noreturn]] void fatal(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The message alone.
[[noreturn]] void fatalx(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The message with the text of code (EFTYPE included).
[[noreturn]] void fatalc(int status, int code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// "Not enough memory", status 1: every failed allocation of the run.  Also
// the handler of a failed operator new, so that no std::bad_alloc is thrown.
[[noreturn]] void fatal_no_memory();
