// The service's processes on Linux: PR_SET_CHILD_SUBREAPER, the children
// listed from /proc, PR_SET_PDEATHSIG.
#include "service.h"
#include "descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The parent of `pid` from /proc/PID/stat (the field after the state,
// which follows the last ')': the command name may hold any byte); -1 when
// it cannot be read (the process has gone).
pid_t parent_of(int proc_fd, const char *pid) {
  char path[32];
  snprintf(path, sizeof path, "%s/stat", pid);
  int fd = openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[512];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char *end = strrchr(text, ')');
  if (end == nullptr) return -1;
  char state;
  int parent;
  if (sscanf(end + 1, " %c %d", &state, &parent) != 2) return -1;
  return parent;
}

// True when /proc shows the processes of our own pid namespace: its "self"
// is our pid.  A /proc of another namespace would name other processes by
// the numbers we signal.
bool proc_is_ours() {
  char self[32];
  ssize_t n = readlink("/proc/self", self, sizeof self - 1);
  if (n <= 0) return false;
  self[n] = '\0';
  return atol(self) == static_cast<long>(getpid());
}

} // namespace

bool become_service_reaper() { return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

bool for_each_own_child(void (*visit)(pid_t pid, void *context), void *context) {
  // The kernel's own list of a task's children (/proc/PID/task/TID/children)
  // is not built into every kernel: every process's parent is read instead.
  // Only a stop pays for it.
  if (!proc_is_ours()) return false;
  int proc_fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return false;
  DIR *dir = fdopendir(proc_fd);
  if (dir == nullptr) {
    close_if_open(&proc_fd);
    return false;
  }
  pid_t me = getpid();
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    // Our child stays listed until we collect it, so a pid read here is
    // still our child's when it is signalled.
    if (parent_of(dirfd(dir), entry->d_name) == me) visit(static_cast<pid_t>(atol(entry->d_name)), context);
  }
  closedir(dir);
  return true;
}

bool end_with_supervisor(pid_t supervisor) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return false;
  // A supervisor that ended before the request would never send it.
  if (getppid() == supervisor) return true;
  errno = ESRCH;
  return false;
}
