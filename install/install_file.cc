// One source onto one target.  The new file is built beside the target,
// unnamed where the file system allows it, gets its owner, mode and times
// while no one can see it, and then takes the target's name in one step, so
// that a reader finds the old file or the finished new one and a failure at
// any point before that leaves the old target as it was.
#include <fcntl.h>
#include <libgen.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "install.h"
#include "install_file.h"
#include "copy.h"
#include "digest.h"
#include "links.h"
#include "metalog.h"
#include "strip.h"

namespace {

enum class source_kind { null_device, standard_input, named };

source_kind kind_of(const char *from_name) {
  if (strcmp(from_name, "/dev/null") == 0) return source_kind::null_device;
  if (strcmp(from_name, "/dev/stdin") == 0 || strcmp(from_name, "-") == 0) return source_kind::standard_input;
  return source_kind::named;
}

// What one call knows about its source and target.
struct install_job {
  const char *from_name = nullptr;
  source_kind kind = source_kind::named;
  file_status source_status; // named sources without link flags
  unique_fd source;          // opened here for a named source
  int source_fd = -1;        // -1 for the null device, 0 for standard input
  path_buffer joined;        // the target name of the into-directory form
  const char *target = nullptr;
  bool target_exists = false;
  file_status target_status; // lstat of the target name
  digest_string digest_text;

  bool target_regular() const { return target_exists && S_ISREG(target_status.st.st_mode); }
};

// The file that will take the target's name.  An unnamed file (O_TMPFILE)
// has no name until put in place: a run that dies before leaves nothing
// behind.  temp_name is then only the text that reports show.
struct new_file {
  unique_fd fd;
  path_buffer temp_name;
  bool named = false;
  // The old target's times, for stripped contents identical to a target
  // with other links (the file replaces it and keeps them).
  bool keep_old_times = false;
};

// The source must be something to copy: a named regular file, or the null
// device or standard input onto a named target.
void check_source(install_job *job, unsigned per_file_flags) {
  if (job->kind != source_kind::named && (per_file_flags & INSTALL_INTO_DIRECTORY))
    fatalc(EX_OSERR, EFTYPE, "%s", job->from_name);
  if (job->kind == source_kind::named && settings.link_flags == 0) {
    if (stat_file(job->from_name, &job->source_status) != 0) fatal(EX_OSERR, "%s", job->from_name);
    if (!S_ISREG(job->source_status.st.st_mode)) fatalc(EX_OSERR, EFTYPE, "%s", job->from_name);
  }
}

// The target name; in the into-directory form the source's last component
// joined to the directory.  A joined name that does not fit is refused: a
// cut name would install the file under another name.
void name_target(install_job *job, const char *to_name, unsigned per_file_flags) {
  job->target = to_name;
  if (per_file_flags & INSTALL_INTO_DIRECTORY) {
    const char *slash = strrchr(job->from_name, '/');
    const char *base = slash ? slash + 1 : job->from_name;
    size_t len = strlen(to_name);
    const char *sep = (len > 0 && to_name[len - 1] == '/') ? "" : "/";
    if (!job->joined.format("%s%s%s", to_name, sep, base)) fatalc(EX_OSERR, ENAMETOOLONG, "%s%s%s", to_name, sep, base);
    job->target = job->joined.c_str();
  }
  if (*job->target == '\0') fatalx(EX_USAGE, "destination cannot be an empty string");
}

// The old target, a symbolic link seen as itself.  Only a name that is not
// there means "no target": taking an unreadable target for a missing one
// would replace it without its backup.
void look_at_target(install_job *job) {
  if (lstat_file(job->target, &job->target_status) == 0) {
    job->target_exists = true;
    return;
  }
  if (errno != ENOENT && errno != ENOTDIR) fatal(EX_OSERR, "%s", job->target);
}

// A target that an earlier source of this run became.  The look at the
// target above tells, so the check costs no call of its own.
void refuse_written_target(const install_job &job, const written_targets *written) {
  if (written == nullptr || !job.target_exists) return;
  if (const char *earlier = written->source_of(job.target, job.target_status.st))
    fatalx(EX_USAGE, "%s and %s would both be installed as %s", earlier, job.from_name, job.target);
}

// Installing a file over itself would first replace it and then, on any
// failure, have nothing to fall back on.  The two-operand form is checked
// before install_file; the into-directory form meets its targets here.
void refuse_same_file(const install_job &job) {
  if (!job.target_exists || job.kind != source_kind::named) return;
  file_status followed;
  const file_status *target = &job.target_status;
  if (S_ISLNK(job.target_status.st.st_mode)) {
    if (stat_file(job.target, &followed) != 0) return; // a dangling link: nothing to lose
    target = &followed;
  }
  if (same_file(job.source_status.st, target->st))
    fatalx(EX_USAGE, "%s and %s are the same file", job.from_name, job.target);
}

void open_source(install_job *job) {
  if (job->kind == source_kind::standard_input) {
    job->source_fd = 0;
  } else if (job->kind == source_kind::named) {
    job->source.reset(open(job->from_name, O_RDONLY | O_CLOEXEC));
    if (!job->source) fatal(EX_OSERR, "%s", job->from_name);
    job->source_fd = job->source.get();
  }
}

unique_fd open_target(const install_job &job) {
  unique_fd fd(open(job.target, O_RDONLY | O_CLOEXEC));
  if (!fd) fatal(EX_OSERR, "%s", job.target);
  return fd;
}

// Compare mode without stripping: an identical old target stays, with its
// inode, times and other links.  Returns its descriptor, or none.
unique_fd keep_identical_target(install_job *job) {
  if (!settings.compare_enabled || settings.strip_enabled || !job->target_regular()) return unique_fd();
  unique_fd old_fd = open_target(*job);
  bool identical = false;
  if (job->kind == source_kind::null_device)
    identical = job->target_status.st.st_size == 0;
  else if (job->kind == source_kind::named)
    identical = compare_files(job->source_fd, job->source_status.st.st_size, old_fd.get(),
                              job->target_status.st.st_size, &job->digest_text) == 1;
  return identical ? std::move(old_fd) : unique_fd();
}

// The length of the target's directory part, its final '/' included.
int directory_length(const char *target) {
  const char *slash = strrchr(target, '/');
  return slash ? static_cast<int>(slash - target + 1) : 0;
}

// The permission bits the installed file is to get: under -U without the
// set-id and sticky bits.
mode_t installed_mode() { return settings.unprivileged ? (settings.install_mode & 0777) : settings.install_mode; }

// A file in the target's directory, so that it never crosses a file system
// on its way to the target's name.  Unnamed where the file system can make
// one (some refuse O_TMPFILE: EOPNOTSUPP, EISDIR, EINVAL), named
// "INS@XXXXXX" otherwise and whenever a strip program needs a name to work
// on.  The named one is registered: every report from here on removes it.
// The unnamed one is made with the mode it is to have, which no one can
// see before it has a name; the umask or a default ACL of the directory
// may still take bits away, and set_attributes puts them back.
void create_new_file(const char *target, bool needs_name, new_file *out) {
  const int dir_len = directory_length(target);
  if (!out->temp_name.format("%.*sINS@XXXXXX", dir_len, target))
    fatalc(EX_OSERR, ENAMETOOLONG, "%.*s", dir_len, target);
  if (!needs_name) {
    path_buffer dir;
    if (dir_len > 0)
      dir.format("%.*s", dir_len, target);
    else
      dir.format(".");
    out->fd.reset(open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, installed_mode()));
    // Any refusal goes on to mkstemp, which reports a real error itself.
    if (out->fd) return;
  }
  const signals_held hold; // until the name is registered
  out->fd.reset(mkostemp(out->temp_name.text, O_CLOEXEC));
  if (!out->fd) {
    path_buffer dir;
    dir.format("%s", out->temp_name.c_str());
    fatal(EX_OSERR, "%s", dirname(dir.text));
  }
  out->named = true;
  register_temporary(out->temp_name.c_str());
}

// Contents.  Only a named source is stripped while copying: standard input
// has no name the strip program could read ("./-" is another file), and
// after a failed strip its data would be gone.  True when stripped.
bool fill_new_file(install_job *job, new_file *file) {
  if (job->kind == source_kind::null_device) return false;
  bool stripped = false;
  if (settings.strip_enabled && job->kind == source_kind::named)
    stripped = strip_file(file->temp_name.c_str(), file->fd.get(), job->from_name, &job->digest_text);
  if (!stripped) {
    const struct stat *known = job->kind == source_kind::named ? &job->source_status.st : nullptr;
    job->digest_text = copy_contents(job->source_fd, job->from_name, file->fd.get(), file->temp_name.c_str(), known);
  }
  return stripped;
}

// Strips in place unless done while copying, and takes the file that the
// name holds now: the strip program may have replaced it.  strip_file has
// left the digest of what the name holds in the job.  In compare mode
// an identical old target stays when it is the only link to its file (its
// descriptor is returned and the new file is removed); with other links it
// is replaced by the new file, which keeps the old one's times.
unique_fd strip_new_file(install_job *job, new_file *file, bool stripped) {
  if (!stripped) strip_file(file->temp_name.c_str(), file->fd.get(), nullptr, &job->digest_text);
  file->fd.reset(open(file->temp_name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file->fd) fatal(EX_OSERR, "stripping %s", job->target);
  if (!settings.compare_enabled || !job->target_regular()) return unique_fd();
  unique_fd old_fd = open_target(*job);
  file_status temp_status;
  if (fstat_file(file->fd.get(), &temp_status) != 0) fatal(EX_OSERR, "%s", file->temp_name.c_str());
  if (compare_files(file->fd.get(), temp_status.st.st_size, old_fd.get(), job->target_status.st.st_size,
                    &job->digest_text) != 1)
    return unique_fd();
  if (job->target_status.st.st_nlink != 1) {
    file->keep_old_times = true;
    return unique_fd();
  }
  unlink(file->temp_name.c_str());
  forget_temporary();
  file->fd.reset();
  return old_fd;
}

// The flag word the installed file is to get; false when none is set.
bool wanted_flags(const install_job &job, unsigned long file_flags, unsigned per_file_flags, unsigned long *wanted) {
  if (settings.unprivileged || job.kind == source_kind::null_device) return false;
  if (per_file_flags & INSTALL_SET_FLAGS) {
    *wanted = file_flags;
    return true;
  }
  if (job.kind != source_kind::named) return false;
  *wanted = job.source_status.st_flags & ~UF_NODUMP;
  return true;
}

// Sets the flag word.  reported: the flags of -f, whose failure the caller
// reports when this returns false, except on a file system without flags,
// which sets *unsupported for the caller to warn about; otherwise the
// source's flags, copied where possible.
bool set_flags(int fd, unsigned long flags, bool reported, bool *unsupported) {
  if (fchflags(fd, flags) == 0) return true;
  if (!reported) return true;
  if (errno != EOPNOTSUPP) return false;
  *unsupported = true;
  return true;
}

void warn_flags_unsupported(const char *target) { xwarnc(EOPNOTSUPP, "%s: chflags", target); }

// Owner, then mode, through the descriptor, each only where the file's
// record (status) differs from what is asked.  A protected target left in
// place is unprotected only while this needs it.  Linux clears the set-id
// bits on every owner change, the super-user's too: a file that had any
// gets its mode again after one.
void set_owner_and_mode(int fd, const char *target, const file_status &status) {
  bool mode_differs = installed_mode() != (status.st.st_mode & 07777);
  if (!settings.unprivileged) {
    const bool group_differs = settings.group_gid != static_cast<gid_t>(-1) && settings.group_gid != status.st.st_gid;
    const bool owner_differs = settings.owner_uid != static_cast<uid_t>(-1) && settings.owner_uid != status.st.st_uid;
    if ((owner_differs || group_differs || mode_differs) && (status.st_flags & PROTECTED_FLAGS))
      std::ignore = fchflags(fd, status.st_flags & ~PROTECTED_FLAGS); // else chown/chmod report
    if (owner_differs || group_differs) {
      if (fchown(fd, settings.owner_uid, settings.group_gid) != 0) fatal(EX_OSERR, "%s: chown/chgrp", target);
      if (status.st.st_mode & (S_ISUID | S_ISGID)) mode_differs = true;
    }
  }
  if (mode_differs && fchmod(fd, installed_mode()) != 0) fatal(EX_OSERR, "%s: chmod", target);
}

// The attributes of a target left in place.  It was whole before this run,
// so a failure here reports and leaves it.
void correct_kept_target(const install_job &job, int fd, unsigned long file_flags, unsigned per_file_flags,
                         file_status *status) {
  if (fstat_file(fd, status) != 0) fatal(EX_OSERR, "%s", job.target);
  set_owner_and_mode(fd, job.target, *status);
  unsigned long wanted;
  bool unsupported = false;
  const bool reported = per_file_flags & INSTALL_SET_FLAGS;
  if (wanted_flags(job, file_flags, per_file_flags, &wanted) && (reported || wanted != status->st_flags) &&
      !set_flags(fd, wanted, reported, &unsupported))
    fatal(EX_OSERR, "%s: chflags", job.target);
  if (unsupported) warn_flags_unsupported(job.target);
}

// The attributes of the new file, set before it takes the target's name:
// a failure removes it and leaves the old target as it was.  Flags that
// forbid a link or a rename (immutable, append-only) wait for
// put_in_place.  *status receives the finished file's record, as it was
// before its owner and mode were set: its size and times for the log, its
// inode for the written targets.
void set_attributes(const install_job &job, new_file *file, unsigned long file_flags, unsigned per_file_flags,
                    bool *flags_unsupported, file_status *status) {
  const int fd = file->fd.get();
  if (file->keep_old_times) {
    const struct timespec times[2] = {job.target_status.st.st_atim, job.target_status.st.st_mtim};
    futimens(fd, times);
  }
  if (settings.preserve_times && job.kind == source_kind::named) {
    const struct timespec times[2] = {job.source_status.st.st_atim, job.source_status.st.st_mtim};
    futimens(fd, times);
  }
  if (fstat_file(fd, status) != 0) fatal(EX_OSERR, "%s", job.target);
  set_owner_and_mode(fd, job.target, *status);
  unsigned long wanted;
  const bool reported = per_file_flags & INSTALL_SET_FLAGS;
  if (wanted_flags(job, file_flags, per_file_flags, &wanted) && (reported || (wanted & ~PROTECTED_FLAGS) != 0) &&
      !set_flags(fd, wanted & ~PROTECTED_FLAGS, reported, flags_unsupported))
    fatal(EX_OSERR, "%s: chflags", job.target);
}

// The protected flags of the old target, cleared before it is replaced and
// put back when the replacement fails.
struct cleared_flags {
  const char *target = nullptr;
  unsigned long old_flags = 0;
  bool cleared = false;

  void clear(const char *name, unsigned long flags) {
    if (!(flags & PROTECTED_FLAGS)) return;
    target = name;
    old_flags = flags;
    cleared = true;
    std::ignore = chflags(name, flags & ~PROTECTED_FLAGS); // may fail: the rename then reports
  }
  void restore() const {
    if (!cleared) return;
    errno_saver keep;
    std::ignore = chflags(target, old_flags); // best effort on the way to the report of the first error
  }
};

// Gives the unnamed file the name name: by its descriptor, directly where
// the kernel lets us (CAP_DAC_READ_SEARCH), else through /proc.  0 or errno.
int link_unnamed(int fd, const char *name) {
  static bool empty_path_refused = false;
  if (!empty_path_refused) {
    if (linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return errno;
    empty_path_refused = true;
  }
  path_buffer proc_name;
  proc_name.format("/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, proc_name.c_str(), AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// The next of a run's temporary names: six letters and digits from a
// sequence seeded once from the kernel.  The name only has to be free;
// linkat refuses one that is taken, and the caller tries the next.
void next_temp_letters(char *x) {
  static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static uint64_t state = 0;
  if (state == 0 && getrandom(&state, sizeof state, 0) != sizeof state) state = static_cast<uint64_t>(getpid());
  state = state * 6364136223846793005ULL + 1442695040888963407ULL; // a 64-bit linear congruential step
  uint64_t bits = state >> 16;
  for (int i = 0; i < 6; i++, bits /= sizeof LETTERS - 1) x[i] = LETTERS[bits % (sizeof LETTERS - 1)];
}

// A fresh "INS@XXXXXX" name for the unnamed file, registered like a named
// temporary.  Ends the run when none can be had.
void link_to_fresh_name(new_file *file) {
  const signals_held hold; // until the name is registered
  char *x = file->temp_name.text + strlen(file->temp_name.text) - 6;
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; attempt++) {
    next_temp_letters(x);
    error = link_unnamed(file->fd.get(), file->temp_name.c_str());
  }
  if (error != 0) fatalc(EX_OSERR, error, "%s", file->temp_name.c_str());
  file->named = true;
  register_temporary(file->temp_name.c_str());
}

// The backup: a second hard link to the old file, so that its contents
// survive the rename without a copy.
void make_backup(const install_job &job, const cleared_flags &protection) {
  path_buffer backup_name;
  if (!backup_name.format("%s%s", job.target, settings.backup_suffix)) {
    protection.restore();
    fatalx(EX_OSERR, "%s: backup filename too long", job.target);
  }
  if (settings.verbose) printf("install: %s -> %s\n", job.target, backup_name.c_str());
  // An empty suffix makes the backup name the target itself: removing the
  // "old backup" would lose the file.  The link then fails with EEXIST and
  // the target stays.
  const bool names_target = strcmp(backup_name.c_str(), job.target) == 0;
  if (!names_target && unlink(backup_name.c_str()) != 0 && errno != ENOENT) {
    protection.restore();
    fatal(EX_OSERR, "unlink: %s", backup_name.c_str());
  }
  if (link(job.target, backup_name.c_str()) != 0) {
    protection.restore();
    fatal(EX_OSERR, "link: %s to %s", job.target, backup_name.c_str());
  }
}

// The finished file takes the target's name.  Without a target an unnamed
// file is linked straight to it; otherwise it gets a fresh name (unless it
// has one) and is renamed over the target, after the backup.  From the
// rename on nothing removes the target: it holds the new contents.
void put_in_place(const install_job &job, new_file *file) {
  if (settings.verbose && !(settings.backup_enabled && job.target_exists))
    printf("install: %s -> %s\n", job.from_name, job.target);
  if (!file->named && !job.target_exists) {
    const int error = link_unnamed(file->fd.get(), job.target);
    if (error == 0) return;
    // A target that appeared meanwhile is replaced like any other.
    if (error != EEXIST) fatalc(EX_OSERR, error, "link: %s", job.target);
  }
  if (!file->named) link_to_fresh_name(file);

  cleared_flags protection;
  if (job.target_exists) protection.clear(job.target, job.target_status.st_flags);
  if (settings.backup_enabled && job.target_exists) {
    make_backup(job, protection);
    if (settings.verbose) printf("install: %s -> %s\n", job.from_name, job.target);
  }
  if (rename(file->temp_name.c_str(), job.target) != 0) {
    protection.restore();
    fatal(EX_OSERR, "rename: %s to %s", file->temp_name.c_str(), job.target);
  }
  forget_temporary();
}

// Immutable and append-only, once the file has its name.  A failure is
// reported with its status; the installed file stays.  A file system
// without flags (found out before the name, or now) is warned about here,
// after the line that announced the file.
void set_protected_flags(const install_job &job, int fd, unsigned long file_flags, unsigned per_file_flags,
                         bool flags_unsupported) {
  unsigned long wanted;
  if (!flags_unsupported && wanted_flags(job, file_flags, per_file_flags, &wanted) && (wanted & PROTECTED_FLAGS) &&
      !set_flags(fd, wanted, per_file_flags & INSTALL_SET_FLAGS, &flags_unsupported))
    fatal(EX_OSERR, "%s: chflags", job.target);
  if (flags_unsupported) warn_flags_unsupported(job.target);
}

// A target that is there must be one a file can replace, and not the
// source itself.
void check_target(const install_job &job, unsigned per_file_flags) {
  if (per_file_flags & INSTALL_INTO_DIRECTORY) refuse_same_file(job);
  if (job.target_exists && !S_ISREG(job.target_status.st.st_mode) && !S_ISLNK(job.target_status.st.st_mode))
    fatalc(EX_CANTCREAT, EFTYPE, "%s", job.target);
}

// The new contents in a file of their own.  Returns the old target's
// descriptor when stripping showed it identical (the new file is gone).
unique_fd build_new_file(install_job *job, new_file *file) {
  create_new_file(job->target, settings.strip_enabled, file);
  const bool stripped = fill_new_file(job, file);
  return settings.strip_enabled ? strip_new_file(job, file, stripped) : unique_fd();
}

// The log line, with the installed file's own times (those of the source
// under -p; a target left in place keeps its own) and size.
void log_installed(const install_job &job, const file_status &installed) {
  const struct timespec install_times[2] = {installed.st.st_atim, installed.st.st_mtim};
  log_metadata(job.target, "file", install_times, nullptr, job.digest_text.get(), installed.st.st_size);
}

} // namespace

const char *written_targets::source_of(const char *target, const struct stat &st) const {
  if (auto named = by_name_.find(target); named != by_name_.end()) return named->second;
  if (st.st_nlink != 1) return nullptr;
  auto found = by_file_.find({st.st_dev, st.st_ino});
  return found != by_file_.end() ? found->second : nullptr;
}

void written_targets::remember(const char *target, const struct stat &st, const char *source) {
  by_name_.emplace(target, source);
  by_file_.emplace(std::make_pair(st.st_dev, st.st_ino), source);
}

void install_file(const char *from_name, const char *to_name, unsigned long file_flags, unsigned per_file_flags,
                  written_targets *written) {
  install_job job;
  job.from_name = from_name;
  job.kind = kind_of(from_name);
  check_source(&job, per_file_flags);
  name_target(&job, to_name, per_file_flags);
  look_at_target(&job);
  refuse_written_target(job, written);
  if (settings.link_flags != 0) {
    make_link(from_name, job.target, job.target_exists ? &job.target_status : nullptr);
    struct stat link_status;
    if (written != nullptr && lstat(job.target, &link_status) == 0)
      written->remember(job.target, link_status, from_name);
    return;
  }
  check_target(job, per_file_flags);
  open_source(&job);

  file_status installed;
  new_file file;
  unique_fd kept = keep_identical_target(&job);
  if (!kept) kept = build_new_file(&job, &file);
  if (kept) {
    correct_kept_target(job, kept.get(), file_flags, per_file_flags, &installed);
  } else {
    bool flags_unsupported = false;
    set_attributes(job, &file, file_flags, per_file_flags, &flags_unsupported, &installed);
    put_in_place(job, &file);
    set_protected_flags(job, file.fd.get(), file_flags, per_file_flags, flags_unsupported);
  }
  kept.reset();
  file.fd.reset();
  job.source.reset();
  if (written != nullptr) written->remember(job.target, installed.st, from_name);
  log_installed(job, installed);
}
