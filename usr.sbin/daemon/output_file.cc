// The output file: its opening at start-up and its reopening on SIGHUP, with
// the same flags, mode and directory both times.
#include "daemon.h"
#include "descriptors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int open_output_file(const run_state *state) {
  int dir = state->output_dir_fd >= 0 ? state->output_dir_fd : AT_FDCWD;
  // Without O_NONBLOCK a FIFO that nobody reads would block the open for
  // good; with it such a FIFO fails with ENXIO.  Writes block as usual.
  // The file's directory may be writable by others (the service's own
  // account, say) while we append as root: a link put there in place of the
  // file must not lead our writes to a file of their choice.
  int fd = open_following_trusted_links(dir, state->output_file,
                                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                                        state->output_file_mode);
  if (fd >= 0) {
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
      close_if_open(&fd);
      return -1;
    }
  }
  return fd;
}

void reopen_output_file(run_state *state) {
  int fd = open_output_file(state);
  if (fd == -1) {
    // Keep the file we have: a failed reopen must not lose output.
    supervisor_warn(state, "open: %s", state->output_file);
    return;
  }
  // The same file again (SIGHUP without a rotation, say after space was
  // freed) still holds the line it was in, torn or not; a new file does not.
  struct stat old_st, new_st;
  bool same = state->output_file_fd >= 0 && fstat(state->output_file_fd, &old_st) == 0 && fstat(fd, &new_st) == 0 &&
              old_st.st_dev == new_st.st_dev && old_st.st_ino == new_st.st_ino;
  // What the old file's writer has in hand goes to the old file.
  relay_settle_file(state);
  close_if_open(&state->output_file_fd);
  state->output_file_fd = fd;
  relay_output_file_replaced(state, same);
}
