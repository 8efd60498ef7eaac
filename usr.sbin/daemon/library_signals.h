// The real-time signals that the C library keeps for its threads, below
// SIGRTMIN (32 and 33 on glibc): its sigaction refuses to change them, and
// their default ends a process (library_signals-linux.cc).
#pragma once

// Ignores them, keeping the dispositions found the first time.
void ignore_library_signals();

// Gives back what ignore_library_signals found; no-op before it.
void restore_library_signals();

// Blocks them in the calling thread, and unblocks them again.
void hold_library_signals();
void release_library_signals();
