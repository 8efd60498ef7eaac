// install: a directory and its missing parents (-d).
#pragma once

// Creates path and its missing parents (mode 0755 less umask), gives the
// final directory the run's owner, group and mode unless -U, logs it.
// Returns once path is a directory; ends the run otherwise.
void install_directory(const char *path);
