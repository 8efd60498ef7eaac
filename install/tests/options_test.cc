// Tables for the pure pieces of the command line: -l letters, -h names,
// numeric ids and mode programs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "install.h"
#include "options.h"

namespace {

// Runs small text-to-value functions of the command line through tables, without touching the file
// system. The link letters are the only ones with state between calls: one flags word is handed to
// apply_link_letters for each argument of a row in turn. Mode texts take two steps, setmode to
// compile them and mode_from_program to apply the result.
struct link_case {
  const char *arguments[3]; // successive -l arguments, nullptr-terminated
  unsigned expected;
  char bad; // 0: all accepted
};

TEST(LinkLetters, AccumulateLastOfEachGroupWins) {
  // h, s and m replace one another, and so do a and r: "hs" leaves only the symbolic flag, while
  // "rm" keeps both of its letters.
  const link_case cases[] = {
      {{"as", nullptr}, LINK_ABSOLUTE | LINK_SYMBOLIC, 0},
      {{"hs", nullptr}, LINK_SYMBOLIC, 0},
      {{"ar", nullptr}, LINK_RELATIVE, 0},
      {{"a", "s", nullptr}, LINK_ABSOLUTE | LINK_SYMBOLIC, 0},
      {{"", nullptr}, 0, 0},
      {{"m", "h", "r"}, LINK_HARD | LINK_RELATIVE, 0},
      {{"rm", nullptr}, LINK_RELATIVE | LINK_MIXED, 0},
      {{"x", nullptr}, 0, 'x'},
      {{"ax", nullptr}, LINK_ABSOLUTE, 'x'}, // letters before the bad one are applied
      {{"S", nullptr}, 0, 'S'},
  };
  for (const link_case &c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    unsigned flags = 0;
    char bad = 0;
    bool ok = true;
    // A row of three arguments has no room for a nullptr, so the loop also ends at the end of the
    // array.
    for (const char *arg : c.arguments) {
      if (!arg) break;
      if (!apply_link_letters(&flags, arg, &bad)) {
        ok = false;
        break;
      }
    }
    // Compared after a refusal too: "ax" has to leave the flag for a in place.
    EXPECT_EQ(flags, c.expected);
    EXPECT_EQ(ok, c.bad == 0);
    if (c.bad) {
      EXPECT_EQ(bad, c.bad);
    }
  }
}

TEST(DigestNames, ExactAndCaseSensitive) {
  const struct {
    const char *name;
    bool known;
    digest_kind kind;
  } cases[] = {
      {"none", true, digest_kind::DIGEST_NONE},
      {"md5", true, digest_kind::DIGEST_MD5},
      {"rmd160", true, digest_kind::DIGEST_RIPEMD160},
      {"sha1", true, digest_kind::DIGEST_SHA1},
      {"sha256", true, digest_kind::DIGEST_SHA256},
      {"sha512", true, digest_kind::DIGEST_SHA512},
      {"SHA256", false, {}},
      {"sha384", false, {}},
      {"", false, {}},
      {"sha2561", false, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    digest_kind kind = digest_kind::DIGEST_MD5;
    EXPECT_EQ(digest_kind_from_name(c.name, &kind), c.known);
    if (c.known) {
      EXPECT_EQ(kind, c.kind);
    }
  }
}

TEST(ModePrograms, BaseIsZeroOrADirectory) {
  // X adds execute only for a directory when the base has no execute bit, so a+rX on a directory
  // gives 0444 plus 0111, which is 0555.
  const struct {
    const char *text;
    bool directory;
    unsigned expected;
  } cases[] = {
      {"644", false, 0644},        {"4755", false, 04755}, {"7777", false, 07777},
      {"u+w", false, 0200},        {"a+X", false, 0},      {"a+X", true, 0111},
      {"u=rwx,go=rx", true, 0755}, {"0", false, 0},        {"a+rX", true, 0555},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    void *program = setmode(c.text);
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(mode_from_program(program, c.directory), c.expected);
    // setmode allocates the program, and the caller frees it.
    free(program);
  }
}

} // namespace
