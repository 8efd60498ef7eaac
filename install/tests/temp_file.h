// A temporary file with the given contents for the unit tests that work on
// real files; removed at the end of the test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

// A temporary file with the given contents, removed at the end of the test.
struct temp_file {
  char path[64];
  int fd;
  explicit temp_file(const std::string &contents) {
    strcpy(path, "/var/tmp/digest_test.XXXXXX");
    fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    lseek(fd, 0, SEEK_SET);
  }
  ~temp_file() {
    close(fd);
    unlink(path);
  }
  std::string read_all() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    while ((n = pread(fd, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }
};
