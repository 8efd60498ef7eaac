// The metadata log line: every field's rule, built into a memory stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "install.h"
#include "metalog.h"

namespace {

struct line_case {
  const char *name;
  install_settings settings;
  const char *path;
  const char *type;
  bool with_times;
  const char *link_target;
  const char *digest;
  off_t size;
  const char *expected;
};

install_settings with(void (*change)(install_settings &)) {
  install_settings s;
  change(s);
  return s;
}

std::string line_of(const line_case &c) {
  writable_settings() = c.settings;
  char *text = nullptr;
  size_t length = 0;
  FILE *out = open_memstream(&text, &length);
  const struct timespec times[2] = {{1, 2}, {5, 7}};
  size_t work_size = metalog_work_size(c.path, c.link_target);
  char *work = static_cast<char *>(malloc(work_size));
  write_metalog_line(out, work, work_size, c.path, c.type, c.with_times ? times : nullptr, c.link_target, c.digest,
                     c.size);
  fclose(out);
  free(work);
  std::string line(text, length);
  free(text);
  writable_settings() = install_settings{};
  return line;
}

TEST(MetalogLine, Fields) {
  const line_case cases[] = {
      {"dir under dest", with([](install_settings &s) { s.dest_dir = "/stage"; }), "/stage/usr/share", "dir", false,
       nullptr, nullptr, 0, "./usr/share type=dir mode=0755\n"},
      {"dest itself", with([](install_settings &s) { s.dest_dir = "/stage"; }), "/stage", "dir", false, nullptr,
       nullptr, 0, ". type=dir mode=0755\n"},
      {"prefix not at a slash", with([](install_settings &s) { s.dest_dir = "/stage"; }), "/stagefoo/x", "dir", false,
       nullptr, nullptr, 0, "./stagefoo/x type=dir mode=0755\n"},
      {"dest with trailing slash", with([](install_settings &s) { s.dest_dir = "/stage/"; }), "/stage/usr/bin/x", "dir",
       false, nullptr, nullptr, 0, "./stage/usr/bin/x type=dir mode=0755\n"},
      {"dest with trailing slash, double slash", with([](install_settings &s) { s.dest_dir = "/stage/"; }), "/stage//x",
       "dir", false, nullptr, nullptr, 0, "./x type=dir mode=0755\n"},
      {"no dest, absolute", install_settings{}, "//usr/bin/x", "dir", false, nullptr, nullptr, 0,
       "./usr/bin/x type=dir mode=0755\n"},
      {"relative", install_settings{}, "a/b", "dir", false, nullptr, nullptr, 0, "./a/b type=dir mode=0755\n"},
      {"encoded path", install_settings{}, "/a b\tc\nd\\e#f\001", "dir", false, nullptr, nullptr, 0,
       "./a\\040b\\011c\\012d\\134e\\043f\\001 type=dir mode=0755\n"},
      {"the example file", with([](install_settings &s) {
         s.dest_dir = "/stage";
         s.owner_name = "root";
         s.group_name = "0";
         s.install_mode = 0444;
         s.preserve_times = true;
         s.digest_name = "sha256";
       }),
       "/stage/usr/share/x", "file", true, nullptr, "abc123", 12,
       "./usr/share/x type=file uname=root gid=0 mode=0444 size=12 time=5.000000007 sha256=abc123\n"},
      {"numeric and named ids", with([](install_settings &s) {
         s.owner_name = "00";
         s.group_name = "12x";
       }),
       "f", "file", false, nullptr, nullptr, 0, "./f type=file uid=0 gname=12x mode=0755 size=0\n"},
      {"empty owner is a name", with([](install_settings &s) { s.owner_name = ""; }), "f", "dir", false, nullptr,
       nullptr, 0, "./f type=dir uname= mode=0755\n"},
      {"set-id mode", with([](install_settings &s) { s.install_mode = 04755; }), "f", "dir", false, nullptr, nullptr, 0,
       "./f type=dir mode=04755\n"},
      {"mode zero", with([](install_settings &s) { s.install_mode = 0; }), "f", "dir", false, nullptr, nullptr, 0,
       "./f type=dir mode=0\n"},
      {"no time without -p", install_settings{}, "f", "file", true, nullptr, nullptr, 3,
       "./f type=file mode=0755 size=3\n"},
      {"digest needs a name", install_settings{}, "f", "file", false, nullptr, "abc", 3,
       "./f type=file mode=0755 size=3\n"},
      {"link target in octal, not shortened", with([](install_settings &s) { s.dest_dir = "/stage"; }), "/stage/l",
       "link", true, "/stage/a b\n\\#\303\251", nullptr, 0,
       "./l type=link mode=0755 link=/stage/a\\040b\\012\\134\\043\\303\\251\n"},
      {"flags and tags encoded", with([](install_settings &s) {
         s.flags_text = "uchg,nodump";
         s.metalog_tags = "package=x debug\n./etc type=dir";
         s.unprivileged = true;
       }),
       "f", "file", false, nullptr, nullptr, 1,
       "./f type=file mode=0755 size=1 flags=uchg,nodump tags=package=x\\040debug\\012./etc\\040type=dir\n"},
      {"names encoded, numbers not", with([](install_settings &s) {
         s.owner_name = "r t#";
         s.group_name = "w\th";
       }),
       "f", "dir", false, nullptr, nullptr, 0, "./f type=dir uname=r\\040t\\043 gname=w\\011h mode=0755\n"},
  };
  for (const line_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(line_of(c), c.expected);
  }
}

TEST(MetalogLine, WorkBufferFitsTheWorstEncoding) {
  std::string path(300, '\377');
  line_case c{"worst", install_settings{}, path.c_str(), "dir", false, path.c_str(), nullptr, 0, ""};
  EXPECT_EQ(metalog_work_size(c.path, c.link_target), 1201u);
  std::string line = line_of(c);
  EXPECT_EQ(line.size(), std::string("./ type=dir mode=0755 link=\n").size() + 2 * 1200);
}

TEST(MetalogLine, WorkBufferFitsTheLongestValue) {
  // A tag longer than the path and the link target sizes the buffer.
  std::string tags(500, ' ');
  install_settings s;
  s.metalog_tags = tags.c_str();
  line_case c{"tags", s, "f", "dir", false, nullptr, nullptr, 0, ""};
  writable_settings() = s;
  EXPECT_EQ(metalog_work_size(c.path, c.link_target), 2001u);
  writable_settings() = install_settings{};
  std::string line = line_of(c);
  EXPECT_EQ(line.size(), std::string("./f type=dir mode=0755 tags=\n").size() + 4 * 500);
}

} // namespace
