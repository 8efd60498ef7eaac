// The clean-up's platform part (cleanup.h) on Linux: a pidfd for the strip
// program, and the directory read with getdents64, which, unlike readdir,
// allocates nothing and may be called from a signal handler.
#include "cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

// Through syscall(): this glibc's <sys/pidfd.h> declares its wrappers
// without C linkage.
int open_child_handle(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

void end_child(int handle, pid_t pid) {
  if (handle < 0) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    return;
  }
  if (syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0) == 0) {
    siginfo_t info;
    while (waitid(P_PIDFD, static_cast<id_t>(handle), &info, WEXITED) < 0 && errno == EINTR) {}
  }
  close(handle);
}

namespace {

// The entries as the kernel hands them out (struct linux_dirent64).
struct directory_entry {
  ino64_t inode;
  off64_t next;
  unsigned short length;
  unsigned char type;
  char name[1];
};

bool is_dot_or_dot_dot(const char *name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

} // namespace

void remove_directory(int handle, const char *path) {
  // "." through the handle reopens the very directory it holds, whatever
  // now lies at path.
  const int dir = handle >= 0 ? openat(handle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (dir >= 0) {
    alignas(directory_entry) char buffer[4096];
    for (;;) {
      const long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        directory_entry entry;
        memcpy(&entry, buffer + at, offsetof(directory_entry, name));
        const char *name = buffer + at + offsetof(directory_entry, name);
        if (!is_dot_or_dot_dot(name)) unlinkat(dir, name, 0);
        at += entry.length;
      }
    }
    close(dir);
  }
  rmdir(path);
}
