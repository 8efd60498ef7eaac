// install: the clean-up, what a fatal report or a signal undoes before the
// process ends, and every piece of the caller's signal state.
//
// Every fatal error of the installer ends the process through fatal,
// fatalx or fatalc; SIGTERM and the other signals of catch_signals end it
// through the handler that catch_signals installs.  Both first end the
// registered strip program (and wait for it, so that it cannot write
// again), put back the protection lifted from an old target, then remove
// the registered temporary file, then the registered directory with
// whatever the strip program left in it.  The report then flushes standard
// output (so the verbose lines written so far come before it, also on a
// pipe), writes "install: <message>[: <error text>]" to standard error and
// exits; the signal ends the run by itself again, so that the caller sees
// it.  exit() runs no destructors of automatic objects, and a handler may
// run at any point: that is why what is to be undone is registered here
// rather than owned by its creator.
//
// The registry copies each name into a fixed buffer of its own and marks it
// valid only once the copy is complete: the handler reads it without a
// lock and allocates nothing.  A name is made and registered under
// signals_held, so that no signal comes in between.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include "util.h"

// ---- what a fatal report or a signal undoes --------------------------------

// Registers the named temporary file (at most path_buffer::SIZE - 1
// characters, copied).  One at a time: a second replaces the first.
void register_temporary(const char *name);
// From here on nothing removes it (it was renamed, or removed).
void forget_temporary();
// Registers the copy that becomes the backup where the file system makes
// no hard links, removed like the temporary, which may be registered at
// the same time; nullptr unregisters.
void register_backup_copy(const char *name);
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

// The protection (immutable, append-only) lifted from an old target, put
// back through a descriptor of that file by a fatal report or a signal, or
// by restore(): the old target never stays without its flags because the
// run ended between the lift and the step that replaces it.  One at a
// time.  The descriptor is the owner's: it stays open while this lives.
class lifted_flags {
 public:
  lifted_flags() = default;
  ~lifted_flags() { forget(); }
  lifted_flags(const lifted_flags &) = delete;
  lifted_flags &operator=(const lifted_flags &) = delete;

  // fd's flag word was (or is about to be) changed from flags: from here
  // on an end of the run puts flags back.  Registered before the change,
  // so that no signal comes between the two.
  void remember(int fd, unsigned long flags);
  // Puts the flags back now and forgets them.  Keeps errno: it runs on the
  // way to the report of the first error.
  void restore();
  // Nothing to put back any more (the old target was replaced, or has the
  // flags it is to have).
  void forget();

 private:
  bool registered_ = false;
};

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

// ---- the caller's signal state ---------------------------------------------

// Installs the run's signal dispositions, first thing in main: SIGPIPE
// ignored (a closed standard output is a write error, status 1), SIGXFSZ
// ignored (a write past the file size limit fails with EFBIG, status 71),
// SIGCHLD at its default (a wait sees the strip program even when the
// caller left SIGCHLD ignored), and the clean-up handler for every signal
// whose default ends the process and that others may send (SIGTERM,
// SIGINT, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF,
// SIGIO, SIGPWR, SIGSTKFLT and the real-time signals), except for those
// that the caller ignores (under nohup a hangup stays harmless).  The
// program's own faults (SIGSEGV and the like) keep their default.
void catch_signals();
// In a child before it executes another program: the caller's SIGPIPE,
// SIGXFSZ and SIGCHLD dispositions, the default for the signals that
// catch_signals caught, and the signal mask the run started with (the
// child may be made under signals_held).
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

// ---- the platform's part (cleanup-linux.cc) --------------------------------
//
// Ending the strip program for good, and a private directory with what was
// left in it.  Every call here is async-signal-safe: the signal handler
// makes them.

// A handle of the child pid that no later process can take over (the pid
// itself may be reused once the child is waited for), or -1 when the system
// has none to give.
int open_child_handle(pid_t pid);

// Ends the child with SIGKILL and waits until it is gone, so that it cannot
// write again; through handle when there is one (which is then closed),
// else by pid.  A child that was already waited for is left alone when
// there is a handle.
void end_child(int handle, pid_t pid);

// Removes every entry of the directory that is not a directory through
// handle (a descriptor of the directory itself; -1: none, the entries
// stay), then the name path, which rmdir removes only while it leads to an
// empty directory.  Never through path: another process may have put
// another directory there.  Errors are ignored: this is the last thing a
// run does.
void remove_directory(int handle, const char *path);
