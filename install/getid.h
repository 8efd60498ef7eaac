// getid: user and group lookups answered from another root's account files,
// "%s/group" and "%s/master.passwd" (or, where the root has none, "%s/passwd"
// in its seven-field form), instead of the running system's databases.  use_account_databases opens the two files and registers the
// eight operations below with the name caches of pwcache.h.
//
// Every record returned points into a line buffer of this module that the
// next lookup of the same file overwrites; callers never free anything.  The
// module is not reentrant.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/types.h>

// The two layouts of a password file.
enum class password_layout {
  master,       // master.passwd: name:password:uid:gid:class:change:expire:gecos:home:shell
  seven_fields, // passwd: name:password:uid:gid:gecos:home:shell
};

// Opens dbdir/group and dbdir/master.passwd (dbdir/passwd when there is no
// master.passwd) and registers them as the account databases for
// uid_from_user / gid_from_group.  False (after a warning naming the file
// that failed) when they cannot be used.  A master.passwd that exists but
// cannot be opened fails: passwd is only for a root without one.
bool use_account_databases(const char *dbdir);

// The set operations rewind (or reopen) the file and store the stay-open
// flag; they return 1, or 0 when the file cannot be opened (after a warning).
int getid_setgroupent(int stay_open);
int getid_setpassent(int stay_open);

// Close the module's file; the next operation opens it again from its path.
void getid_endgrent();
void getid_endpwent();

// Lookups from the top of the file: the first well-formed matching line
// wins.  None (nullptr) when nothing matches or the file cannot be opened.
struct group *getid_getgrnam(const char *name);
struct group *getid_getgrgid(gid_t gid);
struct passwd *getid_getpwnam(const char *name);
struct passwd *getid_getpwuid(uid_t uid);

// Scan from the current position of the open stream for a line matching
// wanted_name (when not null; wanted_id is then ignored) or wanted_id.
// Return 1 with the module's record filled, 0 at the end of the input or on
// a read error.  Malformed, over-long, comment and blank lines are skipped.
int getid_scan_groups(gid_t wanted_id, const char *wanted_name);
int getid_scan_passwords(uid_t wanted_id, const char *wanted_name);

// Put the given streams (either may be null) in place of the module's files,
// closing what was open, and forget the paths; the password stream is read
// in the given layout.  The module owns the streams from now on.  For the
// unit tests and the fuzz target, which feed the scanners from memory.
void getid_use_streams(FILE *group_file, FILE *password_file, password_layout layout = password_layout::master);
