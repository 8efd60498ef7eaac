// The C library's own real-time signals on Linux: set through the system
// call itself, with the kernel's form of the record.
#include "library_signals.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The kernel's record of a disposition; what it gives back is handed back
// as it came.
struct kernel_action {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

constexpr int FIRST_REALTIME = 32; // the kernel's; the library's SIGRTMIN is above
constexpr int MAX_KEPT = 8;

kernel_action found[MAX_KEPT];
bool kept[MAX_KEPT];

int library_signal_count() {
  int count = SIGRTMIN - FIRST_REALTIME;
  return count < 0 ? 0 : count > MAX_KEPT ? MAX_KEPT : count;
}

} // namespace

void ignore_library_signals() {
  kernel_action ignore{};
  ignore.handler = SIG_IGN;
  for (int i = 0; i < library_signal_count(); i++)
    kept[i] = kept[i] || syscall(SYS_rt_sigaction, FIRST_REALTIME + i, &ignore, &found[i], sizeof ignore.mask) == 0;
}

namespace {

// The kernel's form of a signal set, for the library's signals alone.
unsigned long library_signal_mask() {
  unsigned long mask = 0;
  for (int i = 0; i < library_signal_count(); i++) mask |= 1UL << (FIRST_REALTIME + i - 1);
  return mask;
}

void change_library_mask(int how) {
  unsigned long mask = library_signal_mask();
  syscall(SYS_rt_sigprocmask, how, &mask, nullptr, sizeof mask);
}

} // namespace

void hold_library_signals() { change_library_mask(SIG_BLOCK); }

void release_library_signals() { change_library_mask(SIG_UNBLOCK); }

void restore_library_signals() {
  for (int i = 0; i < library_signal_count(); i++)
    if (kept[i]) syscall(SYS_rt_sigaction, FIRST_REALTIME + i, &found[i], nullptr, sizeof found[i].mask);
}
