// The name caches: a few remembered answers per kind in front of either the
// system's account databases or the registered routines.
#include "pwcache.h"

#include <cerrno>
#include <cstdlib>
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

// The registered routines of one kind (none registered: by_name is null).
template <typename Record, typename Id>
struct routines {
  int (*set)(int) = nullptr;
  void (*end)(void) = nullptr;
  Record *(*by_name)(const char *) = nullptr;
  Record *(*by_id)(Id) = nullptr;
  bool opened = false; // set() called since the registration
};

name_cache user_cache;
name_cache group_cache;
routines<passwd, uid_t> user_db;
routines<group, gid_t> group_db;

// The cached answer for name, else one from the registered routines (kept
// open between lookups), else from the system's database.
template <typename Record, typename Id>
int lookup(name_cache *cache, routines<Record, Id> *db, Record *(*system_lookup)(const char *), Id Record::*id_field,
           const char *name, Id *id) {
  if (const cache_entry *e = cache->find(name)) {
    if (!e->found) return -1;
    *id = e->id;
    return 0;
  }
  Record *record;
  if (db->by_name) {
    if (!db->opened && db->set) db->set(1);
    db->opened = true;
    record = db->by_name(name);
  } else {
    record = system_lookup(name);
  }
  cache->remember(name, record != nullptr, record ? record->*id_field : 0);
  if (!record) return -1;
  *id = record->*id_field;
  return 0;
}

} // namespace

extern "C" int uid_from_user(const char *name, uid_t *uid) {
  return lookup(&user_cache, &user_db, getpwnam, &passwd::pw_uid, name, uid);
}

extern "C" int gid_from_group(const char *name, gid_t *gid) {
  return lookup(&group_cache, &group_db, getgrnam, &group::gr_gid, name, gid);
}

int pwcache_userdb(int (*setpassent)(int), void (*endpwent)(void), struct passwd *(*getpwnam)(const char *),
                   struct passwd *(*getpwuid)(uid_t)) {
  if (!getpwnam) return -1;
  user_db = {setpassent, endpwent, getpwnam, getpwuid, false};
  user_cache.clear();
  return 0;
}

int pwcache_groupdb(int (*setgroupent)(int), void (*endgrent)(void), struct group *(*getgrnam)(const char *),
                    struct group *(*getgrgid)(gid_t)) {
  if (!getgrnam) return -1;
  group_db = {setgroupent, endgrent, getgrnam, getgrgid, false};
  group_cache.clear();
  return 0;
}

bool parse_decimal_id(const char *text, unsigned long *value) {
  char *end;
  errno = 0;
  unsigned long v = strtoul(text, &end, 10);
  // glibc does not report EINVAL for a text without digits: end == text says it.
  if (errno != 0 || end == text || *end != '\0') return false;
  *value = v;
  return true;
}
