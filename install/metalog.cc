// The metadata log: one line per installed object, appended under an
// exclusive whole-file lock that is held from before the write to after it,
// so lines of parallel installs never interleave.  Every value is encoded
// like the path, so no text from the command line can end a field or a line.
//
// The line is composed twice by one routine: once to measure it, once into
// a buffer of exactly that size.  Its one allocation is checked before the
// lock is taken, and nothing else can fail: a run that has no memory for
// the line ends with "Not enough memory" before anything is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "install.h"
#include "metalog.h"
#include "pwcache.h"

namespace {

// Bytes that stay as they are: the printable ones, except the two that
// mean something to the log's readers (backslash escapes, '#' starts a
// comment).  Space, tab and newline would split a field or a line.  This
// is what vis(3) with VIS_OCTAL and the extra characters " \t\n\\#" does in
// the C locale, where every byte is a character of its own; the unit
// tests hold the two side by side.
bool stays_as_is(unsigned char c) { return c > ' ' && c < 0x7f && c != '\\' && c != '#'; }

// Composes the line: measures it while it has no buffer, else writes it.
class line_builder {
 public:
  // printf into the line; only for the short fields the program formats
  // itself (keys, numbers, the type and the digest).
  void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(text_ ? text_ + length_ : nullptr, text_ ? capacity_ - length_ : 0, fmt, ap);
    va_end(ap);
    if (n > 0) length_ += static_cast<size_t>(n);
  }
  // A value of the command line or of the file system, each byte that is
  // not to stay written as a backslash and three octal digits.  Octal for
  // every value: both readers of the log decode \ddd in a link target,
  // while C-style escapes (\#, \M-C) are misread by one of them.
  void add_encoded(const char *value) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p; p++) {
      if (stays_as_is(*p)) {
        if (text_) text_[length_] = static_cast<char>(*p);
        length_++;
      } else {
        if (text_) snprintf(text_ + length_, 5, "\\%03o", *p);
        length_ += 4;
      }
    }
  }
  // " key=VALUE", encoded.
  void add_field(const char *key, const char *value) {
    add(" %s=", key);
    add_encoded(value);
  }
  // Ends the measuring pass: a buffer for what was measured, and the
  // composition starts again.
  void start_writing() {
    capacity_ = length_ + 1;
    buffer_.reset(static_cast<char *>(malloc(capacity_)));
    if (!buffer_) fatal_no_memory();
    text_ = buffer_.get();
    length_ = 0;
  }
  size_t length() const { return length_; }
  std::unique_ptr<char, free_deleter> release() { return std::move(buffer_); }

 private:
  std::unique_ptr<char, free_deleter> buffer_;
  char *text_ = nullptr;
  size_t capacity_ = 0;
  size_t length_ = 0;
};

// One path in normal form: "/" and the components of an absolute one, the
// components of a relative one ("" for the working directory itself),
// without empty and "." components.  ".." stays: what it leads to depends
// on symbolic links, and the comparison is of text.  from: the working
// directory, for a relative path that is to be made absolute, else none.
// False when the result does not fit.
bool normal_form(const char *path, const char *from, path_buffer *out) {
  size_t length = 0;
  auto append = [&](const char *text, size_t n) {
    if (length + n >= path_buffer::SIZE) return false;
    memcpy(out->text + length, text, n);
    length += n;
    out->text[length] = '\0';
    return true;
  };
  out->text[0] = '\0';
  const bool absolute = path[0] == '/' || from != nullptr;
  if (absolute && !append("/", 1)) return false;
  for (const char *source : {from, path}) {
    if (source == nullptr) continue;
    for (const char *p = source; *p;) {
      while (*p == '/') p++;
      const char *end = p;
      while (*end && *end != '/') end++;
      const size_t n = static_cast<size_t>(end - p);
      const bool skipped = n == 0 || (n == 1 && p[0] == '.');
      const bool separated = length == 0 || out->text[length - 1] == '/';
      if (!skipped && !((separated || append("/", 1)) && append(p, n))) return false;
      p = end;
    }
  }
  return true;
}

// The part of path inside dest_dir ("" for dest_dir itself), both taken in
// normal form, absolute ones from the working directory when only one of
// them is; none when path lies outside (or either cannot be put in normal
// form).
const char *inside_destination(const char *path, path_buffer *normal_path) {
  const char *dest = settings.dest_dir;
  const bool both_relative = dest[0] != '/' && path[0] != '/';
  const bool both_absolute = dest[0] == '/' && path[0] == '/';
  // The working directory only where one of them is relative to it.
  path_buffer working_directory;
  const char *from = nullptr;
  if (!both_relative && !both_absolute) {
    if (getcwd(working_directory.text, path_buffer::SIZE) == nullptr) return nullptr;
    from = working_directory.c_str();
  }
  path_buffer normal_dest;
  if (!normal_form(dest, dest[0] == '/' ? nullptr : from, &normal_dest) ||
      !normal_form(path, path[0] == '/' ? nullptr : from, normal_path))
    return nullptr;
  const char *rest = normal_path->c_str();
  // "/" and "" are the roots of their kinds: every path of the kind is in.
  if (strcmp(normal_dest.c_str(), "/") == 0) return rest + 1;
  if (normal_dest.text[0] == '\0') return rest;
  const size_t n = strlen(normal_dest.c_str());
  if (strncmp(rest, normal_dest.c_str(), n) != 0) return nullptr;
  if (rest[n] == '\0') return rest + n;
  return rest[n] == '/' ? rest + n + 1 : nullptr;
}

// The path as the log records it: relative to dest_dir when it lies inside
// (then in normal form); otherwise as given, which is warned about, and
// without -D as given; the leading '/' removed either way.
const char *recorded_path(const char *path, path_buffer *normal_path) {
  if (settings.dest_dir) {
    if (const char *rest = inside_destination(path, normal_path)) return rest;
    xwarnc(-1, "%s is outside the destination directory %s", path, settings.dest_dir);
  }
  while (*path == '/') path++;
  return path;
}

// " uid=N" when the text reads as a decimal number, else " uname=TEXT".
void add_id(line_builder *line, const char *number_key, const char *name_key, const char *text) {
  unsigned long value;
  if (parse_decimal_id(text, &value))
    line->add(" %s=%jd", number_key, static_cast<intmax_t>(value));
  else
    line->add_field(name_key, text);
}

void compose(line_builder *line, const char *path, const char *type, const struct timespec *times,
             const char *link_target, const char *digest, off_t size, const log_attributes &stated) {
  line->add(".%s", *path ? "/" : "");
  line->add_encoded(path);
  line->add(" type=%s", type);
  if (stated.owner_name) add_id(line, "uid", "uname", stated.owner_name);
  if (stated.group_name) add_id(line, "gid", "gname", stated.group_name);
  line->add(" mode=%#o", static_cast<unsigned>(stated.mode));
  if (link_target) line->add_field("link", link_target);
  if (type[0] == 'f') line->add(" size=%lld", static_cast<long long>(size));
  if (times && settings.preserve_times)
    line->add(" time=%lld.%09ld", static_cast<long long>(times[1].tv_sec), static_cast<long>(times[1].tv_nsec));
  if (digest && settings.digest_name) line->add(" %s=%s", settings.digest_name, digest);
  if (stated.flags_text) line->add_field("flags", stated.flags_text);
  if (settings.metalog_tags) line->add_field("tags", settings.metalog_tags);
  line->add("\n");
}

// Writes the whole line at the end of the log.  A line that did not fit
// (a full file system) is cut off again, so the next line starts on a line
// of its own; false with errno set when the line is not in the log.
bool append_line(int fd, const char *line, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, line + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO; // no progress and no error: do not spin
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (done == length) return true;
  if (done == 0) return false;
  errno_saver keep;
  // Cut back to where the line began: the log is appended to under our
  // lock, so its last done bytes are ours.  Where that cannot be done (not
  // a regular file), at least end the torn line.
  struct stat st;
  const bool sized = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(done);
  if (!(sized && ftruncate(fd, st.st_size - static_cast<off_t>(done)) == 0))
    std::ignore = write(fd, "\n", 1); // best effort: the failure is reported by the caller
  return false;
}

// The exclusive lock over the whole log, however long it grows, waited for;
// released when the owner goes.
class log_lock {
 public:
  explicit log_lock(int fd) : fd_(fd) { locked_ = set(F_WRLCK); }
  ~log_lock() {
    if (locked_ && !set(F_UNLCK)) xwarn("can't unlock %s", settings.metalog_path);
  }
  log_lock(const log_lock &) = delete;
  log_lock &operator=(const log_lock &) = delete;
  bool locked() const { return locked_; }

 private:
  bool set(short type) const {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return fcntl(fd_, F_SETLKW, &lock) == 0;
  }
  int fd_;
  bool locked_;
};

} // namespace

metalog_line compose_metalog_line(const char *path, const char *type, const struct timespec *times,
                                  const char *link_target, const char *digest, off_t size,
                                  const log_attributes *attributes) {
  const log_attributes run = {settings.owner_name, settings.group_name, settings.install_mode, settings.flags_text};
  const log_attributes &stated = attributes ? *attributes : run;
  path_buffer normal_path;
  const char *recorded = recorded_path(path, &normal_path);
  line_builder line;
  compose(&line, recorded, type, times, link_target, digest, size, stated);
  line.start_writing();
  compose(&line, recorded, type, times, link_target, digest, size, stated);
  metalog_line result;
  result.length = line.length();
  result.text = line.release();
  return result;
}

void log_metadata(const char *path, const char *type, const struct timespec *times, const char *link_target,
                  const char *digest, off_t size, const log_attributes *attributes) {
  FILE *log = settings.metalog_file;
  if (!log) return;
  const metalog_line line = compose_metalog_line(path, type, times, link_target, digest, size, attributes);
  const log_lock lock(fileno(log));
  if (!lock.locked()) {
    xwarn("can't lock %s", settings.metalog_path);
    return;
  }
  if (!append_line(fileno(log), line.text.get(), line.length)) xwarn("can't write %s", settings.metalog_path);
}

FILE *open_metalog(const char *path) {
  unique_fd fd(open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (!fd) return nullptr;
  // Only the open is not to wait: a line waits for a slow reader like any
  // write, and is never cut because the reader is behind.
  const int status = fcntl(fd.get(), F_GETFL);
  if (status < 0 || fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return nullptr;
  FILE *log = fdopen(fd.get(), "a");
  if (log != nullptr) std::ignore = fd.release(); // the stream owns it now
  return log;
}

void close_metalog() {
  FILE *log = settings.metalog_file;
  if (log != nullptr && fclose(log) != 0) xwarn("can't write %s", settings.metalog_path);
}
