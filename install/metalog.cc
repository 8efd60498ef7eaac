// The metadata log: one line per installed object, appended under an
// exclusive whole-file lock that is held from the first field to the write,
// so lines of parallel installs never interleave.  Every value is encoded
// like the path, so no text from the command line can end a field or a line.
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
// The header warns about strnvis, whose prototype differs between the two
// variants it offers (the build silences that warning for this file); only
// strsnvis is used here, which is the same in both.
#include <vis.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "install.h"
#include "metalog.h"
#include "options.h"

namespace {

// Characters encoded besides those vis(3) encodes: they would split a
// field (space, tab, newline) or mean something to readers (backslash, '#').
constexpr const char EXTRA_ENCODED[] = " \t\n\\#";

// The path relative to dest_dir: the prefix goes only when it ends at a
// '/' or at the end of the path; then every leading '/' goes.
const char *relative_path(const char *path) {
  if (settings.dest_dir) {
    size_t len = strlen(settings.dest_dir);
    if (strncmp(path, settings.dest_dir, len) == 0 && (path[len] == '/' || path[len] == '\0')) path += len;
  }
  while (*path == '/') path++;
  return path;
}

// " key=VALUE" with VALUE encoded into work.  Octal escapes for every
// value: both readers of the log decode \ddd in a link target, while the
// C-style escapes (\#, \M-C) are misread by one of them.  Owner, group,
// flags and tags they take as written; there the escapes only keep the
// value in its field (a raw '#' starts a comment for one reader, a raw
// byte above 127 is refused by the other, a final '\' continues the line).
void write_encoded(FILE *out, char *work, size_t work_size, const char *key, const char *value) {
  strsnvis(work, work_size, value, VIS_OCTAL, EXTRA_ENCODED);
  fprintf(out, " %s=%s", key, work);
}

// " uid=N" when the text reads as a decimal number, else " uname=TEXT".
void write_id(FILE *out, char *work, size_t work_size, const char *number_key, const char *name_key, const char *text) {
  unsigned long value;
  if (parse_decimal_id(text, &value))
    fprintf(out, " %s=%jd", number_key, static_cast<intmax_t>(value));
  else
    write_encoded(out, work, work_size, name_key, text);
}

size_t length_of(const char *text) { return text ? strlen(text) : 0; }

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
  if (!(sized && ftruncate(fd, st.st_size - static_cast<off_t>(done)) == 0)) (void)!write(fd, "\n", 1);
  return false;
}

bool set_lock(FILE *file, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0; // the whole file, however long it grows
  return fcntl(fileno(file), F_SETLKW, &lock) == 0;
}

} // namespace

size_t metalog_work_size(const char *path, const char *link_target, const log_attributes *attributes) {
  size_t n =
      std::max({strlen(path), length_of(link_target), length_of(settings.owner_name), length_of(settings.group_name),
                length_of(settings.flags_text), length_of(settings.metalog_tags)});
  if (attributes)
    n = std::max(
        {n, length_of(attributes->owner_name), length_of(attributes->group_name), length_of(attributes->flags_text)});
  return 4 * n + 1;
}

void write_metalog_line(FILE *out, char *work, size_t work_size, const char *path, const char *type,
                        const struct timespec *times, const char *link_target, const char *digest, off_t size,
                        const log_attributes *attributes) {
  const log_attributes run = {settings.owner_name, settings.group_name, settings.install_mode, settings.flags_text};
  const log_attributes &stated = attributes ? *attributes : run;
  strsnvis(work, work_size, relative_path(path), VIS_OCTAL, EXTRA_ENCODED);
  fprintf(out, ".%s%s type=%s", *work ? "/" : "", work, type);
  if (stated.owner_name) write_id(out, work, work_size, "uid", "uname", stated.owner_name);
  if (stated.group_name) write_id(out, work, work_size, "gid", "gname", stated.group_name);
  fprintf(out, " mode=%#o", static_cast<unsigned>(stated.mode));
  if (link_target) write_encoded(out, work, work_size, "link", link_target);
  if (type[0] == 'f') fprintf(out, " size=%lld", static_cast<long long>(size));
  if (times && settings.preserve_times)
    fprintf(out, " time=%lld.%09ld", static_cast<long long>(times[1].tv_sec), static_cast<long>(times[1].tv_nsec));
  if (digest && settings.digest_name) fprintf(out, " %s=%s", settings.digest_name, digest);
  if (stated.flags_text) write_encoded(out, work, work_size, "flags", stated.flags_text);
  if (settings.metalog_tags) write_encoded(out, work, work_size, "tags", settings.metalog_tags);
  fputc('\n', out);
}

void log_metadata(const char *path, const char *type, const struct timespec *times, const char *link_target,
                  const char *digest, off_t size, const log_attributes *attributes) {
  FILE *log = settings.metalog_file;
  if (!log) return;
  const size_t work_size = metalog_work_size(path, link_target, attributes);
  char *work = static_cast<char *>(malloc(work_size));
  if (!work) {
    warnx("%s", strerror(errno)); // the error text alone
    return;
  }
  if (!set_lock(log, F_WRLCK)) {
    warn("can't lock %s", settings.metalog_path);
    free(work);
    return;
  }
  // The line is built in memory and written with as few writes as the
  // kernel takes, so a failed write is seen and a torn line removed.
  char *line = nullptr;
  size_t length = 0;
  FILE *out = open_memstream(&line, &length);
  bool built = false;
  if (out) {
    write_metalog_line(out, work, work_size, path, type, times, link_target, digest, size, attributes);
    built = fclose(out) == 0;
  }
  if (!built || !append_line(fileno(log), line, length)) warn("can't write %s", settings.metalog_path);
  free(line);
  if (!set_lock(log, F_UNLCK)) warn("can't unlock %s", settings.metalog_path);
  free(work);
}
