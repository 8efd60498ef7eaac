// The two scanners of another root's account files, fed from memory through
// getid_use_streams, one table per file layout.
#include <gtest/gtest.h>

#include <stdio.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../getid.h"
#include "../install.h"
#include "scratch_dir.h"

namespace {

// A stream over a copy of text that fclose releases.
FILE *memory_stream(const std::string &text) {
  // tmpfile gives an unnamed file that is gone once it is closed, so no case leaves anything
  // behind on disk.
  FILE *f = tmpfile();
  // Written by length and not as a C string, so the NUL bytes that some cases carry inside an id
  // reach the scanner.
  fwrite(text.data(), 1, text.size(), f);
  // The position stands at the end after the write; without going back, the scanner would meet the
  // end of the file at once.
  rewind(f);
  return f;
}

std::string repeat(char c, size_t n) { return std::string(n, c); }

// Names are their own index, with a comma before each but the first: 3 gives "0,1,2". A test can
// so tell from a name alone which place in the list it had.
std::string member_list(size_t count) {
  std::string list;
  for (size_t i = 0; i < count; i++) list += (i ? "," : "") + std::to_string(i);
  return list;
}

// One lookup in one group file. With a name set, id is ignored; with found false, the two want_
// fields are not compared.
struct group_case {
  const char *what;
  std::string file;
  const char *name; // looked up by name when set, else by id
  gid_t id;
  bool found;
  gid_t want_gid;
  std::vector<std::string> want_members;
};

// Built once, at the first call, and handed out by reference. The length cases sit on both sides
// of the limit: the prefix "g:*:1:" has 6 characters, so 1016 more make a line of 1022, which is
// read, and 1017 make 1023, which is passed over as if it were not there, so the next line's gid 2
// is found.
const std::vector<group_case> &group_cases() {
  static const std::vector<group_case> cases = {
      {"members by name", "wheel:*:0:root,admin\n", "wheel", 0, true, 0, {"root", "admin"}},
      {"by id", "a:*:5:\nwheel:*:7:x\n", nullptr, 7, true, 7, {"x"}},
      {"comment", "#wheel:*:0:\n", "#wheel", 0, false, 0, {}},
      {"blank before # is a name", " #wheel:*:3:\n", " #wheel", 0, true, 3, {}},
      {"bad number then good", "staff:*:abc:\nstaff:*:20:\n", "staff", 0, true, 20, {}},
      {"empty id is 0", "staff:*::\n", "staff", 0, true, 0, {}},
      {"largest id", "g:*:4294967295:\n", "g", 0, true, 4294967295u, {}},
      {"id too large", "g:*:4294967296:\n", "g", 0, false, 0, {}},
      {"trailing junk", "g:*:12abc:\n", "g", 0, false, 0, {}},
      {"blank and plus", "g:*: +12:\n", "g", 0, true, 12, {}},
      {"minus zero", "g:*:-0:\n", "g", 0, true, 0, {}},
      {"negative", "g:*:-1:\n", "g", 0, false, 0, {}},
      {"id ended by newline", "g:*:9\n", "g", 0, true, 9, {}},
      {"name and password only", "g:*\n", "g", 0, false, 0, {}},
      {"name only", "g\n", "g", 0, false, 0, {}},
      {"blank line then entry", "\ng:*:1:\n", "g", 0, true, 1, {}},
      {"empty names and blank", "g:*:1:a,,b, c\n", "g", 0, true, 1, {"a", "b"}},
      {"leading and trailing comma", "g:*:1:,a,\n", "g", 0, true, 1, {"a"}},
      {"tab and colon in names", "g:*:1:a\tb,c:d\n", "g", 0, true, 1, {"a\tb", "c:d"}},
      {"first well-formed wins", "g:*:1:\ng:*:2:\n", "g", 0, true, 1, {}},
      {"name compared exactly", "Wheel:*:1:\nwheel:*:2:\n", "wheel", 0, true, 2, {}},
      {"prefix is not the name", "wheelx:*:1:\n", "wheel", 0, false, 0, {}},
      {"last line without newline", "g:*:1:", "g", 0, false, 0, {}},
      {"1022 characters", "g:*:1:" + repeat('m', 1016) + "\n", "g", 0, true, 1, {repeat('m', 1016)}},
      {"1023 characters", "g:*:1:" + repeat('m', 1017) + "\ng:*:2:\n", "g", 0, true, 2, {}},
      {"very long line then entry", repeat('x', 5000) + "\ng:*:3:\n", "g", 0, true, 3, {}},
      {"NUL in the id",
       std::string("g:*:1\0"
                   "5:\n",
                   10),
       "g",
       0,
       false,
       0,
       {}},
      {"not found", "a:*:1:\n", "b", 0, false, 0, {}},
      {"empty file", "", "g", 0, false, 0, {}},
  };
  return cases;
}

// Every case gets a fresh stream, so nothing of the previous file can answer its lookup. The call
// with two nulls at the end takes the last stream out of use before other tests run.
TEST(GetidScanGroups, Table) {
  for (const auto &c : group_cases()) {
    SCOPED_TRACE(c.what);
    getid_use_streams(memory_stream(c.file), nullptr);
    struct group *g = c.name ? getid_getgrnam(c.name) : getid_getgrgid(c.id);
    ASSERT_EQ(g != nullptr, c.found);
    // Reached with null only where the case expects no entry, since the assertion above has
    // already ended the test otherwise.
    if (g == nullptr) continue;
    EXPECT_EQ(g->gr_gid, c.want_gid);
    std::vector<std::string> members;
    // The names are copied into strings so that the comparison is of their text; gr_mem itself
    // holds pointers and ends with a null one.
    for (char **m = g->gr_mem; *m != nullptr; m++) members.push_back(*m);
    EXPECT_EQ(members, c.want_members);
  }
  getid_use_streams(nullptr, nullptr);
}

// The line must fail to fit by its member count alone. Names 0 to 249 take 640 digits and 249
// commas, which with the prefix of 6 makes 895 characters, well under the 1022 that a line may
// have. The entry is therefore found, with its list cut after 199 names.
TEST(GetidScanGroups, Keeps199Members) {
  getid_use_streams(memory_stream("g:*:1:" + member_list(250) + "\n"), nullptr);
  struct group *g = getid_getgrnam("g");
  ASSERT_NE(g, nullptr);
  size_t n = 0;
  while (g->gr_mem[n] != nullptr) n++;
  EXPECT_EQ(n, 199u);
  // Index 198 is the 199th name, so the first names are the ones kept and the rest are dropped
  // from the end.
  EXPECT_STREQ(g->gr_mem[198], "198");
  getid_use_streams(nullptr, nullptr);
}

// One lookup in one password file, by name when it is set and else by id. A null want_shell leaves
// the shell unchecked, as the found lines of 1022 characters do, where only the acceptance of the
// line matters.
struct password_case {
  const char *what;
  std::string file;
  const char *name;
  uid_t id;
  bool found;
  uid_t want_uid;
  gid_t want_gid;
  const char *want_shell;
};

// Shared by the tables of both layouts. The layout goes in with each stream, because the same text
// may be an entry in one layout and malformed in the other.
void check_password_cases(password_layout layout, const std::vector<password_case> &cases) {
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    getid_use_streams(nullptr, memory_stream(c.file), layout);
    struct passwd *pw = c.name ? getid_getpwnam(c.name) : getid_getpwuid(c.id);
    // A failed assertion leaves this function only, at the first wrong case; the later cases of
    // the table are then not run.
    ASSERT_EQ(pw != nullptr, c.found);
    if (pw == nullptr) continue;
    EXPECT_EQ(pw->pw_uid, c.want_uid);
    EXPECT_EQ(pw->pw_gid, c.want_gid);
    if (c.want_shell != nullptr) {
      EXPECT_STREQ(pw->pw_shell, c.want_shell);
    }
  }
  getid_use_streams(nullptr, nullptr);
}

// Ten fields make an entry, and one more is tolerated: the shell then ends at its colon and the
// rest is dropped, while a twelfth field spoils the line. For the length limit, the prefix
// "u:*:1:1::0:0:::" has 15 characters, so 1007 more make 1022 (found) and 1008 make 1023 (not
// found).
TEST(GetidScanPasswords, Table) {
  const std::vector<password_case> cases = {
      {"ten fields", "u:*:10:20::0:0:U:/home/u:/bin/sh\n", "u", 0, true, 10, 20, "/bin/sh"},
      {"by id", "a:*:1:1::0:0:::\nu:*:10:20::0:0:U:/h:/s\n", nullptr, 10, true, 10, 20, "/s"},
      {"eleven fields", "u:*:10:20::0:0:U:/h:/s:extra\n", "u", 0, true, 10, 20, "/s"},
      {"twelve fields", "u:*:10:20::0:0:U:/h:/s:x:y\n", "u", 0, false, 0, 0, nullptr},
      {"seven-field layout", "u:*:10:20:U:/h:/s\n", "u", 0, false, 0, 0, nullptr},
      {"nine fields, search goes on", "u:*:10:20::0:0:U:/h\nu:*:11:21::0:0:U:/h:/s\n", "u", 0, true, 11, 21, "/s"},
      {"empty fields", "u:::::::::\n", "u", 0, true, 0, 0, ""},
      {"bad uid", "u:*:x:1::0:0:::\n", "u", 0, false, 0, 0, nullptr},
      {"bad gid", "u:*:1:4294967296::0:0:::\n", "u", 0, false, 0, 0, nullptr},
      {"largest ids", "u:*:4294967295:4294967295::0:0:::\n", "u", 0, true, 4294967295u, 4294967295u, ""},
      {"gid ended by newline", "u:*:1:2\n", "u", 0, false, 0, 0, nullptr},
      {"expiry ended by newline", "u:*:1:2::0:0\n", "u", 0, false, 0, 0, nullptr},
      {"comment", "#u:*:1:2::0:0:::\n", "#u", 0, false, 0, 0, nullptr},
      {"first well-formed wins", "u:*:1:1::0:0:::\nu:*:2:2::0:0:::\n", "u", 0, true, 1, 1, ""},
      {"last line without newline", "u:*:1:1::0:0:::", "u", 0, false, 0, 0, nullptr},
      {"1023 characters", "u:*:1:1::0:0:::" + repeat('s', 1008) + "\n", "u", 0, false, 0, 0, nullptr},
      {"1022 characters", "u:*:1:1::0:0:::" + repeat('s', 1007) + "\n", "u", 0, true, 1, 1, nullptr},
  };
  check_password_cases(password_layout::master, cases);
}

// A Linux root's passwd: seven fields, with the same rules for lines,
// comments and numbers as master.passwd.
TEST(GetidScanPasswords, SevenFieldTable) {
  // The same tolerance of one extra field holds here: eight are read, nine are not, and so a
  // ten-field line is no entry either. The prefix "u:x:1:1:::" has 10 characters, so 1012 more
  // reach the limit of 1022 and 1013 pass it.
  const std::vector<password_case> cases = {
      {"seven fields", "u:x:10:20:U:/home/u:/bin/sh\n", "u", 0, true, 10, 20, "/bin/sh"},
      {"Debian's root", "root:x:0:0:root:/root:/bin/bash\n", "root", 0, true, 0, 0, "/bin/bash"},
      {"by id", "a:x:1:1:::\nu:x:10:20:U:/h:/s\n", nullptr, 10, true, 10, 20, "/s"},
      {"eight fields", "u:x:10:20:U:/h:/s:extra\n", "u", 0, true, 10, 20, "/s"},
      {"nine fields", "u:x:10:20:U:/h:/s:x:y\n", "u", 0, false, 0, 0, nullptr},
      {"ten-field layout", "u:*:10:20::0:0:U:/h:/s\n", "u", 0, false, 0, 0, nullptr},
      {"six fields, search goes on", "u:x:10:20:U:/h\nu:x:11:21:U:/h:/s\n", "u", 0, true, 11, 21, "/s"},
      {"empty fields", "u::::::\n", "u", 0, true, 0, 0, ""},
      {"bad uid", "u:x:x:1:::\n", "u", 0, false, 0, 0, nullptr},
      {"bad gid", "u:x:1:4294967296:::\n", "u", 0, false, 0, 0, nullptr},
      {"negative uid", "u:x:-1:1:::\n", "u", 0, false, 0, 0, nullptr},
      {"largest ids", "u:x:4294967295:4294967295:::\n", "u", 0, true, 4294967295u, 4294967295u, ""},
      {"gid ended by newline", "u:x:1:2\n", "u", 0, false, 0, 0, nullptr},
      {"home ended by newline", "u:x:1:2:U:/h\n", "u", 0, false, 0, 0, nullptr},
      {"comment", "#u:x:1:2:::\n", "#u", 0, false, 0, 0, nullptr},
      {"first well-formed wins", "u:x:1:1:::\nu:x:2:2:::\n", "u", 0, true, 1, 1, ""},
      {"malformed first, name matched", "u:x:1:1::\nu:x:2:2:::\n", "u", 0, true, 2, 2, ""},
      {"last line without newline", "u:x:1:1:::", "u", 0, false, 0, 0, nullptr},
      {"1022 characters", "u:x:1:1:::" + repeat('s', 1012) + "\n", "u", 0, true, 1, 1, nullptr},
      {"1023 characters", "u:x:1:1:::" + repeat('s', 1013) + "\n", "u", 0, false, 0, 0, nullptr},
      {"NUL in the uid",
       std::string("u:x:1\0"
                   "2:1:::\n",
                   12),
       "u", 0, false, 0, 0, nullptr},
  };
  check_password_cases(password_layout::seven_fields, cases);
}

// The password file that use_account_databases takes: master.passwd where
// the directory has one (whatever passwd says), passwd where it has none,
// and a failure naming master.passwd when it is there but cannot be opened.
TEST(GetidLookups, MasterPasswdFirstThenPasswd) {
  auto put = [](const std::string &path, const char *text) {
    FILE *f = fopen(path.c_str(), "w");
    fputs(text, f);
    fclose(f);
  };
  // The two files carry different uids for the same user, 1 in master.passwd and 2 in passwd, so
  // the uid found tells which file was read. A want_uid of 0 means that no entry is found, so no
  // case here can expect a real uid 0.
  const struct {
    const char *what;
    const char *master; // none: no master.passwd; "loop": one that cannot be opened
    const char *passwd; // none: no passwd
    bool usable;
    uid_t want_uid;
    const char *warned; // the file named in the warning
  } cases[] = {
      {"both", "u:*:1:1::0:0:::\n", "u:x:2:2:::\n", true, 1, nullptr},
      {"master.passwd only", "u:*:1:1::0:0:::\n", nullptr, true, 1, nullptr},
      {"passwd only", nullptr, "u:x:2:2:::\n", true, 2, nullptr},
      {"passwd in the ten-field layout", nullptr, "u:*:1:1::0:0:::\n", true, 0, nullptr},
      {"neither", nullptr, nullptr, false, 0, "passwd"},
      {"master.passwd unreadable", "loop", "u:x:2:2:::\n", false, 0, "master.passwd"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    // The group file is there in every case, so that only the password files decide whether the
    // directory is usable.
    put(dir.at("group"), "g:*:1:\n");
    if (c.master != nullptr && strcmp(c.master, "loop") == 0) {
      // A link to itself fails to open with ELOOP, for root too, whom a mode without read
      // permission would not stop. The error also differs from that of an absent file, which is
      // what would let passwd be taken instead.
      ASSERT_EQ(symlink("master.passwd", dir.at("master.passwd").c_str()), 0);
    } else if (c.master != nullptr) {
      put(dir.at("master.passwd"), c.master);
    }
    if (c.passwd != nullptr) put(dir.at("passwd"), c.passwd);
    testing::internal::CaptureStderr();
    bool usable = use_account_databases(dir.path().c_str());
    std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(usable, c.usable);
    if (c.warned != nullptr) {
      std::string named = dir.at(c.warned);
      // rfind with position 0 tests for a prefix. The system's error text after it is left open,
      // because it differs between the cases: a missing file in one, a loop of links in the other.
      EXPECT_EQ(warnings.rfind(std::string(program_invocation_short_name) + ": Can't open `" + named + "': ", 0), 0u)
          << warnings;
    } else {
      EXPECT_EQ(warnings, "");
    }
    if (!usable) continue;
    struct passwd *pw = getid_getpwnam("u");
    // A usable directory may still hold no entry for the user: a passwd in the ten-field layout
    // opens without a warning, but its line does not fit seven fields.
    ASSERT_EQ(pw != nullptr, c.want_uid != 0);
    if (pw != nullptr) {
      EXPECT_EQ(pw->pw_uid, c.want_uid);
    }
    // After an end operation the file is opened again in the same layout.
    getid_endpwent();
    pw = getid_getpwnam("u");
    // A lookup without a result counts as 0, the table's value for no entry, so one comparison
    // serves both outcomes.
    EXPECT_EQ(pw != nullptr ? pw->pw_uid : 0, c.want_uid);
    getid_use_streams(nullptr, nullptr);
  }
}

// Files larger than the stream's read-ahead: lines and over-long lines that
// straddle a chunk boundary read exactly as any other.
TEST(GetidScanGroups, LinesAcrossReadChunks) {
  constexpr size_t CHUNK = 65536;
  std::string file;
  std::vector<std::pair<gid_t, size_t>> straddling; // (gid, members length)
  // Ids rise from 1 without a gap until the file has at least four chunks, 262144 bytes, so each
  // id is found on one line only.
  for (gid_t id = 1; file.size() < 4 * CHUNK; id++) {
    size_t start = file.size();
    if (id % 500 == 0) file += repeat('x', 3000) + "\n"; // ignored, over-long
    // The length runs from 0 to 96 and starts over, so the chunk boundaries fall at varying places
    // within the lines.
    std::string members = repeat('m', id % 97);
    file += "g" + std::to_string(id) + ":*:" + std::to_string(id) + ":" + members + "\n";
    // An entry is kept when its start and its end lie in different chunks: from 65500 to 65560 the
    // quotients are 0 and 1. The start was taken before any over-long line, so an entry is also
    // kept when the boundary falls in the ignored line ahead of it.
    if (start / CHUNK != file.size() / CHUNK) straddling.emplace_back(id, members.size());
  }
  // Guards the test itself: with no entries gathered, the loop below would check nothing and pass.
  ASSERT_GE(straddling.size(), 3u);
  getid_use_streams(memory_stream(file), nullptr);
  for (const auto &[id, members] : straddling) {
    SCOPED_TRACE(id);
    struct group *g = getid_getgrgid(id);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(std::string(g->gr_name), "g" + std::to_string(id));
    // The members are one name without commas, so its length is that of the whole list; an id
    // divisible by 97 has an empty list, whose first pointer is null.
    EXPECT_EQ(g->gr_mem[0] ? strlen(g->gr_mem[0]) : 0, members);
  }
  getid_use_streams(nullptr, nullptr);
}

// Each lookup starts from the top, so an earlier lookup never hides a line.
TEST(GetidLookups, IndependentOfEachOther) {
  getid_use_streams(memory_stream("a:*:1:\nb:*:2:\n"), nullptr);
  ASSERT_NE(getid_getgrnam("b"), nullptr);
  // The line for a stands before the one for b that was just found, so a search going on from
  // there would miss it.
  struct group *g = getid_getgrnam("a");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->gr_gid, 1u);
  // A search without a result reads to the end of the file; the next one must still find gid 2.
  EXPECT_EQ(getid_getgrgid(3), nullptr);
  EXPECT_EQ(getid_getgrgid(2)->gr_gid, 2u);
  getid_use_streams(nullptr, nullptr);
}

// After an end operation the next lookup opens the stored path again; a file
// gone by then is warned about and the lookup finds nothing.
TEST(GetidLookups, ReopenAfterEnd) {
  scratch_dir dir;
  std::string group = dir.at("group"), passwd = dir.at("master.passwd");
  auto put = [](const std::string &path, const char *text) {
    FILE *f = fopen(path.c_str(), "w");
    fputs(text, f);
    fclose(f);
  };
  put(group, "g:*:1:\n");
  put(passwd, "u:*:2:2::0:0:::\n");
  ASSERT_TRUE(use_account_databases(dir.path().c_str()));
  EXPECT_EQ(getid_getgrnam("g")->gr_gid, 1u);
  getid_endgrent();
  // Opening with "w" replaces the contents, so gid 3 can only come from reading the file anew
  // after the end operation.
  put(group, "g:*:3:\n");
  EXPECT_EQ(getid_getgrnam("g")->gr_gid, 3u);
  EXPECT_EQ(getid_getpwnam("u")->pw_uid, 2u);
  getid_endpwent();
  // The stream must be ended before the unlink: a file still open stays readable after its name is
  // gone, and the lookup would then find the user.
  ASSERT_EQ(unlink(passwd.c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(getid_getpwnam("u"), nullptr);
  EXPECT_EQ(getid_setpassent(1), 0);
  std::string warning =
      std::string(program_invocation_short_name) + ": Can't open `" + passwd + "': No such file or directory\n";
  // Both calls above, the lookup and getid_setpassent, try to open the file and warn by
  // themselves, hence the same line twice.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), warning + warning);
  getid_use_streams(nullptr, nullptr);
}

} // namespace
