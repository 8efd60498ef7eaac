// The attribute and flag policy: what the installed file is to get, from
// the settings and the source, and in which order it is set.
#include "attributes.h"

#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "install.h"

namespace {

// -f applies to every file but the null device, unless -U.
bool flags_from_option() { return settings.flags_text != nullptr && !settings.unprivileged; }

// The flag word the installed file is to get; false when none is set.
bool wanted_flags(const flag_origin &origin, unsigned long *wanted) {
  if (settings.unprivileged || origin.null_device) return false;
  if (flags_from_option()) {
    *wanted = settings.file_flags;
    return true;
  }
  if (origin.source == nullptr) return false;
  *wanted = origin.source->st_flags & ~UF_NODUMP;
  return true;
}

// Sets the flag word.  from_option: the flags came from -f, and a refusal
// is the caller's to report when this returns false, except on a file
// system without flags, which sets *unsupported for the caller to warn
// about; otherwise they are the source's, copied where possible.
bool set_flags(int fd, unsigned long flags, bool from_option, bool *unsupported) {
  if (fchflags(fd, flags) == 0) return true;
  if (!from_option) return true;
  if (errno != EOPNOTSUPP) return false;
  *unsupported = true;
  return true;
}

void warn_flags_unsupported(const char *target) { xwarnc(EOPNOTSUPP, "%s: chflags", target); }

// The effective user id, asked once: a new file of ours has it.
uid_t own_uid() {
  static const uid_t uid = geteuid();
  return uid;
}

} // namespace

mode_t installed_mode() { return settings.unprivileged ? (settings.install_mode & 0777) : settings.install_mode; }

uid_t installed_owner() {
  return settings.unprivileged || settings.owner_uid == static_cast<uid_t>(-1) ? own_uid() : settings.owner_uid;
}

// Linux clears the set-id bits on every owner change, the super-user's
// too: a file that had any gets its mode again after one.
void set_owner_and_mode(int fd, const char *target, const file_status *status, bool mode_exact, lifted_flags *lifted) {
  const mode_t has_mode = status ? status->st.st_mode & 07777 : installed_mode();
  bool mode_differs = status ? installed_mode() != has_mode : !mode_exact;
  if (!settings.unprivileged) {
    const bool group_differs =
        settings.group_gid != static_cast<gid_t>(-1) && (status == nullptr || settings.group_gid != status->st.st_gid);
    const bool owner_differs =
        settings.owner_uid != static_cast<uid_t>(-1) && settings.owner_uid != (status ? status->st.st_uid : own_uid());
    if (status && (owner_differs || group_differs || mode_differs) && (status->st_flags & PROTECTED_FLAGS)) {
      if (lifted != nullptr) lifted->remember(fd, status->st_flags);
      std::ignore = fchflags(fd, status->st_flags & ~PROTECTED_FLAGS); // else chown/chmod report
    }
    if (owner_differs || group_differs) {
      if (fchown(fd, settings.owner_uid, settings.group_gid) != 0) fatal(EX_OSERR, "%s: chown/chgrp", target);
      if (has_mode & (S_ISUID | S_ISGID)) mode_differs = true;
    }
  }
  if (mode_differs && fchmod(fd, installed_mode()) != 0) fatal(EX_OSERR, "%s: chmod", target);
}

void correct_kept_target(int fd, const char *target, const file_status &status, const flag_origin &origin) {
  lifted_flags lifted;
  set_owner_and_mode(fd, target, &status, false, &lifted);
  unsigned long wanted;
  bool unsupported = false;
  const bool from_option = flags_from_option();
  if (wanted_flags(origin, &wanted) && (from_option || wanted != status.st_flags)) {
    if (!set_flags(fd, wanted, from_option, &unsupported)) fatal(EX_OSERR, "%s: chflags", target);
    lifted.forget();
  }
  lifted.restore();
  if (unsupported) warn_flags_unsupported(target);
}

void set_flags_before_name(int fd, const char *target, const flag_origin &origin, bool *unsupported) {
  unsigned long wanted;
  if (!wanted_flags(origin, &wanted)) return;
  const bool from_option = flags_from_option();
  if (from_option && (wanted & PROTECTED_FLAGS)) {
    if (!set_flags(fd, wanted, true, unsupported) || (!*unsupported && fchflags(fd, wanted & ~PROTECTED_FLAGS) != 0))
      fatal(EX_OSERR, "%s: chflags", target);
  } else if ((from_option || (wanted & ~PROTECTED_FLAGS) != 0) &&
             !set_flags(fd, wanted & ~PROTECTED_FLAGS, from_option, unsupported)) {
    fatal(EX_OSERR, "%s: chflags", target);
  }
}

void set_protected_flags(int fd, const char *target, const flag_origin &origin, bool unsupported) {
  unsigned long wanted;
  if (!unsupported && wanted_flags(origin, &wanted) && (wanted & PROTECTED_FLAGS) &&
      !set_flags(fd, wanted, flags_from_option(), &unsupported))
    fatal(EX_OSERR, "%s: chflags", target);
  if (unsupported) warn_flags_unsupported(target);
}
