// install: run-wide settings, bit sets and the declarations of every
// operation of the installer (the small helpers are in util.h).
//
// The settings are filled once by the option parser (options.cc) and read by
// every other file through the global `settings`.  Every operation that
// "ends the run" reports through the fatal report of util.h; it never
// returns an error to its caller.
#pragma once

#include <sys/types.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>

#include "errors.h"
#include "fileflags.h"
#include "util.h"

// Link-kind bits of install_settings::link_flags (the -l letters a r h s m).
inline constexpr unsigned LINK_ABSOLUTE = 1;
inline constexpr unsigned LINK_RELATIVE = 2;
inline constexpr unsigned LINK_HARD = 4;
inline constexpr unsigned LINK_SYMBOLIC = 8;
inline constexpr unsigned LINK_MIXED = 16;

// Per-file bits, the last argument of install_file.
inline constexpr unsigned INSTALL_INTO_DIRECTORY = 1; // target is a directory: append the source's name
inline constexpr unsigned INSTALL_SET_FLAGS = 2;      // apply install_settings::file_flags

// Flags that forbid replacing or changing a file; cleared on an existing
// target before it is replaced or its owner, group or mode is changed.
inline constexpr unsigned long PROTECTED_FLAGS = UF_IMMUTABLE | UF_APPEND | SF_IMMUTABLE | SF_APPEND;

// The content digest chosen with -h (values fixed: they are the option's table order).
enum class digest_kind {
  DIGEST_NONE = 0,
  DIGEST_MD5 = 1,
  DIGEST_RIPEMD160 = 2,
  DIGEST_SHA1 = 3,
  DIGEST_SHA256 = 4,
  DIGEST_SHA512 = 5,
};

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

// Exit statuses that are not sysexits values.
inline constexpr int EXIT_FAILURE_PLAIN = 1; // unknown user/group, bad -l letter, no memory, long path

// An owned heap text released with free(); used for digest texts.  No text
// (nullptr) means no digest.
struct free_deleter {
  void operator()(char *p) const { free(p); }
};
using digest_string = std::unique_ptr<char, free_deleter>;

// True when the two records are of one file (the same device and inode).
inline bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// ---- options.cc ----------------------------------------------------------

// Parses argv into `settings`, runs every post-option step (combination
// checks, mode, DONTSTRIP, operand count, digest, group, owner, flags, log)
// and returns the index of the first operand.  Ends the run on any error.
// *per_file_flags receives INSTALL_SET_FLAGS or 0.
int parse_options(int argc, char **argv, unsigned *per_file_flags);

// Writes the usage text to standard error and ends the run with EX_USAGE.
[[noreturn]] void usage();

// Applies the letters of one -l argument to *link_flags.  Returns false and
// sets *bad to the first letter that is not one of a r h s m (earlier
// letters have been applied).
bool apply_link_letters(unsigned *link_flags, const char *letters, char *bad);

// Maps an -h name (exact, case-sensitive) to its kind; false when unknown.
bool digest_kind_from_name(const char *name, ::digest_kind *kind);

// The installer's numeric reading of an owner or group text: an unsigned
// decimal number that strtoul converts without error and without leftover
// characters.  The empty text and texts without digits are not numbers.
bool parse_decimal_id(const char *text, unsigned long *value);

// The installed mode from a compiled -m program: getmode(program, base) with
// base S_IFDIR in directory mode and 0 otherwise, S_IFDIR cleared, 16 bits.
uint16_t mode_from_program(const void *program, bool directory);

// ---- install_file.cc ----------------------------------------------------

// The targets one run has written, by name and by device and inode, with
// the source that went there: a later source for one of them would
// overwrite it (and, under -b, the backup of the original with it).  A file
// that has other names too is matched by name alone: hard links in the
// directory (a kept -C target, a -l h link) are targets of their own; by
// inode otherwise, so that a directory that folds names is covered too.
class written_targets {
 public:
  // The source that was written to target (st: its record), or none.
  const char *source_of(const char *target, const struct stat &st) const;
  void remember(const char *target, const struct stat &st, const char *source);

 private:
  std::map<std::string, const char *> by_name_;
  std::map<std::pair<dev_t, ino_t>, const char *> by_file_;
};

// Installs one source onto one target (or into the directory to_name with
// INSTALL_INTO_DIRECTORY): the new file is complete, with owner, mode and
// times, before it takes the target's name in one step, so a failure
// leaves the old target as it was.  A source that is its own target is
// refused, and so is a target in written (when given), before anything is
// written; the target is then added to it.  With link_flags set it hands
// the job to make_link.  Returns only on success.
void install_file(const char *from_name, const char *to_name, unsigned long file_flags, unsigned per_file_flags,
                  written_targets *written = nullptr);

// ---- directory.cc -------------------------------------------------------

// Creates path and its missing parents (mode 0755 less umask), gives the
// final directory the run's owner, group and mode unless -U, logs it.
// Returns once path is a directory; ends the run otherwise.
void install_directory(const char *path);

// ---- copy.cc ------------------------------------------------------------

// Fills temp_fd from source_fd's current offset: in the kernel without a
// digest, else by read and write feeding the digest; a regular source read
// from its start that has holes is copied by its data segments, and the
// holes stay holes.  fsync under -S.  Returns the digest text (none for
// DIGEST_NONE).  Ends the run on failure through the fatal report, which
// removes the registered temporary.
// source_st: the source's record when the caller has one (it saves a call
// per file), else none.
digest_string copy_contents(int source_fd, const char *source_name, int temp_fd, const char *temp_name,
                            const struct stat *source_st = nullptr);

// 1 when the two open files have identical contents, 0 otherwise (also on a
// read error).  Different sizes: 0 without reading or seeking.  Otherwise
// both offsets are back at 0 on return.  When a digest kind is chosen and
// *digest_text is none, it receives the digest of fd_a's contents, but only
// when they are identical.
int compare_files(int fd_a, off_t size_a, int fd_b, off_t size_b, digest_string *digest_text);

// ---- digest.cc ----------------------------------------------------------

// A running digest of the kind it was started for.  Used as digest_init,
// digest_update..., digest_end; start again before reuse.
struct digest_context {
  alignas(16) unsigned char state[256];        // libcrypto's per-algorithm context
  digest_kind kind = digest_kind::DIGEST_NONE; // DIGEST_NONE: no digest running
  digest_context() = default;
  digest_context(const digest_context &) = delete;
  digest_context &operator=(const digest_context &) = delete;
};

// Starts the context for kind (nothing for DIGEST_NONE).
void digest_init(digest_context *context, ::digest_kind kind);
// Feeds length bytes (the bytes actually read).
void digest_update(digest_context *context, const void *data, size_t length);
// Finishes: the lowercase hexadecimal text, or none (DIGEST_NONE, or the
// context could not be started or finished).
digest_string digest_end(digest_context *context);
// The digest text of the whole file at path, or none (DIGEST_NONE, or the
// file cannot be opened or read).  Prints nothing.
digest_string digest_of_file(const char *path, ::digest_kind kind);

// ---- metalog.cc ---------------------------------------------------------

// What a log line states about an object's owner, group, mode and flags
// when they are not the run's (a hard link states the linked file's mode).
struct log_attributes {
  const char *owner_name = nullptr; // none: no uid/uname field
  const char *group_name = nullptr; // none: no gid/gname field
  uint16_t mode = 0;
  const char *flags_text = nullptr; // none: no flags field
};

// Appends one line for an installed object to the metadata log under an
// exclusive whole-file lock, written whole before the unlock; a line that
// cannot be written whole is warned about and cut off again.  Does nothing
// without an open log.  times: (access, modification) or none; only the
// modification time is written, and only under -p.  attributes: none for
// the run's owner, group, mode and flags.  Never ends the run.
void log_metadata(const char *path, const char *type, const struct timespec *times, const char *link_target,
                  const char *digest, off_t size, const log_attributes *attributes = nullptr);

// The size of the working buffer for one line: 4 * n + 1, n the longest of
// path, link_target and the owner, group, flags and tags texts of the
// current settings and of attributes (none counts as empty); enough for any
// encoding.
size_t metalog_work_size(const char *path, const char *link_target, const log_attributes *attributes = nullptr);

// Writes the fields of one log line, newline included, to out from the
// current settings, encoding every text value in work (of
// metalog_work_size bytes).  log_metadata calls it under the lock.
void write_metalog_line(FILE *out, char *work, size_t work_size, const char *path, const char *type,
                        const struct timespec *times, const char *link_target, const char *digest, off_t size,
                        const log_attributes *attributes = nullptr);

// ---- links.cc -----------------------------------------------------------

// Makes to_name a hard or symbolic link to from_name as link_flags says,
// replacing an existing target (target_status, or none when missing)
// atomically, and logs it.  Returns on success; ends the run on failure.
void make_link(const char *from_name, const char *to_name, const file_status *target_status);

// The text of a symbolic link at to_name that leads to from_name (which
// begins with "/"): the path from the target's resolved directory to the
// resolved source.  Ends the run when a name cannot be resolved or the text
// does not fit.
void relative_link_text(const char *from_name, const char *to_name, path_buffer *text);

// The relative path from the directory of the canonical absolute name target
// to the canonical absolute name source (the pure part of
// relative_link_text).  False when it does not fit in text.
bool relative_text_between(std::string_view source, std::string_view target, path_buffer *text);

// ---- strip.cc -----------------------------------------------------------

// Runs the strip program: with from_name, "strip -o to_name from_name"
// (false when it fails: the caller copies and calls again without a source);
// without from_name, "strip to_name" in place (ends the run on failure).
// On success *digest_out receives the digest of the stripped file.
bool strip_file(const char *to_name, int to_fd, const char *from_name, digest_string *digest_out);

// Called first thing in main: keeps the caller's SIGCHLD disposition for the
// strip program and sets the default, so that our wait sees the child even
// when the caller left SIGCHLD ignored.
void take_over_sigchld();
