// User and group name caches with registrable lookup routines, and the
// installer's numeric reading of an owner or group text.
//
// uid_from_user and gid_from_group turn a name into an id: 0 when found
// (id stored), -1 when not.  Answers come from the system's account
// databases (getpwnam, getgrnam) until pwcache_userdb / pwcache_groupdb
// register other routines; from then on entries come only through those.
// Results, misses included, are cached until the next registration.
//
// libbsd declares uid_from_user and gid_from_group too (with the same C
// signatures, through the overlay's <pwd.h> and <grp.h>); the definitions
// here take their place in this program so that registration works.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

extern "C" {
int uid_from_user(const char *name, uid_t *uid);
int gid_from_group(const char *name, gid_t *gid);
}

// Registers the user lookup routines (set-with-stay-open, end, by name, by
// id), replacing an earlier registration and emptying the cache (the
// earlier routines are not called again).  -1 (refused) when the by-name routine is missing; 0 else.
int pwcache_userdb(int (*setpassent)(int), void (*endpwent)(void), struct passwd *(*getpwnam)(const char *),
                   struct passwd *(*getpwuid)(uid_t));
// The same for groups.
int pwcache_groupdb(int (*setgroupent)(int), void (*endgrent)(void), struct group *(*getgrnam)(const char *),
                    struct group *(*getgrgid)(gid_t));

// The installer's numeric reading of an owner or group text: an unsigned
// decimal number that strtoul converts without error and without leftover
// characters.  The empty text and texts without digits are not numbers.
bool parse_decimal_id(const char *text, unsigned long *value);
