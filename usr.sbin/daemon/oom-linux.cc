// The supervisor asks to be spared by the OOM killer; the command must not
// inherit that, so the child writes back the score the supervisor had.
#include "oom.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char score_path[] = "/proc/self/oom_score_adj";
bool tried_saving = false;
bool have_saved_score = false;
int saved_score = 0;

bool read_score(int *score) {
  int fd = open(score_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[16] = {};
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  *score = atoi(text);
  return true;
}

void write_score(int score) {
  int fd = open(score_path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  char text[16];
  int n = snprintf(text, sizeof text, "%d\n", score);
  if (write(fd, text, static_cast<size_t>(n)) < 0) {
    // Unprivileged: lowering the score is refused; the request is only advice.
  }
  close(fd);
}

} // namespace

void protect_from_oom_killer() {
  if (!tried_saving) {
    tried_saving = true;
    have_saved_score = read_score(&saved_score);
  }
  // Without the score to give back, the command would inherit the protection.
  if (have_saved_score) write_score(-1000);
}

void restore_oom_score() {
  if (have_saved_score) write_score(saved_score);
}
