#!/usr/bin/env python3
"""The output relay end to end: which destinations get the child's lines
(a log socket of the test's own, seen as /dev/log by the program, the output
file, the supervisor's standard output), pieces of long lines and NUL bytes, write failures, and reopening
the output file under log rotation and after the change-dir option."""

import os
import re
import shutil
import signal
import subprocess
import time
import unittest

import support
from support import wait_until
from supervisor import LogSocket, SupervisedCase, read_bytes

LOG_DAEMON, LOG_NOTICE = 24, 5


class DestinationTest(SupervisedCase):
    def run_to_end(self, *args, stdout_path=None):
        """Starts a supervisor for args, waits for its end; gives its stdout."""
        stdout_path = stdout_path or self.path("stdout")
        with open(stdout_path, "wb") as stdout:
            # -P alone turns supervision on without choosing a destination.
            self.start("-P", self.path("spid"), *args, stdout=stdout)
        return self.supervisor_end(), read_bytes(stdout_path)

    def test_destinations(self):
        log = LogSocket(self)
        lines = [b"one\n", b"two\n"]
        child = ["printf", "one\\ntwo\\n"]
        # options, to the log as (priority value, tag), to the file, to stdout
        cases = [
            ([], None, False, True),
            (["-f"], None, False, False),
            (["-o", "out"], None, True, False),
            (["-S"], (LOG_DAEMON + LOG_NOTICE, "daemon"), False, False),
            (["-S", "-o", "out"], (LOG_DAEMON + LOG_NOTICE, "daemon"), True, False),
            (["-T", "web"], (LOG_DAEMON + LOG_NOTICE, "web"), False, False),
            (["-s", "info", "-l", "local3"], (152 + 6, "daemon"), False, False),
            (["-l", "local7", "-s", "err", "-o", "out"], (184 + 3, "daemon"), True, False),
        ]
        for options, to_log, to_file, to_stdout in cases:
            with self.subTest(options=options):
                options = [self.path(o) if o == "out" else o for o in options]
                sup, stdout = self.run_to_end(*options, *child)
                got = log.records(len(lines), sup, 0.3 if to_log is None else 10)
                if to_log:
                    self.assertEqual(got, [(to_log[0], to_log[1], sup, line) for line in lines])
                else:
                    self.assertEqual(got, [])
                self.assertEqual(read_bytes(self.path("out")), b"".join(lines) if to_file else None)
                self.assertEqual(stdout, b"".join(lines) if to_stdout else b"")
                if to_file:
                    os.unlink(self.path("out"))

    def test_pieces(self):
        log = LogSocket(self)
        b4095, a4094 = "head -c 4095 /dev/zero | tr '\\000' b", "head -c 4094 /dev/zero | tr '\\000' a"
        cases = [
            ("a NUL ends the logged text, the file gets every byte",
             "printf 'ab\\000cd\\nef\\n'", [b"ab", b"ef\n"], b"ab\0cd\nef\n"),
            ("4094 bytes and the newline go out whole",
             a4094 + "; echo", [b"a" * 4094 + b"\n"], b"a" * 4094 + b"\n"),
            ("4095 bytes are cut before the newline",
             b4095 + "; echo", [b"b" * 4095, b"\n"], b"b" * 4095 + b"\n"),
            ("an empty line and an unterminated last line",
             "printf 'x\\n\\ny'", [b"x\n", b"\n", b"y"], b"x\n\ny"),
        ]
        for name, script, records, file_bytes in cases:
            with self.subTest(name):
                sup, _ = self.run_to_end("-S", "-o", self.path("out"), "sh", "-c", script)
                got = log.records(len(records), sup)
                self.assertEqual([r[3] for r in got], records)
                self.assertEqual(read_bytes(self.path("out")), file_bytes)
                os.unlink(self.path("out"))

    def test_failed_writes_warn_once_per_line(self):
        # Both lines arrive in one read and one batch; each warns.
        self.run_to_end("-o", "/dev/full", "printf", "a\\nb\\n")
        self.assertEqual(self.stderr_text(), "daemon: write: No space left on device\n" * 2)


class StuckDestinationTest(SupervisedCase):
    """A destination that stops taking lines must not keep SIGTERM out: the
    command and the supervisor end within the stop bound of 2 s, and the
    lines that could not be delivered are counted once on standard error."""

    DROPPED = re.compile(r"\Adaemon: [1-9][0-9]* lines dropped: the destination did not take them in time\n\Z")

    def stop_and_check(self):
        sup = self.supervisor()
        child = self.child()
        time.sleep(0.5)  # the destination is full by now
        started = time.monotonic()
        os.kill(sup, signal.SIGTERM)
        self.assert_supervisor_ends(sup)
        self.assertLess(time.monotonic() - started, 4)
        self.assertIsNone(support.proc_stat(child))
        self.assertRegex(self.stderr_text(), self.DROPPED)
        self.assertFalse(os.path.exists(self.path("spid")))

    def test_standard_output_on_a_pipe_nobody_reads(self):
        reader, writer = os.pipe()
        self.addCleanup(os.close, reader)
        with os.fdopen(writer, "wb") as stdout:
            self.start("-P", self.path("spid"), "-p", self.path("cpid"), "yes", stdout=stdout)
        self.stop_and_check()

    def test_a_log_socket_nobody_reads(self):
        log = LogSocket(self)
        log.stop_reading()
        self.start("-S", "-P", self.path("spid"), "-p", self.path("cpid"), "yes")
        self.stop_and_check()


class ReopenTest(SupervisedCase):
    def test_log_rotation_loses_and_repeats_no_line(self):
        if shutil.which("logrotate") is None:
            self.skipTest("logrotate is not installed")
        out, spid = self.path("out.log"), self.path("spid")
        conf = self.path("rotate.conf")
        with open(conf, "w") as f:
            f.write("%s {\n  rotate 10\n  missingok\n  nocompress\n  postrotate\n"
                    "    kill -HUP $(cat %s)\n  endscript\n}\n" % (out, spid))
        count = 400
        self.start("-H", "-P", spid, "-o", out, "sh", "-c",
                   'i=1; while [ $i -le %d ]; do echo $i; i=$((i+1)); sleep 0.005; done' % count)
        sup = self.supervisor()
        for rotation in range(1, 4):
            wait_until(lambda: os.path.exists(out) and os.path.getsize(out) > 0,
                       what="output before rotation %d" % rotation)
            subprocess.run(["logrotate", "-f", "-s", self.path("state"), conf], check=True, timeout=10)
        self.assert_supervisor_ends(sup)
        numbers = []
        for name in sorted(os.listdir(self.dir)):
            if name.startswith("out.log"):
                numbers += [int(n) for n in read_bytes(self.path(name)).split()]
        self.assertEqual(sorted(numbers), list(range(1, count + 1)))
        self.assertTrue(os.path.getsize(out + ".3") > 0)
        self.assertEqual(self.stderr_text(), "")

    def test_relative_path_after_change_dir_is_reopened_where_the_caller_named_it(self):
        name = "reopen-%d.log" % os.getpid()
        in_root = os.path.join("/", name)
        self.assertFalse(os.path.exists(in_root))
        self.addCleanup(lambda: os.path.exists(in_root) and os.unlink(in_root))
        here, go = self.path(name), self.path("go")
        self.start("-c", "-H", "-P", self.path("spid"), "-o", name, "sh", "-c",
                   'echo before; while [ ! -e "$0" ]; do sleep 0.02; done; echo after', go)
        sup = self.supervisor()
        self.wait_for_bytes(here, b"before\n")
        os.rename(here, here + ".1")
        os.kill(sup, signal.SIGHUP)
        wait_until(lambda: os.path.exists(here) or os.path.exists(in_root), what="the reopened file")
        open(go, "w").close()
        self.assert_supervisor_ends(sup)
        self.assertFalse(os.path.exists(in_root))
        self.assertEqual(read_bytes(here), b"after\n")
        self.assertEqual(self.stderr_text(), "")


if __name__ == "__main__":
    support.main()
