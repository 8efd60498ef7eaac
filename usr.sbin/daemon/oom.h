// The supervisor's protection from the OOM killer, which the command must
// not inherit (oom-linux.cc).
#pragma once

// Spares the calling process from the OOM killer where permitted, once its
// previous score is known (read on the first call); a refusal is taken as
// final, and later calls then do nothing.
void protect_from_oom_killer();

// Gives back the score that protect_from_oom_killer found; no-op before it
// and where the protection was refused.
void restore_oom_score();
