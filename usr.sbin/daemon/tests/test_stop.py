#!/usr/bin/env python3
"""The stop owns the whole service: stray signals, --stop-timeout, the real
stoppers of init scripts (start-stop-daemon, pkill -L -F), a supervisor
killed outright, a daemonizing worker, a destination that stops reading in
the restart wait, and a process-group number that a stranger got."""

import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import support
from support import proc_stat, proc_status, read_text, wait_until
from supervisor import SupervisedCase, fill_pipe, full_pipe, read_bytes, read_pid

# A command that ignores SIGTERM, says so, and runs on.
DEAF = 'trap "" TERM; echo up; while :; do sleep 0.05; done'


def alive(pid):
    stat = proc_stat(pid)
    return stat is not None and stat[0] not in ("Z", "X")


class StopCase(SupervisedCase):
    def start_service(self, *options, script=DEAF, output=("-o", "out"), stdout=None, ends=False):
        """A supervisor with pidfiles spid and cpid and its output in out;
        gives (supervisor, child) once the child said "up" (child None for
        a command that `ends` at once)."""
        output = [output[0], self.path(output[1])] if output else []
        self.start(*options, "-P", self.path("spid"), "-p", self.path("cpid"), *output,
                   "sh", "-c", script, self.path("worker"), self.path("go"), stdout=stdout)
        sup = self.supervisor()
        child = None if ends else self.child()
        if output:
            self.wait_for_bytes(self.path("out"), b"up\n")
        return sup, child

    def worker(self):
        return self.own(wait_until(lambda: read_pid(self.path("worker")), what="the worker"))

    def assert_gone(self, pid, what):
        wait_until(lambda: not alive(pid), what="%s %d to end" % (what, pid))

    def assert_no_pidfiles(self):
        self.assertFalse(os.path.exists(self.path("spid")))
        self.assertFalse(os.path.exists(self.path("cpid")))


class StraySignals(StopCase):
    def test_no_stray_signal_ends_the_supervisor_silently(self):
        # (signal, what it does: "stop" as SIGTERM does, "passed" to the
        # command, "ignored")
        cases = [(signal.SIGINT, "stop"), (signal.SIGQUIT, "stop"),
                 (signal.SIGUSR1, "passed"), (signal.SIGUSR2, "passed")]
        cases += [(signo, "ignored") for signo in (signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF, signal.SIGIO,
                                                    signal.SIGPWR, signal.SIGSTKFLT, signal.SIGRTMIN,
                                                    signal.SIGRTMIN + 5, signal.SIGRTMAX)]
        script = ('trap "echo term; exit 0" TERM; trap "echo usr1" USR1; trap "echo usr2" USR2; '
                  'echo up; while :; do sleep 0.05; done')
        for signo, outcome in cases:
            with self.subTest(signal=int(signo), outcome=outcome):
                self.end_orphans()
                for stale in ("out", "spid", "cpid"):
                    if os.path.exists(self.path(stale)):
                        os.unlink(self.path(stale))
                sup, child = self.start_service(script=script)
                os.kill(sup, signo)
                if outcome == "stop":
                    self.assert_supervisor_ends(sup)
                    # The command was told as by SIGTERM, not by the stray signal.
                    self.assertEqual(read_bytes(self.path("out")), b"up\nterm\n")
                    self.assert_no_pidfiles()
                    continue
                if outcome == "passed":
                    name = signal.Signals(signo).name[3:].lower().encode()
                    self.wait_for_bytes(self.path("out"), name + b"\n", 5)
                self.assertTrue(self.runs_on(sup))
                self.assertTrue(alive(child))
                os.kill(sup, signal.SIGTERM)
                self.assert_supervisor_ends(sup)
                self.assertEqual(read_bytes(self.path("out")),
                                 b"up\n" + (name + b"\n" if outcome == "passed" else b"") + b"term\n")

    def test_no_signal_whose_default_ends_a_process_ends_the_supervisor(self):
        # Every number from 1 to the last real-time signal, those that the C
        # library keeps below SIGRTMIN and SIGXCPU among them, but the ones
        # it serves, SIGKILL and the program's own faults: one supervisor
        # takes them all in turn and runs on, and so does its command.
        served = {signal.SIGHUP, signal.SIGTERM, signal.SIGINT, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2}
        harmless = {signal.SIGCHLD, signal.SIGCONT, signal.SIGSTOP, signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU,
                    signal.SIGURG, signal.SIGWINCH}
        faults = {signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGFPE, signal.SIGABRT, signal.SIGTRAP,
                  signal.SIGSYS}
        sup, child = self.start_service(script="echo up; exec sleep 30")
        for signo in sorted(set(range(1, signal.SIGRTMAX + 1)) - served - harmless - faults - {signal.SIGKILL}):
            with self.subTest(signal=signo):
                os.kill(sup, signo)
                time.sleep(0.02)  # a signal that ends it does so at once
                self.assertTrue(alive(sup))
        self.assertTrue(alive(child))
        os.kill(sup, signal.SIGTERM)
        self.assert_supervisor_ends(sup)

    def sleeping_child(self, earlier):
        """The pid in cpid once it is not `earlier` and runs sleep, or None."""
        text = (read_text(self.path("cpid")) or "").strip()
        if not text.isdigit() or int(text) == earlier:
            return None
        return int(text) if read_text("/proc/%s/comm" % text) == "sleep\n" else None

    def test_the_command_gets_the_callers_dispositions_back(self):
        # The caller ignores SIGINT and SIGALRM and leaves the rest at their
        # default; the supervisor ignores or watches many more.  The first
        # child leaves before the supervisor ignores the stray signals, a
        # restarted one after: both start with the caller's.
        def ignore_some():
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            signal.signal(signal.SIGALRM, signal.SIG_IGN)
            signal.signal(signal.SIGUSR1, signal.SIG_DFL)
            signal.signal(signal.SIGRTMIN, signal.SIG_DFL)

        self.start("-r", "-P", self.path("spid"), "-p", self.path("cpid"), "sleep", "30", preexec=ignore_some)
        sup = self.supervisor()
        earlier = None
        for which in ("first", "restarted"):
            with self.subTest(child=which):
                child = self.own(wait_until(lambda: self.sleeping_child(earlier), what="the %s child" % which))
                ignored = support.signal_bits(proc_status(child)["SigIgn"])
                self.assertEqual(ignored & {signal.SIGINT, signal.SIGALRM, signal.SIGUSR1, signal.SIGQUIT,
                                            signal.SIGPROF, signal.SIGHUP, signal.SIGTERM, signal.SIGRTMIN},
                                 {signal.SIGINT, signal.SIGALRM})
                self.assertEqual(support.signal_bits(proc_status(child)["SigBlk"]), set())
                # The supervisor ignores the stray signals and no longer
                # blocks them: they are discarded as they come.
                supervisor = proc_status(sup)
                self.assertTrue({signal.SIGPROF, signal.SIGRTMIN} <= support.signal_bits(supervisor["SigIgn"]))
                self.assertFalse({signal.SIGPROF, signal.SIGALRM, signal.SIGRTMIN}
                                 & support.signal_bits(supervisor["SigBlk"]))
                earlier = child
                os.kill(child, signal.SIGKILL)
        os.kill(sup, signal.SIGTERM)
        self.assert_supervisor_ends(sup)


class StopTimeout(StopCase):
    def test_a_stop_while_the_first_child_waits_before_the_exec(self):
        # With a user switch the first child forks and reads the account's
        # groups before the exec; one that waits there (a directory service
        # that does not answer: strace holds setgroups for 4 s) is killed at
        # the stop's deadline, and the command never runs.
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        if os.getuid() != 0:
            self.skipTest("a user switch needs root")
        caller = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=setgroups",
                                   "-e", "inject=setgroups:delay_enter=4000000", support.DAEMON, "-u", "root",
                                   "-P", self.path("spid"), "-p", self.path("cpid"), "-o", self.path("out"),
                                   "sh", "-c", "echo ran"], stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  env=self.UNTRACED_LEAKS)
        self.addCleanup(lambda: caller.poll() is None and (caller.kill(), caller.wait()))
        sup = self.supervisor()
        os.kill(sup, signal.SIGTERM)
        _, err = caller.communicate(timeout=support.WAIT_SECONDS)
        self.assertEqual(caller.returncode, 1)
        self.assertIn(b"daemon: stopped before the command was executed\n", err)
        self.assert_gone(sup, "the supervisor")
        self.assertEqual(read_bytes(self.path("out")), b"")
        self.assert_no_pidfiles()

    def test_what_ignores_sigterm_is_killed_once_the_time_is_up(self):
        # The command ignores SIGTERM, and so does its worker, which left
        # the command's session and group as a daemonizing program does.
        script = ('setsid sh -c \'trap "" TERM; echo $$ > "$0"; while :; do sleep 0.05; done\' "$0" & ' + DEAF)
        for where in ("running", "restart wait"):
            with self.subTest(where=where):
                self.end_orphans()
                for stale in ("out", "worker"):
                    if os.path.exists(self.path(stale)):
                        os.unlink(self.path(stale))
                options = ["--stop-timeout=1"]
                if where == "restart wait":
                    options += ["-R", "60"]
                    script_here = script.replace(DEAF, "echo up; exit 0")
                else:
                    script_here = script
                sup, child = self.start_service(*options, script=script_here, ends=where == "restart wait")
                worker = self.worker()
                if where == "restart wait":
                    wait_until(lambda: read_bytes(self.path("cpid")) == b"", what="the restart wait")
                started = time.monotonic()
                os.kill(sup, signal.SIGTERM)
                # Still waiting within the bound.
                self.assertTrue(self.runs_on(sup))
                self.assert_supervisor_ends(sup)
                self.assertGreaterEqual(time.monotonic() - started, 1)
                self.assertLess(time.monotonic() - started, 5)
                if child is not None:
                    self.assert_gone(child, "the child")
                self.assert_gone(worker, "the worker")
                self.assert_no_pidfiles()

    def test_without_it_the_stop_waits_for_every_process_of_the_service(self):
        # The command has ended; its worker ignores SIGTERM.
        script = '(trap "" TERM; while :; do sleep 0.05; done) & echo $! > "$0"; echo up'
        sup, _ = self.start_service(script=script, ends=True)
        worker = self.worker()
        wait_until(lambda: read_bytes(self.path("cpid")) == b"", what="the child's end")
        os.kill(sup, signal.SIGTERM)
        self.assertTrue(self.runs_on(sup))
        time.sleep(2.5)  # past the relay's two seconds, which bound destinations only
        self.assertTrue(self.runs_on(sup))
        self.assertTrue(alive(worker))
        self.assertEqual(read_pid(self.path("spid")), sup)
        os.kill(worker, signal.SIGKILL)
        self.assert_supervisor_ends(sup)
        self.assert_no_pidfiles()


class InitScripts(StopCase):
    """The stoppers of init scripts, as black boxes, against a command that
    ignores SIGTERM."""

    def setUp(self):
        super().setUp()
        self.tool = shutil.which("start-stop-daemon")
        if self.tool is None:
            self.skipTest("start-stop-daemon is not installed")

    def stop_with_retry(self, sup):
        """start-stop-daemon --stop --retry TERM/3/KILL/3 against the
        supervisor, which this process collects meanwhile (a zombie would
        count as running): the supervisor's wait status."""
        stopper = subprocess.Popen([self.tool, "--stop", "--retry", "TERM/3/KILL/3", "--pidfile", self.path("spid")],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(lambda: stopper.poll() is None and (stopper.kill(), stopper.wait()))
        status = self.reap(sup)
        said = stopper.communicate(timeout=support.WAIT_SECONDS)[0]
        self.assertEqual(stopper.returncode, 0, said)
        return status

    def test_with_a_stop_timeout_the_supervisor_ends_the_service_itself(self):
        sup, child = self.start_service("--stop-timeout=1")
        started = time.monotonic()
        status = self.stop_with_retry(sup)
        # Before the KILL was due: the supervisor ended by itself, with its status.
        self.assert_exit_status(status, 1)
        self.assertLess(time.monotonic() - started, 4)
        self.assert_gone(child, "the child")
        self.assert_no_pidfiles()

    def test_without_it_the_kill_of_the_supervisor_takes_the_command_with_it(self):
        sup, child = self.start_service()
        status = self.stop_with_retry(sup)
        self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL, status)
        self.assert_gone(child, "the child")
        # The pidfiles stay, but no lock vouches for them.
        for name in ("spid", "cpid"):
            done = subprocess.run(["pkill", "-0", "-L", "-F", self.path(name)], capture_output=True)
            self.assertNotEqual(done.returncode, 0, name)
        # The next start takes them over and runs one copy.
        sup, child = self.start_service()
        self.assertEqual(read_pid(self.path("spid")), sup)
        os.kill(child, signal.SIGKILL)
        self.assert_supervisor_ends(sup)


class KilledOutright(StopCase):
    def test_a_second_start_after_kill_9_runs_exactly_one_copy(self):
        for options in ([], ["-u", "nobody"], ["-R", "1"]):
            with self.subTest(options=options):
                if options and options[0] == "-u":
                    support.require_root(self)
                self.end_orphans()
                sup, child = self.start_service(*options, script="echo up; exec sleep 60")
                os.kill(sup, signal.SIGKILL)
                self.reap(sup, must=False)
                self.assert_gone(child, "the command")
                sup, child = self.start_service(*options, script="echo up; exec sleep 60")
                copies = [pid for pid in map(int, filter(str.isdigit, os.listdir("/proc")))
                          if (proc_status(pid) or {}).get("PPid") == str(sup)]
                self.assertEqual(copies, [child])
                os.kill(sup, signal.SIGTERM)
                self.assert_supervisor_ends(sup)


class Escapees(StopCase):
    def test_a_stop_reaches_a_worker_that_left_the_session(self):
        # A double fork into a new session, as a program that daemonizes
        # itself does: its parent ends, and it comes to the supervisor.
        script = ('(setsid sh -c \'echo $$ > "$0"; exec sleep 60\' "$0" &) ; echo up; exec sleep 60')
        for options in ([], ["-R", "30"]):
            with self.subTest(options=options):
                self.end_orphans()
                if os.path.exists(self.path("worker")):
                    os.unlink(self.path("worker"))
                sup, child = self.start_service(*options, script=script)
                worker = self.worker()
                wait_until(lambda: (proc_status(worker) or {}).get("PPid") == str(sup),
                           what="the worker to come to the supervisor")
                self.assertNotEqual(os.getsid(worker), os.getsid(child))
                os.kill(sup, signal.SIGTERM)
                self.assert_supervisor_ends(sup)
                self.assert_gone(child, "the child")
                self.assert_gone(worker, "the worker")

    def test_a_stop_in_the_restart_wait_is_bounded_by_a_destination_that_stopped_reading(self):
        # The supervisor's standard output is its destination, a pipe that
        # nobody reads.  In the restart wait it is filled; the supervisor is
        # held while the old child's worker writes a last line, and the stop
        # is asked for before it can wake: it finds both the line and the
        # request, and the request comes first.
        reader, writer = os.pipe()
        self.addCleanup(os.close, reader)
        self.addCleanup(os.close, writer)
        script = '(while [ ! -e "$1" ]; do sleep 0.02; done; echo late) & echo $! > "$0"; echo up'
        sup, _ = self.start_service("-R", "60", script=script, output=None, stdout=writer, ends=True)
        worker = self.worker()
        wait_until(lambda: read_bytes(self.path("cpid")) == b"", what="the restart wait")
        self.assertTrue(self.runs_on(sup))
        fill_pipe(writer)
        os.kill(sup, signal.SIGSTOP)
        wait_until(lambda: proc_stat(sup)[0] == "T", what="the supervisor to stop")
        open(self.path("go"), "w").close()
        wait_until(lambda: not alive(worker), what="the worker's last line")
        os.kill(sup, signal.SIGTERM)
        started = time.monotonic()
        os.kill(sup, signal.SIGCONT)
        self.assert_supervisor_ends(sup)
        self.assertLess(time.monotonic() - started, 5)
        self.assert_no_pidfiles()
        self.assertIn("1 lines dropped", self.stderr_text())


class FrozenFile(StopCase):
    """An output file on a file system that stops answering: frozen
    (fsfreeze), every write to it waits until it is thawed."""

    def frozen_file_system(self):
        support.require_root(self)
        for tool in ("mkfs.ext4", "fsfreeze", "mount"):
            if shutil.which(tool) is None:
                self.skipTest(tool + " is not installed")
        image, mnt = self.path("image"), self.path("mnt")
        with open(image, "wb") as f:
            f.truncate(32 << 20)
        subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True, capture_output=True)
        os.mkdir(mnt)
        done = subprocess.run(["mount", "-o", "loop", image, mnt], capture_output=True, text=True)
        if done.returncode != 0:
            self.skipTest("no loop mount: " + done.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", mnt], capture_output=True)
        # Thawed before anything else is cleaned up, whatever failed.
        self.addCleanup(subprocess.run, ["fsfreeze", "-u", mnt], capture_output=True)
        return mnt

    def test_a_write_that_never_returns_does_not_hold_the_stop(self):
        mnt = self.frozen_file_system()
        out = os.path.join(mnt, "out")
        self.start("-P", self.path("spid"), "-p", self.path("cpid"), "-o", out,
                   "sh", "-c", "echo up; while :; do echo tick; sleep 0.02; done")
        sup = self.supervisor()
        child = self.child()
        self.wait_for_bytes(out, b"up\n")
        subprocess.run(["fsfreeze", "-f", mnt], check=True)

        def a_thread_in_a_write():
            for task in os.listdir("/proc/%d/task" % sup):
                stat = support.read_text("/proc/%d/task/%s/stat" % (sup, task)) or ""
                if stat[stat.rfind(")") + 2:][:1] == "D":
                    return True
            return False

        wait_until(a_thread_in_a_write, what="a write to the frozen file system")
        started = time.monotonic()
        os.kill(sup, signal.SIGTERM)
        # The supervisor stops the command and lets go of its pidfiles
        # although its write never returns; its process can end only once
        # that thread is let out of the write.
        wait_until(lambda: not os.path.exists(self.path("spid")), what="the stop")
        self.assertLess(time.monotonic() - started, 5)
        self.assert_gone(child, "the command")
        self.assertFalse(os.path.exists(self.path("cpid")))
        subprocess.run(["fsfreeze", "-u", mnt], check=True)
        self.assert_supervisor_ends(sup)
        self.assertRegex(self.stderr_text(), r"^daemon: \d+ lines dropped: the destination did not take them in time\n$")


# Run as the init of a pid namespace of its own: the supervisor's command
# prints its pid and ends; in the restart wait a stranger gets that pid as
# its process group (setsid), then the supervisor is stopped.  Prints
# "alive" when the stranger survived.
REUSED_GROUP = textwrap.dedent(r"""
    import os, signal, subprocess, sys, time
    daemon, d = sys.argv[1], sys.argv[2]
    p = lambda n: os.path.join(d, n)
    subprocess.run([daemon, "-R", "30", "-P", p("spid"), "-p", p("cpid"), "-o", p("out"),
                    "sh", "-c", "echo $$"], check=True, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    def wait_for(pred):
        while not pred():
            if time.monotonic() > deadline:
                sys.exit("timed out")
            time.sleep(0.02)
    def text(n):
        try:
            with open(p(n)) as f:
                return f.read()
        except FileNotFoundError:
            return ""
    wait_for(lambda: text("out").strip() and os.path.exists(p("cpid")) and text("cpid") == "")
    group = int(text("out"))
    with open("/proc/sys/kernel/ns_last_pid", "w") as f:
        f.write(str(group - 1))
    stranger = subprocess.Popen(["setsid", "sleep", "60"])
    if stranger.pid != group:
        print("skip: the stranger got %d, not %d" % (stranger.pid, group))
        sys.exit(0)
    wait_for(lambda: os.getpgid(stranger.pid) == group)
    sup = int(text("spid"))
    os.kill(sup, signal.SIGTERM)
    wait_for(lambda: not os.path.exists(p("spid")))
    time.sleep(0.2)
    print("alive" if stranger.poll() is None else "killed")
    stranger.kill()
""")


class ReusedNumbers(StopCase):
    def test_a_group_number_that_a_stranger_got_is_not_signalled(self):
        support.require_root(self)
        done = subprocess.run(["unshare", "-fp", "--mount-proc", sys.executable, "-c", REUSED_GROUP, support.DAEMON,
                               self.dir], capture_output=True, text=True, timeout=support.WAIT_SECONDS * 2)
        if done.returncode != 0 and "unshare" in done.stderr:
            self.skipTest("no pid namespace of our own: " + done.stderr.strip())
        self.assertEqual(done.returncode, 0, done.stderr)
        if done.stdout.startswith("skip:"):
            self.skipTest(done.stdout.strip())
        self.assertEqual(done.stdout, "alive\n")


if __name__ == "__main__":
    support.main()
