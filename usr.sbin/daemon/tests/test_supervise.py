#!/usr/bin/env python3
"""Supervision with real processes and signals: SIGTERM while the child runs
and during the restart wait, a child that ignores SIGTERM or is stopped,
restarts after the delay, the child pidfile between cycles, children that
keep the pipe busy, open or closed, and a service whose worker outlives the
command: the child pidfile names no dead process, a stop reaches the worker."""

import os
import shutil
import signal
import subprocess
import time

import support
from support import proc_stat, proc_status, wait_until
from supervisor import SupervisedCase, cpu_ticks, full_pipe, own_children, read_bytes, read_pid

# A child that says it is up and then runs until it is stopped.
RUN_ON = "echo up; while :; do sleep 0.05; done"


class Sigterm(SupervisedCase):
    def test_sigterm_stops_the_child_and_ends_without_restart(self):
        self.start("-r", "-P", self.path("spid"), "-p", self.path("cpid"), "-o", self.path("out"),
                   "sh", "-c", 'trap "echo stopping; exit 0" TERM; ' + RUN_ON)
        sup = self.supervisor()
        self.child()
        self.wait_for_bytes(self.path("out"), b"up\n")
        os.kill(sup, signal.SIGTERM)
        self.assert_supervisor_ends(sup)
        # The child's last words were relayed; no second child was started.
        self.assertEqual(read_bytes(self.path("out")), b"up\nstopping\n")
        self.assertFalse(os.path.exists(self.path("spid")))
        self.assertFalse(os.path.exists(self.path("cpid")))

    def test_child_ignoring_sigterm_keeps_the_supervisor_waiting(self):
        self.start("-P", self.path("spid"), "-p", self.path("cpid"), "-o", self.path("out"),
                   "sh", "-c", 'trap "" TERM; ' + RUN_ON)
        sup = self.supervisor()
        child = self.child()
        self.wait_for_bytes(self.path("out"), b"up\n")
        os.kill(sup, signal.SIGTERM)
        self.assertTrue(self.runs_on(sup))
        os.kill(sup, signal.SIGTERM)  # ignored while stopping
        self.assertTrue(self.runs_on(sup))
        self.assertNotIn(proc_stat(child)[0], ("Z", "X"))
        os.kill(child, signal.SIGKILL)
        self.assert_supervisor_ends(sup)

    def test_sigterm_ends_a_stopped_child(self):
        # A stopped process keeps SIGTERM pending until it is continued.
        self.start("-R", "1", "-P", self.path("spid"), "-p", self.path("cpid"), "sleep", "30")
        sup = self.supervisor()
        child = self.child()
        os.kill(child, signal.SIGSTOP)
        wait_until(lambda: proc_stat(child)[0] == "T", what="the child to stop")
        os.kill(sup, signal.SIGTERM)
        self.assert_supervisor_ends(sup)
        self.assertFalse(os.path.exists(self.path("spid")))

    def test_an_interrupted_read_of_a_signal_is_read_again(self):
        self.start("-P", self.path("spid"), "-p", self.path("cpid"), "-o", self.path("out"), "sh", "-c", RUN_ON,
                   env=self.UNTRACED_LEAKS)
        sup = self.supervisor()
        self.child()
        self.wait_for_bytes(self.path("out"), b"up\n")
        # The first read the supervisor makes after the attach fails with EINTR.
        tracer = self.trace(sup, "-e", "trace=read", "-e", "inject=read:error=EINTR:when=1")
        os.kill(sup, signal.SIGHUP)
        self.assertTrue(self.runs_on(sup), self.stderr_text())
        tracer.terminate()
        tracer.wait(5)
        os.kill(sup, signal.SIGTERM)
        self.assert_supervisor_ends(sup)
        self.assertEqual(self.stderr_text(), "")
        self.assertFalse(os.path.exists(self.path("spid")))

    def test_sigterm_during_the_restart_wait_ends_at_once(self):
        self.start("-R", "30", "-P", self.path("spid"), "-p", self.path("cpid"), "-o", self.path("out"),
                   "sh", "-c", "echo ran")
        sup = self.supervisor()
        self.wait_for_bytes(self.path("out"), b"ran\n")
        # Between cycles the child pidfile is there, emptied.
        wait_until(lambda: read_bytes(self.path("cpid")) == b"", what="an empty child pidfile")
        started = time.monotonic()
        os.kill(sup, signal.SIGTERM)
        self.assert_supervisor_ends(sup)
        self.assertLess(time.monotonic() - started, 2)
        self.assertEqual(read_bytes(self.path("out")), b"ran\n")
        self.assertFalse(os.path.exists(self.path("spid")))
        self.assertFalse(os.path.exists(self.path("cpid")))


class Cycles(SupervisedCase):
    def test_restarts_after_every_delay_whatever_the_child_ends_with(self):
        # Each child notes the time it starts and, just before it ends, the
        # time it ends: a next start is never earlier than the delay after
        # the end before (a delay counted from the start would give 0.5 s),
        # and a late one only within a generous bound.  The child pidfile is
        # empty in between.
        delay, late = 1.0, 4.0
        stamps = self.path("stamps")
        for end in ("exit 0", "exit 3", "kill -KILL $$"):
            with self.subTest(end=end):
                if os.path.exists(stamps):
                    os.unlink(stamps)
                note = 'echo "$1 $(date +%s.%N)" >> "$0"'
                self.start("-R", "1", "-P", self.path("spid"), "-p", self.path("cpid"), "sh", "-c",
                           "%s; sleep 0.5; %s; %s" % (note.replace("$1", "start"), note.replace("$1", "end"), end),
                           stamps)
                sup = self.supervisor()
                try:
                    emptied = False

                    def four_starts():
                        nonlocal emptied
                        emptied = emptied or read_bytes(self.path("cpid")) == b""
                        return (read_bytes(stamps) or b"").count(b"start") >= 4

                    wait_until(four_starts, 12, what="4 starts")
                    self.assertTrue(emptied)
                    notes = [line.split() for line in read_bytes(stamps).decode().splitlines()]
                    starts = [float(t) for kind, t in notes if kind == "start"]
                    ends = [float(t) for kind, t in notes if kind == "end"]
                    gaps = [start - end for end, start in zip(ends, starts[1:])]
                    self.assertEqual(len(gaps), 3, notes)
                    self.assertTrue(all(delay <= gap < delay + late for gap in gaps), gaps)
                finally:
                    # Stopped whatever failed, so the next case can take the pidfiles.
                    os.kill(sup, signal.SIGTERM)
                    self.assert_supervisor_ends(sup)

    def test_the_title_names_a_pid_only_while_it_is_the_running_command(self):
        # A command that runs, one that ends at once, one that cannot be
        # executed: in the restart wait the title names no pid.
        for command in (["sh", "-c", "echo up; exec sleep 30"], ["sh", "-c", "echo up"], ["/nonexistent"]):
            with self.subTest(command=command[-1]):
                self.end_orphans()
                self.start("-R", "30", "-P", self.path("spid"), "-p", self.path("cpid"), *command)
                sup = self.supervisor()
                title = lambda: support.read_text("/proc/%d/cmdline" % sup)
                if command[-1].startswith("echo up; exec"):
                    child = self.child()
                    wait_until(lambda: title() == "daemon: sh[%d]\0" % child, what="the title, not %r" % title())
                    os.kill(child, signal.SIGKILL)
                wait_until(lambda: read_bytes(self.path("cpid")) == b"", what="the restart wait")
                name = os.path.basename(command[0])
                wait_until(lambda: title() == "daemon: %s\0" % command[0], what="the title, not %r" % title())
                self.assertEqual(subprocess.run(["ps", "-o", "args=", "-p", str(sup)], capture_output=True,
                                                text=True).stdout, "daemon: %s\n" % command[0], name)
                os.kill(sup, signal.SIGTERM)
                self.assert_supervisor_ends(sup)

    def test_without_restart_the_child_pidfile_is_removed_not_emptied(self):
        self.start("-p", self.path("cpid"), "true")
        self.supervisor_end()
        self.assertFalse(os.path.exists(self.path("cpid")))

    def test_sighup_reopens_in_the_restart_wait(self):
        out, rotated = self.path("out"), self.path("out.1")
        self.start("-H", "-M", "640", "-R", "2", "-P", self.path("spid"), "-p", self.path("cpid"),
                   "-o", out, "sh", "-c", "echo run")
        sup = self.supervisor()
        self.wait_for_bytes(out, b"run\n")
        wait_until(lambda: read_bytes(self.path("cpid")) == b"", what="the restart wait")
        os.rename(out, rotated)
        os.kill(sup, signal.SIGHUP)
        wait_until(lambda: os.path.exists(out), 1, what="the reopened file")
        self.assertEqual(os.stat(out).st_mode & 0o777, 0o640)
        self.wait_for_bytes(out, b"run\n")  # the next child writes to the new file
        self.assertEqual(read_bytes(rotated), b"run\n")

    def test_a_stopped_child_is_not_taken_as_ended(self):
        self.start("-P", self.path("spid"), "-p", self.path("cpid"), "-o", self.path("out"),
                   "sh", "-c", RUN_ON)
        sup = self.supervisor()
        child = self.child()
        os.kill(child, signal.SIGSTOP)
        wait_until(lambda: proc_stat(child)[0] == "T", what="the child to stop")
        self.assertTrue(self.runs_on(sup))
        os.kill(child, signal.SIGCONT)
        self.assertTrue(self.runs_on(sup))
        self.assertEqual(read_pid(self.path("cpid")), child)
        os.kill(sup, signal.SIGTERM)
        self.assert_supervisor_ends(sup)


class BusyPipe(SupervisedCase):
    def test_output_of_a_quiet_child_arrives_while_it_runs(self):
        # 30000 lines fill the pipe several times over, then the child falls
        # silent: everything must reach the file without a further write.
        self.start("-P", self.path("spid"), "-p", self.path("cpid"), "-o", self.path("out"),
                   "sh", "-c", "seq 1 30000; printf 'last line'; exec sleep 30")
        sup = self.supervisor()
        self.wait_for_bytes(self.path("out"), b"\n30000\n")
        expected = "".join("%d\n" % i for i in range(1, 30001)).encode()
        self.assertEqual(read_bytes(self.path("out")), expected)
        os.kill(sup, signal.SIGTERM)
        self.assert_supervisor_ends(sup)
        # The unterminated last line goes out once the child has ended.
        self.assertEqual(read_bytes(self.path("out")), expected + b"last line")

    def test_a_child_writing_without_pause_does_not_keep_signals_out(self):
        # The output file is /dev/null until SIGHUP reopens its path as a
        # new regular file.
        out = self.path("out")
        os.symlink("/dev/null", out)
        self.start("-H", "-P", self.path("spid"), "-p", self.path("cpid"), "-o", out, "yes")
        sup = self.supervisor()
        self.child()
        time.sleep(0.2)
        os.rename(out, self.path("out.old"))
        os.kill(sup, signal.SIGHUP)
        wait_until(lambda: os.path.isfile(out) and not os.path.islink(out), 5, what="SIGHUP handled")
        os.kill(sup, signal.SIGTERM)
        self.assert_supervisor_ends(sup)

    def test_a_child_that_closed_its_outputs_costs_no_cpu(self):
        self.start("-P", self.path("spid"), "-p", self.path("cpid"), "-o", self.path("out"),
                   "sh", "-c", "echo up; exec sleep 30 >&- 2>&-")
        sup = self.supervisor()
        child = self.child()
        self.wait_for_bytes(self.path("out"), b"up\n")
        time.sleep(0.1)
        before = cpu_ticks(sup)
        time.sleep(0.5)
        self.assertLessEqual(cpu_ticks(sup) - before, 1)
        self.assertNotIn(proc_stat(child)[0], ("Z", "X"))
        os.kill(sup, signal.SIGTERM)
        self.assert_supervisor_ends(sup)

    def test_a_descendant_holding_the_pipe_does_not_hold_up_the_cycle(self):
        # Each child leaves a background job holding the pipe's write end,
        # ends with an unterminated line, and is restarted after the delay.
        bg = self.path("bg")
        self.addCleanup(self.end_background, bg)
        self.start("-R", "1", "-P", self.path("spid"), "-p", self.path("cpid"), "-o", self.path("out"),
                   "sh", "-c", 'sleep 30 & echo $! >> "$0"; echo line; printf tail', bg)
        sup = self.supervisor()
        # A run's unterminated last line is ended before the next run's output.
        self.wait_for_bytes(self.path("out"), b"line\ntail\nline\ntail", 5)
        os.kill(sup, signal.SIGTERM)
        self.assert_supervisor_ends(sup)

    def test_a_forking_service_is_relayed_to_the_end_of_its_output(self):
        # The command ends at once; its background worker is the service.
        self.start("-P", self.path("spid"), "-o", self.path("out"),
                   "sh", "-c", "(sleep 0.5; echo late; sleep 0.3; echo done) & echo started")
        # The worker, orphaned, ends here too: wait for the supervisor itself.
        self.assert_supervisor_ends(self.supervisor())
        # "done" shows that the worker outlived its first write.
        self.assertEqual(read_bytes(self.path("out")), b"started\nlate\ndone\n")

    def test_signals_are_served_while_a_descendant_holds_the_pipe(self):
        out = self.path("out")
        bg = self.path("bg")
        self.addCleanup(self.end_background, bg)
        self.start("-H", "-P", self.path("spid"), "-p", self.path("cpid"), "-o", out,
                   "sh", "-c", 'sleep 30 & echo $! >> "$0"; echo up', bg)
        sup = self.supervisor()
        self.wait_for_bytes(out, b"up\n")
        time.sleep(0.3)  # the command has ended; its background job runs on
        os.rename(out, out + ".1")
        os.kill(sup, signal.SIGHUP)
        wait_until(lambda: os.path.exists(out), 2, what="SIGHUP served")
        started = time.monotonic()
        os.kill(sup, signal.SIGTERM)
        self.assert_supervisor_ends(sup)
        self.assertLess(time.monotonic() - started, 3)

    def test_with_restart_old_descendants_are_relayed_and_the_next_child_is_on_time(self):
        # Each child says "start" and leaves a worker that says "late" half
        # way through the restart delay.
        out = self.path("out")
        self.start("-R", "1", "-P", self.path("spid"), "-o", out,
                   "sh", "-c", "echo start; (sleep 0.5; echo late) &")
        sup = self.supervisor()
        self.wait_for_bytes(out, b"start\n")
        first = time.monotonic()
        wait_until(lambda: (read_bytes(out) or b"").count(b"start") >= 3, 5, what="three starts")
        elapsed = time.monotonic() - first
        os.kill(sup, signal.SIGTERM)
        self.assert_supervisor_ends(sup)
        self.assertEqual(read_bytes(out).split(b"\n")[:5], [b"start", b"late", b"start", b"late", b"start"])
        self.assertLess(elapsed, 3)

    def end_background(self, path):
        for pid in (read_bytes(path) or b"").split():
            self.own(int(pid))
        self.end_processes()


# A command that leaves a worker behind (its pid in the file $0) and ends
# once the file $1 exists.
FORKING = 'sleep 30 & echo $! > "$0"; while [ ! -e "$1" ]; do sleep 0.02; done; exit 0'


class ForkingCase(SupervisedCase):
    """A supervised command that leaves a worker behind."""

    def start_forking(self, *options, script=FORKING, stderr=None, env=None):
        """A supervisor of a command that leaves a worker; gives (supervisor,
        child, worker) while the child still runs."""
        self.start(*options, "-P", self.path("spid"), "-p", self.path("cpid"), "-o", self.path("out"),
                   "sh", "-c", script, self.path("worker"), self.path("go"), stderr=stderr, env=env)
        sup = self.supervisor()
        child = self.child()
        worker = self.own(wait_until(lambda: read_pid(self.path("worker")), what="the worker"))
        return sup, child, worker

    def let_the_child_end(self, child):
        """The child ends and its supervisor collects it."""
        open(self.path("go"), "w").close()
        wait_until(lambda: proc_status(child) is None, what="the child to be collected")

    def assert_ends(self, pid, what):
        wait_until(lambda: proc_status(pid) is None or proc_status(pid)["State"].startswith("Z"),
                   what="%s %d to end" % (what, pid))


class ForkingService(ForkingCase):
    def test_child_pidfile_is_emptied_when_the_child_ends(self):
        tool = shutil.which("start-stop-daemon")
        sup, child, worker = self.start_forking()
        self.assertEqual(read_pid(self.path("cpid")), child)
        self.let_the_child_end(child)
        wait_until(lambda: read_bytes(self.path("cpid")) == b"", what="an empty child pidfile")
        # Readers of the pidfile find no process to signal; the worker runs on
        # and the supervisor with it, relaying what it writes.
        clients = [["pkill", "-F", self.path("cpid")], ["pkill", "-L", "-F", self.path("cpid")]]
        if tool:
            clients.append([tool, "--stop", "--pidfile", self.path("cpid")])
        for client in clients:
            with self.subTest(client=client[0:2]):
                done = subprocess.run(client, capture_output=True, timeout=support.WAIT_SECONDS)
                self.assertNotEqual(done.returncode, 0)
        self.assertTrue(self.runs_on(sup))
        self.assertNotIn(proc_stat(worker)[0], ("Z", "X"))
        os.kill(sup, signal.SIGTERM)
        self.assert_supervisor_ends(sup)

    def test_child_leads_a_process_group_of_its_own(self):
        sup, child, worker = self.start_forking()
        self.assertEqual(os.getpgid(child), child)
        self.assertEqual(os.getpgid(worker), child)
        self.assertNotEqual(os.getpgid(sup), child)
        os.kill(sup, signal.SIGTERM)
        self.assert_supervisor_ends(sup)

    def test_child_leads_its_group_even_when_it_executes_before_the_parent_asks(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        # Every setpgid is held back: the supervisor's asks only once the
        # child has long executed the command, and is refused then; the
        # child's own, before its exec, must have made the group.
        stderr = open(self.path("stderr"), "ab")
        self.addCleanup(stderr.close)
        tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=setpgid",
                                   "-e", "inject=setpgid:delay_enter=300000", support.DAEMON,
                                   "-P", self.path("spid"), "-p", self.path("cpid"), "sleep", "30"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr,
                                  env=self.UNTRACED_LEAKS)
        self.addCleanup(lambda: tracer.poll() is None and (tracer.kill(), tracer.wait()))
        sup = self.supervisor()
        child = self.child()
        # Waiting in its loop, the supervisor is past its own setpgid.
        self.assertTrue(self.runs_on(sup))
        self.assertEqual(os.getpgid(child), child)
        os.kill(sup, signal.SIGTERM)
        self.assert_supervisor_ends(sup)
        tracer.wait(timeout=support.WAIT_SECONDS)

    def test_a_stop_reaches_what_is_left_of_the_childs_group(self):
        tool = shutil.which("start-stop-daemon")
        stoppers = [
            ("kill", lambda: os.kill(read_pid(self.path("spid")), signal.SIGTERM)),
            ("pkill -F", lambda: subprocess.run(["pkill", "-F", self.path("spid")], check=True)),
            ("pkill -L -F", lambda: subprocess.run(["pkill", "-L", "-F", self.path("spid")], check=True)),
        ]
        if tool:
            stoppers.append(("start-stop-daemon", lambda: subprocess.run(
                [tool, "--stop", "--pidfile", self.path("spid")], check=True, stdout=subprocess.DEVNULL)))
        # (options, what is done to the worker first)
        cases = [([], None), ([], signal.SIGSTOP), (["-R", "30"], None)]
        for name, stop in stoppers:
            for options, first in cases:
                with self.subTest(stopper=name, options=options, worker=first):
                    self.end_processes()  # also after a failed case
                    for stale in ("worker", "go"):
                        if os.path.exists(self.path(stale)):
                            os.unlink(self.path(stale))
                    sup, child, worker = self.start_forking(*options)
                    self.let_the_child_end(child)
                    if first is not None:
                        os.kill(worker, first)
                        wait_until(lambda: proc_stat(worker)[0] == "T", what="the worker to stop")
                    stop()
                    self.assert_supervisor_ends(sup)
                    self.assert_ends(worker, "the worker")
                    self.assertFalse(os.path.exists(self.path("spid")))
                    self.assertFalse(os.path.exists(self.path("cpid")))

    def test_a_stop_reaches_the_workers_of_every_cycle(self):
        # Each child leaves a worker in its own group and ends at once; the
        # groups of the earlier cycles are the service as much as the last.
        for where in ("restart wait", "running"):
            with self.subTest(where=where):
                self.end_orphans()  # also after a failed case
                workers = self.path("workers")
                if os.path.exists(workers):
                    os.unlink(workers)
                script = 'sleep 60 & echo $! >> "$0"; exit 0'
                if where == "running":
                    script = 'sleep 60 & echo $! >> "$0"; [ $(wc -l < "$0") -ge 3 ] && exec sleep 60; exit 0'
                self.start("-r", "-R", "1", "-P", self.path("spid"), "-p", self.path("cpid"), "-o", self.path("out"),
                           "sh", "-c", script, workers)
                sup = self.supervisor()
                pids = wait_until(lambda: len((read_bytes(workers) or b"").split()) >= 3 and
                                  [int(p) for p in read_bytes(workers).split()], what="three cycles")
                for pid in pids:
                    self.own(pid)
                if where == "running":
                    wait_until(lambda: read_pid(self.path("cpid")), what="the third child")
                os.kill(sup, signal.SIGTERM)
                self.assert_supervisor_ends(sup)
                for pid in pids:
                    self.assert_ends(pid, "the worker")

    def test_the_child_is_told_first_its_group_once_it_has_ended(self):
        script = ('trap "echo child-term; sleep 0.3; echo child-end; exit 0" TERM; '
                  '(trap "echo worker-term; exit 0" TERM; echo worker-up; while :; do sleep 0.05; done) 2>/dev/null & '
                  'echo $! > "$0"; echo up; while :; do sleep 0.05; done')
        sup, child, worker = self.start_forking(script=script)
        wait_until(lambda: b"worker-up\n" in (read_bytes(self.path("out")) or b"") and
                   b"up\n" in read_bytes(self.path("out")).replace(b"worker-up\n", b""), what="both up")
        os.kill(sup, signal.SIGTERM)
        self.assert_supervisor_ends(sup)
        self.assert_ends(worker, "the worker")
        lines = read_bytes(self.path("out")).split(b"\n")
        self.assertEqual(sorted(lines[:2]), [b"up", b"worker-up"])
        self.assertEqual(lines[2:], [b"child-term", b"child-end", b"worker-term", b""])


class FatalEnd(ForkingCase):
    """A failure that ends the supervisor after the detach ends the service
    with it: the report is written without waiting (a standard error that
    takes nothing loses it), the child and what is left of its group are
    told to end, and both pidfiles go."""

    def test_a_failure_in_mid_run_ends_the_service(self):
        # (what fails, where: "running" while the child runs, "waiting" in
        # the restart wait, "ending" when the child ends with a restart to
        # follow, "stopping" on SIGTERM; the injection; the report)
        cases = [
            ("the wait", "running", "poll:error=EIO", "daemon: kevent wait: Input/output error\n"),
            ("a signal's record", "running", "read:error=EIO", "daemon: Event error: Input/output error\n"),
            ("the restart wait", "waiting", "poll:error=EIO", "daemon: kevent: Input/output error\n"),
            ("the restart timer", "ending", "timerfd_create:error=EMFILE",
             "daemon: failed to register timer: Too many open files\n"),
            ("the stop's timer", "stopping", "timerfd_create:error=EMFILE",
             "daemon: failed to register timer: Too many open files\n"),
        ]
        for what, where, inject, report in cases:
            for stderr in ("file", "full pipe"):
                with self.subTest(what=what, stderr=stderr):
                    self.end_orphans()  # also after a failed case
                    for stale in ("worker", "go", "stderr"):
                        if os.path.exists(self.path(stale)):
                            os.unlink(self.path(stale))
                    reader = None
                    options = ["-R", "30"] if where != "running" else []
                    if where == "stopping":
                        options.append("--stop-timeout=30")  # the timer of its deadline
                    if stderr == "full pipe":
                        reader, writer = full_pipe()
                        self.addCleanup(os.close, reader)
                        with os.fdopen(writer, "wb") as err:
                            sup, child, worker = self.start_forking(*options, stderr=err, env=self.UNTRACED_LEAKS)
                    else:
                        sup, child, worker = self.start_forking(*options, env=self.UNTRACED_LEAKS)
                    if where == "waiting":
                        self.let_the_child_end(child)
                        wait_until(lambda: read_bytes(self.path("cpid")) == b"", what="the restart wait")
                        self.assertTrue(self.runs_on(sup))
                    self.trace(sup, "-e", "inject=%s:when=1" % inject)
                    if where == "ending":
                        self.let_the_child_end(child)
                    elif where == "stopping":
                        os.kill(sup, signal.SIGTERM)
                    else:
                        os.kill(sup, signal.SIGHUP)  # wakes the supervisor
                    self.assert_supervisor_ends(sup)
                    self.assert_ends(child, "the child")
                    self.assert_ends(worker, "the worker")
                    self.assertFalse(os.path.exists(self.path("spid")))
                    self.assertFalse(os.path.exists(self.path("cpid")))
                    if reader is None:
                        self.assertEqual(self.stderr_text(), report)

    def test_a_failure_before_the_first_child_fails_the_start(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        # The caller waits for the start; the supervisor makes the queue, its
        # signals' descriptors and two pipes (the relay's, then the first
        # child's confirmation); strace counts the calls of each process.
        cases = [
            ("epoll_create1:error=EMFILE", "daemon: kqueue: Too many open files\n"),
            ("signalfd4:error=EMFILE:when=2", "daemon: failed to register kevent: Too many open files\n"),
            ("pipe2:error=EMFILE:when=2", "daemon: pipe: Too many open files\n"),
        ]
        for inject, report in cases:
            with self.subTest(inject=inject):
                done = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=" + inject,
                                       support.DAEMON, "-P", self.path("spid"), "-p", self.path("cpid"),
                                       "sleep", "30"],
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                      env=self.UNTRACED_LEAKS, timeout=support.WAIT_SECONDS)
                self.assertEqual((done.returncode, done.stderr), (1, report))
                self.assertEqual(sorted(os.listdir(self.dir)), [])
                self.assertEqual(own_children(), [])


if __name__ == "__main__":
    support.main()
