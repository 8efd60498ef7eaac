#include "private_directory.h"

#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "install.h"

unique_fd make_private_file(const char *target, private_directory *out) {
  const signals_held hold; // from each name made here until it is registered
  if (!make_private_directory(target, out)) {
    const char *slash = strrchr(target, '/');
    const int dir_len = slash ? static_cast<int>(slash - target + 1) : 0;
    if (errno == ENAMETOOLONG) fatal(EX_OSERR, "%.*s", dir_len, target);
    // The directory the name was to be made in: its part of target, or ".".
    fatal(EX_OSERR, "%.*s", dir_len > 0 ? dir_len : 1, dir_len > 0 ? target : ".");
  }
  register_temporary_directory(out->name.c_str(), -1); // not checked yet: only if empty
  // The name was ours a moment ago; what it leads to now must still be an
  // empty directory of ours that no one else can enter.
  struct stat st;
  if (!open_private_directory(out, &st)) fatal(EX_OSERR, "%s", out->name.c_str());
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0 || st.st_nlink != 2)
    fatalc(EX_OSERR, EFTYPE, "%s", out->name.c_str());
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
