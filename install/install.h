// install: run-wide settings and the bit sets and kinds they are made of.
// Each operation of the installer is declared in the header beside its
// source (options.h, install_file.h, copy.h, digest.h, ...); the plain
// types are in util.h, the clean-up and the fatal report in cleanup.h.
//
// The settings are filled once by the option parser (options.cc) and read by
// every other file through the global `settings`.  Every operation that
// "ends the run" reports through the fatal report of cleanup.h; it never
// returns an error to its caller.
#pragma once

#include <sys/types.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "errors.h"
#include "fileflags.h"
#include "cleanup.h"
#include "digest.h"
#include "util.h"

// Link-kind bits of install_settings::link_flags (the -l letters a r h s m).
inline constexpr unsigned LINK_ABSOLUTE = 1;
inline constexpr unsigned LINK_RELATIVE = 2;
inline constexpr unsigned LINK_HARD = 4;
inline constexpr unsigned LINK_SYMBOLIC = 8;
inline constexpr unsigned LINK_MIXED = 16;

// Run-wide settings; strings point into argv (never freed).  Filled by
// parse_options, then only read.
struct install_settings {
  const char *owner_name = nullptr; // -o
  bool owner_given = false;
  const char *group_name = nullptr; // -g
  bool group_given = false;
  uid_t owner_uid = static_cast<uid_t>(-1); // -1: leave the owner alone
  gid_t group_gid = static_cast<gid_t>(-1); // -1: leave the group alone
  uint16_t install_mode = 0755;             // -m, compiled after all options
  bool mode_given = false;
  const char *flags_text = nullptr; // -f, as given (also under -U)
  bool flags_given = false;
  unsigned long file_flags = 0;                           // parsed from flags_text unless -U
  bool backup_enabled = false;                            // -b, -B
  const char *backup_suffix = ".old";                     // -B
  bool compare_enabled = false;                           // -C, -p
  bool preserve_times = false;                            // -p
  bool safe_copy = false;                                 // -S
  bool strip_enabled = false;                             // -s; cleared by DONTSTRIP
  bool dir_mode = false;                                  // -d
  const char *dest_dir = nullptr;                         // -D (metadata log only)
  const char *digest_name = nullptr;                      // -h, the log's digest key
  ::digest_kind digest_kind = ::digest_kind::DIGEST_NONE; // DIGEST_NONE unless -M
  unsigned link_flags = 0;                                // -l, LINK_* bits
  const char *metalog_path = nullptr;                     // -M
  FILE *metalog_file = nullptr;                           // open for appending, or none
  const char *metalog_tags = nullptr;                     // -T
  bool unprivileged = false;                              // -U
  bool verbose = false;                                   // -v
};

// The one settings record of the run, read-only outside options.cc.
extern const install_settings &settings;
// The same record for writing: parse_options, and the unit tests' set-up.
install_settings &writable_settings();

// True when the two records are of one file (the same device and inode).
inline bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
