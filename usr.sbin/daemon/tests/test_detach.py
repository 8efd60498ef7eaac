#!/usr/bin/env python3
"""Detaching: the caller returns while the command runs in a new session
without a terminal, with the working directory and standard descriptors that
-c and -f ask for; a command that cannot be executed fails the caller."""

import fcntl
import os
import termios

import support
from support import DaemonCase, pid_then_sleep, proc_stat, read_text

class Detaching(DaemonCase):
    def start_on_terminal(self, args):
        """Runs daemon from a session whose controlling terminal is a pty;
        gives the pid of the detached command."""
        try:
            master, slave = os.openpty()
        except OSError as e:
            self.skipTest("no pseudo-terminal to start from: %s" % e)
        self.addCleanup(os.close, master)

        def take_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        out = open(self.path("stdout"), "w")
        self.addCleanup(out.close)
        result = self.run_daemon(args, stdin=slave, stdout=out, stderr=slave, preexec_fn=take_terminal,
                                 cwd=self.dir)
        os.close(slave)
        self.assertEqual(result.returncode, 0)
        return self.pid_of_command(self.path("pid"), "sleep")

    def test_new_session_without_terminal_and_options(self):
        pid_file = self.path("pid")
        tty = "/dev/pts/"
        cases = [
            # (daemon options, command arguments, cwd, fds 0-2, the command's $0)
            ([], [], self.dir, [tty, self.path("stdout"), tty], "/bin/sh"),
            (["-c"], [], "/", [tty, self.path("stdout"), tty], "/bin/sh"),
            (["-f"], [], self.dir, ["/dev/null"] * 3, "/bin/sh"),
            (["--change-dir", "--close-fds"], [], "/", ["/dev/null"] * 3, "/bin/sh"),
            # Written after the command, -f belongs to the command.
            ([], ["-f"], self.dir, [tty, self.path("stdout"), tty], "-f"),
        ]
        for options, extra, cwd, fds, zero in cases:
            with self.subTest(options=options, extra=extra):
                self.end_processes()  # also after a failed case
                if os.path.exists(pid_file):
                    os.unlink(pid_file)
                pid = self.start_on_terminal(options + pid_then_sleep(pid_file) + extra)
                self.assertEqual(read_text(pid_file).split()[1], zero)
                state, ppid, session, tty_nr = proc_stat(pid)
                # The command is the detached process itself: the leader of
                # the session that detaching created, with no terminal, its
                # parent gone (re-parented to this subreaper).
                self.assertEqual(session, pid)
                self.assertEqual(tty_nr, 0)
                self.assertEqual(ppid, os.getpid())
                self.assertEqual(os.readlink("/proc/%d/cwd" % pid), cwd)
                # Nothing else of daemon's reaches the command.
                self.assert_descriptors(pid, dict(enumerate(fds)))
                self.end_processes()


class ExecFailures(DaemonCase):
    def test_caller_reports_and_ends_with_status_1(self):
        # The caller waits for the exec of the detached process: a command
        # that never ran is the caller's failure, told once.
        not_executable = self.path("data")
        with open(not_executable, "w") as f:
            f.write("#!/bin/sh\n")
        cases = [
            (["no-such-command-here"], "daemon: no-such-command-here: No such file or directory\n"),
            ([self.path("missing")], "daemon: %s: No such file or directory\n" % self.path("missing")),
            ([not_executable], "daemon: %s: Permission denied\n" % not_executable),
            ([self.dir], "daemon: %s: Permission denied\n" % self.dir),
        ]
        for args, message in cases:
            for options in ([], ["-f"]):
                with self.subTest(args=args, options=options):
                    result = self.run_daemon(options + args)
                    self.assertEqual((result.returncode, result.stderr), (1, message))

    def test_failure_before_the_command_is_the_callers(self):
        # The command was never about to run: the caller waits for the
        # detached process and ends with its status and message, which
        # reaches the caller's standard error also with the close-fds option.
        for options in ([], ["-f"]):
            with self.subTest(options=options):
                result = self.run_daemon(options + ["-u", "no-such-user-here", "true"])
                self.assertEqual((result.returncode, result.stderr),
                                 (1, "daemon: unknown user: no-such-user-here\n"))


if __name__ == "__main__":
    support.main()
