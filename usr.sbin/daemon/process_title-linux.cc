// The kernel reads /proc/PID/cmdline from the argument area.  When the last
// byte of the original arguments is no longer a NUL, it takes the area for a
// title and shows it up to its first NUL only; otherwise it shows the whole
// area, NULs and left-over bytes included.  So the title is followed by NULs
// and that last byte is kept non-NUL.
#include "process_title.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace {

char *area = nullptr;      // the start of argv[0]
std::size_t area_size = 0; // argument strings plus the environment strings after them
std::size_t args_size = 0; // the argument strings alone
bool environment_moved = false;

// A copy of what the area holds, or the original when memory is short: the
// title is then simply not set.
char *copy(char *text) {
  char *dup = strdup(text);
  if (dup == nullptr) area = nullptr;
  return dup != nullptr ? dup : text;
}

} // namespace

void process_title_init(int argc, char **argv) {
  if (argc < 1 || argv[0] == nullptr) return;
  area = argv[0];
  char *end = area;
  for (int i = 0; i < argc; i++) {
    if (argv[i] != end) break; // not contiguous: the area ends here
    end = argv[i] + strlen(argv[i]) + 1;
  }
  args_size = static_cast<std::size_t>(end - area);
  for (std::size_t i = 0; environ[i] != nullptr; i++)
    if (environ[i] == end) end = environ[i] + strlen(environ[i]) + 1;
  area_size = static_cast<std::size_t>(end - area);
  for (int i = 0; i < argc; i++) argv[i] = copy(argv[i]);
}

namespace {

// The environment's strings, copied out of the area before the first title
// is written over them: work that the start need not wait for.
void move_environment() {
  environment_moved = true;
  std::size_t count = 0;
  while (environ[count] != nullptr) count++;
  char **env = static_cast<char **>(calloc(count + 1, sizeof *env));
  if (env == nullptr) {
    area = nullptr;
    return;
  }
  for (std::size_t i = 0; i < count; i++) env[i] = copy(environ[i]);
  environ = env;
}

} // namespace

void set_process_title(const char *format, ...) {
  if (area != nullptr && !environment_moved) move_environment();
  if (area == nullptr || args_size < 2) return;
  char title[4096];
  int len = snprintf(title, sizeof title, "%s: ", program_invocation_short_name);
  if (len < 0) return;
  va_list ap;
  va_start(ap, format);
  vsnprintf(title + len, sizeof title - static_cast<std::size_t>(len), format, ap);
  va_end(ap);
  std::size_t n = strnlen(title, area_size - 1);
  memcpy(area, title, n);
  memset(area + n, '\0', area_size - n);
  // Marks the area as a title; hidden behind the NUL that ends it.
  if (n + 1 < args_size) area[args_size - 1] = ' ';
}
