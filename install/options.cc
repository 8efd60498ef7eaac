// The command line: options into `settings`, the checks and resolution
// steps that follow them in a fixed order, and the usage text.
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "getid.h"
#include "install.h"
#include "metalog.h"
#include "options.h"
#include "pwcache.h"

namespace {

// The only writable view of the settings (tests reach it through
// writable_settings()).
install_settings run_settings;

constexpr const char OPTION_STRING[] = "+B:bCcD:df:g:h:l:M:m:N:o:pSsT:Uv"; // "+": stop at the first operand

constexpr const char USAGE_TEXT[] =
    "usage: install [-bCcpSsUv] [-f flags] [-g group] [-m mode] [-o owner]\n"
    "               [-M log] [-D dest] [-h hash] [-T tags]\n"
    "               [-B suffix] [-l linkflags] [-N dbdir]\n"
    "               file1 file2\n"
    "       install [-bCcpSsUv] [-f flags] [-g group] [-m mode] [-o owner]\n"
    "               [-M log] [-D dest] [-h hash] [-T tags]\n"
    "               [-B suffix] [-l linkflags] [-N dbdir]\n"
    "               file1 ... fileN directory\n"
    "       install -dU [-vU] [-g group] [-m mode] [-N dbdir] [-o owner]\n"
    "               [-M log] [-D dest] [-h hash] [-T tags]\n"
    "               directory ...\n";
static_assert(sizeof USAGE_TEXT - 1 == 573);

// The two long options, for --help after the usage text.
constexpr const char LONG_OPTIONS_TEXT[] =
    "       install --help\n"
    "       install --version\n";

constexpr const char VERSION_TEXT[] = "install (sysutils) " SYSUTILS_VERSION "\n";

struct digest_name_entry {
  std::string_view name;
  ::digest_kind kind;
};
constexpr digest_name_entry DIGEST_NAMES[] = {
    {"none", digest_kind::DIGEST_NONE},        {"md5", digest_kind::DIGEST_MD5},
    {"rmd160", digest_kind::DIGEST_RIPEMD160}, {"sha1", digest_kind::DIGEST_SHA1},
    {"sha256", digest_kind::DIGEST_SHA256},    {"sha512", digest_kind::DIGEST_SHA512},
};

constexpr unsigned LINK_PLACEMENT = LINK_ABSOLUTE | LINK_RELATIVE;
constexpr unsigned LINK_KIND = LINK_HARD | LINK_SYMBOLIC | LINK_MIXED;

// An owner or group id from a text that no account bears as a name.  Ids
// are 32 bits: a larger number is refused rather than cut (4294967296 would
// otherwise become 0, the super-user).
bool numeric_id(const char *text, uint32_t *id) {
  unsigned long value;
  if (!parse_decimal_id(text, &value) || value > UINT32_MAX) return false;
  *id = static_cast<uint32_t>(value);
  return true;
}

// A name the account databases know, else a number; else the run ends.
// A lookup that ran out of memory cannot tell whether the name is known.
template <typename Id>
Id resolve_id(const char *name, int (*lookup)(const char *, Id *), const char *kind) {
  Id id;
  uint32_t number;
  errno = 0;
  if (lookup(name, &id) == 0) return id;
  if (errno == ENOMEM) fatal_no_memory();
  if (numeric_id(name, &number)) return number;
  fatalx(EXIT_FAILURE_PLAIN, "unknown %s %s", kind, name);
}

// What a word of the command line that begins with "--" asks, at a place
// where getopt would read it as options: --help and --version are
// answered, and any other long option is refused by name (getopt would
// take its letters for short options: --mode=644 as -m ode=644 ...).
// "--" alone is getopt's, the end of the options.
void long_option(const char *word) {
  if (strncmp(word, "--", 2) != 0 || word[2] == '\0') return;
  if (strcmp(word, "--help") == 0) {
    if (fputs(USAGE_TEXT, stdout) == EOF || fputs(LONG_OPTIONS_TEXT, stdout) == EOF || fflush(stdout) != 0)
      fatal(EXIT_FAILURE_PLAIN, "write error");
    exit(EXIT_SUCCESS);
  }
  if (strcmp(word, "--version") == 0) {
    if (fputs(VERSION_TEXT, stdout) == EOF || fflush(stdout) != 0) fatal(EXIT_FAILURE_PLAIN, "write error");
    exit(EXIT_SUCCESS);
  }
  fatalx(EX_USAGE, "%s: unknown option; the options are those of install(1), and --help and --version", word);
}

} // namespace

const install_settings &settings = run_settings;

install_settings &writable_settings() { return run_settings; }

void usage() {
  fflush(stdout);
  fputs(USAGE_TEXT, stderr);
  exit(EX_USAGE);
}

bool apply_link_letters(unsigned *link_flags, const char *letters, char *bad) {
  for (const char *p = letters; *p; p++) {
    switch (*p) {
    case 'a': *link_flags = (*link_flags & ~LINK_PLACEMENT) | LINK_ABSOLUTE; break;
    case 'r': *link_flags = (*link_flags & ~LINK_PLACEMENT) | LINK_RELATIVE; break;
    case 'h': *link_flags = (*link_flags & ~LINK_KIND) | LINK_HARD; break;
    case 's': *link_flags = (*link_flags & ~LINK_KIND) | LINK_SYMBOLIC; break;
    case 'm': *link_flags = (*link_flags & ~LINK_KIND) | LINK_MIXED; break;
    default: *bad = *p; return false;
    }
  }
  return true;
}

bool digest_kind_from_name(const char *name, ::digest_kind *kind) {
  for (const digest_name_entry &e : DIGEST_NAMES) {
    if (e.name == name) {
      *kind = e.kind;
      return true;
    }
  }
  return false;
}

uint16_t mode_from_program(const void *program, bool directory) {
  mode_t mode = getmode(program, directory ? S_IFDIR : 0);
  return static_cast<uint16_t>(mode & ~static_cast<mode_t>(S_IFDIR));
}

void refuse_late_options(int argc, char **argv, int first_operand) {
  for (int i = first_operand + 1; i < argc; i++)
    if (argv[i][0] == '-' && argv[i][1] != '\0')
      fatalx(EX_USAGE, "%s: options come before the operands; use -- before an operand that begins with -", argv[i]);
}

namespace {

// The option loop: each option into the settings, -m compiled into
// *mode_program (freed here when given twice), -N's files opened at once.
// Returns the index of the first operand, after the check that no option
// follows it.
int read_options(int argc, char **argv, void **mode_program) {
  int ch;
  opterr = 1;
  argv[0] = program_invocation_short_name; // getopt's diagnostics name the program as fatal() does
  int before;                              // optind before the last call of getopt
  for (;;) {
    // Where optind points at a word, getopt is about to read it from its
    // first letter (inside a group of letters it points at the group):
    // there a long option is looked at first.
    if (optind < argc) long_option(argv[optind]);
    before = optind;
    if ((ch = getopt(argc, argv, OPTION_STRING)) == -1) break;
    switch (ch) {
    case 'B':
      run_settings.backup_suffix = optarg;
      run_settings.backup_enabled = true;
      break;
    case 'b': run_settings.backup_enabled = true; break;
    case 'C': run_settings.compare_enabled = true; break;
    case 'c': break; // accepted for compatibility; copying is what always happens
    case 'D': run_settings.dest_dir = optarg; break;
    case 'd': run_settings.dir_mode = true; break;
    case 'f':
      run_settings.flags_text = optarg;
      run_settings.flags_given = true;
      break;
    case 'g':
      run_settings.group_name = optarg;
      run_settings.group_given = true;
      break;
    case 'h': run_settings.digest_name = optarg; break;
    case 'l': {
      char bad;
      if (!apply_link_letters(&run_settings.link_flags, optarg, &bad))
        fatalx(EXIT_FAILURE_PLAIN, "%c: invalid link type", bad);
      break;
    }
    case 'M': run_settings.metalog_path = optarg; break;
    case 'm':
      run_settings.mode_given = true;
      free(*mode_program);
      errno = 0;
      *mode_program = setmode(optarg);
      if (!*mode_program && errno == ENOMEM) fatal_no_memory(); // the text may well be valid
      if (!*mode_program) fatalx(EX_USAGE, "invalid file mode: %s", optarg);
      break;
    case 'N':
      if (!use_account_databases(optarg)) fatal(EX_OSERR, "Unable to use user and group databases in `%s'", optarg);
      break;
    case 'o':
      run_settings.owner_name = optarg;
      run_settings.owner_given = true;
      break;
    case 'p':
      run_settings.preserve_times = true;
      run_settings.compare_enabled = true;
      break;
    case 'S': run_settings.safe_copy = true; break;
    case 's': run_settings.strip_enabled = true; break;
    case 'T': run_settings.metalog_tags = optarg; break;
    case 'U': run_settings.unprivileged = true; break;
    case 'v': run_settings.verbose = true; break;
    default: usage(); // getopt has printed its diagnostic
    }
  }
  // getopt stepped over "--" in its last call: every operand is meant.
  const bool options_ended = optind == before + 1 && strcmp(argv[before], "--") == 0;
  if (!options_ended) refuse_late_options(argc, argv, optind);
  return optind;
}

// The checks of the options together and of the operand count, the mode
// compiled (after -d is known) and DONTSTRIP, in the order their reports
// come.
void check_combinations(int operands, void *mode_program) {
  // -D only shapes the log's paths: a build script's -Dm644 (another
  // program's "make the parents" option with -m glued on) must not pass in silence.
  if (run_settings.dest_dir && !run_settings.metalog_path)
    xwarnx("-D %s has no effect without -M", run_settings.dest_dir);

  // An empty suffix names the target itself: the "old backup" to be
  // replaced would be the file, and the backup link could never be made.
  if (run_settings.backup_enabled && run_settings.backup_suffix[0] == '\0')
    fatalx(EX_USAGE, "the backup suffix cannot be empty: the backup would be the target itself");

  if (run_settings.strip_enabled && run_settings.dir_mode) {
    xwarnx("-d and -s may not be specified together");
    usage();
  }
  if (run_settings.strip_enabled && run_settings.link_flags != 0) {
    xwarnx("-l and -s may not be specified together");
    usage();
  }
  if (mode_program) {
    run_settings.install_mode = mode_from_program(mode_program, run_settings.dir_mode);
    free(mode_program);
  }
  if (getenv("DONTSTRIP") != nullptr) {
    xwarnx("DONTSTRIP set - will not strip installed binaries");
    run_settings.strip_enabled = false;
  }
  if (operands == 0 || (operands == 1 && !run_settings.dir_mode)) usage();

  if (run_settings.digest_name && !digest_kind_from_name(run_settings.digest_name, &run_settings.digest_kind)) {
    xwarnx("unknown digest `%s'", run_settings.digest_name);
    usage();
  }
}

// Names to ids, the flag word, and the log opened: the steps that read
// the system, after every check of the command line.
void resolve_settings() {
  // The group first, so that with both wrong only the group is reported.
  if (run_settings.group_name && !run_settings.unprivileged)
    run_settings.group_gid = resolve_id(run_settings.group_name, gid_from_group, "group");
  if (run_settings.owner_name && !run_settings.unprivileged)
    run_settings.owner_uid = resolve_id(run_settings.owner_name, uid_from_user, "user");

  if (run_settings.flags_text && !run_settings.unprivileged) {
    char *word = const_cast<char *>(run_settings.flags_text); // strtofflags leaves the text itself alone
    if (strtofflags(&word, &run_settings.file_flags, nullptr) != 0) {
      if (errno == ENOMEM) fatal_no_memory(); // the text may well be valid
      fatalx(EX_USAGE, "%s: invalid flag", word);
    }
  }

  if (run_settings.metalog_path) {
    run_settings.metalog_file = open_metalog(run_settings.metalog_path);
    // Without memory for the stream every line would be missing from a
    // log that is there: that is no warning.
    if (!run_settings.metalog_file && errno == ENOMEM) fatal_no_memory();
    if (!run_settings.metalog_file) xwarn("open %s", run_settings.metalog_path);
  } else {
    run_settings.digest_kind = digest_kind::DIGEST_NONE;
  }
}

} // namespace

int parse_options(int argc, char **argv) {
  void *mode_program = nullptr;
  const int first = read_options(argc, argv, &mode_program);
  check_combinations(argc - first, mode_program);
  resolve_settings();
  return first;
}
