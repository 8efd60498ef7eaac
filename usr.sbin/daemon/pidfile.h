// Pidfiles: a file locked with flock on an open descriptor for as long as
// its owner runs, holding the owner's pid and a newline.  The lock passes to
// children across fork and is shared with them; every descriptor here is
// close-on-exec, so a command that is executed holds neither.
#pragma once

#include <sys/types.h>

#include <string_view>

struct pidfile_handle;

// Creates or opens `path` (mode for a new file), locks it and empties it; a
// link in its place is followed only when it is root's or ours (EACCES
// otherwise, open_following_trusted_links).
// Null with errno set on failure; when another process holds the lock,
// errno is EEXIST and *other is the pid that file gives, or the process
// that claimed it (pidfile_claim); -1 when neither appears within a short
// wait.  A relative path is resolved now: the handle
// keeps the directory, so a later chdir changes nothing.
pidfile_handle *pidfile_acquire(const char *path, mode_t mode, pid_t *other);

// Writes the calling process's pid and a newline.  False with errno set
// when the text could not be stored (a full file system); the file and the
// lock stay either way.  A null handle does nothing and succeeds.
bool pidfile_write_pid(pidfile_handle *handle);

// The locked descriptor, or -1 for a null handle.
int pidfile_fd(const pidfile_handle *handle);

// The calling process claims the locked file as its own, so that a start
// refused while the file is empty (between two children) names it.  Null
// does nothing.
void pidfile_claim(pidfile_handle *handle);

// Empties the locked file, removes it while its name still leads to the
// file that was locked (a newer instance may have created its own under the
// same name), then closes it.  Null does nothing; errno is kept.
void pidfile_release(pidfile_handle *handle);

// The pid of a pidfile's text: decimal digits, optionally ended by one
// newline, greater than 0.  False for anything else.
bool parse_pidfile_text(std::string_view text, pid_t *pid);
