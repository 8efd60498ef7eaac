// The metadata log line: every field's rule, built into a memory stream.
#include <gtest/gtest.h>

#include <unistd.h>
// Only strsnvis, the platform's encoder, to hold the log's own against it
// (the header warns about another routine; the build silences that here).
#include <vis.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "install.h"
#include "metalog.h"

namespace {

// Checks compose_metalog_line by building lines in memory and comparing their text. A case carries
// a full set of settings next to the call's arguments; line_of puts the settings into the
// process-wide writable_settings, composes the line and restores the defaults, so one case does
// not leak into the next. The tests of long values and of the encoding take the same route, with
// the value under test in the path, link or tags field. The DestinationPaths fixture also goes
// through line_of but keeps only the recorded path, and works in a temporary directory so that
// relative and absolute names can be mixed.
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

// Starts from the defaults, so a row states only what it changes. The parameter is a plain
// function pointer, which a lambda converts to only when it captures nothing.
install_settings with(void (*change)(install_settings &)) {
  install_settings s;
  change(s);
  return s;
}

std::string line_of(const line_case &c) {
  writable_settings() = c.settings;
  // The second entry is the one recorded: {5, 7} comes out as time=5.000000007, with the
  // nanoseconds padded to nine digits.
  const struct timespec times[2] = {{1, 2}, {5, 7}};
  const metalog_line line =
      compose_metalog_line(c.path, c.type, c.with_times ? times : nullptr, c.link_target, c.digest, c.size);
  writable_settings() = install_settings{};
  // The length leaves out the terminating zero, and equality also shows that no zero byte sits
  // inside the line.
  EXPECT_EQ(strlen(line.text.get()), line.length);
  return std::string(line.text.get(), line.length);
}

TEST(MetalogLine, Fields) {
  // Fields come in a fixed order, and one without a value is left out entirely. A size is written
  // for a file even when it is 0, but not for a directory or a link. The mode is octal with a
  // leading zero, while mode zero is a single "0".
  const line_case cases[] = {
      {"dir under dest", with([](install_settings &s) { s.dest_dir = "/stage"; }), "/stage/usr/share", "dir", false,
       nullptr, nullptr, 0, "./usr/share type=dir mode=0755\n"},
      {"dest itself", with([](install_settings &s) { s.dest_dir = "/stage"; }), "/stage", "dir", false, nullptr,
       nullptr, 0, ". type=dir mode=0755\n"},
      {"prefix not at a slash", with([](install_settings &s) { s.dest_dir = "/stage"; }), "/stagefoo/x", "dir", false,
       nullptr, nullptr, 0, "./stagefoo/x type=dir mode=0755\n"},
      {"dest with trailing slash", with([](install_settings &s) { s.dest_dir = "/stage/"; }), "/stage/usr/bin/x", "dir",
       false, nullptr, nullptr, 0, "./usr/bin/x type=dir mode=0755\n"},
      {"dest with trailing slash, double slash", with([](install_settings &s) { s.dest_dir = "/stage/"; }), "/stage//x",
       "dir", false, nullptr, nullptr, 0, "./x type=dir mode=0755\n"},
      {"no dest, absolute", install_settings{}, "//usr/bin/x", "dir", false, nullptr, nullptr, 0,
       "./usr/bin/x type=dir mode=0755\n"},
      {"relative", install_settings{}, "a/b", "dir", false, nullptr, nullptr, 0, "./a/b type=dir mode=0755\n"},
      {"encoded path", install_settings{}, "/a b\tc\nd\\e#f\001", "dir", false, nullptr, nullptr, 0,
       "./a\\040b\\011c\\012d\\134e\\043f\\001 type=dir mode=0755\n"},
      {"the example file", with([](install_settings &s) {
         // "root" is not a number and gives uname=, while "0" is one and gives gid=. The time
         // needs both preserve_times and a times array, and the digest needs both its name and its
         // value; the rows further down drop one of each pair.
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
         // "00" is a number as a whole and is written by value, as uid=0. "12x" only begins like
         // one, so it stays a name.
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
         // Commas and equals signs pass unchanged, but the space and the newline become \040 and
         // \012. A tag text can therefore neither begin another field nor start another line.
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

TEST(MetalogLine, LongValuesAreWhole) {
  // The line is sized by what it holds, whatever the longest value.
  const std::string path(3000, '\377'), tags(5000, ' ');
  install_settings s;
  s.metalog_tags = tags.c_str();
  // line_of does not read the expected text, so it stays empty here.
  line_case c{"long", s, path.c_str(), "link", false, path.c_str(), nullptr, 0, ""};
  const std::string line = line_of(c);
  // Each of these bytes becomes four characters. The path stands in the line twice, as path and as
  // link, giving 24000; the tags give 20000; the fixed text adds 35, for 44035 in all.
  EXPECT_EQ(line.size(), std::string("./ type=link mode=0755 link= tags=\n").size() + 4 * 3000 * 2 + 4 * 5000);
  EXPECT_EQ(line.substr(0, 6), "./\\377");
  // The end of the line shows that the last tag byte was encoded whole before the newline.
  EXPECT_EQ(line.substr(line.size() - 5), "\\040\n");
}

TEST(MetalogLine, EncodingIsTheVisOne) {
  // Every byte, alone and between others, as the platform's strsnvis with
  // VIS_OCTAL and the five extra characters encodes it.
  std::string all;
  // Starts at 1 because the values are passed as C strings, which a zero byte would end.
  for (int c = 1; c < 256; c++) all += static_cast<char>(c);
  std::vector<std::string> values = {all, "a b\tc\nd\\e#f", "\303\251t\303\251", "x\\", "-"};
  // Between two letters, an encoding that depended on the neighbouring byte would show up.
  for (int c = 1; c < 256; c++) values.push_back(std::string("a") + static_cast<char>(c) + "b");
  for (const std::string &value : values) {
    SCOPED_TRACE(value);
    // Four characters for each byte at most, and one for the terminating zero.
    std::vector<char> expected(4 * value.size() + 1);
    ASSERT_GE(strsnvis(expected.data(), expected.size(), value.c_str(), VIS_OCTAL, " \t\n\\#"), 0);
    install_settings s;
    s.metalog_tags = value.c_str();
    line_case c{"tags", s, "f", "dir", false, nullptr, nullptr, 0, ""};
    EXPECT_EQ(line_of(c), std::string("./f type=dir mode=0755 tags=") + expected.data() + "\n");
  }
}

// -D and the path in one normal form, in every spelling; a relative one
// taken from the working directory when the other is absolute.
class DestinationPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/metalog-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(chdir(previous_), 0);
    // rmdir removes only an empty directory, which this one still is: the cases handle paths as
    // text and create no files. The working directory is left first.
    rmdir(dir_.c_str());
  }
  std::string recorded(const std::string &dest, const std::string &path) {
    install_settings s;
    s.dest_dir = dest.c_str();
    line_case c{"", s, path.c_str(), "dir", false, nullptr, nullptr, 0, ""};
    std::string line = line_of(c);
    // A space in the path is written as \040, so the first " type=" is where the next field
    // begins.
    return line.substr(0, line.find(" type="));
  }
  std::string dir_;
  char previous_[4096];
};

TEST_F(DestinationPaths, InsideAndOutside) {
  const std::string here = dir_;
  struct spelling {
    std::string dest, path, recorded;
    bool outside; // installed, recorded as given and warned about
  };
  // When only one side is absolute, the other is joined to the working directory:
  // "stage/usr/bin/z" becomes here + "/stage/usr/bin/z", and removing the destination leaves
  // "./usr/bin/z". The destination must end at a component, so /stagefoo is outside /stage. A path
  // that is outside keeps its own name behind "./", and "../stage/x" keeps its dots.
  const spelling cases[] = {
      {"/stage", "/stage/usr/bin/z", "./usr/bin/z", false},
      {"/stage/", "/stage/usr/bin/z", "./usr/bin/z", false},
      {"//stage//", "/stage//usr/./bin/z/", "./usr/bin/z", false},
      {"/stage", "/stage", ".", false},
      {"/stage/.", "/stage/", ".", false},
      {"stage/", "stage/usr/bin/z", "./usr/bin/z", false},
      {"./stage", "stage/usr/bin/z", "./usr/bin/z", false},
      {"stage", "./stage/usr/bin/z", "./usr/bin/z", false},
      {here + "/stage", "stage/usr/bin/z", "./usr/bin/z", false},
      {"stage", here + "/stage/usr/bin/z", "./usr/bin/z", false},
      {".", "usr/bin/z", "./usr/bin/z", false},
      {"./", "./usr", "./usr", false},
      {".", here + "/usr", "./usr", false},
      {"/", "/usr/bin/z", "./usr/bin/z", false},
      {"/", "usr", "./" + here.substr(1) + "/usr", false},
      {"/stage", "/stage/a\\ b", "./a\\134\\040b", false},
      {"/st..age", "/st..age/x", "./x", false},
      {"/stage", "/stagefoo/x", "./stagefoo/x", true},
      {"/stage/", "//stagefoo/x", "./stagefoo/x", true},
      {"/stage", "/", ".", true},
      {"/stage/usr", "/stage", "./stage", true},
      {"stage", "stagefoo", "./stagefoo", true},
      {"stage", "../stage/x", "./../stage/x", true},
      {"/stage", "stage/x", "./stage/x", true},
      {"stage", "/stage/x", "./stage/x", true},
  };
  for (const spelling &c : cases) {
    SCOPED_TRACE(c.dest + " " + c.path);
    // Capture is started and collected once per row, so a warning is charged to the row that
    // caused it.
    testing::internal::CaptureStderr();
    EXPECT_EQ(recorded(c.dest, c.path), c.recorded);
    // The whole of stderr is compared, so a row that is inside also proves silence. The warning
    // quotes both names as they were given, not in normal form.
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        c.outside ? "install_unit_tests: " + c.path + " is outside the destination directory " + c.dest + "\n" : "");
  }
}

} // namespace
