// The name caches: a few remembered answers per kind in front of either the
// system's account databases or the registered routines.
#include "pwcache.h"

#include <cstring>

namespace {

constexpr int CACHE_ENTRIES = 8;
constexpr size_t NAME_MAX_CACHED = 64; // longer names are looked up every time

struct cache_entry {
  char name[NAME_MAX_CACHED] = "";
  bool used = false;
  bool found = false;
  unsigned id = 0;
};

struct name_cache {
  cache_entry entries[CACHE_ENTRIES];
  int next = 0; // round-robin replacement

  const cache_entry *find(const char *name) const {
    for (const cache_entry &e : entries)
      if (e.used && strcmp(e.name, name) == 0) return &e;
    return nullptr;
  }
  void remember(const char *name, bool found, unsigned id) {
    if (strlen(name) >= NAME_MAX_CACHED) return;
    cache_entry &e = entries[next];
    next = (next + 1) % CACHE_ENTRIES;
    strcpy(e.name, name);
    e.used = true;
    e.found = found;
    e.id = id;
  }
  void clear() { *this = name_cache{}; }
};

struct user_routines {
  int (*set)(int) = nullptr;
  void (*end)(void) = nullptr;
  struct passwd *(*by_name)(const char *) = nullptr;
  struct passwd *(*by_id)(uid_t) = nullptr;
  bool opened = false; // set() called since the registration
};

struct group_routines {
  int (*set)(int) = nullptr;
  void (*end)(void) = nullptr;
  struct group *(*by_name)(const char *) = nullptr;
  struct group *(*by_id)(gid_t) = nullptr;
  bool opened = false;
};

name_cache user_cache;
name_cache group_cache;
user_routines user_db;
group_routines group_db;

} // namespace

extern "C" int uid_from_user(const char *name, uid_t *uid) {
  if (const cache_entry *e = user_cache.find(name)) {
    if (!e->found) return -1;
    *uid = e->id;
    return 0;
  }
  struct passwd *pw;
  if (user_db.by_name) {
    if (!user_db.opened && user_db.set) user_db.set(1); // keep the database open between lookups
    user_db.opened = true;
    pw = user_db.by_name(name);
  } else {
    pw = getpwnam(name);
  }
  user_cache.remember(name, pw != nullptr, pw ? pw->pw_uid : 0);
  if (!pw) return -1;
  *uid = pw->pw_uid;
  return 0;
}

extern "C" int gid_from_group(const char *name, gid_t *gid) {
  if (const cache_entry *e = group_cache.find(name)) {
    if (!e->found) return -1;
    *gid = e->id;
    return 0;
  }
  struct group *gr;
  if (group_db.by_name) {
    if (!group_db.opened && group_db.set) group_db.set(1);
    group_db.opened = true;
    gr = group_db.by_name(name);
  } else {
    gr = getgrnam(name);
  }
  group_cache.remember(name, gr != nullptr, gr ? gr->gr_gid : 0);
  if (!gr) return -1;
  *gid = gr->gr_gid;
  return 0;
}

int pwcache_userdb(int (*setpassent)(int), void (*endpwent)(void), struct passwd *(*getpwnam)(const char *),
                   struct passwd *(*getpwuid)(uid_t)) {
  if (!getpwnam) return -1;
  user_db = user_routines{setpassent, endpwent, getpwnam, getpwuid, false};
  user_cache.clear();
  return 0;
}

int pwcache_groupdb(int (*setgroupent)(int), void (*endgrent)(void), struct group *(*getgrnam)(const char *),
                    struct group *(*getgrgid)(gid_t)) {
  if (!getgrnam) return -1;
  group_db = group_routines{setgroupent, endgrent, getgrnam, getgrgid, false};
  group_cache.clear();
  return 0;
}
