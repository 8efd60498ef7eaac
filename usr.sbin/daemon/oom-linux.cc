// The supervisor asks to be spared by the OOM killer; the command must not
// inherit that, so the child writes back the score the supervisor had.
// Where the request is refused (no CAP_SYS_RESOURCE) it is made once: the
// refusal does not change, and neither the later cycles nor their children
// spend a write on it.
#include "oom.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <tuple>

namespace {

constexpr const char score_path[] = "/proc/self/oom_score_adj";
constexpr int PROTECTED_SCORE = -1000;

enum class protection { untried, refused, granted };
protection state = protection::untried;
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

// True when the score was taken.
bool write_score(int score) {
  int fd = open(score_path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[16];
  int n = snprintf(text, sizeof text, "%d\n", score);
  bool taken = write(fd, text, static_cast<size_t>(n)) == n;
  close(fd);
  return taken;
}

} // namespace

void protect_from_oom_killer() {
  if (state == protection::untried) {
    // Without the score to give back, the command would inherit the
    // protection: then none is asked for.
    bool granted = read_score(&saved_score) && write_score(PROTECTED_SCORE);
    state = granted ? protection::granted : protection::refused;
    return;
  }
  // Asked again with every cycle where it was granted, in case another
  // process changed our score meanwhile.
  if (state == protection::granted) std::ignore = write_score(PROTECTED_SCORE); // advice, as the first time
}

void restore_oom_score() {
  // A child of a supervisor that was not protected has nothing to undo.
  if (state == protection::granted) std::ignore = write_score(saved_score); // the kernel always lets a score rise
}
