// An account's user context: what a command run as that account starts
// with (login_context-linux.cc).
#pragma once

struct passwd;

// Sets the account's supplementary groups, group id and user id, for good:
// the process cannot take its former ids back.  False (errno set) on any
// failure, which may leave part of the context set.
[[nodiscard]] bool set_user_context(const struct passwd *account);
