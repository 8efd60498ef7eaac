#!/usr/bin/env python3
"""--foreground: the calling process is the supervisor (no fork, no new
session, the terminal kept) and ends as the service ended; as process 1 of a
PID namespace it collects every orphan and stops on SIGTERM, SIGINT and
SIGQUIT.  Without the option, process 1 of a namespace refuses to detach."""

import os
import pty
import shutil
import signal
import subprocess
import time

import support
from support import wait_until
from supervisor import SupervisedCase, read_bytes, read_pid


class Foreground(SupervisedCase):
    def run_in_front(self, *args, signal_after_start=None):
        """Runs daemon --foreground with args to its end; with
        signal_after_start, sends that signal to it once its pidfile names it.
        Gives its status and standard output."""
        proc = subprocess.Popen([support.DAEMON, "--foreground", "-P", self.path("spid"), *args],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        if signal_after_start is not None:
            # The caller itself is the supervisor: the pidfile names it.
            self.assertEqual(wait_until(lambda: read_pid(self.path("spid")), what="the pidfile"), proc.pid)
            self.assertTrue(self.runs_on(proc.pid))
            os.kill(proc.pid, signal_after_start)
        out, err = proc.communicate(timeout=support.WAIT_SECONDS)
        return proc.returncode, out, err

    def test_it_ends_as_the_service_ended(self):
        cases = [
            ("the command's status", ["sh", "-c", "echo out; exit 7"], None, 7, b"out\n"),
            ("128 and the signal that ended the command", ["sh", "-c", "kill -USR1 $$"], None, 128 + 10, b""),
            ("a stop asked for with SIGTERM", ["-r", "sleep", "30"], signal.SIGTERM, 0, b""),
            ("a stop asked for with SIGINT", ["sleep", "30"], signal.SIGINT, 0, b""),
            ("a command that cannot be executed", ["/nonexistent/cmd"], None, 1,
             b"daemon: /nonexistent/cmd: No such file or directory\n"),
        ]
        for what, args, sig, status, out in cases:
            with self.subTest(what):
                got, stdout, stderr = self.run_in_front(*args, signal_after_start=sig)
                self.assertEqual((got, stdout, stderr), (status, out, b""))
                self.assertFalse(os.path.exists(self.path("spid")))

    def test_a_stop_asked_for_during_the_start_up_is_kept(self):
        # A service manager knows the supervisor's pid from its exec on: a
        # SIGTERM or SIGINT while the start-up opens the pidfile (held there
        # for a second by strace) stops the service once it runs.
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig.name):
                proc = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=flock",
                                         "-e", "inject=flock:delay_enter=1000000:when=1", support.DAEMON,
                                         "--foreground", "-P", self.path("spid"), "-p", self.path("cpid"),
                                         "sleep", "30"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=self.UNTRACED_LEAKS)
                self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
                # The first pidfile exists, empty, while its lock is held back.
                wait_until(lambda: os.path.exists(self.path("cpid")) or None, what="the pidfile")
                supervisor = wait_until(lambda: support.children_of(proc.pid), what="daemon under strace")[0]
                os.kill(supervisor, sig)
                out, err = proc.communicate(timeout=support.WAIT_SECONDS)
                self.assertEqual((proc.returncode, out, err), (0, b"", b""))
                self.assertEqual(os.listdir(self.dir), [])

    def test_a_failed_start_ends_it_as_it_ends_the_caller(self):
        holder = subprocess.Popen(["flock", self.path("spid"), "sleep", "30"])
        self.addCleanup(lambda: (holder.kill(), holder.wait()))
        wait_until(lambda: os.path.exists(self.path("spid")) or None, what="the held pidfile")
        with open(self.path("spid"), "w") as f:
            f.write("%d\n" % holder.pid)
        time.sleep(0.2)  # flock has taken the lock once it runs sleep
        got, stdout, stderr = self.run_in_front("sleep", "30")
        self.assertEqual((got, stderr), (3, b"daemon: process already running, pid: %d\n" % holder.pid))

    def test_no_fork_no_session_and_the_terminal_stays(self):
        # The supervisor runs on a terminal of its own: Ctrl-C there stops the
        # service, as SIGINT does.
        pid, master = pty.fork()
        if pid == 0:
            os.execv(support.DAEMON, [support.DAEMON, "--foreground", "-P", self.path("spid"), "-p", self.path("cpid"),
                                      "-o", self.path("out"), "sh", "-c", "echo started; exec sleep 30"])
        self.addCleanup(os.close, master)
        self.own(pid)
        self.assertEqual(wait_until(lambda: read_pid(self.path("spid")), what="the pidfile"), pid)
        self.wait_for_bytes(self.path("out"), b"started\n")
        child = self.own(read_pid(self.path("cpid")))
        _, _, session, tty = support.proc_stat(pid)
        # Its own session (the terminal's, which pty.fork made) and the
        # terminal as its controlling one: nothing detached.
        self.assertEqual((session, tty != 0), (pid, True))
        self.assertTrue(self.runs_on(pid))
        os.write(master, b"\x03")
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        stat = support.proc_stat(child)
        self.assertTrue(stat is None or stat[0] in ("Z", "X"), stat)


class Namespace(SupervisedCase):
    def setUp(self):
        super().setUp()
        if shutil.which("unshare") is None:
            self.skipTest("unshare is not installed")
        probe = subprocess.run(["unshare", "-fp", "--mount-proc", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no PID namespace of our own: %s" % probe.stderr.decode().strip())

    def in_namespace(self, *args):
        return subprocess.run(["unshare", "-fp", "--mount-proc", support.DAEMON, *args], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=support.WAIT_SECONDS)

    def test_process_1_collects_orphans_and_stops_on_request(self):
        # The orphans of a double fork come to process 1, which collects them
        # (ps of the namespace then shows no zombie); a stop request from
        # inside the namespace reaches it.
        # (Zombies are looked for until none is left, for at most 5 s, so that
        # a busy machine's slow collection is no failure.)
        script = ("(sleep 0.1 &); (sleep 0.1 &); sleep 0.6; i=0; "
                  "while [ $i -lt 50 ] && ps -e -o stat= | grep -q Z; do sleep 0.1; i=$((i + 1)); done; "
                  "ps -e -o stat= | grep -c Z; kill -%s 1; sleep 30")
        for sig in ("TERM", "INT", "QUIT"):
            with self.subTest(sig):
                done = self.in_namespace("--foreground", "sh", "-c", script % sig)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"0\n", b""))

    def test_without_the_option_process_1_refuses_to_detach(self):
        done = self.in_namespace("-P", self.path("spid"), "-o", self.path("out"), "sleep", "1")
        self.assertEqual((done.returncode, done.stderr),
                         (1, b"daemon: process 1 of a PID namespace cannot detach: its end would end the service "
                             b"(use --foreground)\n"))
        self.assertEqual(os.listdir(self.dir), [])


if __name__ == "__main__":
    support.main()
