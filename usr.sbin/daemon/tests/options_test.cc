// The command line: name tables, argument checks and the option table, each
// as a table of cases.  What ends the process is in test_command_line.py.
#include "daemon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

TEST(SyslogNames, EveryListedNameAndSomeThatAreNot) {
  struct row {
    const char *name;
    int code;
  };
  const row priorities[] = {
      {"alert", 1}, {"crit", 2},  {"debug", 7},  {"emerg", 0}, {"err", 3},     {"error", 3},
      {"info", 6},  {"none", -1}, {"notice", 5}, {"panic", 0}, {"warn", 4},    {"warning", 4},
      {"INFO", -1}, {"inf", -1},  {"infos", -1}, {"", -1},     {"daemon", -1},
  };
  for (const row &r : priorities) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(syslog_priority_code(r.name), r.code);
  }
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
  const row masks[] = {
      {"0", true, 0},  {"1", true, 1},  {"2", true, 2},   {"3", true, 3}, {"3x", true, 3},          {" 2", true, 2},
      {"x", false, 0}, {"4", false, 0}, {"-1", false, 0}, {"", false, 0}, {"4294967297", false, 0},
  };
  for (const row &r : masks) {
    SCOPED_TRACE(r.text);
    int value = -42;
    EXPECT_EQ(parse_output_mask(r.text, &value), r.valid);
    EXPECT_EQ(value, r.valid ? r.value : -42);
  }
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
  for (const row &r : delays) {
    SCOPED_TRACE(r.text);
    int value = -42;
    EXPECT_EQ(parse_restart_delay(r.text, &value), r.valid);
    EXPECT_EQ(value, r.valid ? r.value : -42);
  }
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
  std::vector<std::string> argv;
  std::function<void(run_state &)> expect;
  std::size_t command_index; // where command_argv starts in argv
};

std::string text(const char *s) { return s == nullptr ? "(null)" : s; }

void expect_same_state(const run_state &got, const run_state &want) {
  EXPECT_EQ(text(got.child_pidfile), text(want.child_pidfile));
  EXPECT_EQ(text(got.supervisor_pidfile), text(want.supervisor_pidfile));
  EXPECT_EQ(text(got.output_file), text(want.output_file));
  EXPECT_EQ(text(got.syslog_tag), text(want.syslog_tag));
  EXPECT_EQ(text(got.title), text(want.title));
  EXPECT_EQ(text(got.user), text(want.user));
  EXPECT_EQ(got.run_mode, want.run_mode);
  EXPECT_EQ(got.keep_workdir, want.keep_workdir);
  EXPECT_EQ(got.restart_delay_secs, want.restart_delay_secs);
  EXPECT_EQ(got.output_mask, want.output_mask);
  EXPECT_EQ(got.syslog_priority, want.syslog_priority);
  EXPECT_EQ(got.syslog_facility, want.syslog_facility);
  EXPECT_EQ(got.keep_std_fds, want.keep_std_fds);
  EXPECT_EQ(got.output_file_mode, want.output_file_mode);
  EXPECT_EQ(got.restart_enabled, want.restart_enabled);
  EXPECT_EQ(got.send_to_syslog, want.send_to_syslog);
  EXPECT_EQ(got.reopen_on_sighup, want.reopen_on_sighup);
  // Nothing is opened while the command line is read.
  EXPECT_EQ(got.pipe_fd[0], -1);
  EXPECT_EQ(got.pipe_fd[1], -1);
  EXPECT_EQ(got.event_queue_fd, -1);
  EXPECT_EQ(got.output_file_fd, -1);
  EXPECT_EQ(got.child_pid, 0);
  EXPECT_EQ(got.child_pidfile_handle, nullptr);
  EXPECT_EQ(got.supervisor_pidfile_handle, nullptr);
}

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
