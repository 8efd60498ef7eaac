// The path buffer's one writer.
#include <gtest/gtest.h>

#include <string>

#include "../util.h"

namespace {

// Tries lengths on both sides of the limit, checking result and kept text.
TEST(PathBuffer, FormatRefusesWhatDoesNotFit) {
  struct format_case {
    size_t length;
    bool fits;
  };
  // With SIZE 4096, 4095 characters and the NUL just fit; 4096 lose the last one.
  for (const format_case &c :
       {format_case{0, true}, {1023, true}, {1024, true}, {4095, true}, {4096, false}, {5000, false}}) {
    SCOPED_TRACE(c.length);
    const std::string text(c.length, 'x');
    path_buffer buffer;
    EXPECT_EQ(buffer.format("%s", text.c_str()), c.fits);
    EXPECT_EQ(std::string(buffer.c_str()), text.substr(0, path_buffer::SIZE - 1)); // cut, never unterminated
  }
}

} // namespace
