#!/usr/bin/env python3
"""The output relay end to end: which destinations get the child's lines
(a datagram or stream log socket of the test's own, seen as /dev/log by the
program, the output file, the supervisor's standard output), pieces of long
lines and NUL bytes, write failures and the file size limit, destinations
and a standard error that stop taking output (pipes, terminals, sockets,
FIFOs) against the stop's bound, and reopening the output file under log
rotation and after the change-dir option."""

import fcntl
import os
import pty
import re
import resource
import shutil
import signal
import socket
import subprocess
import termios
import threading
import time
import unittest

import support
from support import wait_until
from supervisor import LogSocket, SupervisedCase, read_bytes

LOG_DAEMON, LOG_NOTICE = 24, 5


class RelayCase(SupervisedCase):
    def run_to_end(self, *args, stdout_path=None):
        """Starts a supervisor for args, waits for its end; gives its stdout."""
        stdout_path = stdout_path or self.path("stdout")
        with open(stdout_path, "wb") as stdout:
            # -P alone turns supervision on without choosing a destination.
            self.start("-P", self.path("spid"), *args, stdout=stdout)
        return self.supervisor_end(), read_bytes(stdout_path)


class Destination(RelayCase):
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

    def test_a_stream_log_socket_gets_every_record(self):
        # A log daemon may listen on a stream socket: records then go over
        # one connection, each ended by a NUL byte as glibc's syslog ends them.
        log = LogSocket(self, socket.SOCK_STREAM)
        lines = [b"one\n", b"\n", b"two"]
        sup, _ = self.run_to_end("-S", "-T", "web", "printf", "one\\n\\ntwo")
        self.assertEqual(log.records(len(lines), sup), [(LOG_DAEMON + LOG_NOTICE, "web", sup, line) for line in lines])

    def test_pieces(self):
        log = LogSocket(self)
        b4095, a4094 = "head -c 4095 /dev/zero | tr '\\000' b", "head -c 4094 /dev/zero | tr '\\000' a"
        c8190 = "head -c 8190 /dev/zero | tr '\\000' c"
        # Every case ends with the line "end": the records before it are all
        # that the case gave, none added.
        cases = [
            ("a NUL ends the logged text, the file gets every byte",
             "printf 'ab\\000cd\\nef\\n'", [b"ab", b"ef\n"], b"ab\0cd\nef\n"),
            ("4094 bytes and the newline go out whole",
             a4094 + "; echo", [b"a" * 4094 + b"\n"], b"a" * 4094 + b"\n"),
            # The newline after a cut line is no record of its own.
            ("4095 bytes are cut before the newline, which adds no record",
             b4095 + "; echo", [b"b" * 4095], b"b" * 4095 + b"\n"),
            ("8190 bytes are two pieces and no empty record",
             c8190 + "; echo", [b"c" * 4095, b"c" * 4095], b"c" * 8190 + b"\n"),
            ("an empty line after a cut one is a record",
             b4095 + "; echo; echo", [b"b" * 4095, b"\n"], b"b" * 4095 + b"\n\n"),
            # (Without "end", which would complete the last line.)
            ("an empty line and an unterminated last line",
             "printf 'x\\n\\ny'", [b"x\n", b"\n", b"y"], b"x\n\ny"),
        ]
        for name, script, records, file_bytes in cases:
            with self.subTest(name):
                end = [b"end\n"] if file_bytes.endswith(b"\n") else []
                if end:
                    script += "; echo end"
                sup, _ = self.run_to_end("-S", "-o", self.path("out"), "sh", "-c", script)
                got = log.records(len(records) + len(end), sup)
                self.assertEqual([r[3] for r in got], records + end)
                self.assertEqual(read_bytes(self.path("out")), file_bytes + b"".join(end))
                os.unlink(self.path("out"))

    def test_failed_writes_warn_once_per_line(self):
        # Both lines arrive in one read and one batch; each warns.
        self.run_to_end("-o", "/dev/full", "printf", "a\\nb\\n")
        self.assertEqual(self.stderr_text(), "daemon: write: No space left on device\n" * 2)


STAMP = re.compile(rb"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{6})Z ")


def stamped(data):
    """The lines of data (bytes) as (seconds since the epoch, text) pairs;
    fails the test on a line that does not start with a stamp."""
    out = []
    for line in data.splitlines(keepends=True):
        m = STAMP.match(line)
        assert m, line[:80]
        y, mo, d, h, mi, sec, us = (int(g) for g in m.groups())
        when = time.mktime((y, mo, d, h, mi, sec, 0, 0, 0)) - time.timezone + us / 1e6
        out.append((when, line[m.end():]))
    return out


class Timestamp(RelayCase):
    """--timestamps: every line to the output file or standard output starts
    with the UTC time its first byte was read; log records are left alone."""

    def test_each_destination(self):
        log = LogSocket(self)
        # options; whether the file, standard output, the log get the lines
        cases = [(["-o", "out"], True, False, False), ([], False, True, False), (["-S"], False, False, True),
                 (["-S", "-o", "out"], True, False, True)]
        for options, to_file, to_stdout, to_log in cases:
            with self.subTest(options=options):
                options = [self.path(o) if o == "out" else o for o in options]
                before = time.time()
                sup, stdout = self.run_to_end("--timestamps", *options, "printf", "one\\n\\ntwo")
                after = time.time()
                for gets, data in ((to_file, read_bytes(self.path("out"))), (to_stdout, stdout)):
                    if not gets:
                        self.assertIn(data, (None, b""))
                        continue
                    lines = stamped(data)
                    self.assertEqual([text for _, text in lines], [b"one\n", b"\n", b"two"])
                    for when, _ in lines:
                        self.assertTrue(before - 0.001 <= when <= after + 0.001, (before, when, after))
                got = log.records(3, sup, 10 if to_log else 0.3)
                self.assertEqual([r[3] for r in got], [b"one\n", b"\n", b"two"] if to_log else [])
                if to_file:
                    os.unlink(self.path("out"))

    def test_a_line_has_the_time_of_its_first_byte_and_one_stamp(self):
        # The first line comes in two writes 0.3 s apart; the long one is
        # relayed in pieces but stays one line of the file with one stamp.
        script = "printf a; sleep 0.3; echo b; echo c; head -c 9000 /dev/zero | tr '\\000' x; echo; printf last"
        for options in (["-o", self.path("out")], []):
            with self.subTest(options=options):
                _, stdout = self.run_to_end("--timestamps", *options, "sh", "-c", script)
                lines = stamped(read_bytes(self.path("out")) if options else stdout)
                self.assertEqual([text for _, text in lines], [b"ab\n", b"c\n", b"x" * 9000 + b"\n", b"last"])
                self.assertGreaterEqual(lines[1][0] - lines[0][0], 0.25)
                if options:
                    os.unlink(self.path("out"))


class StuckDestination(SupervisedCase):
    """A destination that stops taking lines must not keep SIGTERM out: the
    command and the supervisor end within the stop bound of 2 s, and the
    lines that could not be delivered are counted once on standard error."""

    DROPPED = re.compile(r"\Adaemon: [1-9][0-9]* lines dropped: the destination did not take them in time\n\Z")

    def stop_and_check(self):
        sup = self.supervisor()
        child = self.child()
        # The command, which writes without pause, waits for room in the
        # pipe, and the supervisor sleeps in its wait: it waits for room at
        # the full destination.
        wait_until(lambda: "pipe_write" in (support.read_text("/proc/%d/wchan" % child) or ""),
                   what="the command to fill the pipe")
        self.assertTrue(self.runs_on(sup))
        started = time.monotonic()
        os.kill(sup, signal.SIGTERM)
        self.assert_supervisor_ends(sup)
        self.assertLess(time.monotonic() - started, 4)
        self.assertIsNone(support.proc_stat(child))
        self.assertRegex(self.stderr_text(), self.DROPPED)
        self.assertFalse(os.path.exists(self.path("spid")))

    def test_standard_output_on_a_pipe_nobody_reads(self):
        # Also run by an account that cannot open the caller's pipe anew
        # (a caller that switched users after making it): no twin of its own.
        for account in (None, 65534):
            with self.subTest(account=account):
                self.end_orphans()
                if account is not None:
                    support.require_root(self)
                    os.chmod(self.dir, 0o777)
                reader, writer = os.pipe()
                self.addCleanup(os.close, reader)
                with os.fdopen(writer, "wb") as stdout:
                    self.start("-P", self.path("spid"), "-p", self.path("cpid"), "yes", stdout=stdout,
                               preexec=account and (lambda: (os.setgid(account), os.setuid(account))))
                self.stop_and_check()
                os.unlink(self.path("stderr"))

    def test_a_log_socket_nobody_reads(self):
        for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
            with self.subTest(kind=kind):
                self.end_orphans()
                log = LogSocket(self, kind)
                log.stop_reading()
                self.start("-S", "-P", self.path("spid"), "-p", self.path("cpid"), "yes")
                self.stop_and_check()
                os.unlink(self.path("stderr"))

    def test_a_terminal_that_stops_taking_output(self):
        # A terminal whose master is never read, or one whose output was
        # stopped (Ctrl-S) while its master is read, takes no more output,
        # as a full pipe does.
        for stopped in (False, True):
            with self.subTest(stopped=stopped):
                self.end_orphans()
                master, slave = pty.openpty()
                self.addCleanup(os.close, master)
                if stopped:
                    termios.tcflow(slave, termios.TCOOFF)
                    reading = threading.Event()
                    def read_master():
                        while not reading.is_set():
                            try:
                                if not os.read(master, 65536):
                                    return
                            except OSError:
                                return
                    reader = threading.Thread(target=read_master, daemon=True)
                    reader.start()
                    self.addCleanup(reading.set)
                with os.fdopen(slave, "wb") as stdout:
                    self.start("-P", self.path("spid"), "-p", self.path("cpid"), "yes", stdout=stdout)
                self.stop_and_check()
                os.unlink(self.path("stderr"))

    def test_own_warnings_to_a_pipe_nobody_reads(self):
        # Every piece that the output file refuses warns; once the caller's
        # standard error, a pipe nobody reads, is full, the warnings are
        # dropped rather than waited for.
        reader, writer = os.pipe()
        self.addCleanup(os.close, reader)
        with os.fdopen(writer, "wb") as stderr:
            done = self.run_daemon(["-P", self.path("spid"), "-p", self.path("cpid"), "-o", "/dev/full", "yes"],
                                   stdout=subprocess.DEVNULL, stderr=stderr)
        self.assertEqual(done.returncode, 0)
        sup, child = self.supervisor(), self.child()
        wait_until(lambda: fcntl.ioctl(reader, termios.FIONREAD, b"\0" * 4) != b"\0" * 4,
                   what="the first warning")
        started = time.monotonic()
        os.kill(sup, signal.SIGTERM)
        self.assert_supervisor_ends(sup)
        self.assertLess(time.monotonic() - started, 4)
        self.assertIsNone(support.proc_stat(child))
        self.assertTrue(os.read(reader, 64).startswith(b"daemon: write: No space left on device\n"))

    def test_a_fifo_output_file_after_two_reopens(self):
        # The second reopen's descriptor takes the number of the first
        # file; the new file must not inherit what the relay knew of the old.
        fifo, go = self.path("fifo"), self.path("go")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # never read
        self.addCleanup(os.close, reader)
        self.start("-H", "-P", self.path("spid"), "-p", self.path("cpid"), "-o", fifo, "sh", "-c",
                   'echo before; while [ ! -e "$0" ]; do sleep 0.02; done; exec yes', go)
        sup = self.supervisor()
        held = lambda: int.from_bytes(fcntl.ioctl(reader, termios.FIONREAD, b"\0" * 4), "little")
        wait_until(lambda: held() == len(b"before\n"), what="the first line in the FIFO")

        def fifo_descriptor():
            for fd in os.listdir("/proc/%d/fd" % sup):
                try:
                    if os.path.samefile("/proc/%d/fd/%s" % (sup, fd), fifo):
                        return int(fd)
                except OSError:
                    pass  # closed meanwhile
            return None
        for _ in range(2):
            before = fifo_descriptor()
            os.kill(sup, signal.SIGHUP)
            wait_until(lambda: fifo_descriptor() not in (None, before), what="the reopened FIFO")
        open(go, "w").close()
        self.stop_and_check()


class FileSizeLimit(SupervisedCase):
    def test_the_file_size_limit_is_a_write_failure(self):
        # Past the limit each piece fails with EFBIG and warns; the
        # supervisor lives on and ends in order on SIGTERM.
        limit = 16384
        out = self.path("out.log")
        err = open(self.path("stderr"), "ab")
        self.addCleanup(err.close)
        done = self.run_daemon(["-P", self.path("spid"), "-p", self.path("cpid"), "-o", out, "sh", "-c",
                                "seq 5000; echo done >&2; exec sleep 30"],
                               stdout=subprocess.DEVNULL, stderr=err,
                               preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
        self.assertEqual(done.returncode, 0)
        sup, child = self.supervisor(), self.child()
        wait_until(lambda: support.read_text("/proc/%d/comm" % child) == "sleep\n", what="the command's sleep")
        self.wait_for_bytes(self.path("stderr"), b"daemon: write: File too large\n")
        self.assertEqual(os.path.getsize(out), limit)
        os.kill(sup, signal.SIGTERM)
        self.assert_supervisor_ends(sup)
        self.assertFalse(os.path.exists(self.path("spid")))
        self.assertFalse(os.path.exists(self.path("cpid")))
        # The limit holds for standard error, a file here, too: its last
        # report may be cut short.
        complete = self.stderr_text().split("\n")[:-1]
        self.assertEqual(set(complete), {"daemon: write: File too large"})


class Reopen(SupervisedCase):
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

    def test_another_accounts_link_at_the_output_path_is_not_followed(self):
        # The service's account may write the log directory, and the
        # supervisor appends as root: a link that account puts in place of
        # the file must not lead the lines into a file of its choice, at the
        # start or at a reopen.  Root's own links are followed as before.
        support.require_root(self)
        logs, victim, go = self.path("logs"), self.path("victim"), self.path("go")
        os.mkdir(logs)
        os.chown(logs, 65534, 65534)
        out = os.path.join(logs, "out.log")
        with open(victim, "w") as f:
            f.write("precious\n")

        def planted_link():
            os.symlink(victim, out)
            os.lchown(out, 65534, 65534)

        planted_link()
        refused = self.run_daemon(["-P", self.path("spid"), "-o", out, "true"])
        self.assertEqual((refused.returncode, refused.stderr), (7, "daemon: open: %s: Permission denied\n" % out))
        os.unlink(out)
        self.start("-H", "-P", self.path("spid"), "-o", out, "sh", "-c",
                   'echo before; while [ ! -e "$0" ]; do sleep 0.02; done; echo after', go)
        sup = self.supervisor()
        self.wait_for_bytes(out, b"before\n")
        os.rename(out, out + ".1")
        planted_link()
        os.kill(sup, signal.SIGHUP)
        wait_until(lambda: self.stderr_text() == "daemon: open: %s: Permission denied\n" % out, what="the warning")
        open(go, "w").close()
        self.assert_supervisor_ends(sup)
        self.assertEqual(read_bytes(victim), b"precious\n")
        self.assertEqual(read_bytes(out + ".1"), b"before\nafter\n")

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
