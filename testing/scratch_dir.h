// The one scratch-directory fixture of both programs' unit tests: a fresh
// directory with a unique name, by its canonical path (symbolic links in the
// base resolved), removed with everything in it when the object goes.  The
// name starts with the test program's, so a directory left behind by a
// killed run says whose it is.
#pragma once

#include <gtest/gtest.h>

#include <errno.h>
#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

class scratch_dir {
 public:
  // base: where to make it.  /tmp may be a file system without inode flags;
  // a test of those flags passes /var/tmp.
  explicit scratch_dir(const char *base = "/tmp") {
    std::string pattern = std::string(base) + "/" + program_invocation_short_name + ".XXXXXX";
    char resolved[PATH_MAX];
    if (mkdtemp(pattern.data()) == nullptr || realpath(pattern.c_str(), resolved) == nullptr) {
      ADD_FAILURE() << "cannot make a scratch directory in " << base;
      return;
    }
    path_ = resolved;
  }
  ~scratch_dir() {
    // Depth first, without following symbolic links: only what lies inside goes.
    if (!path_.empty()) nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }
  scratch_dir(const scratch_dir &) = delete;
  scratch_dir &operator=(const scratch_dir &) = delete;

  const std::string &path() const { return path_; }
  // path()/name
  std::string at(const std::string &name) const { return path_ + "/" + name; }

 private:
  static int remove_entry(const char *name, const struct stat *, int, struct FTW *) {
    remove(name);
    return 0;
  }
  std::string path_;
};
