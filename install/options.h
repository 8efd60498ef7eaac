// install: the command line: option parsing, combination checks, resolution
// and usage, and the pure readers of option texts that the unit tests call.
#pragma once

#include <cstdint>

#include "install.h"

// Parses argv into `settings`, runs every post-option step (combination
// checks, mode, DONTSTRIP, operand count, digest, group, owner, flags, log)
// and returns the index of the first operand.  Ends the run on any error.
int parse_options(int argc, char **argv);

// Ends the run with a usage error, status 64, when an operand after the
// first (argv[first_operand]) begins with '-' and is not "-" alone: getopt
// stops at the first operand, and an option typed after it (install -d dir
// -m 700) would otherwise be made an operand.  Not called when "--" ended
// the options.
void refuse_late_options(int argc, char **argv, int first_operand);

// Writes the usage text to standard error and ends the run with EX_USAGE.
[[noreturn]] void usage();

// Applies the letters of one -l argument to *link_flags.  Returns false and
// sets *bad to the first letter that is not one of a r h s m (earlier
// letters have been applied).
bool apply_link_letters(unsigned *link_flags, const char *letters, char *bad);

// Maps an -h name (exact, case-sensitive) to its kind; false when unknown.
bool digest_kind_from_name(const char *name, ::digest_kind *kind);

// The installed mode from a compiled -m program: getmode(program, base) with
// base S_IFDIR in directory mode and 0 otherwise, S_IFDIR cleared, 16 bits.
uint16_t mode_from_program(const void *program, bool directory);
