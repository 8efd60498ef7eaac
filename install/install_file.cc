// One source onto one target: a temporary file in the target's directory,
// filled (or stripped into), optionally compared with the old target, then
// backed up and renamed into place; owner, mode and flags are set through a
// descriptor of the installed file, the flags last.
#include <err.h>
#include <fcntl.h>
#include <libgen.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "install.h"

bool path_buffer::format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, SIZE, fmt, ap);
  va_end(ap);
  return n >= 0 && static_cast<size_t>(n) < SIZE;
}

void remove_keeping_errno(const char *path) {
  errno_saver keep;
  unlink(path);
}

namespace {

enum class source_kind { null_device, standard_input, named };

source_kind kind_of(const char *from_name) {
  if (strcmp(from_name, "/dev/null") == 0) return source_kind::null_device;
  if (strcmp(from_name, "/dev/stdin") == 0 || strcmp(from_name, "-") == 0) return source_kind::standard_input;
  return source_kind::named;
}

// The protected flags of the old target, cleared before it is replaced, and
// put back when the replacement fails before the rename.
struct cleared_flags {
  const char *target = nullptr;
  unsigned long old_flags = 0;
  bool cleared = false;

  void clear(const char *name, unsigned long flags) {
    if (!(flags & PROTECTED_FLAGS)) return;
    target = name;
    old_flags = flags;
    cleared = true;
    chflags(name, flags & ~PROTECTED_FLAGS); // may fail: the rename then reports
  }
  void restore() const {
    if (!cleared) return;
    errno_saver keep;
    chflags(target, old_flags);
  }
};

// Removes the temporary file and the cleared flags' effect, then reports.
[[noreturn]] void fail_replace(const cleared_flags &flags, const char *temp_name, bool with_errno, const char *fmt,
                               const char *a, const char *b = nullptr) {
  remove_keeping_errno(temp_name);
  flags.restore();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (with_errno) err(EX_OSERR, fmt, a, b);
  errx(EX_OSERR, fmt, a, b);
#pragma GCC diagnostic pop
}

// The temporary name "INS@XXXXXX" in the target's directory.
void make_temp_name(path_buffer *temp, const char *target) {
  const char *slash = strrchr(target, '/');
  int dir_len = slash ? static_cast<int>(slash - target + 1) : 0;
  if (!temp->format("%.*sINS@XXXXXX", dir_len, target)) errc(EX_OSERR, ENAMETOOLONG, "%.*s", dir_len, target);
}

} // namespace

void install_file(const char *from_name, const char *to_name, unsigned long file_flags, unsigned flags) {
  const source_kind kind = kind_of(from_name);
  file_status source_status;

  // 1. Source checks.
  if (kind != source_kind::named && (flags & INSTALL_INTO_DIRECTORY)) xerrc(EX_OSERR, EFTYPE, "%s", from_name);
  if (kind == source_kind::named && settings.link_flags == 0) {
    if (stat_file(from_name, &source_status) != 0) err(EX_OSERR, "%s", from_name);
    if (!S_ISREG(source_status.st.st_mode)) xerrc(EX_OSERR, EFTYPE, "%s", from_name);
  }

  // 2. Target name.  A joined name that does not fit is refused: a cut name
  // would install the file under another name.
  path_buffer joined;
  const char *target = to_name;
  if (flags & INSTALL_INTO_DIRECTORY) {
    const char *slash = strrchr(from_name, '/');
    const char *base = slash ? slash + 1 : from_name;
    size_t len = strlen(to_name);
    const char *sep = (len > 0 && to_name[len - 1] == '/') ? "" : "/";
    if (!joined.format("%s%s%s", to_name, sep, base)) errc(EX_OSERR, ENAMETOOLONG, "%s%s%s", to_name, sep, base);
    target = joined.c_str();
  }
  if (*target == '\0') errx(EX_USAGE, "destination cannot be an empty string");

  // 3. The old target, a symbolic link seen as itself.
  file_status target_status;
  const bool target_exists = lstat_file(target, &target_status) == 0;

  // 4. Links are another job.
  if (settings.link_flags != 0) {
    make_link(from_name, target, target_exists ? &target_status : nullptr);
    return;
  }

  // 5.
  if (target_exists && !S_ISREG(target_status.st.st_mode) && !S_ISLNK(target_status.st.st_mode))
    xerrc(EX_CANTCREAT, EFTYPE, "%s", target);

  // 6.
  unique_fd opened_source;
  int source_fd = -1;
  if (kind == source_kind::standard_input) {
    source_fd = 0;
  } else if (kind == source_kind::named) {
    opened_source.reset(open(from_name, O_RDONLY | O_CLOEXEC));
    if (!opened_source) err(EX_OSERR, "%s", from_name);
    source_fd = opened_source.get();
  }

  digest_string digest_text;
  unique_fd fd; // the installed (or unchanged) target at step 12
  bool target_unchanged = false;
  const bool target_regular = target_exists && S_ISREG(target_status.st.st_mode);

  // 7. Compare before copying.
  if (settings.compare_enabled && !settings.strip_enabled && target_regular) {
    unique_fd old_fd(open(target, O_RDONLY | O_CLOEXEC));
    if (!old_fd) err(EX_OSERR, "%s", target);
    bool identical = false;
    if (kind == source_kind::null_device)
      identical = target_status.st.st_size == 0;
    else if (kind == source_kind::named)
      identical =
          compare_files(source_fd, source_status.st.st_size, old_fd.get(), target_status.st.st_size, &digest_text) == 1;
    if (identical) {
      target_unchanged = true;
      fd = std::move(old_fd);
    }
  }

  if (!target_unchanged) {
    // 8. Temporary file beside the target, so the rename stays on one file system.
    path_buffer temp_name;
    make_temp_name(&temp_name, target);
    unique_fd temp_fd(mkostemp(temp_name.text, O_CLOEXEC));
    if (!temp_fd) {
      path_buffer dir;
      dir.format("%s", temp_name.c_str());
      err(EX_OSERR, "%s", dirname(dir.text));
    }

    // 9. Contents.  Only a named source is stripped while copying: standard
    // input has no name the strip program could read ("./-" is another
    // file), and after a failed strip its data would be gone.
    bool stripped = false;
    if (kind != source_kind::null_device) {
      if (settings.strip_enabled && kind == source_kind::named)
        stripped = strip_file(temp_name.c_str(), temp_fd.get(), from_name, &digest_text);
      if (!stripped) digest_text = copy_contents(source_fd, from_name, temp_fd.get(), temp_name.c_str());
    }

    // 10. Stripping, and the comparison of the stripped file.
    if (settings.strip_enabled) {
      if (!stripped) strip_file(temp_name.c_str(), temp_fd.get(), nullptr, &digest_text);
      temp_fd.reset(open(temp_name.c_str(), O_RDONLY | O_CLOEXEC)); // the strip program may have replaced it
      if (!temp_fd) {
        remove_keeping_errno(temp_name.c_str());
        err(EX_OSERR, "stripping %s", target);
      }
      if (settings.compare_enabled && target_regular) {
        unique_fd old_fd(open(target, O_RDONLY | O_CLOEXEC));
        if (!old_fd) {
          remove_keeping_errno(temp_name.c_str());
          err(EX_OSERR, "%s", target);
        }
        file_status temp_status;
        if (fstat_file(temp_fd.get(), &temp_status) != 0) {
          remove_keeping_errno(temp_name.c_str());
          err(EX_OSERR, "%s", temp_name.c_str());
        }
        if (compare_files(temp_fd.get(), temp_status.st.st_size, old_fd.get(), target_status.st.st_size,
                          &digest_text) == 1) {
          if (target_status.st.st_nlink == 1) {
            unlink(temp_name.c_str());
            target_unchanged = true;
            fd = std::move(old_fd);
          } else {
            // Same contents but other links share the old file: replace it,
            // keeping its times.
            const struct timespec times[2] = {target_status.st.st_atim, target_status.st.st_mtim};
            utimensat(AT_FDCWD, temp_name.c_str(), times, 0);
          }
        }
      } else {
        digest_text = digest_of_file(temp_name.c_str());
      }
    }

    if (!target_unchanged) {
      // 11. Replace: clear protection, back up, rename.
      cleared_flags protection;
      if (target_exists) protection.clear(target, target_status.st_flags);
      if (settings.backup_enabled && target_exists) {
        path_buffer backup_name;
        if (!backup_name.format("%s%s", target, settings.backup_suffix))
          fail_replace(protection, temp_name.c_str(), false, "%s: backup filename too long", target);
        if (settings.verbose) printf("install: %s -> %s\n", target, backup_name.c_str());
        // An empty suffix makes the backup name the target itself: removing
        // the "old backup" would lose the file.  The link then fails with
        // EEXIST and the target stays.
        const bool names_target = strcmp(backup_name.c_str(), target) == 0;
        if (!names_target && unlink(backup_name.c_str()) != 0 && errno != ENOENT)
          fail_replace(protection, temp_name.c_str(), true, "unlink: %s", backup_name.c_str());
        if (link(target, backup_name.c_str()) != 0)
          fail_replace(protection, temp_name.c_str(), true, "link: %s to %s", target, backup_name.c_str());
      }
      if (settings.verbose) printf("install: %s -> %s\n", from_name, target);
      if (rename(temp_name.c_str(), target) != 0)
        fail_replace(protection, temp_name.c_str(), true, "rename: %s to %s", temp_name.c_str(), target);

      temp_fd.reset();
      fd.reset(open(target, O_RDONLY | O_CLOEXEC));
      if (!fd) err(EX_OSERR, "%s", target);
      if (settings.preserve_times && kind == source_kind::named) {
        const struct timespec times[2] = {source_status.st.st_atim, source_status.st.st_mtim};
        futimens(fd.get(), times);
      }
    }
  }

  // 12. Attributes through the descriptor.  A target that was left in place
  // is not removed when they fail: it was whole before this run.
  auto fail_attribute = [&](const char *fmt) {
    if (!target_unchanged) remove_keeping_errno(target);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    err(EX_OSERR, fmt, target);
#pragma GCC diagnostic pop
  };
  if (fstat_file(fd.get(), &target_status) != 0) fail_attribute("%s");
  const struct stat &st = target_status.st;
  bool mode_differs = settings.install_mode != (st.st_mode & 07777);
  if (!settings.unprivileged) {
    const bool owner_differs = (settings.group_gid != static_cast<gid_t>(-1) && settings.group_gid != st.st_gid) ||
                               (settings.owner_uid != static_cast<uid_t>(-1) && settings.owner_uid != st.st_uid);
    if ((owner_differs || mode_differs) && (target_status.st_flags & PROTECTED_FLAGS))
      fchflags(fd.get(), target_status.st_flags & ~PROTECTED_FLAGS);
    if (owner_differs) {
      if (fchown(fd.get(), settings.owner_uid, settings.group_gid) != 0) fail_attribute("%s: chown/chgrp");
      // Linux clears the set-id bits on a chown, the super-user's too: a
      // target that had the wanted set-id mode needs it set again.
      struct stat now;
      if (fstat(fd.get(), &now) != 0 || settings.install_mode != (now.st_mode & 07777)) mode_differs = true;
    }
  }
  if (mode_differs &&
      fchmod(fd.get(), settings.unprivileged ? (settings.install_mode & 0777) : settings.install_mode) != 0)
    fail_attribute("%s: chmod");
  if (!settings.unprivileged && kind != source_kind::null_device) {
    if (flags & INSTALL_SET_FLAGS) {
      if (fchflags(fd.get(), file_flags) != 0) {
        if (errno != EOPNOTSUPP) fail_attribute("%s: chflags");
        warn("%s: chflags", target);
      }
    } else if (kind == source_kind::named) {
      unsigned long wanted = source_status.st_flags & ~UF_NODUMP;
      if (wanted != target_status.st_flags) fchflags(fd.get(), wanted);
    }
  }

  // 13. The log records the installed file's own times (those of the source
  // under -p once applied; a target left in place keeps its own).
  fd.reset();
  opened_source.reset();
  const struct timespec install_times[2] = {st.st_atim, st.st_mtim};
  log_metadata(target, "file", install_times, nullptr, digest_text.get(), st.st_size);
}
