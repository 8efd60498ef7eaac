#include "private_directory.h"

#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "install.h"

namespace {

// The private directory (st) as the kernel shows it, judged by what
// matters on every file system, not by what one of them reports: it is
// ours and no one else may enter it; or, where a file system gives every
// file of a mount one owner and mode (exFAT, FAT: no mode bits to set),
// it has the owner and mode of the target's directory (target_dir), so
// that it is no more reachable than that, which the run writes anyway.
// (A directory's link count is no measure: btrfs reports 1.)
bool private_enough(const struct stat &st, const struct stat &target_dir) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid == geteuid() && (st.st_mode & 077) == 0) return true;
  return st.st_uid == target_dir.st_uid && (st.st_mode & 07777) == (target_dir.st_mode & 07777);
}

// The length of target's directory part, its final '/' included (0: none).
int directory_length(const char *target) {
  const char *slash = strrchr(target, '/');
  return slash ? static_cast<int>(slash - target + 1) : 0;
}

} // namespace

unique_fd make_private_file(const char *target, private_directory *out) {
  const signals_held hold; // from each name made here until it is registered
  const int dir_len = directory_length(target);
  path_buffer target_dir_name;
  std::ignore = target_dir_name.format("%.*s", dir_len > 0 ? dir_len : 1, dir_len > 0 ? target : "."); // a prefix
  if (!make_private_directory(target, out)) fatal(EX_OSERR, "%s", target_dir_name.c_str());
  register_temporary_directory(out->name.c_str(), -1); // not checked yet: only if empty
  // The name was ours a moment ago; what it leads to now must still be an
  // empty directory of ours that no one else can enter.
  struct stat st;
  if (!open_private_directory(out, &st)) fatal(EX_OSERR, "%s", out->name.c_str());
  struct stat target_dir;
  if (stat(target_dir_name.c_str(), &target_dir) != 0) fatal(EX_OSERR, "%s", target_dir_name.c_str());
  if (!private_enough(st, target_dir)) fatalc(EX_OSERR, EFTYPE, "%s", out->name.c_str());
  // An entry in it makes it a directory that is not the one made; a read
  // that fails is that failure.
  if (!private_directory_is_empty(*out)) fatalc(EX_OSERR, errno == ENOTEMPTY ? EFTYPE : errno, "%s", out->name.c_str());
  register_temporary_directory(out->name.c_str(), out->handle.get());
  if (!name_private_file(out, st)) fatal(EX_OSERR, "%s", target);
  unique_fd fd = create_private_file(*out);
  if (!fd) fatal(EX_OSERR, "%s", out->name.c_str());
  register_temporary(out->own_path.c_str());
  return fd;
}

void remove_private_directory(private_directory *dir, bool with_file) {
  if (!dir->handle) return;
  if (with_file) {
    remove_private_file(*dir);
    forget_temporary();
  }
  remove_private_name(*dir);
  register_temporary_directory(nullptr, -1);
  dir->handle.reset();
}
