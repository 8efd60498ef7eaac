#!/usr/bin/env python3
"""Restarts that back off (--restart-max-delay) and the report of each end of
the command (--report-exits), end to end: the delays between the starts of
real commands, the supervisor asleep in between, and the report's lines in
the output file, on standard output and in the system log."""

import os
import re
import resource
import signal
import time

import support
from support import wait_until
from supervisor import LogSocket, SupervisedCase, read_bytes, read_pid
from test_relay import stamped

REPORT = re.compile(rb"daemon: sh\[(\d+)\] (.*) after (\d+) s; (restarting in (\d+) s|not restarted)\n")


def reports(data):
    """The (stamp, pid, how, seconds run, delay or None) of every report in
    data, a stamped file."""
    out = []
    for when, text in stamped(data):
        m = REPORT.fullmatch(text)
        if m:
            out.append((when, int(m[1]), m[2].decode(), int(m[3]), int(m[5]) if m[5] else None))
    return out


def voluntary_switches(pid):
    return int(support.proc_status(pid)["voluntary_ctxt_switches"])


class Backoff(SupervisedCase):
    def start_service(self, name, max_delay, script):
        log = self.path(name + ".log")
        self.start("-R", "1", "--restart-max-delay=%d" % max_delay, "--report-exits", "--timestamps", "-o", log,
                   "-P", self.path(name + ".pid"), "sh", "-c", script)
        return self.own(wait_until(lambda: read_pid(self.path(name + ".pid")), what=name + "'s pidfile")), log

    def test_quick_ends_double_the_delay_up_to_the_maximum_and_a_long_run_resets_it(self):
        # Three services at once.  "at once" ends at once, "after 2 s" after
        # two seconds (quick too, with a maximum of 4); "a long third run"
        # ends at once but for its third run, which lasts longer than its
        # maximum of 2 and so starts the count again.
        counter = self.path("runs")
        cases = [
            ("at once", 4, "echo start; exit 1", [1, 2, 4, 4, 4]),
            ("after 2 s", 4, "echo start; sleep 2; exit 1", [1, 2, 4]),
            ("a long third run", 2,
             'n=$(($(cat %s 2>/dev/null || echo 0) + 1)); echo $n > %s; echo start; [ $n = 3 ] && sleep 3; exit 1'
             % (counter, counter), [1, 2, 1, 1, 2]),
        ]
        services = [(name, delays) + self.start_service("s%d" % i, max_delay, script)
                    for i, (name, max_delay, script, delays) in enumerate(cases)]
        asleep_checked = False
        for name, delays, sup, log in services:
            with self.subTest(name):
                def enough():
                    got = reports(read_bytes(log) or b"")
                    return got if len(got) >= len(delays) else None
                if name == "at once":
                    # In the 4 s wait after the third end the supervisor sleeps:
                    # not one wake-up (its timer is one-shot, for the end of the wait).
                    third = wait_until(lambda: len(reports(read_bytes(log) or b"")) >= 3 or None, 20,
                                       what="the third end")
                    self.assertTrue(third)
                    before = voluntary_switches(sup)
                    time.sleep(2.5)
                    if len(reports(read_bytes(log))) == 3:  # still in that wait
                        self.assertEqual(voluntary_switches(sup), before)
                        asleep_checked = True
                got = wait_until(enough, 40, what="%d ends of %s" % (len(delays), name))[:len(delays)]
                self.assertEqual([r[4] for r in got], delays)
                self.assertEqual({r[2] for r in got}, {"exited with status 1"})
                starts = [when for when, text in stamped(read_bytes(log)) if text == b"start\n"]
                # Each start follows the end before it by the delay that the
                # end's report gave.
                for (ended, _, _, _, delay), started in zip(got, starts[1:]):
                    self.assertGreaterEqual(started - ended, delay - 0.05)
                    self.assertLess(started - ended, delay + 1.5)
        self.assertTrue(asleep_checked, "the 4 s wait was never watched")


class ExitReport(SupervisedCase):
    def run_service(self, *options, script):
        """A supervisor for sh -c script with the report on; waits for its end;
        gives its pid and its standard output."""
        with open(self.path("stdout"), "wb") as stdout:
            self.start("--report-exits", "-P", self.path("spid"), *options, "sh", "-c", script, stdout=stdout)
        return self.supervisor_end(), read_bytes(self.path("stdout"))

    def test_the_report_of_each_end(self):
        # (what, the script (which prints its pid first), its report after "sh[PID] ")
        cases = [
            ("an exit status", "exit 3", "exited with status 3 after 0 s; not restarted"),
            ("a signal", "kill -KILL $$", "killed by signal 9 after 0 s; not restarted"),
            ("a core dump", "ulimit -c unlimited; kill -SEGV $$", "killed by signal 11 (core dumped) after 0 s; "
                                                                   "not restarted"),
            # The command's last line was not ended: the report is a line of its own.
            ("an unterminated last line", "printf partial; exit 0", "exited with status 0 after 0 s; not restarted"),
        ]
        cores = resource.getrlimit(resource.RLIMIT_CORE)[1] != 0
        for what, script, report in cases:
            if "core" in what and not cores:
                continue  # no core can be dumped under this hard limit
            for destination in ("file", "stdout"):
                with self.subTest(what, destination=destination):
                    out = self.path("out")
                    options = ["-o", out] if destination == "file" else []
                    # The core goes to the test's directory ("core" patterns).
                    _, stdout = self.run_service(*options, script="echo $$; " + script)
                    data = read_bytes(out) if destination == "file" else stdout
                    lines = data.split(b"\n")
                    pid = int(lines[0])
                    tail = b"partial\n" if "partial" in script else b""
                    self.assertEqual(data, b"%d\n%sdaemon: sh[%d] %s\n" % (pid, tail, pid, report.encode()))
                    if destination == "file":
                        os.unlink(out)
                    for name in os.listdir(self.dir):
                        if name.startswith("core"):
                            os.unlink(self.path(name))

    def test_a_restart_gives_its_delay_and_a_stop_that_kills_says_so(self):
        # The command ignores SIGTERM: the stop's SIGKILL comes after 1 s.
        out = self.path("out")
        self.start("--report-exits", "--stop-timeout=1", "-R", "2", "-o", out, "-P", self.path("spid"),
                   "-p", self.path("cpid"), "sh", "-c",
                   "trap '' TERM; echo $$; [ -e once ] && exec sleep 30; touch once; exit 4", cwd=self.dir)
        sup = self.supervisor()
        self.wait_for_bytes(out, b"restarting in 2 s\n")
        first = int(read_bytes(out).split(b"\n")[0])
        second = wait_until(lambda: read_pid(self.path("cpid")) not in (None, first) and read_pid(self.path("cpid")),
                            what="the second child")
        self.own(second)
        wait_until(lambda: read_bytes(out).count(b"\n") >= 3, what="the second child's line")
        os.kill(sup, signal.SIGTERM)
        self.assert_supervisor_ends(sup)
        self.assertRegex(read_bytes(out), re.escape(
            b"%d\ndaemon: sh[%d] exited with status 4 after 0 s; restarting in 2 s\n"
            b"%d\ndaemon: stop timed out after 1 s; sending SIGKILL to what is left of the service\n"
            b"daemon: sh[%d] killed by signal 9 after " % (first, first, second, second)) + rb"[12] s; not restarted\n\Z")

    def test_a_log_record_names_the_supervisor(self):
        log = LogSocket(self)
        sup, _ = self.run_service("-S", script="echo $$; exit 2")
        got = log.records(2, sup)
        pid = int(got[0][3])
        self.assertEqual([(r[2], r[3]) for r in got],
                         [(sup, b"%d\n" % pid), (sup, b"daemon: sh[%d] exited with status 2 after 0 s; not restarted\n"
                                                 % pid)])


if __name__ == "__main__":
    support.main()
