// install -d: a directory path with its missing parents.  Parents get mode
// 0755 less the umask, and at least u+wx whatever the umask takes (the run
// must make the next level in each, and search it), and nothing else; the final directory gets the
// run's owner, group and mode unless -U, through a handle opened without
// following a link, so that a directory swapped for a symbolic link never
// passes the attributes on to what the link names.  The handle needs no
// permission on the directory itself: an owner who cannot read it (0311,
// or made under a umask that takes the read bit) still sets its mode.  No
// lock: a prefix that another process creates between our stat and mkdir
// is accepted when it is a directory.
//
// The walk goes from each prefix to the next through the handle of the
// prefix, never again through the names before it: a parent that the run
// has made, renamed away by whoever may write its directory and replaced
// by a link, would otherwise lead the rest of the walk, and the final
// attributes, into another tree.  A prefix that was there before the run
// is the caller's and may be a link; one that the run made, or that
// appeared while it made it, must be a directory itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "install.h"
#include "directory.h"
#include "metalog.h"
#include "filesystem.h"

namespace {

void need_directory(const char *prefix, const struct stat &st) {
  if (!S_ISDIR(st.st_mode)) fatalx(EX_OSERR, "%s exists but is not a directory", prefix);
}

// A handle of what the run made, or found made meanwhile, at name: a
// directory, not a link to one.
unique_fd made_directory(int at, const char *name, const char *prefix) {
  unique_fd dir = open_directory_handle(at, name, false);
  if (!dir) fatal(EX_OSERR, "%s", prefix);
  return dir;
}

// A parent that the run made, with the owner's write and search bits that
// a umask such as 0222 or 0777 took from it.
void open_for_the_walk(int handle, const char *prefix, mode_t mode) {
  const mode_t mask = creation_mask();
  if ((mask & (S_IWUSR | S_IXUSR)) == 0) return;
  const mode_t wanted = (mode & ~mask) | S_IWUSR | S_IXUSR;
  if (!set_handle_mode(handle, wanted)) fatal(EX_OSERR, "chmod %o %s", static_cast<unsigned>(wanted), prefix);
}

// One prefix of the walk, name in the directory at (the previous prefix's
// handle, or AT_FDCWD with the whole prefix): it must end up a directory,
// made with mode, and a parent of the final one (parent) one the run can
// go on in.  Returns its handle.
unique_fd make_prefix(int at, const char *name, const char *prefix, mode_t mode, bool parent) {
  struct stat st;
  if (fstatat(at, name, &st, 0) == 0) {
    need_directory(prefix, st);
    unique_fd dir = open_directory_handle(at, name, true);
    if (!dir) fatal(EX_OSERR, "%s", prefix);
    return dir;
  }
  if (errno != ENOENT) fatal(EX_OSERR, "stat %s", prefix);
  if (mkdirat(at, name, mode) == 0) {
    if (settings.verbose) printf("install: mkdir %s\n", prefix);
    unique_fd dir = made_directory(at, name, prefix);
    if (parent) open_for_the_walk(dir.get(), prefix, mode);
    return dir;
  }
  if (errno != EEXIST) fatal(EX_OSERR, "mkdir %s", prefix);
  if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) fatal(EX_OSERR, "stat %s", prefix);
  need_directory(prefix, st);
  return made_directory(at, name, prefix);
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
  unique_fd parent;              // the handle of the last prefix walked; none before the first
  size_t component = 0;          // where the last component of the next prefix starts
  const char *final_name = path; // the final directory's component, in parent_of_final
  unique_fd parent_of_final;
  for (size_t i = 1;; i++) {
    const bool last = i >= len;
    if (last || path[i] == '/') {
      const int n = static_cast<int>(last ? len : i);
      if (!prefix.format("%.*s", n, path)) fatalc(EX_OSERR, ENAMETOOLONG, "mkdir %s", path);
      // "a//b" and "a/" add no component: the handle stays.
      if (!parent || static_cast<size_t>(n) > component) {
        // The name within the previous prefix, cut from a copy of the text.
        path_buffer name;
        std::ignore = name.format("%.*s", n - static_cast<int>(component), path + component); // part of a fit
        const int at = parent ? parent.get() : AT_FDCWD;
        // The last directory is made private until its own mode is set: no
        // one can open it in the meantime and keep it open.
        const bool final = static_cast<size_t>(n) >= end;
        unique_fd dir = make_prefix(at, parent ? name.c_str() : prefix.c_str(), prefix.c_str(),
                                    final && !settings.unprivileged ? 0700 : 0755, !final);
        if (final) {
          final_name = path + component;
          parent_of_final = std::move(parent);
        }
        parent = std::move(dir);
      }
      component = i + 1;
    }
    if (last) break;
  }

  if (!settings.unprivileged) {
    // The final name again, without following a link, in its parent's
    // handle: the attributes go to the directory walked to, never through
    // a link put there.
    path_buffer final_component;
    const int at = parent_of_final ? parent_of_final.get() : AT_FDCWD;
    std::ignore =
        final_component.format("%.*s", static_cast<int>(path + end - final_name), final_name); // part of a fit
    unique_fd dir = open_directory_handle(at, final_component.c_str(), false);
    struct stat st;
    if (!dir && fstatat(at, final_component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      xwarnx("%s is a symbolic link: owner and mode not set", path);
    } else if (!dir) {
      xwarn("%s", path);
    } else {
      if ((settings.owner_uid != static_cast<uid_t>(-1) || settings.group_gid != static_cast<gid_t>(-1)) &&
          !set_handle_owner(dir.get(), settings.owner_uid, settings.group_gid))
        xwarn("chown %u:%u %s", settings.owner_uid, settings.group_gid, path);
      if (!set_handle_mode(dir.get(), settings.install_mode)) xwarn("chmod %o %s", settings.install_mode, path);
    }
  }
  log_metadata(path, "dir", nullptr, nullptr, nullptr, 0);
}
