// Links: hard, symbolic and mixed, with the link text as written, absolute
// or relative.  An existing target is replaced atomically: the new link is
// made under a unique temporary name in the target's directory and renamed
// over the target.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/param.h>
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <optional>
#include <string_view>
#include <tuple>

#include "install.h"
#include "links.h"
#include "backup.h"
#include "digest.h"
#include "metalog.h"
#include "protection.h"

namespace {

// "../" as often as any path that fits a path_buffer can need it: the steps up from
// a link's directory to the directory that it shares with its source.
constexpr size_t MAX_PARENT_STEPS = path_buffer::SIZE / 3;
constexpr std::array<char, 3 *MAX_PARENT_STEPS + 1> PARENT_STEPS = [] {
  std::array<char, 3 * MAX_PARENT_STEPS + 1> text{};
  for (size_t i = 0; i < MAX_PARENT_STEPS; i++) {
    text[3 * i] = '.';
    text[3 * i + 1] = '.';
    text[3 * i + 2] = '/';
  }
  return text;
}();

// realpath into a path buffer.  Linux resolves names up to 4095 characters;
// a result that does not fit the buffer fails as the platform's realpath
// would, with ENAMETOOLONG.
bool resolve_path(const char *name, path_buffer *out) {
  std::unique_ptr<char, free_deleter> resolved(realpath(name, nullptr));
  if (resolved == nullptr) return false;
  bool fits = out->format("%s", resolved.get());
  if (!fits) errno = ENAMETOOLONG;
  return fits;
}

void resolve_or_exit(const char *name, path_buffer *out) {
  if (!resolve_path(name, out)) fatal(EX_OSERR, "%s: realpath", name);
}

[[noreturn]] void path_too_long() { fatalx(EXIT_FAILURE_PLAIN, "resolved pathname too long"); }

// A unique unused name "<to_name>.inst.XXXXXX" beside the target: mkstemp
// reserves it, and the file is removed again at once, since only the name
// is wanted.  The copied part of the target's last component is shortened
// so that the whole component stays within NAME_MAX.
void reserve_temp_name(const char *to_name, path_buffer *temp_name) {
  static constexpr char SUFFIX[] = ".inst.XXXXXX";
  const char *slash = strrchr(to_name, '/');
  const char *base = slash ? slash + 1 : to_name;
  const int dir_len = static_cast<int>(base - to_name);
  const int base_len = static_cast<int>(std::min(strlen(base), static_cast<size_t>(NAME_MAX) - (sizeof SUFFIX - 1)));
  if (!temp_name->format("%.*s%.*s%s", dir_len, to_name, base_len, base, SUFFIX)) {
    errno = ENAMETOOLONG;
    fatal(EX_OSERR, "%s: mktemp", temp_name->c_str());
  }
  unique_fd reserved(mkostemp(temp_name->text, O_CLOEXEC));
  if (!reserved) fatal(EX_OSERR, "%s: mktemp", temp_name->c_str());
  reserved.reset();
  if (unlink(temp_name->c_str()) != 0) fatal(EX_OSERR, "unlink %s", temp_name->c_str());
}

// The new link under its temporary name, registered with the fatal report
// for as long as this lives.  At its end the name is removed, unless a
// rename has given it to the target (renamed()), and forgotten.
class temporary_link {
 public:
  explicit temporary_link(const char *name) : name_(name) { register_temporary(name_); }
  ~temporary_link() {
    if (name_ != nullptr) remove_keeping_errno(name_);
    forget_temporary();
  }
  temporary_link(const temporary_link &) = delete;
  temporary_link &operator=(const temporary_link &) = delete;

  // The rename took the name: nothing is left to remove.
  void renamed() { name_ = nullptr; }

 private:
  const char *name_;
};

// Steps shared by both kinds once the new link lies under temp_name: an
// empty directory at the target is removed (a non-empty one ends the run
// after temp_name is removed), and the flags that forbid replacing the old
// target are lifted (a failure there is not reported: the rename will be),
// to be put back by the caller when the rename fails and the run goes on,
// and by the clean-up when it ends.  Under -b the old target is kept as a
// file's is, as its backup (an empty directory holds nothing to keep).
void clear_the_way(const char *to_name, const file_status *target_status, lifted_protection *protection) {
  const bool directory = S_ISDIR(target_status->st.st_mode);
  if (directory && rmdir(to_name) != 0) fatal(EX_OSERR, "%s", to_name);
  protection->lift(to_name, *target_status);
  if (settings.backup_enabled && !directory) make_backup(to_name, target_status->st, -1);
}

// Under -S the link's name reaches the disk, as a file's does: the
// directory that holds it is flushed.
void flush_link_name(const char *to_name) {
  if (!settings.safe_copy) return;
  struct stat st;
  if (lstat(to_name, &st) != 0) fatal(EX_OSERR, "fsync failed for %s", to_name);
  flush_name(to_name, to_name, st, -1);
}

// link(2) that follows a symbolic link source: the new name is one more
// link to the file the source leads to.  Linux's link(2) would link the
// symbolic link itself, whose text may mean something else at the target
// (or lead to the target, which the rename then destroys).
int link_followed(const char *from_name, const char *to_name) {
  return linkat(AT_FDCWD, from_name, AT_FDCWD, to_name, AT_SYMLINK_FOLLOW);
}

// 0, or the error code of the link or rename that failed.  Ends the run
// itself when the temporary name cannot be had or the directory at the
// target cannot be removed.
int make_hard_link(const char *from_name, const char *to_name, const file_status *target_status) {
  if (target_status == nullptr) {
    if (settings.verbose) printf("install: link %s -> %s\n", from_name, to_name);
    return link_followed(from_name, to_name) == 0 ? 0 : errno;
  }
  path_buffer temp_name;
  // The temporary name goes in every case: after a failed rename it is an
  // extra link, and after a rename of two names of one file (the target
  // already was this hard link) rename did nothing and it is still there.
  std::optional<temporary_link> temporary;
  {
    const signals_held hold; // from the reserved name until it is registered
    reserve_temp_name(to_name, &temp_name);
    if (link_followed(from_name, temp_name.c_str()) != 0) return errno;
    temporary.emplace(temp_name.c_str());
  }
  lifted_protection protection;
  clear_the_way(to_name, target_status, &protection);
  if (settings.verbose) printf("install: link %s -> %s\n", from_name, to_name);
  if (rename(temp_name.c_str(), to_name) == 0) return 0;
  protection.restore();
  return errno;
}

void make_symbolic_link(const char *link_text, const char *to_name, const file_status *target_status) {
  if (target_status == nullptr) {
    if (settings.verbose) printf("install: symlink %s -> %s\n", link_text, to_name);
    if (symlink(link_text, to_name) != 0) fatal(EX_OSERR, "symlink %s -> %s", link_text, to_name);
    return;
  }
  path_buffer temp_name;
  std::optional<temporary_link> temporary;
  {
    const signals_held hold; // from the reserved name until it is registered
    reserve_temp_name(to_name, &temp_name);
    if (symlink(link_text, temp_name.c_str()) != 0) fatal(EX_OSERR, "symlink %s -> %s", link_text, temp_name.c_str());
    temporary.emplace(temp_name.c_str());
  }
  lifted_protection protection;
  clear_the_way(to_name, target_status, &protection);
  if (settings.verbose) printf("install: symlink %s -> %s\n", link_text, to_name);
  if (rename(temp_name.c_str(), to_name) != 0) fatal(EX_OSERR, "%s: rename", to_name); // the clean-up restores
  protection.replaced();
  temporary->renamed();
}

// The log line of a hard link: a "file" with the linked file's own
// permission bits unless -m was given, and owner, group and flags only
// when given.  No line for a link to anything but a regular file.  Record
// and digest come from one descriptor of what the new name holds, opened
// without following a link and without waiting on a fifo: the source's
// name may lead elsewhere by now.
void log_hard_link(const char *to_name) {
  if (settings.metalog_file == nullptr) return;
  unique_fd fd(open(to_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0) fatal(EX_OSERR, "%s: stat", to_name);
  if (!S_ISREG(st.st_mode)) return;
  log_attributes attributes;
  attributes.mode = settings.mode_given ? settings.install_mode : static_cast<uint16_t>(st.st_mode & 0777);
  if (settings.owner_given) attributes.owner_name = settings.owner_name;
  if (settings.group_given) attributes.group_name = settings.group_name;
  if (settings.flags_given) attributes.flags_text = settings.flags_text;
  digest_string digest = digest_of_descriptor(fd.get(), settings.digest_kind);
  if (!digest && settings.digest_kind != digest_kind::DIGEST_NONE) fatal(EX_OSERR, "%s", to_name);
  log_metadata(to_name, "file", nullptr, nullptr, digest.get(), st.st_size, &attributes);
}

// The canonical name of path without following its last component: its
// directory resolved, the last component as written (trailing slashes
// left out).  False when the directory cannot be resolved or the name
// does not fit.
bool canonical_name(const char *path, path_buffer *out) {
  path_buffer copy;
  if (!copy.format("%s", path)) return false;
  size_t length = strlen(copy.text);
  while (length > 1 && copy.text[length - 1] == '/') copy.text[--length] = '\0';
  char *slash = strrchr(copy.text, '/');
  const char *last = slash ? slash + 1 : copy.text;
  path_buffer directory;
  if (slash == nullptr) {
    if (!resolve_path(".", &directory)) return false;
  } else if (slash == copy.text) {
    std::ignore = directory.format("/");
  } else {
    *slash = '\0';
    if (!resolve_path(copy.text, &directory)) return false;
  }
  const bool root = strcmp(directory.c_str(), "/") == 0;
  return out->format("%s%s%s", directory.c_str(), root ? "" : "/", last);
}

// True when a symbolic link at to_name with link_text would lead to itself,
// or would replace the file it leads to: the text is read as the link will
// read it, from to_name's directory (a relative text as written means a
// name there, not in the working directory).  What leads there through
// other links counts, also through the link that the target is now (which
// the new one replaces: a name that reaches the target on the way is a
// loop); another hard link of the target's file does not (the file keeps
// that name).
bool link_leads_to_target(const char *link_text, const char *to_name) {
  path_buffer target, read_as, reached, text;
  if (!canonical_name(to_name, &target)) return false; // no directory to put a link in
  const char *slash = strrchr(to_name, '/');
  const int dir_len = link_text[0] == '/' || slash == nullptr ? 0 : static_cast<int>(slash - to_name + 1);
  if (!read_as.format("%.*s%s", dir_len, to_name, link_text)) return false; // the kernel refuses to read it
  // Each name on the way, one link at a time, as many as the kernel follows.
  path_buffer step;
  std::ignore = step.format("%s", read_as.c_str()); // the same length
  for (int hop = 0; hop <= MAXSYMLINKS; hop++) {
    if (!canonical_name(step.c_str(), &reached)) break;
    if (strcmp(reached.c_str(), target.c_str()) == 0) return true;
    const ssize_t n = readlink(reached.c_str(), text.text, sizeof text.text - 1);
    if (n < 0) break; // the end of the way: not a link
    text.text[n] = '\0';
    const int reached_dir =
        text.text[0] == '/' ? 0 : static_cast<int>(strrchr(reached.c_str(), '/') - reached.c_str() + 1);
    if (!step.format("%.*s%s", reached_dir, reached.c_str(), text.c_str())) break;
  }
  return resolve_path(read_as.c_str(), &reached) && strcmp(reached.c_str(), target.c_str()) == 0;
}

} // namespace

bool relative_text_between(std::string_view source, std::string_view target, path_buffer *text) {
  size_t common = 0;
  while (common < source.size() && common < target.size() && source[common] == target[common]) common++;
  size_t slash = source.substr(0, common).rfind('/');
  if (slash == std::string_view::npos) slash = 0; // both begin with "/"
  size_t steps_up = 0;
  for (char c : target.substr(slash + 1))
    if (c == '/') steps_up++;
  std::string_view rest = source.substr(slash + 1);
  if (steps_up > MAX_PARENT_STEPS) return false;
  // A source that is the target's own directory (only "/" can be) is ".",
  // not the empty text that no symbolic link can hold.
  if (steps_up == 0 && rest.empty()) rest = ".";
  return text->format("%.*s%.*s", static_cast<int>(3 * steps_up), PARENT_STEPS.data(), static_cast<int>(rest.size()),
                      rest.data());
}

void relative_link_text(const char *from_name, const char *to_name, path_buffer *text) {
  path_buffer source;
  resolve_or_exit(from_name, &source);

  // The target's directory and last component (trailing "/" removed).
  std::unique_ptr<char, free_deleter> copy(strdup(to_name));
  if (copy == nullptr) fatal(EX_OSERR, "%s: strdup", to_name);
  char *name = copy.get();
  size_t length = strlen(name);
  while (length > 1 && name[length - 1] == '/') name[--length] = '\0';
  char *last_slash = strrchr(name, '/');
  path_buffer target;
  const char *last = name;
  if (last_slash == nullptr) {
    resolve_or_exit(".", &target);
  } else {
    last = last_slash + 1;
    char *dir_end = last_slash;
    while (dir_end > name && dir_end[-1] == '/') dir_end--;
    if (dir_end == name) {
      std::ignore = target.format("/");
    } else {
      *dir_end = '\0';
      resolve_or_exit(name, &target);
    }
  }
  path_buffer joined;
  bool root = strcmp(target.c_str(), "/") == 0;
  if (!joined.format("%s%s%s", target.c_str(), root ? "" : "/", last)) path_too_long();
  if (!relative_text_between(source.c_str(), joined.c_str(), text)) path_too_long();
}

void make_link(const char *from_name, const char *to_name, const file_status *target_status) {
  unsigned flags = settings.link_flags;
  if (flags & (LINK_HARD | LINK_MIXED)) {
    int error = make_hard_link(from_name, to_name, target_status);
    if (error == 0) {
      flush_link_name(to_name);
      log_hard_link(to_name);
      return;
    }
    if ((flags & LINK_HARD) || error != EXDEV) fatalc(EX_OSERR, error, "link %s -> %s", from_name, to_name);
  }

  path_buffer resolved;
  const char *link_text = from_name;
  if (flags & LINK_ABSOLUTE) {
    resolve_or_exit(from_name, &resolved);
    link_text = resolved.c_str();
  } else if ((flags & LINK_RELATIVE) && from_name[0] == '/') {
    relative_link_text(from_name, to_name, &resolved);
    link_text = resolved.c_str();
  }
  // Replacing the file that the link leads to (the source itself, or what
  // a symbolic link source leads to) would lose the file and leave a link
  // to nothing; a link that leads to its own name is a link to nothing.
  if (link_leads_to_target(link_text, to_name)) fatalx(EX_USAGE, "%s and %s are the same file", from_name, to_name);
  make_symbolic_link(link_text, to_name, target_status);
  flush_link_name(to_name);
  log_metadata(to_name, "link", nullptr, link_text, nullptr, 0);
}
