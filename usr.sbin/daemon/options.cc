// The command line: the long-option table, the argument checks, the syslog
// name tables and the usage text.  Nothing is opened here.
#include "daemon.h"

#include <err.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct syslog_name {
  std::string_view name;
  int code;
};

// The program's own tables: glibc's lack "ntp", "security" and "console".
// Looked up in table order; the last row (code -1) means "not a name".
constexpr std::array priority_names{
    syslog_name{"alert", LOG_ALERT},
    syslog_name{"crit", LOG_CRIT},
    syslog_name{"debug", LOG_DEBUG},
    syslog_name{"emerg", LOG_EMERG},
    syslog_name{"err", LOG_ERR},
    syslog_name{"error", LOG_ERR},
    syslog_name{"info", LOG_INFO},
    // No "none": it is a level of the log's configuration, not of a record;
    // sent, its code would read as the next facility's emergency.
    syslog_name{"notice", LOG_NOTICE},
    syslog_name{"panic", LOG_EMERG},
    syslog_name{"warn", LOG_WARNING},
    syslog_name{"warning", LOG_WARNING},
    syslog_name{{}, -1},
};

// A facility's code is its number in the log protocol shifted past the
// three bits of the level, so that a record's priority is facility | level.
constexpr int FACILITY_SHIFT = 3;
// The facilities that glibc's <syslog.h> does not name.
constexpr int FACILITY_NTP = 12 << FACILITY_SHIFT;
constexpr int FACILITY_SECURITY = 13 << FACILITY_SHIFT;
constexpr int FACILITY_CONSOLE = 14 << FACILITY_SHIFT;
constexpr int FACILITY_MARK = 24 << FACILITY_SHIFT; // the log daemon's own periodic marks
static_assert(LOG_LOCAL7 == 23 << FACILITY_SHIFT, "glibc's codes follow the same numbering");

constexpr std::array facility_names{
    syslog_name{"auth", LOG_AUTH},
    syslog_name{"authpriv", LOG_AUTHPRIV},
    syslog_name{"console", FACILITY_CONSOLE},
    syslog_name{"cron", LOG_CRON},
    syslog_name{"daemon", LOG_DAEMON},
    syslog_name{"ftp", LOG_FTP},
    syslog_name{"kern", LOG_KERN},
    syslog_name{"lpr", LOG_LPR},
    syslog_name{"mail", LOG_MAIL},
    syslog_name{"mark", FACILITY_MARK},
    syslog_name{"news", LOG_NEWS},
    syslog_name{"ntp", FACILITY_NTP},
    syslog_name{"security", FACILITY_SECURITY},
    syslog_name{"syslog", LOG_SYSLOG},
    syslog_name{"user", LOG_USER},
    syslog_name{"uucp", LOG_UUCP},
    syslog_name{"local0", LOG_LOCAL0},
    syslog_name{"local1", LOG_LOCAL1},
    syslog_name{"local2", LOG_LOCAL2},
    syslog_name{"local3", LOG_LOCAL3},
    syslog_name{"local4", LOG_LOCAL4},
    syslog_name{"local5", LOG_LOCAL5},
    syslog_name{"local6", LOG_LOCAL6},
    syslog_name{"local7", LOG_LOCAL7},
    syslog_name{{}, -1},
};

template <std::size_t N>
constexpr int lookup(const std::array<syslog_name, N> &table, std::string_view name) {
  std::size_t i = 0;
  while (table[i].code != -1 && table[i].name != name) i++;
  return table[i].code;
}

// strtol in `base`, accepted when at least one digit was consumed; the rest
// of the text is ignored.  Values that do not fit the int fields are refused.
bool parse_leading_int(const char *text, int base, int *out) {
  char *end = nullptr;
  errno = 0;
  long value = strtol(text, &end, base);
  if (end == text || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
  *out = static_cast<int>(value);
  return true;
}

// The values getopt_long returns for the long options that have no letter:
// above every character.
enum long_only_option : int {
  OPT_STOP_TIMEOUT = 256,
  OPT_TIMESTAMPS,
  OPT_RESTART_MAX_DELAY,
  OPT_REPORT_EXITS,
  OPT_FOREGROUND,
};

constexpr const char short_options[] = "+cfHSp:P:ru:o:M:s:l:t:m:R:T:h";

constexpr option long_options[] = {
    {"change-dir", no_argument, nullptr, 'c'},
    {"close-fds", no_argument, nullptr, 'f'},
    {"sighup", no_argument, nullptr, 'H'},
    {"syslog", no_argument, nullptr, 'S'},
    {"output-file", required_argument, nullptr, 'o'},
    {"output-file-mode", required_argument, nullptr, 'M'},
    {"output-mask", required_argument, nullptr, 'm'},
    {"child-pidfile", required_argument, nullptr, 'p'},
    {"supervisor-pidfile", required_argument, nullptr, 'P'},
    {"restart", no_argument, nullptr, 'r'},
    {"restart-delay", required_argument, nullptr, 'R'},
    {"title", required_argument, nullptr, 't'},
    {"user", required_argument, nullptr, 'u'},
    {"syslog-priority", required_argument, nullptr, 's'},
    {"syslog-facility", required_argument, nullptr, 'l'},
    {"syslog-tag", required_argument, nullptr, 'T'},
    {"help", no_argument, nullptr, 'h'},
    // Long options only (they have no letter), after those of the usage text.
    {"stop-timeout", required_argument, nullptr, OPT_STOP_TIMEOUT},
    {"timestamps", no_argument, nullptr, OPT_TIMESTAMPS},
    {"restart-max-delay", required_argument, nullptr, OPT_RESTART_MAX_DELAY},
    {"report-exits", no_argument, nullptr, OPT_REPORT_EXITS},
    {"foreground", no_argument, nullptr, OPT_FOREGROUND},
    {nullptr, 0, nullptr, 0},
};

// Links followed for one name, as many as the kernel follows in one lookup.
constexpr int MAX_LINKS = 40;

// An absolute name for a path that may not exist yet: the resolved path; for
// a link to a file that does not exist, the name of the file that opening it
// would create; else the resolved directory joined with the last component.
// False when neither can be resolved.
bool resolved_name(const char *path, char (&out)[PATH_MAX], int links = 0) {
  if (realpath(path, out) != nullptr) return true;
  const char *slash = strrchr(path, '/');
  const char *name = slash != nullptr ? slash + 1 : path;
  char dir[PATH_MAX];
  if (slash == nullptr) {
    strcpy(dir, ".");
  } else {
    std::size_t len = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    if (len >= sizeof dir) return false;
    memcpy(dir, path, len);
    dir[len] = '\0';
  }
  char target[PATH_MAX];
  ssize_t target_len = readlink(path, target, sizeof target - 1);
  if (target_len >= 0) {
    if (links >= MAX_LINKS) return false;
    target[target_len] = '\0';
    char next[PATH_MAX];
    int n = target[0] == '/' ? snprintf(next, sizeof next, "%s", target)
                             : snprintf(next, sizeof next, "%s/%s", dir, target);
    return n >= 0 && static_cast<std::size_t>(n) < sizeof next && resolved_name(next, out, links + 1);
  }
  char resolved_dir[PATH_MAX];
  if (realpath(dir, resolved_dir) == nullptr) return false;
  int n = snprintf(out, sizeof out, "%s/%s", strcmp(resolved_dir, "/") == 0 ? "" : resolved_dir, name);
  return n >= 0 && static_cast<std::size_t>(n) < sizeof out;
}

void supervise(run_state *state) { state->run_mode = run_mode::RUN_SUPERVISING; }

// Every syslog option relays to the system log, which needs a supervisor.
void relay_to_syslog(run_state *state) {
  state->send_to_syslog = true;
  supervise(state);
}

} // namespace

bool same_file(const char *a, const char *b) {
  if (strcmp(a, b) == 0) return true;
  struct stat sa, sb;
  bool a_exists = stat(a, &sa) == 0, b_exists = stat(b, &sb) == 0;
  if (a_exists && b_exists) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (a_exists || b_exists) return false;
  // Two names that are not even links, and that differ in their last
  // component, are two files that opening them would create: the usual case
  // of a first start, settled without resolving either.
  const char *a_name = strrchr(a, '/'), *b_name = strrchr(b, '/');
  a_name = a_name != nullptr ? a_name + 1 : a;
  b_name = b_name != nullptr ? b_name + 1 : b;
  if (strcmp(a_name, b_name) != 0 && lstat(a, &sa) != 0 && errno == ENOENT && lstat(b, &sb) != 0 && errno == ENOENT)
    return false;
  char ra[PATH_MAX], rb[PATH_MAX];
  return resolved_name(a, ra) && resolved_name(b, rb) && strcmp(ra, rb) == 0;
}

int syslog_priority_code(std::string_view name) { return lookup(priority_names, name); }
int syslog_facility_code(std::string_view name) { return lookup(facility_names, name); }

bool parse_output_mask(const char *text, int *out) {
  int value;
  if (!parse_leading_int(text, 10, &value) || value < 0 || value > (OUTPUT_STDOUT | OUTPUT_STDERR)) return false;
  *out = value;
  return true;
}

bool parse_restart_delay(const char *text, int *out) {
  int value;
  if (!parse_leading_int(text, 0, &value) || value < 1) return false;
  *out = value;
  return true;
}

bool parse_stop_timeout(const char *text, int *out) {
  // A new option: the whole text is the number, decimal, nothing after it.
  if (text[0] < '0' || text[0] > '9') return false;
  char *end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  // In milliseconds it must fit a long on every platform we build for.
  if (*end != '\0' || errno == ERANGE || value > INT_MAX / 1000) return false;
  *out = static_cast<int>(value);
  return true;
}

bool parse_restart_max_delay(const char *text, int *out) {
  // A new option, read as --stop-timeout's is; at least 1, as -R.
  int value;
  if (!parse_stop_timeout(text, &value) || value < 1) return false;
  *out = value;
  return true;
}

bool parse_output_file_mode(const char *text, mode_t *out) {
  void *set = setmode(text);
  if (set == nullptr) return false;
  *out = getmode(set, 0);
  free(set);
  return true;
}

void usage(int status) {
  fprintf(stderr,
          "usage: daemon [-cfHrS] [-p child_pidfile] [-P supervisor_pidfile]\n"
          "              [-u user] [-o output_file] [-M output_file_mode] [-t title]\n"
          "              [-l syslog_facility] [-s syslog_priority]\n"
          "              [-T syslog_tag] [-m output_mask] [-R restart_delay_secs]\n"
          "command arguments ...\n");
  struct summary_line {
    const char *long_form, *short_form, *description;
  };
  static constexpr summary_line summary[] = {
      {"--change-dir", "-c", "Change the current working directory to root"},
      {"--close-fds", "-f", "Set stdin, stdout, stderr to /dev/null"},
      {"--sighup", "-H", "Close and re-open output file on SIGHUP"},
      {"--syslog", "-S", "Send output to syslog"},
      {"--output-file", "-o <file>", "Append output of the child process to file"},
      {"--output-file-mode", "-M <mode>", "Output file mode of the child process"},
      {"--output-mask", "-m <mask>", "What to send to syslog/file"},
      {"", "", "1=stdout, 2=stderr, 3=both"},
      {"--child-pidfile", "-p <file>", "Write PID of the child process to file"},
      {"--supervisor-pidfile", "-P <file>", "Write PID of the supervisor process to file"},
      {"--restart", "-r", "Restart child if it terminates (1 sec delay)"},
      {"--restart-delay", "-R <N>", "Restart child if it terminates after N sec"},
      {"--title", "-t <title>", "Set the title of the supervisor process"},
      {"--user", "-u <user>", "Drop privileges, run as given user"},
      {"--syslog-priority", "-s <prio>", "Set syslog priority"},
      {"--syslog-facility", "-l <flty>", "Set syslog facility"},
      {"--syslog-tag", "-T <tag>", "Set syslog tag"},
      {"--help", "-h", "Show this help"},
  };
  for (const summary_line &line : summary)
    fprintf(stderr, "  %-21s%-11s%s\n", line.long_form, line.short_form, line.description);
  // The long options without a letter, each on a line of its own after the
  // description's text, their descriptions in the same column.
  static constexpr summary_line extensions[] = {
      {"--stop-timeout=<N>", "", "Kill what is left of the service N sec after a stop"},
      {"--timestamps", "", "Start each line of the file or stdout with its UTC time"},
      {"--restart-max-delay=<N>", "", "Double the delay after quick ends, up to N sec"},
      {"--report-exits", "", "Report each end of the child and what follows"},
      {"--foreground", "", "Supervise in the caller: no detach; end as the child"},
  };
  for (const summary_line &line : extensions) fprintf(stderr, "  %-32s%s\n", line.long_form, line.description);
  exit(status);
}

void parse_command_line(run_state *state, int argc, char **argv) {
  optind = 0; // full re-initialisation of glibc's parser, so it can run again
  int ch;
  while ((ch = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
    switch (ch) {
    case 'c': state->keep_workdir = 0; break;
    case 'f': state->keep_std_fds = 0; break;
    case 'H': state->reopen_on_sighup = true; break;
    case 'S': relay_to_syslog(state); break;
    case 'o':
      state->output_file = optarg;
      supervise(state);
      break;
    case 'M':
      if (!parse_output_file_mode(optarg, &state->output_file_mode))
        errx(EXIT_BAD_ARGUMENT, "unrecognized output file mode: %s", optarg);
      break;
    case 'm':
      if (!parse_output_mask(optarg, &state->output_mask)) errx(EXIT_BAD_ARGUMENT, "unrecognized listening mask");
      break;
    case 'p':
      state->child_pidfile = optarg;
      supervise(state);
      break;
    case 'P':
      state->supervisor_pidfile = optarg;
      supervise(state);
      break;
    case 'r':
      state->restart_enabled = true;
      supervise(state);
      break;
    case 'R':
      state->restart_enabled = true;
      if (!parse_restart_delay(optarg, &state->restart_delay_secs)) errx(EXIT_BAD_ARGUMENT, "invalid restart delay");
      supervise(state);
      break;
    case 't': state->title = optarg; break;
    case 'u': state->user = optarg; break;
    case 's':
      state->syslog_priority = syslog_priority_code(optarg);
      if (state->syslog_priority == -1) errx(EXIT_BAD_PRIORITY, "unrecognized syslog priority");
      relay_to_syslog(state);
      break;
    case 'l':
      state->syslog_facility = syslog_facility_code(optarg);
      if (state->syslog_facility == -1) errx(EXIT_BAD_FACILITY, "unrecognized syslog facility");
      relay_to_syslog(state);
      break;
    case 'T':
      state->syslog_tag = optarg;
      relay_to_syslog(state);
      break;
    case OPT_STOP_TIMEOUT:
      if (!parse_stop_timeout(optarg, &state->stop.timeout_secs)) errx(EXIT_BAD_ARGUMENT, "invalid stop timeout");
      break;
    case OPT_TIMESTAMPS: state->timestamps = true; break;
    case OPT_RESTART_MAX_DELAY:
      // A back-off is a way of restarting: it asks for restarts as -r does.
      if (!parse_restart_max_delay(optarg, &state->backoff.max_delay_secs))
        errx(EXIT_BAD_ARGUMENT, "invalid restart maximum delay");
      state->restart_enabled = true;
      supervise(state);
      break;
    case OPT_REPORT_EXITS:
      state->report_exits = true;
      supervise(state);
      break;
    case OPT_FOREGROUND:
      state->foreground = true;
      supervise(state);
      break;
    case 'h': usage(EXIT_HELP);
    default: usage(EXIT_FATAL);
    }
  }
  if (optind >= argc) usage(EXIT_FATAL);
  // One file cannot hold two pids, and its second lock would fail against
  // the first: refused rather than reported as a running instance.
  if (state->child_pidfile != nullptr && state->supervisor_pidfile != nullptr &&
      same_file(state->child_pidfile, state->supervisor_pidfile))
    errx(EXIT_FATAL, "the child and supervisor pidfiles are the same file: %s", state->supervisor_pidfile);
  // Nor can a file be a log and a pidfile: its start would empty the log,
  // its end remove it.
  if (state->output_file != nullptr && state->child_pidfile != nullptr &&
      same_file(state->output_file, state->child_pidfile))
    errx(EXIT_FATAL, "the output file and the child pidfile are the same file: %s", state->output_file);
  if (state->output_file != nullptr && state->supervisor_pidfile != nullptr &&
      same_file(state->output_file, state->supervisor_pidfile))
    errx(EXIT_FATAL, "the output file and the supervisor pidfile are the same file: %s", state->output_file);
  state->command_argv = argv + optind;
  if (state->title == nullptr) state->title = argv[optind];
}
