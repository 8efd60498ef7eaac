// The command line: name tables, argument checks and the option table, each
// as a table of cases.  What ends the process is in test_command_line.py.
#include "daemon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace std::string_literals;

// Checks the command line's building blocks first and then the parser that uses them. Tables of
// cases map log names to numeric codes and argument texts to values, and state for refused text
// that the caller's variable stays untouched. For whole command lines, a fresh run_state goes
// through parse_command_line while a second one is edited by the case into the wanted result. Both
// are turned into text by describe and compared as strings, so a failure shows the differing field
// by name. The command pointer is left out of that text and compared separately.
TEST(SyslogNames, EveryListedNameAndSomeThatAreNot) {
  struct row {
    const char *name;
    int code;
  };
  // Matching is exact and case-sensitive: a prefix ("inf"), a longer word ("infos") and a facility
  // name ("daemon") all give -1. "none" gives -1 as well, so the code alone does not tell it from
  // an unknown name.
  const row priorities[] = {
      {"alert", 1}, {"crit", 2},  {"debug", 7},  {"emerg", 0}, {"err", 3},     {"error", 3},
      {"info", 6},  {"none", -1}, {"notice", 5}, {"panic", 0}, {"warn", 4},    {"warning", 4},
      {"INFO", -1}, {"inf", -1},  {"infos", -1}, {"", -1},     {"daemon", -1},
  };
  for (const row &r : priorities) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(syslog_priority_code(r.name), r.code);
  }
  // A facility code is the facility number times 8, which leaves the low three bits free for a
  // priority of 0 to 7: local7 is 23 * 8 = 184, and with err (3) it makes 187.
  const row facilities[] = {
      {"auth", 32},      {"authpriv", 80}, {"console", 112}, {"cron", 72},    {"daemon", 24},  {"ftp", 88},
      {"kern", 0},       {"lpr", 48},      {"mail", 16},     {"mark", 192},   {"news", 56},    {"ntp", 96},
      {"security", 104}, {"syslog", 40},   {"user", 8},      {"uucp", 64},    {"local0", 128}, {"local1", 136},
      {"local2", 144},   {"local3", 152},  {"local4", 160},  {"local5", 168}, {"local6", 176}, {"local7", 184},
      {"LOCAL0", -1},    {"local8", -1},   {"", -1},         {"info", -1},
  };
  for (const row &r : facilities) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(syslog_facility_code(r.name), r.code);
  }
}

TEST(ArgumentChecks, MaskDelayAndMode) {
  struct row {
    const char *text;
    bool valid;
    int value;
  };
  // Each parser of a number option against its table: the value when
  // valid, the output left alone when not.
  auto check = [](bool (*parse)(const char *, int *), std::span<const row> rows) {
    for (const row &r : rows) {
      SCOPED_TRACE(r.text);
      int value = -42;
      EXPECT_EQ(parse(r.text, &value), r.valid);
      EXPECT_EQ(value, r.valid ? r.value : -42);
    }
  };
  const row masks[] = {
      {"0", true, 0},  {"1", true, 1},  {"2", true, 2},   {"3", true, 3}, {"3x", true, 3},          {" 2", true, 2},
      {"x", false, 0}, {"4", false, 0}, {"-1", false, 0}, {"", false, 0}, {"4294967297", false, 0},
  };
  check(parse_output_mask, masks);
  const row delays[] = {
      {"1", true, 1},
      {"0x10", true, 16},
      {"0X10", true, 16},
      {"010", true, 8},
      {"5s", true, 5},
      {"0", false, 0},
      {"-5", false, 0},
      {"s", false, 0},
      {"", false, 0},
      {"0x", false, 0},
      {"2147483647", true, 2147483647},
      {"2147483648", false, 0},
      {"99999999999999999999", false, 0},
  };
  check(parse_restart_delay, delays);
  // --stop-timeout, a new option: the whole text in decimal, 0 (kill at once) or more.
  const row stop_timeouts[] = {
      {"0", true, 0},        {"2", true, 2},     {"010", true, 10}, {"2147483", true, 2147483},
      {"2148000", false, 0}, {"2s", false, 0},   {" 2", false, 0},  {"-1", false, 0},
      {"+2", false, 0},      {"0x10", false, 0}, {"", false, 0},    {"99999999999999999999", false, 0},
  };
  check(parse_stop_timeout, stop_timeouts);
  // --restart-max-delay reads its number as --stop-timeout does, and needs at least 1, as -R.
  const row max_delays[] = {
      {"1", true, 1},   {"8", true, 8},   {"010", true, 10}, {"0", false, 0},
      {"8s", false, 0}, {"-8", false, 0}, {"", false, 0},    {"0x8", false, 0},
  };
  check(parse_restart_max_delay, max_delays);
  const row modes[] = {
      {"0644", true, 0644},      {"600", true, 0600}, {"u=rw,g=r", true, 0640}, {"a+r", true, 0444},
      {"u=rwx,go=", true, 0700}, {"bogus", false, 0}, {"0999", false, 0},       {"", false, 0},
  };
  for (const row &r : modes) {
    SCOPED_TRACE(r.text);
    mode_t value = 01;
    EXPECT_EQ(parse_output_file_mode(r.text, &value), r.valid);
    EXPECT_EQ(value, r.valid ? static_cast<mode_t>(r.value) : 01);
  }
}

// Each case gives an argument vector and how the resulting run_state differs
// from the initial one; every field is compared.
struct command_line_case {
  // Includes the program name at index 0.
  std::vector<std::string> argv;
  // Edits a default-constructed run_state; whatever it leaves alone must come out of the parser at
  // its default.
  std::function<void(run_state &)> expect;
  std::size_t command_index; // where command_argv starts in argv
};

// Constructing a std::string from a null pointer is undefined, and the marker also keeps an unset
// text distinct from an empty one.
std::string text(const char *s) { return s == nullptr ? "(null)" : s; }

// Every field of a run_state, one "name value" line each, texts by their
// contents.  The structured binding must name each field of run_state: a
// field added there stops this file from compiling until it is listed here,
// so no field goes uncompared.
std::string describe(const run_state &s) {
  const auto &[pipe_fd, command_argv, child_pidfile, supervisor_pidfile, output_file, syslog_tag, title, user,
               supervisor_pidfile_handle, child_pidfile_handle, mode, child_pid, keep_workdir, event_queue,
               restart_delay_secs, output_mask, syslog_priority, syslog_facility, keep_std_fds, output_file_fd,
               output_file_mode, restart_enabled, send_to_syslog, reopen_on_sighup, output_dir_fd, start_report_fd,
               relay, stop, supervisor_pid, timestamps, report_exits, foreground, backoff, child_wait_status] = s;
  std::ignore = command_argv; // points into the case's argv: the caller checks it
  auto handle = [](const pidfile_handle *h) { return h == nullptr ? "(null)"s : "open"s; };
  std::string out;
  auto line = [&out](const char *name, const std::string &value) { out += name + " "s + value + "\n"; };
  line("pipe_fd", std::to_string(pipe_fd[0]) + "," + std::to_string(pipe_fd[1]));
  line("child_pidfile", text(child_pidfile));
  line("supervisor_pidfile", text(supervisor_pidfile));
  line("output_file", text(output_file));
  line("syslog_tag", text(syslog_tag));
  line("title", text(title));
  line("user", text(user));
  line("supervisor_pidfile_handle", handle(supervisor_pidfile_handle));
  line("child_pidfile_handle", handle(child_pidfile_handle));
  line("run_mode", std::to_string(static_cast<int>(mode)));
  line("child_pid", std::to_string(child_pid));
  line("keep_workdir", std::to_string(keep_workdir));
  line("event_queue", std::to_string(event_queue.fd) + " signals " + std::to_string(event_queue.signal_count) +
                          " reads " + std::to_string(event_queue.read_count));
  line("restart_delay_secs", std::to_string(restart_delay_secs));
  line("output_mask", std::to_string(output_mask));
  line("syslog_priority", std::to_string(syslog_priority));
  line("syslog_facility", std::to_string(syslog_facility));
  line("keep_std_fds", std::to_string(keep_std_fds));
  line("output_file_fd", std::to_string(output_file_fd));
  line("output_file_mode", std::to_string(output_file_mode));
  line("restart_enabled", std::to_string(restart_enabled));
  line("send_to_syslog", std::to_string(send_to_syslog));
  line("reopen_on_sighup", std::to_string(reopen_on_sighup));
  line("output_dir_fd", std::to_string(output_dir_fd));
  line("start_report_fd", std::to_string(start_report_fd));
  // The relay's record: nothing buffered, no destination opened, no stop.
  line("relay", std::to_string(relay.bytes_read) + " " + std::to_string(relay.batch_len) + " " +
                    std::to_string(relay.file.fd) + " " + std::to_string(relay.log.fd) + " " +
                    std::to_string(relay.standard_output.fd) + " " + std::to_string(relay.standard_error.fd) + " " +
                    std::to_string(relay.stop_deadline.tv_sec) + " " + std::to_string(relay.dropped_pieces));
  // The stop's record: no stop, no timeout unless asked for, no process yet.
  line("stop", std::to_string(stop.timeout_secs) + " " + std::to_string(stop.began.tv_sec) + " " +
                   std::to_string(stop.killed) + " " + std::to_string(stop.gave_up) + " " +
                   std::to_string(stop.service_gone) + " " + std::to_string(stop.told_count) + " " +
                   std::to_string(stop.restart_at.tv_sec));
  line("supervisor_pid", std::to_string(supervisor_pid));
  line("timestamps", std::to_string(timestamps));
  line("report_exits", std::to_string(report_exits));
  line("foreground", std::to_string(foreground));
  line("backoff", std::to_string(backoff.max_delay_secs) + " " + std::to_string(backoff.quick_runs) + " " +
                      std::to_string(backoff.child_began.tv_sec) + " " + std::to_string(backoff.delay_secs));
  line("child_wait_status", std::to_string(child_wait_status));
  return out;
}

// want starts as the initial state, so the descriptors, handles and child
// pid that it leaves alone also say: nothing is opened while the command
// line is read.
void expect_same_state(const run_state &got, const run_state &want) { EXPECT_EQ(describe(got), describe(want)); }

constexpr auto SUPERVISING = run_mode::RUN_SUPERVISING;

TEST(CommandLine, OptionTable) {
  const command_line_case cases[] = {
      {{"daemon", "/usr/bin/prog"}, [](run_state &s) { s.title = "/usr/bin/prog"; }, 1},
      // The title alone asks for no supervisor.
      {{"daemon", "-t", "name", "cmd"}, [](run_state &s) { s.title = "name"; }, 3},
      // Options after the command belong to it.
      {{"daemon", "cmd", "-f", "-r"}, [](run_state &s) { s.title = "cmd"; }, 1},
      {{"daemon", "--", "-cmd"}, [](run_state &s) { s.title = "-cmd"; }, 2},
      {{"daemon", "-cfH", "-u", "nobody", "-M", "u=rw,g=r", "-m", "0", "cmd"},
       [](run_state &s) {
         s.keep_workdir = 0, s.keep_std_fds = 0, s.reopen_on_sighup = true, s.user = "nobody";
         s.output_file_mode = 0640, s.output_mask = 0, s.title = "cmd";
       },
       8},
      {{"daemon", "--change-dir", "--close-fds", "--sighup", "--user=u", "--output-file-mode=0644", "--output-mask",
        "2", "--title=t", "cmd"},
       [](run_state &s) {
         s.keep_workdir = 0, s.keep_std_fds = 0, s.reopen_on_sighup = true, s.user = "u";
         s.output_file_mode = 0644, s.output_mask = 2, s.title = "t";
       },
       9},
      // The restart option never changes the delay, before or after -R.
      {{"daemon", "-R", "5", "-r", "cmd"},
       [](run_state &s) {
         s.run_mode = SUPERVISING, s.restart_enabled = true, s.restart_delay_secs = 5, s.title = "cmd";
       },
       4},
      {{"daemon", "-r", "--restart-delay=0x10", "cmd"},
       [](run_state &s) {
         s.run_mode = SUPERVISING, s.restart_enabled = true, s.restart_delay_secs = 16, s.title = "cmd";
       },
       3},
      {{"daemon", "--restart", "cmd"},
       [](run_state &s) { s.run_mode = SUPERVISING, s.restart_enabled = true, s.title = "cmd"; },
       2},
      // Priority, facility and tag each turn the system log on.
      {{"daemon", "-s", "debug", "cmd"},
       [](run_state &s) { s.run_mode = SUPERVISING, s.send_to_syslog = true, s.syslog_priority = 7, s.title = "cmd"; },
       3},
      {{"daemon", "--syslog-facility=mark", "cmd"},
       [](run_state &s) {
         s.run_mode = SUPERVISING, s.send_to_syslog = true, s.syslog_facility = 192, s.title = "cmd";
       },
       2},
      {{"daemon", "-T", "tag", "cmd"},
       [](run_state &s) { s.run_mode = SUPERVISING, s.send_to_syslog = true, s.syslog_tag = "tag", s.title = "cmd"; },
       3},
      {{"daemon", "--syslog", "--syslog-priority", "err", "-l", "local7", "cmd"},
       [](run_state &s) {
         s.run_mode = SUPERVISING, s.send_to_syslog = true, s.syslog_priority = 3, s.syslog_facility = 184;
         s.title = "cmd";
       },
       6},
      {{"daemon", "-o", "out.log", "cmd", "arg"},
       [](run_state &s) { s.run_mode = SUPERVISING, s.output_file = "out.log", s.title = "cmd"; },
       3},
      {{"daemon", "--child-pidfile=c.pid", "--supervisor-pidfile", "s.pid", "cmd"},
       [](run_state &s) {
         s.run_mode = SUPERVISING, s.child_pidfile = "c.pid", s.supervisor_pidfile = "s.pid", s.title = "cmd";
       },
       4},
      // The stop's bound needs a supervisor to matter but asks for none.
      {{"daemon", "--stop-timeout=3", "cmd"}, [](run_state &s) { s.stop.timeout_secs = 3, s.title = "cmd"; }, 2},
      {{"daemon", "-P", "s.pid", "--stop-timeout", "0", "cmd"},
       [](run_state &s) {
         s.run_mode = SUPERVISING, s.supervisor_pidfile = "s.pid", s.stop.timeout_secs = 0, s.title = "cmd";
       },
       5},
      // Time stamps need a supervisor's relay to matter but ask for none;
      // the back-off asks for restarts, as -r does; the exit reports and the
      // foreground mode are a supervisor's.
      {{"daemon", "--timestamps", "cmd"}, [](run_state &s) { s.timestamps = true, s.title = "cmd"; }, 2},
      {{"daemon", "--restart-max-delay=8", "cmd"},
       [](run_state &s) {
         s.run_mode = SUPERVISING, s.restart_enabled = true, s.backoff.max_delay_secs = 8, s.title = "cmd";
       },
       2},
      {{"daemon", "--report-exits", "--foreground", "cmd"},
       [](run_state &s) { s.run_mode = SUPERVISING, s.report_exits = s.foreground = true, s.title = "cmd"; },
       3},
      // A repeated option replaces the earlier value.
      {{"daemon", "-p", "a", "-p", "b", "-t", "x", "-tyz", "cmd"},
       [](run_state &s) { s.run_mode = SUPERVISING, s.child_pidfile = "b", s.title = "yz"; },
       8},
  };
  for (const command_line_case &c : cases) {
    std::string joined;
    for (const std::string &a : c.argv) joined += a + " ";
    SCOPED_TRACE(joined);
    std::vector<std::string> storage = c.argv;
    std::vector<char *> argv;
    for (std::string &a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    run_state got;
    parse_command_line(&got, static_cast<int>(storage.size()), argv.data());
    run_state want;
    c.expect(want);
    expect_same_state(got, want);
    ASSERT_EQ(got.command_argv, argv.data() + c.command_index);
  }
}

} // namespace
