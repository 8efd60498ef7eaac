#!/usr/bin/env python3
"""The command line as the caller sees it: usage text, refused arguments with
their messages and statuses, and nothing left behind by a refused start."""

import os

import support
from support import DaemonCase

USAGE = (
    "usage: daemon [-cfHrS] [-p child_pidfile] [-P supervisor_pidfile]\n"
    "              [-u user] [-o output_file] [-M output_file_mode] [-t title]\n"
    "              [-l syslog_facility] [-s syslog_priority]\n"
    "              [-T syslog_tag] [-m output_mask] [-R restart_delay_secs]\n"
    "command arguments ...\n"
    "  --change-dir         -c         Change the current working directory to root\n"
    "  --close-fds          -f         Set stdin, stdout, stderr to /dev/null\n"
    "  --sighup             -H         Close and re-open output file on SIGHUP\n"
    "  --syslog             -S         Send output to syslog\n"
    "  --output-file        -o <file>  Append output of the child process to file\n"
    "  --output-file-mode   -M <mode>  Output file mode of the child process\n"
    "  --output-mask        -m <mask>  What to send to syslog/file\n"
    "                                  1=stdout, 2=stderr, 3=both\n"
    "  --child-pidfile      -p <file>  Write PID of the child process to file\n"
    "  --supervisor-pidfile -P <file>  Write PID of the supervisor process to file\n"
    "  --restart            -r         Restart child if it terminates (1 sec delay)\n"
    "  --restart-delay      -R <N>     Restart child if it terminates after N sec\n"
    "  --title              -t <title> Set the title of the supervisor process\n"
    "  --user               -u <user>  Drop privileges, run as given user\n"
    "  --syslog-priority    -s <prio>  Set syslog priority\n"
    "  --syslog-facility    -l <flty>  Set syslog facility\n"
    "  --syslog-tag         -T <tag>   Set syslog tag\n"
    "  --help               -h         Show this help\n"
    "  --stop-timeout=<N>              Kill what is left of the service N sec after a stop\n"
    "  --timestamps                    Start each line of the file or stdout with its UTC time\n"
    "  --restart-max-delay=<N>         Double the delay after quick ends, up to N sec\n"
    "  --report-exits                  Report each end of the child and what follows\n"
    "  --foreground                    Supervise in the caller: no detach; end as the child\n"
)


class UsageText(DaemonCase):
    def test_usage(self):
        cases = [
            (["-h"], 0),
            (["--help"], 0),
            (["-h", "cmd"], 0),
            ([], 1),
            (["-c", "-f"], 1),
            (["-r", "--"], 1),
        ]
        for args, status in cases:
            with self.subTest(args=args):
                result = self.run_daemon(args)
                self.assertEqual(result.returncode, status)
                self.assertEqual(result.stderr, USAGE)
                self.assertEqual(result.stdout, "")

    def test_parser_diagnostic_then_usage(self):
        for args in (["-x", "cmd"], ["--no-such", "cmd"], ["-p"], ["--title"], ["--restart=1", "cmd"],
                     ["--stop-timeout"]):
            with self.subTest(args=args):
                result = self.run_daemon(args)
                self.assertEqual(result.returncode, 1)
                self.assertTrue(result.stderr.endswith(USAGE), result.stderr)
                self.assertNotEqual(result.stderr, USAGE)  # the parser said something first


class RefusedArguments(DaemonCase):
    def test_messages_and_statuses(self):
        cases = [
            (["-s", "INFO"], 4, "unrecognized syslog priority"),
            (["--syslog-priority=warnings"], 4, "unrecognized syslog priority"),
            # "none" is a level of the log's configuration, not of a record:
            # sent, it would read as the next facility's emergency.
            (["-s", "none"], 4, "unrecognized syslog priority"),
            (["-l", "local8"], 5, "unrecognized syslog facility"),
            (["--syslog-facility", "Daemon"], 5, "unrecognized syslog facility"),
            (["-M", "bogus"], 6, "unrecognized output file mode: bogus"),
            (["-M", "0999"], 6, "unrecognized output file mode: 0999"),
            (["-m", "x"], 6, "unrecognized listening mask"),
            (["-m", "4"], 6, "unrecognized listening mask"),
            (["-m", "-1"], 6, "unrecognized listening mask"),
            (["-R", "0"], 6, "invalid restart delay"),
            (["-R", "-5"], 6, "invalid restart delay"),
            (["--restart-delay=s5"], 6, "invalid restart delay"),
            (["--stop-timeout=2s"], 6, "invalid stop timeout"),
            (["--stop-timeout", "-1"], 6, "invalid stop timeout"),
            (["--restart-max-delay=0"], 6, "invalid restart maximum delay"),
            (["--restart-max-delay", "8s"], 6, "invalid restart maximum delay"),
            # Left to right: the first invalid option decides.
            (["-m", "9", "-s", "INFO"], 6, "unrecognized listening mask"),
            (["-s", "INFO", "-m", "9"], 4, "unrecognized syslog priority"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                result = self.run_daemon(args + ["cmd"])
                self.assertEqual(result.returncode, status)
                self.assertEqual(result.stderr, "daemon: %s\n" % message)

    def test_nothing_is_opened_before_the_arguments_are_checked(self):
        out, child, supervisor = self.path("out"), self.path("child.pid"), self.path("super.pid")
        result = self.run_daemon(["-o", out, "-p", child, "-P", supervisor, "-R", "0", "true"])
        self.assertEqual(result.returncode, 6)
        self.assertEqual(os.listdir(self.dir), [])


if __name__ == "__main__":
    support.main()
