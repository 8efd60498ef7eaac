// Relative link texts: the pure computation over canonical names, and the
// resolution of real names around it.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "../install.h"
#include "../links.h"
#include "scratch_dir.h"

namespace {

// Checks relative link texts at two levels. The first tests hand relative_text_between plain
// strings, so nothing in their table has to exist on disk. The fixture then builds a real tree
// with a symbolic link to a directory and calls relative_link_text, which has to resolve names
// before it can compute. Both functions fill a path_buffer owned by the caller, but the first
// reports failure by returning false while the second ends the process.
struct relative_case {
  const char *source;
  const char *target;
  const char *text;
};

TEST(RelativeTextBetween, Table) {
  // The text starts from the target's directory, not from the target. In the first row /usr is
  // common and /usr/local/lib lies two levels below it, hence "../../" and then "lib/libfoo.so.1".
  // Whole components are compared: /a/b and /a/bc share only /a.
  const relative_case cases[] = {
      {"/usr/lib/libfoo.so.1", "/usr/local/lib/libfoo.so", "../../lib/libfoo.so.1"},
      {"/a/b/c", "/a/b/d", "c"},
      {"/a/x", "/a/y/z", "../x"},
      {"/a/bc", "/a/b", "bc"},
      {"/a/b/x", "/a/bc/y", "../b/x"},
      {"/home/u/x", "/home/u/x", "x"}, // source and target the same path
      {"/usr/lib/x", "/home/u/link", "../../usr/lib/x"},
      {"/a", "/a/b/c", "../../a"}, // the source is an ancestor
      {"/a/b/c/d", "/x", "a/b/c/d"},
      {"/", "/x", "."}, // not the empty text
      {"/", "/a/x", "../"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.source) + " from " + c.target);
    path_buffer text;
    ASSERT_TRUE(relative_text_between(c.source, c.target, &text));
    EXPECT_STREQ(text.c_str(), c.text);
  }
}

TEST(RelativeTextBetween, TooLong) {
  // 1400 levels below the root need 4200 characters of "../"; 1300 fit.
  std::string deep;
  for (int i = 0; i < 1400; i++) deep += "/d";
  path_buffer text;
  EXPECT_FALSE(relative_text_between("/x", deep + "/t", &text));
  // Each level is the two characters "/d", so the cut at 2 * 1300 keeps 1300 whole levels.
  EXPECT_TRUE(relative_text_between("/x", deep.substr(0, 2 * 1300) + "/t", &text));
  // 1300 times "../" and then "x" make 3901 characters.
  EXPECT_EQ(strlen(text.c_str()), 3 * 1300 + 1u);
}

// A scratch tree with a symbolic link to a directory, so that resolution
// matters: <root>/real/lib/libx.so, <root>/real/bin, <root>/alias -> real.
class RelativeLinkText : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
    ASSERT_EQ(mkdir((root_ + "/real").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/real/lib").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/real/bin").c_str(), 0755), 0);
    // The link's own text is relative, so it leads to real wherever the scratch directory lies.
    ASSERT_EQ(symlink("real", (root_ + "/alias").c_str()), 0);
    FILE *f = fopen((root_ + "/real/lib/libx.so").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    ASSERT_NE(getcwd(saved_cwd_, sizeof saved_cwd_), nullptr);
  }
  // Runs before the members are destroyed, so the process has left the tree by the time dir_ goes.
  void TearDown() override { ASSERT_EQ(chdir(saved_cwd_), 0); }
  scratch_dir dir_;
  std::string root_;
  char saved_cwd_[PATH_MAX];
};

TEST_F(RelativeLinkText, ResolvesBothSides) {
  struct {
    std::string source, target;
    const char *text;
  } cases[] = {
      {root_ + "/alias/lib/libx.so", root_ + "/real/bin/x", "../lib/libx.so"},
      {root_ + "/real/lib/libx.so", root_ + "/alias/bin//x", "../lib/libx.so"},
      {root_ + "/real/lib/../lib/libx.so", root_ + "/real/bin/x/", "../lib/libx.so"},
      {root_ + "/real/lib/libx.so", root_ + "/real/lib/libx.so", "libx.so"},
      {root_ + "/real/lib", root_ + "/x", "real/lib"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.source + " from " + c.target);
    path_buffer text;
    relative_link_text(c.source.c_str(), c.target.c_str(), &text);
    EXPECT_STREQ(text.c_str(), c.text);
  }
}

TEST_F(RelativeLinkText, TargetWithoutDirectoryIsRelativeToCwd) {
  // Entered through the alias, the working directory is really real/bin, so one "../" reaches
  // real.
  ASSERT_EQ(chdir((root_ + "/alias/bin").c_str()), 0);
  path_buffer text;
  relative_link_text((root_ + "/real/lib/libx.so").c_str(), "x", &text);
  EXPECT_STREQ(text.c_str(), "../lib/libx.so");
}

TEST_F(RelativeLinkText, MissingSourceEndsTheRun) {
  std::string source = root_ + "/none";
  // The statement runs in a child process, so its exit leaves the test program running; the
  // pattern is matched against the child's stderr.
  EXPECT_EXIT(
      {
        path_buffer text;
        relative_link_text(source.c_str(), (root_ + "/x").c_str(), &text);
      },
      ::testing::ExitedWithCode(71), "none: realpath: No such file or directory");
}

} // namespace
