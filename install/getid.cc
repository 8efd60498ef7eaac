// Another root's account files, read line by line with fixed buffers.  The
// files are outside input: every scan is bounded by the line buffer and by
// the length of the line actually read, so no line, however long or odd
// (NUL bytes included), can make a scanner read or write past its buffer.
//
// The password file is master.passwd (ten fields) where the root has one,
// and otherwise passwd in its seven-field form, which every Linux image
// root has: name, password, uid, gid, comment, home and shell.
#include "getid.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <string_view>
#include <tuple>

#include "errors.h"
#include "util.h"
#include "pwcache.h"

namespace {

constexpr size_t LINE_SIZE = 1024;  // holds 1022 characters, newline and NUL
constexpr size_t MAX_MEMBERS = 199; // group_members keeps one more for the null end
constexpr unsigned long MAX_ID = 4294967295UL;

path_buffer group_file_path;
path_buffer password_file_path;
password_layout password_file_layout = password_layout::master;
int32_t group_stay_open;
int32_t password_stay_open;
char group_line[LINE_SIZE];
char *group_members[MAX_MEMBERS + 1];
struct group group_record;
char password_line[LINE_SIZE];
struct passwd password_record;

// A read stream over one account file.  stdio underneath, but read in
// chunks with the lines found by memchr: a character at a time through
// stdio was most of the cost of a lookup in a file of 10,000 lines.
class line_stream {
 public:
  bool is_open() const { return file_ != nullptr; }

  // Opens path for reading; warns and returns false on failure.
  bool open(const char *path) {
    if (!open_quietly(path)) xwarn("Can't open `%s'", path);
    return file_ != nullptr;
  }

  // The same without the warning, errno set on failure.
  bool open_quietly(const char *path) {
    adopt(fopen(path, "re"));
    return file_ != nullptr;
  }

  // Takes over an open stream (or none), closing what was open.
  void adopt(FILE *file) {
    close();
    file_ = file;
  }

  void rewind() {
    ::rewind(file_);
    start_ = end_ = 0;
  }

  void close() {
    if (file_ != nullptr) {
      errno_saver saved;
      std::ignore = fclose(file_); // a stream only read from: nothing is lost
      file_ = nullptr;
    }
    start_ = end_ = 0;
  }

  // Reads the next line into line (at most LINE_SIZE - 1 bytes, newline
  // included, then a NUL) and returns its length, or 0 at the end of the
  // input or on a read error.  A line longer than LINE_SIZE - 2 characters
  // before its newline, and a last line without a newline, are thrown away
  // whole and the following line is read instead, so every length returned
  // ends in '\n'.
  size_t read_line(char *line) {
    size_t length = 0;
    bool too_long = false;
    for (;;) {
      if (start_ == end_ && !refill()) return 0;
      const char *from = chunk_ + start_;
      const char *newline = static_cast<const char *>(memchr(from, '\n', end_ - start_));
      size_t n = newline != nullptr ? static_cast<size_t>(newline - from) + 1 : end_ - start_;
      start_ += n;
      if (!too_long && length + n <= LINE_SIZE - 1) {
        memcpy(line + length, from, n);
        length += n;
      } else {
        too_long = true;
      }
      if (newline == nullptr) continue;
      if (!too_long) {
        line[length] = '\0';
        return length;
      }
      length = 0;
      too_long = false;
    }
  }

 private:
  static constexpr size_t CHUNK_SIZE = 65536;

  bool refill() {
    if (file_ == nullptr) return false;
    start_ = 0;
    end_ = fread(chunk_, 1, CHUNK_SIZE, file_);
    return end_ > 0;
  }

  FILE *file_ = nullptr;
  size_t start_ = 0; // the unread bytes are chunk_[start_, end_)
  size_t end_ = 0;
  char chunk_[CHUNK_SIZE];
};

line_stream group_stream;
line_stream password_stream;

// A field of a line: its text (NUL-terminated in place) and its length.
// ended_by is the separator that ended it, or 0 when the field ran to the end
// of the line (only the empty text after the newline, or a field whose
// separators do not include the newline).
struct field {
  char *text;
  size_t length;
  char ended_by;
};

// Cuts a line into fields the way the files are laid out: each field ends at
// its first separator, which becomes a NUL.  After the newline the line offers
// one more field, the empty text behind it, and then nothing.
class field_cursor {
 public:
  field_cursor(char *line, size_t length) : next_(line), end_(line + length) {}

  // False when the line has no field left.
  bool take(std::string_view separators, field *out) {
    if (next_ == nullptr) return false;
    char *p = next_;
    while (p < end_ && separators.find(*p) == std::string_view::npos) p++;
    out->text = next_;
    out->length = static_cast<size_t>(p - next_);
    if (p < end_) {
      out->ended_by = *p;
      *p = '\0';
      next_ = p + 1;
    } else {
      out->ended_by = '\0';
      next_ = nullptr;
    }
    return true;
  }

  // What follows the last field taken, up to the end of the line; null when
  // the line has nothing left.
  char *rest() const { return next_; }
  const char *end() const { return end_; }

 private:
  char *next_;
  char *end_;
};

bool same_name(const field &f, const char *wanted) {
  size_t n = strlen(wanted);
  return f.length == n && memcmp(f.text, wanted, n) == 0;
}

// strtoul in base 10 over the whole field; the value must fit in 32 bits.
// So leading blanks and '+' pass, the empty field reads as 0, and "-0" is 0
// while every other negative number is out of range.
bool parse_id(const field &f, uint32_t *id) {
  char *end = nullptr;
  errno = 0;
  unsigned long value = strtoul(f.text, &end, 10);
  if (errno != 0 || end != f.text + f.length || value > MAX_ID) return false;
  *id = static_cast<uint32_t>(value);
  return true;
}

constexpr std::string_view FIELD_END = ":\n";
constexpr std::string_view COLON = ":";

// Splits the member list at ',' into group_members; it ends at the newline or
// the first blank.  Empty names are skipped; at most MAX_MEMBERS are kept.
void split_members(char *list, const char *end) {
  size_t count = 0;
  char *p = list;
  while (p < end && count < MAX_MEMBERS) {
    char *name = p;
    while (p < end && *p != ',' && *p != ' ' && *p != '\n') p++;
    bool last = p == end || *p != ',';
    if (p < end) *p++ = '\0';
    if (*name != '\0') group_members[count++] = name;
    if (last) break;
  }
  group_members[count] = nullptr;
}

// Makes the stream ready for a scan from the top: rewinds an open stream, or
// opens the stored path again.  False (after a warning when the open fails)
// when there is nothing to read.
bool ready_stream(line_stream *stream, const char *path) {
  if (stream->is_open()) {
    stream->rewind();
    return true;
  }
  return path[0] != '\0' && stream->open(path);
}

// The next line that is not a comment (its first character '#'), as
// read_line gives it.
size_t read_entry_line(line_stream *stream, char *line) {
  size_t length;
  while ((length = stream->read_line(line)) != 0 && line[0] == '#')
    ;
  return length;
}

// The three fields that lead both layouts: the name, the password and the
// numeric id.  False when the line is not the wanted entry (by name when
// wanted_name is given, else by id) or one of them is missing or malformed.
bool take_entry_head(field_cursor *cursor, uint32_t wanted_id, const char *wanted_name, field *name, field *password,
                     uint32_t *id) {
  field number;
  cursor->take(FIELD_END, name);
  if (wanted_name != nullptr && !same_name(*name, wanted_name)) return false;
  if (!cursor->take(FIELD_END, password) || !cursor->take(FIELD_END, &number)) return false;
  return parse_id(number, id) && (wanted_name != nullptr || *id == wanted_id);
}

} // namespace

int getid_scan_groups(gid_t wanted_id, const char *wanted_name) {
  size_t length;
  while ((length = read_entry_line(&group_stream, group_line)) != 0) {
    memset(&group_record, 0, sizeof group_record);
    field_cursor cursor(group_line, length);
    field name, password;
    uint32_t id;
    if (!take_entry_head(&cursor, wanted_id, wanted_name, &name, &password, &id)) continue;
    // The gid field must have been ended by a separator, so that the
    // member list can follow it.
    if (cursor.rest() == nullptr) continue;
    split_members(cursor.rest(), cursor.end());
    group_record.gr_name = name.text;
    group_record.gr_passwd = password.text;
    group_record.gr_gid = id;
    group_record.gr_mem = group_members;
    return 1;
  }
  return 0;
}

int getid_scan_passwords(uid_t wanted_id, const char *wanted_name) {
  const bool master = password_file_layout == password_layout::master;
  size_t length;
  while ((length = read_entry_line(&password_stream, password_line)) != 0) {
    memset(&password_record, 0, sizeof password_record);
    field_cursor cursor(password_line, length);
    field name, password, gid, skipped, gecos, dir, shell;
    uint32_t user_id, group_id;
    if (!take_entry_head(&cursor, wanted_id, wanted_name, &name, &password, &user_id)) continue;
    if (!cursor.take(FIELD_END, &gid) || !parse_id(gid, &group_id)) continue;
    // master.passwd's login class, password change and account expiry:
    // ended by ':' only.  passwd has none of them.
    if (master && (!cursor.take(COLON, &skipped) || !cursor.take(COLON, &skipped) || !cursor.take(COLON, &skipped)))
      continue;
    if (!cursor.take(FIELD_END, &gecos) || !cursor.take(FIELD_END, &dir) || !cursor.take(FIELD_END, &shell)) continue;
    // Ten fields (seven in passwd), or one more that is ignored; never two
    // more, so neither layout's lines pass for the other's.
    if (shell.ended_by == '\0') continue;
    char *rest = cursor.rest();
    if (rest != nullptr && memchr(rest, ':', static_cast<size_t>(cursor.end() - rest)) != nullptr) continue;
    password_record.pw_name = name.text;
    password_record.pw_passwd = password.text;
    password_record.pw_uid = user_id;
    password_record.pw_gid = group_id;
    password_record.pw_gecos = gecos.text;
    password_record.pw_dir = dir.text;
    password_record.pw_shell = shell.text;
    return 1;
  }
  return 0;
}

int getid_setgroupent(int stay_open) {
  if (!ready_stream(&group_stream, group_file_path.c_str())) return 0;
  group_stay_open = stay_open;
  return 1;
}

int getid_setpassent(int stay_open) {
  if (!ready_stream(&password_stream, password_file_path.c_str())) return 0;
  password_stay_open = stay_open;
  return 1;
}

void getid_endgrent() { group_stream.close(); }

void getid_endpwent() { password_stream.close(); }

namespace {

// A lookup reads its file from the top.  Afterwards the platform's own
// database is closed unless the caller asked to stay open; the module's own
// file stays open and the next lookup rewinds it.
struct group *lookup_group(gid_t id, const char *name) {
  if (!ready_stream(&group_stream, group_file_path.c_str())) return nullptr;
  int found = getid_scan_groups(id, name);
  if (group_stay_open == 0) endgrent();
  return found ? &group_record : nullptr;
}

struct passwd *lookup_password(uid_t id, const char *name) {
  if (!ready_stream(&password_stream, password_file_path.c_str())) return nullptr;
  int found = getid_scan_passwords(id, name);
  if (password_stay_open == 0) endpwent();
  return found ? &password_record : nullptr;
}

} // namespace

struct group *getid_getgrnam(const char *name) {
  return lookup_group(0, name);
}

struct group *getid_getgrgid(gid_t gid) {
  return lookup_group(gid, nullptr);
}

struct passwd *getid_getpwnam(const char *name) {
  return lookup_password(0, name);
}

struct passwd *getid_getpwuid(uid_t uid) {
  return lookup_password(uid, nullptr);
}

void getid_use_streams(FILE *group_file, FILE *password_file, password_layout layout) {
  group_stream.close();
  password_stream.close();
  std::ignore = group_file_path.format("%s", "");    // always fits
  std::ignore = password_file_path.format("%s", ""); // always fits
  password_file_layout = layout;
  group_stream.adopt(group_file);
  password_stream.adopt(password_file);
}

namespace {

// dbdir/name into *out.  A path that does not fit is warned about and
// refused (errno ENAMETOOLONG), never cut: the cut path would name another
// file, which would be read in its place.
bool account_file_path(path_buffer *out, const char *dbdir, const char *name) {
  if (out->format("%s/%s", dbdir, name)) return true;
  xwarnc(ENAMETOOLONG, "%s/%s", dbdir, name);
  errno = ENAMETOOLONG;
  return false;
}

// master.passwd where the root has one; passwd where it has none.  Any
// other failure to open master.passwd is reported as such: a root that
// has one means it.
bool open_password_file(const char *dbdir) {
  password_file_layout = password_layout::master;
  if (!account_file_path(&password_file_path, dbdir, "master.passwd")) return false;
  if (password_stream.open_quietly(password_file_path.c_str())) return true;
  if (errno != ENOENT) {
    xwarn("Can't open `%s'", password_file_path.c_str());
    return false;
  }
  password_file_layout = password_layout::seven_fields;
  if (!account_file_path(&password_file_path, dbdir, "passwd")) return false;
  return password_stream.open(password_file_path.c_str());
}

} // namespace

bool use_account_databases(const char *dbdir) {
  if (dbdir == nullptr) return false;
  group_stream.close();
  password_stream.close();
  if (!account_file_path(&group_file_path, dbdir, "group")) return false;
  if (!group_stream.open(group_file_path.c_str())) return false;
  if (!open_password_file(dbdir)) return false;
  if (pwcache_groupdb(getid_setgroupent, getid_endgrent, getid_getgrnam, getid_getgrgid) == -1) return false;
  return pwcache_userdb(getid_setpassent, getid_endpwent, getid_getpwnam, getid_getpwuid) != -1;
}
