#!/usr/bin/env python3
"""A start that is complete when the caller returns, and pidfiles that other
programs read: both pidfiles hold their pids before the caller ends, an early
SIGTERM is not lost and stray signals then end nothing, a start under a
tight address-space limit, a pidfile that cannot be written fails the start, a
newer instance's pidfile survives an older one, "pid\\n" for shell scripts and
service tools, one file for both pidfiles refused, the caller's descriptors
kept from the service, an output FIFO without a reader, output files named
in their open failures, and a first command that cannot be executed."""

import ctypes
import errno
import fcntl
import os
import re
import resource
import select
import shutil
import signal
import stat
import subprocess
import time

import support
from supervisor import full_pipe
from support import DaemonCase, proc_status, read_text, wait_until

PID_LINE = re.compile(r"\d+\n\Z")
IN_MODIFY = 0x2


def first_cpu():
    return sorted(os.sched_getaffinity(0))[0]


class StartCase(DaemonCase):
    def start(self, args, **kwargs):
        """Detaches a supervisor with s.pid and c.pid in the scratch
        directory; gives (supervisor, child)."""
        self.detach(["-P", self.path("s.pid"), "-p", self.path("c.pid")] + args, **kwargs)
        return self.pid_from_file(self.path("s.pid")), self.pid_from_file(self.path("c.pid"))

    def stop(self, supervisor):
        os.kill(supervisor, signal.SIGTERM)
        self.assert_exit_status(self.reap(supervisor), 1)

    def assert_gone(self, pid):
        """pid ends (or is a zombie of a parent that has not collected it)."""
        wait_until(lambda: proc_status(pid) is None or proc_status(pid)["State"].startswith("Z"),
                   what="process %d to end" % pid)

    def assert_nothing_left(self):
        """No detached process of this test was left to run."""
        try:
            self.assertEqual(os.waitpid(-1, os.WNOHANG), (0, 0), "a detached process ended late")
            self.fail("a detached process runs on")
        except ChildProcessError:
            pass


class CompleteStart(StartCase):
    def test_caller_returns_once_both_pidfiles_hold_their_pids(self):
        # The caller and the script that reads the files next on one CPU at
        # the lowest priority: the detached processes run ahead of them
        # there, and a caller that returned after the fork left a file
        # empty in most tries.
        cpu = first_cpu()
        script = '"$0" -P s.pid -p c.pid sleep 30 >/dev/null 2>stderr || exit; cat s.pid; echo =; cat c.pid'

        def low_priority_on_one_cpu():
            os.sched_setaffinity(0, {cpu})
            os.nice(19)

        for attempt in range(20):
            with self.subTest(attempt=attempt):
                result = subprocess.run(["sh", "-c", script, support.DAEMON], cwd=self.dir, text=True,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        preexec_fn=low_priority_on_one_cpu, timeout=support.WAIT_SECONDS)
                supervisor = self.pid_from_file(self.path("s.pid"))
                child = self.pid_from_file(self.path("c.pid"))
                parent = int(proc_status(child)["PPid"])
                self.stop(supervisor)
                self.assertEqual(result.returncode, 0)
                texts = result.stdout.split("=\n")
                self.assertNotIn("", [text.strip() for text in texts], "a pidfile was empty when the caller returned")
                self.assertEqual(texts, ["%d\n" % supervisor, "%d\n" % child])
                self.assertEqual(parent, supervisor)

    def watch_and_terminate(self, path, cpu, signals=(signal.SIGTERM,)):
        """A process at real-time priority on `cpu` that sends `signals`
        (SIGTERM) to the pid in the file `path` the moment it appears; gives
        (its pid, a pipe that gives the pid it signalled) once it watches."""
        ready_r, ready_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                os.close(ready_r)
                signal.alarm(support.WAIT_SECONDS)
                libc = ctypes.CDLL(None, use_errno=True)
                fd = libc.inotify_init1(0)
                if fd < 0 or libc.inotify_add_watch(fd, os.path.dirname(path).encode(), IN_MODIFY) < 0:
                    os._exit(1)
                os.sched_setaffinity(0, {cpu})
                try:
                    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
                except OSError:
                    pass  # still a watcher, only a slower one
                os.write(ready_w, b"watching\n")
                while True:
                    os.read(fd, 4096)
                    text = read_text(path) or ""
                    if PID_LINE.match(text) or text.isdigit():
                        for signo in signals:
                            os.kill(int(text), signo)
                        os.write(ready_w, b"%d\n" % int(text))
                        code = 0
                        break
            finally:
                os._exit(code)
        os.close(ready_w)
        self.addCleanup(lambda: os.path.exists("/proc/%d" % pid) and os.waitpid(pid, 0))
        report = os.fdopen(ready_r)
        self.addCleanup(report.close)
        self.assertEqual(report.readline(), "watching\n")
        return pid, report

    def test_a_start_under_a_tight_address_space_limit(self):
        # The detached process borrows the caller's memory and needs a stack
        # mapped beside it; under a limit that leaves no room for that (a
        # ulimit -v of 10 MiB, enough for the program and the command), the
        # start is still complete.
        if b"libasan" in subprocess.run(["ldd", support.DAEMON], capture_output=True).stdout:
            self.skipTest("AddressSanitizer alone reserves more address space than the limit")
        limit = 10 << 20

        def tight_address_space():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        supervisor, child = self.start(["sleep", "30"], preexec_fn=tight_address_space)
        self.assertEqual(read_text("/proc/%d/comm" % child), "sleep\n")
        self.assertEqual(int(proc_status(child)["PPid"]), supervisor)
        self.stop(supervisor)

    def test_sigterm_the_moment_a_pid_appears_is_handled(self):
        cpu = first_cpu()
        for name in ("s.pid", "c.pid"):
            with self.subTest(pidfile=name):
                scratch = self.path(name + ".d")
                os.mkdir(scratch)
                watcher, report = self.watch_and_terminate(os.path.join(scratch, name), cpu)
                self.detach(["-P", os.path.join(scratch, "s.pid"), "-p", os.path.join(scratch, "c.pid"),
                             "sleep", "30"], preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
                _, status = os.waitpid(watcher, 0)
                self.assert_exit_status(status, 0)
                self.own(int(report.readline()))
                # The supervisor forwards the request to the command (or the
                # command receives it itself) and ends; nothing runs on.
                pid, status = self.reap_any()
                self.own(pid)
                self.assert_exit_status(status, 1)
                self.assertEqual(os.listdir(scratch), [])

    def test_stray_signals_the_moment_a_pid_appears_end_nothing(self):
        # Signals whose default ends a process, that nothing asks the
        # supervisor for, sent the moment the supervisor's pid appears, before
        # its first child runs: the start completes and the service runs on.
        cpu = first_cpu()
        strays = (signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF, signal.SIGRTMIN, signal.SIGRTMAX)
        watcher, report = self.watch_and_terminate(self.path("s.pid"), cpu, strays)
        supervisor, child = self.start(["sleep", "30"], preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
        _, status = os.waitpid(watcher, 0)
        self.assert_exit_status(status, 0)
        self.assertEqual(int(report.readline()), supervisor)
        self.assertEqual(read_text("/proc/%d/comm" % child), "sleep\n")
        time.sleep(0.1)  # a signal that ends it does so at once
        self.assertIsNotNone(proc_status(supervisor))
        self.assertEqual(int(proc_status(child)["PPid"]), supervisor)
        self.stop(supervisor)

    def test_pidfile_that_cannot_be_written_fails_the_start(self):
        support.require_root(self)
        full = self.path("full")
        os.mkdir(full)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", full],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs: " + mounted.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", full])
        with open(os.path.join(full, "filler"), "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"x" * 512)
            except OSError as e:
                self.assertEqual(e.errno, errno.ENOSPC)
        free = self.path("free")
        os.mkdir(free)
        cases = [
            (full + "/s.pid", full + "/c.pid", "daemon: ppidfile ``%s/s.pid'': No space left on device\n" % full),
            (free + "/s.pid", full + "/c.pid", "daemon: pidfile ``%s/c.pid'': No space left on device\n" % full),
        ]
        for supervisor_pidfile, child_pidfile, message in cases:
            with self.subTest(supervisor_pidfile=supervisor_pidfile, child_pidfile=child_pidfile):
                # A second start meets the same failure: never two instances.
                for attempt in range(2):
                    result = self.run_daemon(["-P", supervisor_pidfile, "-p", child_pidfile, "sleep", "30"])
                    self.assertEqual((result.returncode, result.stderr), (2, message))
                    self.assertEqual(os.listdir(full), ["filler"])
                    self.assertEqual(os.listdir(free), [])
                    self.assert_nothing_left()

    def test_ending_supervisor_leaves_a_newer_instances_pidfiles(self):
        # Ageing of /tmp removed the first instance's files; a second one
        # started under the same names.
        first, _ = self.start(["sleep", "30"])
        for name in ("s.pid", "c.pid"):
            os.unlink(self.path(name))
        second, second_child = self.start(["sleep", "30"])
        self.stop(first)
        self.assertEqual(read_text(self.path("s.pid")), "%d\n" % second)
        self.assertEqual(read_text(self.path("c.pid")), "%d\n" % second_child)
        third = self.run_daemon(["-P", self.path("s.pid"), "sleep", "30"])
        self.assertEqual((third.returncode, third.stderr), (3, "daemon: process already running, pid: %d\n" % second))
        self.stop(second)
        self.assertEqual(sorted(os.listdir(self.dir)), ["stderr"])


class PidfileReaders(StartCase):
    def test_shell_and_service_tools_read_the_pidfiles(self):
        supervisor, child = self.start(["sleep", "30"])
        for name, pid in (("s.pid", supervisor), ("c.pid", child)):
            with self.subTest(pidfile=name):
                read = subprocess.run(["sh", "-c", 'read pid < "$1" && echo "$pid"', "sh", self.path(name)],
                                      capture_output=True, text=True, timeout=support.WAIT_SECONDS)
                self.assertEqual((read.returncode, read.stdout), (0, "%d\n" % pid))
                # pkill -L refuses a pidfile that is not locked.
                probe = subprocess.run(["pkill", "--signal", "0", "-L", "-F", self.path(name)],
                                       capture_output=True, text=True, timeout=support.WAIT_SECONDS)
                self.assertEqual((probe.returncode, probe.stderr), (0, ""))
        tool = shutil.which("start-stop-daemon")
        if tool is None:
            self.skipTest("no start-stop-daemon on this machine")
        status = subprocess.run([tool, "--status", "--pidfile", self.path("s.pid")], timeout=support.WAIT_SECONDS)
        self.assertEqual(status.returncode, 0)
        stop = subprocess.run([tool, "--stop", "--pidfile", self.path("s.pid")], capture_output=True,
                              timeout=support.WAIT_SECONDS)
        self.assertEqual(stop.returncode, 0)
        self.assert_exit_status(self.reap(supervisor), 1)
        self.assert_gone(child)
        status = subprocess.run([tool, "--status", "--pidfile", self.path("s.pid")], timeout=support.WAIT_SECONDS)
        self.assertEqual(status.returncode, 3)  # not running

    def test_running_instance_found_in_files_with_and_without_newline(self):
        held = self.path("held.pid")
        for text in ("%d" % os.getpid(), "%d\n" % os.getpid()):
            with self.subTest(text=text):
                with open(held, "w") as f:
                    f.write(text)
                    f.flush()
                    fcntl.flock(f, fcntl.LOCK_EX)
                    result = self.run_daemon(["-P", held, "sleep", "30"])
                self.assertEqual((result.returncode, result.stderr),
                                 (3, "daemon: process already running, pid: %d\n" % os.getpid()))
                self.assertEqual(read_text(held), text)

    def test_one_file_for_two_roles_is_refused(self):
        os.mkdir(self.path("sub"))
        with open(self.path("existing.pid"), "w") as f:
            f.write("old log\n")
        os.link(self.path("existing.pid"), self.path("hard.pid"))
        os.symlink(self.path("existing.pid"), self.path("soft.pid"))
        # Links to a file that does not exist yet: opening one creates it.
        os.symlink("absent.pid", self.path("dangling.pid"))
        os.symlink("../absent.pid", self.path("sub/dangling.pid"))
        os.symlink("dangling.pid", self.path("chained.pid"))
        cases = [
            ("x.pid", "x.pid"),
            ("x.pid", "./x.pid"),
            ("x.pid", "sub/../x.pid"),
            ("x.pid", self.path("x.pid")),
            ("existing.pid", "hard.pid"),
            ("soft.pid", "existing.pid"),
            ("absent.pid", "dangling.pid"),
            ("dangling.pid", "absent.pid"),
            ("sub/dangling.pid", "absent.pid"),
            ("chained.pid", self.path("absent.pid")),
        ]
        # The two pidfiles, or the output file and either pidfile; the
        # message names the second file as it was given.
        roles = [
            ("-p", "-P", "the child and supervisor pidfiles are the same file: %s"),
            ("-p", "-o", "the output file and the child pidfile are the same file: %s"),
            ("-P", "-o", "the output file and the supervisor pidfile are the same file: %s"),
        ]
        before = sorted(os.listdir(self.dir))
        for first_option, second_option, message in roles:
            for first, second in cases:
                with self.subTest(roles=(first_option, second_option), first=first, second=second):
                    result = self.run_daemon([first_option, first, second_option, second, "sleep", "30"],
                                             cwd=self.dir)
                    self.assertEqual((result.returncode, result.stderr), (1, "daemon: %s\n" % (message % second)))
                    self.assertEqual(sorted(os.listdir(self.dir)), before)
                    self.assertEqual(read_text(self.path("existing.pid")), "old log\n")
                    self.assert_nothing_left()


class CallersDescriptors(StartCase):
    def test_pipe_and_lock_of_the_caller_stay_with_the_caller(self):
        pid_file = self.path("pid")
        cases = [
            ("without supervision", [] + support.pid_then_sleep(pid_file), pid_file, "sleep"),
            ("with supervision", ["-p", self.path("c.pid"), "sleep", "30"], self.path("c.pid"), "sleep"),
        ]
        for what, args, pidfile, command in cases:
            with self.subTest(what):
                self.end_processes()
                reader, writer = os.pipe()
                lock = open(self.path("lock"), "w")
                fcntl.flock(lock, fcntl.LOCK_EX)
                try:
                    self.detach(["-f"] + args, pass_fds=(writer, lock.fileno()))
                finally:
                    os.close(writer)
                    lock.close()
                command_pid = self.pid_of_command(pidfile, command)
                # The caller has ended: its reader sees the end of the pipe,
                # and its lock is free.
                readable, _, _ = select.select([reader], [], [], 2)
                self.assertEqual(readable, [reader], "the pipe's writer lives on in the service")
                self.assertEqual(os.read(reader, 1), b"")
                os.close(reader)
                free = subprocess.run(["flock", "-n", self.path("lock"), "true"], timeout=support.WAIT_SECONDS)
                self.assertEqual(free.returncode, 0, "the caller's lock is held by the service")
                want = {0: "/dev/null", 1: "/dev/null", 2: "/dev/null"}
                if "-p" in args:
                    want.update({1: "pipe:", 2: "pipe:"})
                self.assert_descriptors(command_pid, want)
                if "-p" in args:
                    self.stop(self.own(int(proc_status(command_pid)["PPid"])))
                else:
                    os.unlink(pidfile)
                self.end_processes()


class OutputFifo(StartCase):
    def test_fifo_without_reader_is_refused_at_once(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        result = self.run_daemon(["-o", fifo, "sleep", "30"])
        self.assertEqual((result.returncode, result.stderr),
                         (7, "daemon: open: %s: a FIFO that nobody reads\n" % fifo))
        self.assert_nothing_left()

    def test_fifo_with_reader_gets_the_lines(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        self.detach(["-o", fifo, "-P", self.path("s.pid"), "sh", "-c", "echo relayed; exec sleep 30"])
        supervisor = self.pid_from_file(self.path("s.pid"))
        readable, _, _ = select.select([reader], [], [], support.WAIT_SECONDS)
        self.assertEqual(readable, [reader])
        self.assertEqual(os.read(reader, 100), b"relayed\n")
        self.stop(supervisor)


class FirstExec(StartCase):
    """The caller's wait covers the first command's exec: it returns once the
    command runs, or reports what kept it from running."""

    def test_caller_returns_once_the_command_runs(self):
        # The command is found on PATH after a long search, and is looked
        # at the moment the caller has ended.
        search = ":".join(self.path("none-%d" % n) for n in range(3000)) + ":" + os.environ["PATH"]
        env = dict(os.environ, PATH=search)
        for attempt in range(10):
            with self.subTest(attempt=attempt):
                self.end_processes()
                self.detach(["-P", self.path("s.pid"), "-p", self.path("c.pid"), "sleep", "30"], env=env)
                child = int(read_text(self.path("c.pid")))
                comm = read_text("/proc/%d/comm" % child)
                self.own(int(read_text(self.path("s.pid"))))
                self.own(child)
                self.assertEqual(comm, "sleep\n")

    def test_a_first_command_that_cannot_run_fails_the_start(self):
        missing = self.path("missing.sh")
        no_user = "no-such-user-here"
        out = self.path("out")
        not_found = "daemon: %s: No such file or directory\n" % missing
        cases = [
            # (options, command, the caller's stderr, its stdout, the output file)
            # The message also takes the way of the command's output: here
            # the relay to standard output.
            (["-p", "c.pid"], ["no-such-command-here"], "daemon: no-such-command-here: No such file or directory\n",
             "daemon: no-such-command-here: No such file or directory\n", None),
            (["-P", "s.pid", "-o", "out"], [missing], not_found, "", not_found),
            (["-f", "-p", "c.pid", "-P", "s.pid", "-o", "out"], [missing], not_found, "", not_found),
            (["-u", no_user, "-p", "c.pid", "-o", "out"], ["true"], "daemon: unknown user: %s\n" % no_user, "",
             "daemon: unknown user: %s\n" % no_user),
            # Standard error outside the pipe is the caller's: told once.
            (["-m", "1", "-p", "c.pid", "-o", "out"], [missing], not_found, "", ""),
            # Without supervision the detached process is the command.
            ([], [missing], not_found, "", None),
            (["-c", "-f"], [missing], not_found, "", None),
        ]
        for options, command, stderr, stdout, to_file in cases:
            with self.subTest(options=options, command=command):
                if os.path.exists(out):
                    os.unlink(out)
                options = [self.path(o) if o in ("c.pid", "s.pid", "out") else o for o in options]
                result = self.run_daemon(options + command)
                self.assertEqual((result.returncode, result.stderr, result.stdout), (1, stderr, stdout))
                self.assertEqual(read_text(out), to_file)
                self.assertEqual(sorted(os.listdir(self.dir)), [] if to_file is None else ["out"])
                self.assert_nothing_left()

    def test_with_restart_the_caller_tells_and_the_tries_go_on(self):
        missing = self.path("missing.sh")
        message = "daemon: %s: No such file or directory\n" % missing
        for options in ([], ["-f"]):
            with self.subTest(options=options):
                log = self.path("svc.log")
                # The supervisor holds on to the caller's standard error.
                self.detach(options + ["-P", self.path("s.pid"), "-R", "1", "-o", log, missing])
                self.assertEqual(read_text(self.path("stderr")), message)
                supervisor = self.pid_from_file(self.path("s.pid"))
                # Tried again after the delay, told in the output file alone.
                wait_until(lambda: read_text(log) == message * 2, what="the second try")
                # Stopped once the second try has ended altogether: a stop
                # in its last moments could orphan what it has running then
                # (a sanitizer build's leak checker).
                wait_until(lambda: read_text("/proc/%d/task/%d/children" % (supervisor, supervisor)) == "",
                           what="the second try to be collected")
                self.stop(supervisor)
                os.unlink(log)

    def test_a_standard_error_that_nobody_reads_holds_no_start(self):
        # The caller's standard error is a full pipe that nobody reads: the
        # message that goes with a complete start after a first try that
        # failed is dropped rather than waited for, and the supervisor still
        # serves its signals.
        reader, writer = full_pipe()
        self.addCleanup(os.close, reader)
        try:
            done = self.run_daemon(["-P", self.path("s.pid"), "-R", "1", self.path("missing.sh")],
                                   stdout=subprocess.DEVNULL, stderr=writer)
        finally:
            os.close(writer)
        self.assertEqual(done.returncode, 0)
        self.stop(self.pid_from_file(self.path("s.pid")))


class OutputFileNamed(StartCase):
    def test_open_failures_name_the_file(self):
        cases = [
            ("/nonexistent/dir/log", "daemon: open: /nonexistent/dir/log: No such file or directory\n"),
            (self.dir, "daemon: open: %s: Is a directory\n" % self.dir),
        ]
        for path, message in cases:
            with self.subTest(path=path):
                result = self.run_daemon(["-o", path, "true"])
                self.assertEqual((result.returncode, result.stderr), (7, message))
                self.assert_nothing_left()

    def test_failed_reopen_names_the_file(self):
        logs = self.path("logs")
        os.mkdir(logs)
        out = os.path.join(logs, "out.log")
        self.detach(["-H", "-P", self.path("s.pid"), "-o", out, "sleep", "30"])
        supervisor = self.pid_from_file(self.path("s.pid"))
        os.rename(logs, self.path("logs.old"))
        os.kill(supervisor, signal.SIGHUP)
        message = "daemon: open: %s: No such file or directory\n" % out
        wait_until(lambda: read_text(self.path("stderr")) == message, what="the warning")
        self.stop(supervisor)


if __name__ == "__main__":
    support.main()
