// The metadata log: one line per installed object, appended under an
// exclusive whole-file lock that is held from the first field to the flush,
// so lines of parallel installs never interleave.
#include <err.h>
#include <fcntl.h>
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

// " uid=N" when the text reads as a decimal number, else " uname=TEXT".
void write_id(FILE *out, const char *number_key, const char *name_key, const char *text) {
  unsigned long value;
  if (parse_decimal_id(text, &value))
    fprintf(out, " %s=%jd", number_key, static_cast<intmax_t>(value));
  else
    fprintf(out, " %s=%s", name_key, text);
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

size_t metalog_work_size(const char *path, const char *link_target) {
  size_t n = std::max(strlen(path), link_target ? strlen(link_target) : 0);
  return 4 * n + 1;
}

void write_metalog_line(FILE *out, char *work, size_t work_size, const char *path, const char *type,
                        const struct timespec *times, const char *link_target, const char *digest, off_t size,
                        const log_attributes *attributes) {
  const log_attributes run = {settings.owner_name, settings.group_name, settings.install_mode, settings.flags_text};
  const log_attributes &stated = attributes ? *attributes : run;
  strsnvis(work, work_size, relative_path(path), VIS_OCTAL, EXTRA_ENCODED);
  fprintf(out, ".%s%s type=%s", *work ? "/" : "", work, type);
  if (stated.owner_name) write_id(out, "uid", "uname", stated.owner_name);
  if (stated.group_name) write_id(out, "gid", "gname", stated.group_name);
  fprintf(out, " mode=%#o", static_cast<unsigned>(stated.mode));
  if (link_target) {
    strsnvis(work, work_size, link_target, VIS_CSTYLE, EXTRA_ENCODED);
    fprintf(out, " link=%s", work);
  }
  if (type[0] == 'f') fprintf(out, " size=%lld", static_cast<long long>(size));
  if (times && settings.preserve_times)
    fprintf(out, " time=%lld.%09ld", static_cast<long long>(times[1].tv_sec), static_cast<long>(times[1].tv_nsec));
  if (digest && settings.digest_name) fprintf(out, " %s=%s", settings.digest_name, digest);
  if (stated.flags_text) fprintf(out, " flags=%s", stated.flags_text);
  if (settings.metalog_tags) fprintf(out, " tags=%s", settings.metalog_tags);
  fputc('\n', out);
}

void log_metadata(const char *path, const char *type, const struct timespec *times, const char *link_target,
                  const char *digest, off_t size, const log_attributes *attributes) {
  FILE *log = settings.metalog_file;
  if (!log) return;
  const size_t work_size = metalog_work_size(path, link_target);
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
  write_metalog_line(log, work, work_size, path, type, times, link_target, digest, size, attributes);
  fflush(log);
  if (!set_lock(log, F_UNLCK)) warn("can't unlock %s", settings.metalog_path);
  free(work);
}
