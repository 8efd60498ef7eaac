// The run's record of written targets: by name, and by inode for a target
// that another name leads to (a directory that folds names), also when the
// target was remembered without its record.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "../written_targets.h"
#include "scratch_dir.h"

namespace {

struct stat make_file(const std::string &name) {
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0) << name;
  close(fd);
  struct stat st {};
  EXPECT_EQ(lstat(name.c_str(), &st), 0) << name;
  return st;
}

TEST(WrittenTargets, FoundByNameOrByInodeWithOrWithoutARecord) {
  scratch_dir dir;
  for (const bool with_record : {true, false}) {
    SCOPED_TRACE(with_record ? "remembered with its record" : "remembered without a record");
    const std::string written = dir.at("X"), other = dir.at("y");
    const struct stat st = make_file(written);
    const struct stat other_st = make_file(other);
    written_targets targets;
    targets.remember(written.c_str(), with_record ? &st : nullptr, "a/X");
    // The same name, and another name of the same single-linked file (what a
    // folding directory shows for "x"), are the written target.
    EXPECT_STREQ(targets.source_of(written.c_str(), st), "a/X");
    EXPECT_STREQ(targets.source_of(dir.at("x").c_str(), st), "a/X");
    // Another file is not; nor is a file with other links, matched by name alone.
    EXPECT_EQ(targets.source_of(other.c_str(), other_st), nullptr);
    struct stat linked = st;
    linked.st_nlink = 2;
    EXPECT_EQ(targets.source_of(dir.at("x").c_str(), linked), nullptr);
    unlink(written.c_str());
    unlink(other.c_str());
  }
}

} // namespace
