// One source onto one target.  The new file is built beside the target,
// unnamed where the file system allows it, gets its owner, mode and times
// while no one can see it, and then takes the target's name in one step, so
// that a reader finds the old file or the finished new one and a failure at
// any point before that leaves the old target as it was.
#include <fcntl.h>
#include <libgen.h>
#include <stdlib.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "install.h"
#include "install_file.h"
#include "attributes.h"
#include "backup.h"
#include "copy.h"
#include "digest.h"
#include "links.h"
#include "metalog.h"
#include "filesystem.h"
#include "private_directory.h"
#include "protection.h"
#include "strip.h"

namespace {

enum class source_kind { null_device, standard_input, named };

// The sources of a run lie in one directory more often than not, and its
// targets in another: each is walked once, and each name is looked up in it.
directory_cache source_directories;
directory_cache target_directories;

source_kind kind_of(const char *from_name) {
  if (strcmp(from_name, "/dev/null") == 0) return source_kind::null_device;
  if (strcmp(from_name, "/dev/stdin") == 0 || strcmp(from_name, "-") == 0) return source_kind::standard_input;
  return source_kind::named;
}

// What one call knows about its source and target.
struct install_job {
  const char *from_name = nullptr;
  source_kind kind = source_kind::named;
  file_status source_status;             // named sources without link flags
  unique_fd source;                      // opened here for a named source
  int source_fd = -1;                    // -1 for the null device, 0 for standard input
  place source_place{AT_FDCWD, nullptr}; // the named source by its directory's handle
  path_buffer joined;                    // the target name of the into-directory form
  const char *target = nullptr;
  place target_place{AT_FDCWD, nullptr}; // the target by its directory's handle
  bool target_exists = false;
  bool target_seen = false;  // looked at (else: looked at only if its name is taken)
  file_status target_status; // lstat of the target name
  digest_string digest_text;

  bool target_regular() const { return target_exists && S_ISREG(target_status.st.st_mode); }
};

// What the installed file's flags come from besides -f.
flag_origin flag_origin_of(const install_job &job) {
  return {job.kind == source_kind::null_device, job.kind == source_kind::named ? &job.source_status : nullptr};
}

// How the new file was made, and whether it has a name yet.
enum class new_file_kind {
  unnamed,              // O_TMPFILE, made with the mode it is to have; no name yet
  unnamed_now_named,    // the same, given a registered temporary name to be renamed over the target
  named,                // a registered temporary name from the start (mkostemp, mode 0600)
  in_private_directory, // the strip program's file, named inside the private directory
};

// The file that will take the target's name.  An unnamed file (O_TMPFILE)
// has no name until put in place: a run that dies before leaves nothing
// behind.  A file to strip lies in a private directory of the run, where
// only the installer and the strip program reach it.  temp_name is the text
// that reports show (and, for a named file, its name).
struct new_file {
  unique_fd fd;
  path_buffer directory;           // the target's directory part, "" for the working directory
  int directory_handle = AT_FDCWD; // the same as a handle, where one is open
  path_buffer temp_name;
  new_file_kind kind = new_file_kind::named;
  private_directory private_dir;
  // The old target's times, for stripped contents identical to a target
  // with other links (the file replaces it and keeps them).
  bool keep_old_times = false;
  // The file's record after the strip (the strip program's file), or none.
  bool has_status = false;
  file_status status;

  bool has_name() const { return kind != new_file_kind::unnamed; }
  // The temporary name by the directory's handle.
  place temp_place() const {
    if (directory_handle == AT_FDCWD) return {AT_FDCWD, temp_name.c_str()};
    return {directory_handle, temp_name.c_str() + strlen(directory.c_str())};
  }
  bool made_with_its_mode() const { return kind == new_file_kind::unnamed || kind == new_file_kind::unnamed_now_named; }
};

// The source must be something to copy: a named regular file, or the null
// device or standard input onto a named target.
void check_source(install_job *job, bool into_directory) {
  if (job->kind != source_kind::named && into_directory) fatalc(EX_OSERR, EFTYPE, "%s", job->from_name);
  if (job->kind == source_kind::named && settings.link_flags == 0) {
    job->source_place = source_directories.of(job->from_name);
    if (stat_file_at(job->source_place.dir, job->source_place.name, &job->source_status) != 0)
      fatal(EX_OSERR, "%s", job->from_name);
    if (!S_ISREG(job->source_status.st.st_mode)) fatalc(EX_OSERR, EFTYPE, "%s", job->from_name);
  }
}

// The target name; in the into-directory form the source's last component
// joined to the directory.  A joined name that does not fit is refused: a
// cut name would install the file under another name.
void name_target(install_job *job, const char *to_name, bool into_directory) {
  job->target = to_name;
  if (into_directory) {
    const char *slash = strrchr(job->from_name, '/');
    const char *base = slash ? slash + 1 : job->from_name;
    size_t len = strlen(to_name);
    const char *sep = (len > 0 && to_name[len - 1] == '/') ? "" : "/";
    if (!job->joined.format("%s%s%s", to_name, sep, base)) fatalc(EX_OSERR, ENAMETOOLONG, "%s%s%s", to_name, sep, base);
    job->target = job->joined.c_str();
  }
  if (*job->target == '\0') fatalx(EX_USAGE, "destination cannot be an empty string");
  job->target_place = target_directories.of(job->target);
}

// The old target, a symbolic link seen as itself.  Only a name that is not
// there means "no target": taking an unreadable target for a missing one
// would replace it without its backup.  This is the one look at the target
// by its name: whatever is opened of it later must be what this saw.
void look_at_target(install_job *job) {
  job->target_seen = true;
  if (lstat_file_at(job->target_place.dir, job->target_place.name, &job->target_status) == 0) {
    job->target_exists = true;
    return;
  }
  if (errno != ENOENT && errno != ENOTDIR) fatal(EX_OSERR, "%s", job->target);
}

// A target that an earlier source of this run became.  The look at the
// target above tells, so the check costs no call of its own.
void refuse_written_target(const install_job &job, written_targets *written) {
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

// A named source is the file opened: its name may lead to another file
// since the look (a regenerated file renamed over it, a fifo put there), so
// its record is taken again from the descriptor, and what is not a regular
// file is refused.  Opened without waiting: a fifo without a writer would
// hold the run for good (a regular file ignores the flag).
void open_source(install_job *job) {
  if (job->kind == source_kind::standard_input) {
    job->source_fd = 0;
  } else if (job->kind == source_kind::named) {
    job->source.reset(openat(job->source_place.dir, job->source_place.name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!job->source || fstat_file(job->source.get(), &job->source_status) != 0) fatal(EX_OSERR, "%s", job->from_name);
    if (!S_ISREG(job->source_status.st.st_mode)) fatalc(EX_OSERR, EFTYPE, "%s", job->from_name);
    job->source_fd = job->source.get();
  }
}

// The old target for a comparison: the regular file that the look saw,
// opened without following a link and without waiting on a fifo, with its
// record (*now, whose size the comparison takes).  None when the name
// leads elsewhere now (swapped since the look): such a target is not
// identical, and the new file replaces whatever has the name.
unique_fd open_old_target(const install_job &job, file_status *now) {
  unique_fd fd(open(job.target, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOENT || errno == ENXIO) return unique_fd();
    fatal(EX_OSERR, "%s", job.target);
  }
  if (fstat_file(fd.get(), now) != 0) fatal(EX_OSERR, "%s", job.target);
  if (!S_ISREG(now->st.st_mode) || !same_file(now->st, job.target_status.st)) return unique_fd();
  return fd;
}

// An identical target is kept only when no one but its owner-to-be may
// hold it open for writing: a file of another owner (given by -o, or, without
// it, ours as a new file would be), or one that its group, everyone or an
// ACL entry could open for writing, would stay open to whoever did, whatever
// mode it gets now; its owner could even change the mode back.  Write that
// the installed mode gives the same group anyway is no loss; an ACL entry is
// (a new file has none).  fd: the target, st: its record.
bool others_may_write(int fd, const struct stat &st) {
  if (st.st_uid != installed_owner()) return true;
  if (!settings.unprivileged && settings.group_gid != static_cast<gid_t>(-1) && settings.group_gid != st.st_gid)
    return true;
  const mode_t after = installed_mode();
  if ((st.st_mode & S_IWOTH) && !(after & S_IWOTH)) return true;
  if (!(st.st_mode & S_IWGRP)) return false;
  // With an ACL the group bits are its mask: some entry may write.
  return !(after & S_IWGRP) || has_extended_acl(fd);
}

// Compare mode without stripping: an identical old target stays, with its
// inode, times and other links.  Returns its descriptor, with its record in
// *now, or none.
unique_fd keep_identical_target(install_job *job, file_status *now) {
  if (!settings.compare_enabled || settings.strip_enabled || !job->target_regular()) return unique_fd();
  // A target that others may write is replaced whatever its bytes: it is
  // not read.
  unique_fd old_fd = open_old_target(*job, now);
  if (!old_fd || others_may_write(old_fd.get(), now->st)) return unique_fd();
  bool identical = false;
  if (job->kind == source_kind::null_device)
    identical = now->st.st_size == 0;
  else if (job->kind == source_kind::named)
    identical = compare_files(job->source_fd, job->source_status.st.st_size, old_fd.get(), now->st.st_size,
                              &job->digest_text) == 1;
  return identical ? std::move(old_fd) : unique_fd();
}

// A file in the target's directory, so that it never crosses a file system
// on its way to the target's name.  Unnamed where the file system can make
// one (some refuse O_TMPFILE), named "INS@XXXXXX" otherwise; a file to
// strip is made in the private directory.  A named one is registered:
// every report from here on removes it.  The unnamed one is made with the
// mode it is to have, which no one can see before it has a name; the umask
// or a default ACL of the directory may still take bits away, and
// set_attributes puts them back.
void create_new_file(const char *target, place target_place, new_file *out) {
  const char *slash = strrchr(target, '/');
  const int dir_len = slash ? static_cast<int>(slash - target + 1) : 0;
  std::ignore = out->directory.format("%.*s", dir_len, target); // a prefix of a name that fits
  if (target_place.dir != AT_FDCWD) out->directory_handle = target_place.dir;
  if (settings.strip_enabled) {
    out->fd = make_private_file(target, &out->private_dir);
    out->kind = new_file_kind::in_private_directory;
    if (!out->temp_name.format("%s/%s", out->private_dir.name.c_str(), out->private_dir.file_name.c_str()))
      fatalc(EX_OSERR, ENAMETOOLONG, "%s", out->private_dir.name.c_str());
    return;
  }
  if (!out->temp_name.format("%sINS@XXXXXX", out->directory.c_str()))
    fatalc(EX_OSERR, ENAMETOOLONG, "%s", out->directory.c_str());
  const place directory = out->directory_handle != AT_FDCWD
                              ? place{out->directory_handle, "."}
                              : place{AT_FDCWD, *out->directory.c_str() ? out->directory.c_str() : "."};
  out->fd = make_unnamed_file(directory, installed_mode());
  // Any refusal goes on to mkstemp, which reports a real error itself.
  if (out->fd) {
    out->kind = new_file_kind::unnamed;
    return;
  }
  const signals_held hold; // until the name is registered
  out->fd.reset(mkostemp(out->temp_name.text, O_CLOEXEC));
  if (!out->fd) {
    path_buffer dir;
    std::ignore = dir.format("%s", out->temp_name.c_str()); // the same length
    fatal(EX_OSERR, "%s", dirname(dir.text));
  }
  out->kind = new_file_kind::named;
  register_temporary(out->temp_name.c_str());
}

// Contents.  Only a named source is stripped while copying: standard input
// has no name the strip program could read ("./-" is another file), and
// after a failed strip its data would be gone.  True when stripped.
bool fill_new_file(install_job *job, new_file *file) {
  if (job->kind == source_kind::null_device) return false;
  bool stripped = false;
  if (settings.strip_enabled && job->kind == source_kind::named)
    stripped = strip_file(file->private_dir.others_path.c_str(), file->fd.get(), job->from_name, job->target,
                          &job->digest_text);
  if (!stripped) {
    const struct stat *known = job->kind == source_kind::named ? &job->source_status.st : nullptr;
    job->digest_text = copy_contents(job->source_fd, job->from_name, file->fd.get(), file->temp_name.c_str(), known);
  }
  return stripped;
}

// Strips in place unless done while copying, and takes the file that the
// private directory holds now: the strip program may have replaced it, and
// it must be a regular file of the installer's with no other name.
// strip_file has left its digest in the job.  In compare mode an identical
// old target stays when it is the only link to its file and keeps its
// owner (its descriptor is returned, its record in *now, and the new file
// is removed); with other links it is replaced by the new file, which
// keeps the old one's times.
unique_fd strip_new_file(install_job *job, new_file *file, bool stripped, file_status *now) {
  // The copy is what the strip program will read: all of it, or a report.
  if (!stripped) {
    if (!written_back(file->fd.get(), file->directory.c_str())) fatal(EX_OSERR, "%s", job->target);
    strip_file(file->private_dir.others_path.c_str(), file->fd.get(), nullptr, job->target, &job->digest_text);
  }
  file->fd = reopen_private_file(file->private_dir);
  if (!file->fd) fatal(EX_OSERR, "stripping %s", job->target);
  if (fstat_file(file->fd.get(), &file->status) != 0) fatal(EX_OSERR, "%s", file->temp_name.c_str());
  const struct stat &st = file->status.st;
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1)
    fatalc(EX_OSERR, EFTYPE, "stripping %s", job->target);
  file->has_status = true;
  if (!settings.compare_enabled || !job->target_regular()) return unique_fd();
  unique_fd old_fd = open_old_target(*job, now);
  if (!old_fd || others_may_write(old_fd.get(), now->st) ||
      compare_files(file->fd.get(), st.st_size, old_fd.get(), now->st.st_size, &job->digest_text) != 1)
    return unique_fd();
  if (now->st.st_nlink != 1) {
    file->keep_old_times = true;
    return unique_fd();
  }
  file->fd.reset();
  remove_private_directory(&file->private_dir, true);
  return old_fd;
}

// Sets times on the new file; the record, when there is one, shows them.
void set_times(new_file *file, const struct timespec (&times)[2]) {
  std::ignore = futimens(file->fd.get(), times); // as utimensat's in the replace path: a file without them is whole
  if (file->has_status) {
    file->status.st.st_atim = times[0];
    file->status.st.st_mtim = times[1];
  }
}

// The attributes of the new file, set before it takes the target's name:
// a failure removes it and leaves the old target as it was.  *status receives the finished file's record where
// one is needed (the log's size and times) or was taken anyway (true);
// otherwise the file needs no look: it is ours, made with the mode it is
// to have.
bool set_attributes(const install_job &job, new_file *file, bool *flags_unsupported, file_status *status) {
  const int fd = file->fd.get();
  if (file->keep_old_times) set_times(file, {job.target_status.st.st_atim, job.target_status.st.st_mtim});
  if (settings.preserve_times && job.kind == source_kind::named)
    set_times(file, {job.source_status.st.st_atim, job.source_status.st.st_mtim});
  const file_status *known = nullptr;
  if (file->has_status) {
    *status = file->status;
    known = status;
  } else if (settings.metalog_file != nullptr || !file->made_with_its_mode()) {
    if (fstat_file(fd, status) != 0) fatal(EX_OSERR, "%s", job.target);
    known = status;
  }
  set_owner_and_mode(fd, job.target, known,
                     known == nullptr && made_with_exact_mode(file->directory.c_str(), installed_mode()));
  set_flags_before_name(fd, job.target, flag_origin_of(job), flags_unsupported);
  return known != nullptr;
}

// A target that is there must be one a file can replace, and not the
// source itself.
void check_target(const install_job &job, bool into_directory) {
  if (into_directory) refuse_same_file(job);
  if (job.target_exists && !S_ISREG(job.target_status.st.st_mode) && !S_ISLNK(job.target_status.st.st_mode))
    fatalc(EX_CANTCREAT, EFTYPE, "%s", job.target);
}

// The look at the target, and what it is checked for before a file
// replaces it.
void look_at_and_check_target(install_job *job, written_targets *written, bool into_directory) {
  look_at_target(job);
  refuse_written_target(*job, written);
  check_target(*job, into_directory);
}

// Whether the old target must be known before the new file is built: to
// keep it (-C), back it up (-b), or compare the stripped file with it; or,
// in the into-directory form with a source from the target's own directory,
// to refuse the source as its own target before anything is done to it.
// Otherwise the look waits until the new file is to take its name, and is
// made only when the name is taken: a new target costs no look of its own.
// A run that found the last target's name taken (it replaces what an
// earlier run installed) looks first again, until a name is free: each
// target then costs one call to learn what is there, not two.
bool last_name_taken = false;

bool target_wanted_before(const install_job &job, bool into_directory) {
  if (settings.compare_enabled || settings.backup_enabled || settings.strip_enabled || last_name_taken) return true;
  return into_directory && job.kind == source_kind::named && !source_directories.apart_from(target_directories);
}

// A fresh "INS@XXXXXX" name for the unnamed file, registered like a named
// temporary.  Ends the run when none can be had.
void link_to_fresh_name(new_file *file) {
  const signals_held hold; // until the name is registered
  char *x = file->temp_name.text + strlen(file->temp_name.text) - 6;
  bool named = false;
  errno = EEXIST;
  for (int attempt = 0; attempt < 100 && !named && errno == EEXIST; attempt++) {
    next_temp_letters(x);
    named = name_unnamed_file(file->fd.get(), file->temp_place());
  }
  if (!named) fatal(EX_OSERR, "%s", file->temp_name.c_str());
  file->kind = new_file_kind::unnamed_now_named;
  register_temporary(file->temp_name.c_str());
}

// The target's name, given to the open file fd, on disk under -S.
void flush_name(const install_job &job, int fd) {
  if (!settings.safe_copy) return;
  struct stat st;
  if (fstat(fd, &st) != 0) fatal(EX_OSERR, "fsync failed for %s", job.target);
  flush_name(job.target, job.target, st, fd);
}

// The finished file takes the target's name.  Under -S it is flushed
// first, whatever made it (the copy, or the strip program), and in every
// case what its file system reports only at a close is asked for.  Without a
// target an unnamed file is linked straight to it; otherwise it gets a
// fresh name (unless it has one) and is renamed over the target, after the
// backup.  From the rename on nothing removes the target: it holds the new
// contents.
void put_in_place(install_job *job_to_place, new_file *file, written_targets *written, bool into_directory) {
  const install_job &job = *job_to_place;
  if (settings.verbose && !(settings.backup_enabled && job.target_exists))
    printf("install: %s -> %s\n", job.from_name, job.target);
  if (settings.safe_copy && fsync(file->fd.get()) != 0) fatal(EX_OSERR, "fsync failed for %s", file->temp_name.c_str());
  // A write error that the file system keeps for the close (a quota on a
  // network file system) comes now, while the old target is whole.
  if (!written_back(file->fd.get(), file->directory.c_str())) fatal(EX_OSERR, "%s", job.target);
  if (!file->has_name() && !job.target_exists) {
    if (name_unnamed_file(file->fd.get(), job.target_place)) {
      flush_name(job, file->fd.get());
      return;
    }
    // A target that appeared meanwhile is replaced like any other.
    if (errno != EEXIST) fatal(EX_OSERR, "link: %s", job.target);
  }
  // The name is taken (or the new file has a name of its own): by what,
  // and may the new file replace it.  Nothing of this run is at the
  // target's name yet.
  if (!job.target_seen) look_at_and_check_target(job_to_place, written, into_directory);
  if (!file->has_name()) link_to_fresh_name(file);

  lifted_protection protection;
  if (job.target_exists) protection.lift(job.target, job.target_status);
  if (settings.backup_enabled && job.target_exists) {
    make_backup(job.target, job.target_status.st, file->fd.get());
    if (settings.verbose) printf("install: %s -> %s\n", job.from_name, job.target);
  }
  const bool in_private_directory = file->kind == new_file_kind::in_private_directory;
  const place temp = file->temp_place();
  const bool moved = in_private_directory
                         ? move_private_file(file->private_dir, job.target)
                         : renameat(temp.dir, temp.name, job.target_place.dir, job.target_place.name) == 0;
  if (!moved) fatal(EX_OSERR, "rename: %s to %s", file->temp_name.c_str(), job.target);
  protection.replaced();
  forget_temporary();
  if (in_private_directory) remove_private_directory(&file->private_dir, false);
  flush_name(job, file->fd.get());
}

// The new contents in a file of their own.  Returns the old target's
// descriptor (its record in *now) when stripping showed it identical (the
// new file is gone).
unique_fd build_new_file(install_job *job, new_file *file, file_status *now) {
  create_new_file(job->target, job->target_place, file);
  const bool stripped = fill_new_file(job, file);
  return settings.strip_enabled ? strip_new_file(job, file, stripped, now) : unique_fd();
}

// The log line, with the installed file's own times (those of the source
// under -p; a target left in place keeps its own) and size.
void log_installed(const install_job &job, const file_status &installed) {
  const struct timespec install_times[2] = {installed.st.st_atim, installed.st.st_mtim};
  log_metadata(job.target, "file", install_times, nullptr, job.digest_text.get(), installed.st.st_size);
}

} // namespace

void install_file(const char *from_name, const char *to_name, bool into_directory, written_targets *written) {
  install_job job;
  job.from_name = from_name;
  job.kind = kind_of(from_name);
  check_source(&job, into_directory);
  name_target(&job, to_name, into_directory);
  if (settings.link_flags != 0) {
    look_at_target(&job);
    refuse_written_target(job, written);
    make_link(from_name, job.target, job.target_exists ? &job.target_status : nullptr);
    struct stat link_status;
    if (written != nullptr && lstat(job.target, &link_status) == 0)
      written->remember(job.target, &link_status, from_name);
    return;
  }
  if (target_wanted_before(job, into_directory)) look_at_and_check_target(&job, written, into_directory);
  open_source(&job);

  // The installed file's record: the kept target's from its open, the new
  // file's where one was taken (installed_known).
  file_status installed;
  bool installed_known = true;
  new_file file;
  unique_fd kept = keep_identical_target(&job, &installed);
  if (!kept) kept = build_new_file(&job, &file, &installed);
  if (kept) {
    correct_kept_target(kept.get(), job.target, installed, flag_origin_of(job));
  } else {
    bool flags_unsupported = false;
    installed = file_status();
    installed_known = set_attributes(job, &file, &flags_unsupported, &installed);
    put_in_place(&job, &file, written, into_directory);
    set_protected_flags(file.fd.get(), job.target, flag_origin_of(job), flags_unsupported);
  }
  last_name_taken = job.target_exists;
  kept.reset();
  file.fd.reset();
  job.source.reset();
  if (written != nullptr) written->remember(job.target, installed_known ? &installed.st : nullptr, from_name);
  log_installed(job, installed);
}
