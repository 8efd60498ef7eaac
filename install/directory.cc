// install -d: a directory path with its missing parents.  Parents get mode
// 0755 (less the umask) and nothing else; the final directory gets the
// run's owner, group and mode unless -U, through a handle opened without
// following a link, so that a directory swapped for a symbolic link never
// passes the attributes on to what the link names.  The handle needs no
// permission on the directory itself: an owner who cannot read it (0311,
// or made under a umask that takes the read bit) still sets its mode.  No
// lock: a prefix that another process creates between our stat and mkdir
// is accepted.
#include <err.h>
#include <sys/stat.h>
#include <sysexits.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "install.h"
#include "directory.h"
#include "metalog.h"
#include "new_file.h"

namespace {

void need_directory(const char *prefix, const struct stat &st) {
  if (!S_ISDIR(st.st_mode)) fatalx(EX_OSERR, "%s exists but is not a directory", prefix);
}

// One prefix of the walk: it must end up a directory, made with mode.
void make_prefix(const char *prefix, mode_t mode) {
  struct stat st;
  if (stat(prefix, &st) == 0) {
    need_directory(prefix, st);
    return;
  }
  if (errno != ENOENT) fatal(EX_OSERR, "stat %s", prefix);
  if (mkdir(prefix, mode) == 0) {
    if (settings.verbose) printf("install: mkdir %s\n", prefix);
    return;
  }
  if (errno != EEXIST) fatal(EX_OSERR, "mkdir %s", prefix);
  if (stat(prefix, &st) != 0) fatal(EX_OSERR, "stat %s", prefix);
  need_directory(prefix, st);
}

} // namespace

void install_directory(const char *path) {
  // Prefixes end before every '/' from the second character on, and at the
  // end: a/b/c gives a, a/b, a/b/c; "/" and "" are examined once.
  const size_t len = strlen(path);
  // The final directory ends before any trailing slashes: "link/" would
  // lead through a link, and p/q/ names p/q.
  size_t end = len;
  while (end > 1 && path[end - 1] == '/') end--;
  path_buffer prefix;
  for (size_t i = 1;; i++) {
    const bool last = i >= len;
    if (last || path[i] == '/') {
      const int n = static_cast<int>(last ? len : i);
      if (!prefix.format("%.*s", n, path)) fatalc(EX_OSERR, ENAMETOOLONG, "mkdir %s", path);
      // The last directory is made private until its own mode is set: no
      // one can open it in the meantime and keep it open.
      make_prefix(prefix.c_str(), static_cast<size_t>(n) >= end && !settings.unprivileged ? 0700 : 0755);
    }
    if (last) break;
  }

  if (!settings.unprivileged) {
    path_buffer final_dir;
    std::ignore = final_dir.format("%.*s", static_cast<int>(end), path); // fits: the walk formatted all of path
    unique_fd dir = open_directory_handle(final_dir.c_str());
    struct stat st;
    if (!dir && lstat(final_dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      warnx("%s is a symbolic link: owner and mode not set", path);
    } else if (!dir) {
      warn("%s", path);
    } else {
      if ((settings.owner_uid != static_cast<uid_t>(-1) || settings.group_gid != static_cast<gid_t>(-1)) &&
          set_handle_owner(dir.get(), settings.owner_uid, settings.group_gid) != 0)
        warn("chown %u:%u %s", settings.owner_uid, settings.group_gid, path);
      if (set_handle_mode(dir.get(), settings.install_mode) != 0) warn("chmod %o %s", settings.install_mode, path);
    }
  }
  log_metadata(path, "dir", nullptr, nullptr, nullptr, 0);
}
