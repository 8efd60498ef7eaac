// The name caches: the system's databases until routines are registered,
// then only those routines, with misses cached until the next registration.
#include <gtest/gtest.h>

#include <cstring>

#include "pwcache.h"

namespace {

// Checks name-to-id lookups and the parsing of numeric ids. Fake routines stand in for the
// databases once registered, and this counter tells a cached answer from a fresh lookup. The
// caches keep their state from step to step, so the order inside the test matters: the system's
// root has to be looked up before the first registration.
int user_lookups = 0;
struct passwd fake_user {};
struct passwd *fake_getpwnam(const char *name) {
  // Counted before the comparison, so that misses count as well.
  user_lookups++;
  if (strcmp(name, "builder") != 0) return nullptr;
  fake_user.pw_uid = 4242;
  return &fake_user;
}
struct group fake_group {};
struct group *fake_getgrnam(const char *name) {
  if (strcmp(name, "root") != 0) return nullptr; // hides the system's root group
  fake_group.gr_gid = 77;
  return &fake_group;
}

TEST(NameCaches, SystemThenOnlyTheRegisteredRoutines) {
  // Starts at 1, so the 0 expected for root must have been stored by the lookup.
  uid_t uid = 1;
  gid_t gid = 1;
  ASSERT_EQ(uid_from_user("root", &uid), 0);
  EXPECT_EQ(uid, 0u);
  EXPECT_EQ(uid_from_user("no-such-user-x", &uid), -1);

  EXPECT_EQ(pwcache_userdb(nullptr, nullptr, nullptr, nullptr), -1) << "no by-name routine: refused";
  ASSERT_EQ(pwcache_userdb(nullptr, nullptr, fake_getpwnam, nullptr), 0);
  ASSERT_EQ(pwcache_groupdb(nullptr, nullptr, fake_getgrnam, nullptr), 0);
  // Root was found and could be cached above, so this also shows that registering dropped the
  // earlier answer.
  EXPECT_EQ(uid_from_user("root", &uid), -1) << "the system's root must not leak through";
  ASSERT_EQ(uid_from_user("builder", &uid), 0);
  EXPECT_EQ(uid, 4242u);
  ASSERT_EQ(gid_from_group("root", &gid), 0);
  EXPECT_EQ(gid, 77u);

  // Taken after builder and root have each been asked for once, one a hit and one a miss.
  int before = user_lookups;
  EXPECT_EQ(uid_from_user("builder", &uid), 0);
  EXPECT_EQ(uid_from_user("root", &uid), -1);
  EXPECT_EQ(user_lookups, before) << "answers and misses are cached";

  ASSERT_EQ(pwcache_userdb(nullptr, nullptr, fake_getpwnam, nullptr), 0);
  EXPECT_EQ(uid_from_user("builder", &uid), 0);
  EXPECT_EQ(user_lookups, before + 1) << "a registration empties the cache";
}

TEST(DecimalIds, WholeTextMustBeANumber) {
  const struct {
    const char *text;
    bool number;
    unsigned long value;
  } cases[] = {
      {"0", true, 0},
      {"00", true, 0},
      {"1000", true, 1000},
      {"4294967295", true, 4294967295UL},
      {" 7", true, 7},
      {"+7", true, 7},
      {"12x", false, 0},
      {"", false, 0},
      {"root", false, 0},
      {"x12", false, 0},
      {"99999999999999999999999", false, 0}, // ERANGE
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // A value that no row expects, so a result of 0 has to be written by the parser.
    unsigned long value = 12345;
    EXPECT_EQ(parse_decimal_id(c.text, &value), c.number);
    if (c.number) {
      EXPECT_EQ(value, c.value);
    }
  }
}

} // namespace
