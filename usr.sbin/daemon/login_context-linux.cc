// Linux has no login classes.  What remains of an account's user context is
// its supplementary groups, its group id and its user id, all set for good.
#include "login_context.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

bool set_user_context(const struct passwd *account) {
  uid_t uid = account->pw_uid;
  gid_t gid = account->pw_gid;
  if (initgroups(account->pw_name, gid) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
    return false;
  // Real, effective and saved ids are all the account's now; make sure the
  // kernel agrees, so the command can never take root back.
  if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
    errno = EPERM;
    return false;
  }
  return true;
}
