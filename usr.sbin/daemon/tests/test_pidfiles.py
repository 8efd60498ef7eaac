#!/usr/bin/env python3
"""The supervisor's start-up: both pidfiles with their locks, conflicts and
open failures, the close-on-exec descriptors, the title, pidfiles removed
wherever the working directory went, and a standard output whose reader has
gone."""

import os
import resource
import signal
import subprocess
import time

import support
from support import DaemonCase, proc_status, read_text, wait_until

NO_DIR = "/nonexistent-dir"


class SupervisorStart(DaemonCase):
    def start_supervisor(self, args, command="sleep", **kwargs):
        """Detaches a supervisor with pidfiles c.pid and s.pid under the
        scratch directory; gives (supervisor, child) once the child runs
        `command`."""
        self.detach(["-p", self.path("c.pid"), "-P", self.path("s.pid")] + args, **kwargs)
        return self.pid_from_file(self.path("s.pid")), self.pid_of_command(self.path("c.pid"), command)

    def stop(self, supervisor):
        os.kill(supervisor, signal.SIGTERM)
        self.assert_exit_status(self.reap(supervisor), 1)

    def test_second_start_is_refused_and_disturbs_nothing(self):
        supervisor, child = self.start_supervisor(["sleep", "30"])
        self.assertEqual(int(proc_status(child)["PPid"]), supervisor)
        free = self.path("free.pid")
        cases = [
            (["-p", self.path("c.pid")], child),
            (["-P", self.path("s.pid")], supervisor),
            # A free child pidfile is created, then removed again.
            (["-p", free, "-P", self.path("s.pid")], supervisor),
        ]
        for args, holder in cases:
            with self.subTest(args=args):
                result = self.run_daemon(args + ["sleep", "30"])
                self.assertEqual(result.returncode, 3)
                self.assertEqual(result.stderr, "daemon: process already running, pid: %d\n" % holder)
                self.assertFalse(os.path.exists(free))
                self.assertEqual(read_text(self.path("c.pid")), "%d\n" % child)
                self.assertEqual(read_text(self.path("s.pid")), "%d\n" % supervisor)
                self.assertIsNotNone(proc_status(child))
        self.stop(supervisor)
        self.assertEqual(sorted(os.listdir(self.dir)), ["stderr"])

    def test_a_start_refused_between_children_names_the_supervisor(self):
        # In the restart wait the child pidfile is empty: the supervisor,
        # which holds its lock, is named, not "-1".
        self.detach(["-R", "30", "-p", self.path("c.pid"), "-P", self.path("s.pid"), "true"])
        supervisor = self.pid_from_file(self.path("s.pid"))
        wait_until(lambda: read_text(self.path("c.pid")) == "", what="the restart wait")
        result = self.run_daemon(["-p", self.path("c.pid"), "sleep", "1"])
        self.assertEqual((result.returncode, result.stderr),
                         (3, "daemon: process already running, pid: %d\n" % supervisor))
        self.stop(supervisor)

    def test_a_pidfile_reached_through_roots_link_names_no_process_afterwards(self):
        # Root's links are followed; the file they lead to is emptied before
        # the lock goes, and the link is left to whoever made it.
        for option, name in (("-P", "s.pid"), ("-p", "c.pid")):
            with self.subTest(option=option):
                os.symlink("real-" + name, self.path(name))
                other = {"-P": ["-p", self.path("c.pid")], "-p": ["-P", self.path("s.pid")]}[option]
                self.detach([option, self.path(name)] + other + ["sleep", "30"])
                supervisor = self.pid_from_file(self.path("s.pid"))
                self.pid_of_command(self.path("c.pid"), "sleep")
                self.stop(supervisor)
                self.assertEqual(read_text(self.path("real-" + name)), "")
                self.assertTrue(os.path.islink(self.path(name)))
                os.unlink(self.path(name))
                os.unlink(self.path("real-" + name))

    def test_lock_kept_when_started_with_standard_descriptors_closed(self):
        # The supervisor pidfile would take descriptor 0, and the detach of
        # -f would put /dev/null in its place: empty file, lock lost.
        def close_standard_descriptors():
            for fd in (0, 1, 2):
                os.close(fd)

        result = self.run_daemon(["-f", "-P", self.path("s.pid"), "-o", self.path("out"),
                                  "sh", "-c", "echo relayed; exec sleep 30"],
                                 stdout=None, stderr=None, preexec_fn=close_standard_descriptors)
        self.assertEqual(result.returncode, 0)
        supervisor = self.pid_from_file(self.path("s.pid"))
        second = self.run_daemon(["-P", self.path("s.pid"), "sleep", "30"])
        self.assertEqual((second.returncode, second.stderr),
                         (3, "daemon: process already running, pid: %d\n" % supervisor))
        wait_until(lambda: read_text(self.path("out")) == "relayed\n", what="the relayed line")
        self.stop(supervisor)

    def test_open_failures_leave_nothing_behind(self):
        child_pidfile = self.path("c.pid")
        cases = [
            (["-p", NO_DIR + "/c.pid"], 2, "daemon: pidfile ``%s/c.pid'': No such file or directory\n" % NO_DIR),
            (["-p", child_pidfile, "-P", NO_DIR + "/s.pid"], 2,
             "daemon: ppidfile ``%s/s.pid'': No such file or directory\n" % NO_DIR),
            (["-P", self.dir], 2, "daemon: ppidfile ``%s'': Is a directory\n" % self.dir),
            # An empty path names no file, not the working directory.
            (["-p", ""], 2, "daemon: pidfile ``'': No such file or directory\n"),
            (["-p", child_pidfile, "-P", ""], 2, "daemon: ppidfile ``'': No such file or directory\n"),
            (["-o", NO_DIR + "/out", "-p", child_pidfile], 7,
             "daemon: open: %s/out: No such file or directory\n" % NO_DIR),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                result = self.run_daemon(args + ["sleep", "30"])
                self.assertEqual(result.returncode, status)
                self.assertEqual(result.stderr, message)
                self.assertEqual(os.listdir(self.dir), [])

    def test_another_accounts_link_as_a_pidfile_is_refused(self):
        # A pidfile directory that the service's account may write (/run/svc),
        # a start as root: a link that account put there under a pidfile's
        # name must not have us empty and lock the file it leads to.
        support.require_root(self)
        victim = self.path("victim")
        with open(victim, "w") as f:
            f.write("precious\n")
        cases = [("-p", "pidfile"), ("-P", "ppidfile")]
        for option, kind in cases:
            with self.subTest(option=option):
                link = self.path("planted.pid")
                os.symlink(victim, link)
                os.lchown(link, 65534, 65534)
                result = self.run_daemon([option, link, "sleep", "30"])
                self.assertEqual((result.returncode, result.stderr),
                                 (2, "daemon: %s ``%s'': Permission denied\n" % (kind, link)))
                self.assertEqual(read_text(victim), "precious\n")
                os.unlink(link)

    def test_failed_detach_removes_both_pidfiles(self):
        # An account at its process limit cannot fork: detaching fails after
        # both pidfiles were opened, and the orderly end removes them.
        support.require_root(self)
        os.chmod(self.dir, 0o777)
        nobody = 65534

        def no_more_processes():
            os.setgid(nobody)
            os.setuid(nobody)
            resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))

        out = self.path("out")
        # In SANITIZE=1 builds, LeakSanitizer's exit check needs a task of
        # its own, which the limit refuses as well.
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        result = self.run_daemon(["-o", out, "-p", self.path("c.pid"), "-P", self.path("s.pid"), "sleep", "30"],
                                 preexec_fn=no_more_processes, env=env)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "daemon: daemon: Resource temporarily unavailable\n")
        self.assertEqual(os.listdir(self.dir), ["out"])  # opened first, as the caller asked

    def test_title_and_descriptors_of_the_child(self):
        cases = [([], "sleep"), (["-t", "my title"], "my title")]
        for args, title in cases:
            with self.subTest(args=args):
                self.end_processes()  # also after a failed case
                supervisor, child = self.start_supervisor(args + ["sleep", "30"])
                # Exactly the title, with nothing left over from the
                # arguments it was written over (not even the NULs that
                # cleared them).
                want = "daemon: %s[%d]" % (title, child)
                wait_until(lambda: read_text("/proc/%d/cmdline" % supervisor) == want + "\0",
                           what="the title, not %r" % read_text("/proc/%d/cmdline" % supervisor))
                shown = subprocess.run(["ps", "-o", "args=", "-p", str(supervisor)], capture_output=True,
                                       text=True, timeout=support.WAIT_SECONDS).stdout
                self.assertEqual(shown, want + "\n")
                # The pidfiles' descriptors and locks stay with the supervisor.
                self.assert_descriptors(child, {0: "/dev/null", 1: "pipe:", 2: "pipe:"})
                self.stop(supervisor)
                self.assertEqual(sorted(os.listdir(self.dir)), ["stderr"])

    def test_relative_pidfiles_removed_after_change_dir(self):
        # Files of the same names under / must survive the supervisor's end.
        names = ["daemon-test-%d-%s.pid" % (os.getpid(), kind) for kind in ("c", "s")]
        for name in names:
            decoy = os.path.join("/", name)
            with open(decoy, "w") as f:
                f.write("decoy\n")
            self.addCleanup(lambda path=decoy: os.path.exists(path) and os.unlink(path))
        self.detach(["-c", "-p", names[0], "-P", names[1], "sleep", "30"], cwd=self.dir)
        supervisor = self.pid_from_file(self.path(names[1]))
        child = self.pid_of_command(self.path(names[0]), "sleep")
        self.assertEqual(os.readlink("/proc/%d/cwd" % supervisor), "/")
        self.stop(supervisor)
        self.assertFalse(os.path.exists(self.path(names[0])))
        self.assertFalse(os.path.exists(self.path(names[1])))
        for name in names:
            self.assertEqual(read_text(os.path.join("/", name)), "decoy\n")

    def test_reader_of_standard_output_gone(self):
        # With neither log nor output file the supervisor prints the child's
        # lines on the caller's standard output; a reader that goes away
        # must not kill it.
        reader, writer = os.pipe()
        script = "while :; do echo line; sleep 0.05; done"
        try:
            supervisor, child = self.start_supervisor(["/bin/sh", "-c", script], command="sh", stdout=writer)
        finally:
            os.close(writer)
        with os.fdopen(reader, "rb") as out:
            self.assertEqual(out.readline(), b"line\n")
        # Some ten more lines go to the pipe without a reader meanwhile.
        time.sleep(0.5)
        self.assertEqual(os.waitpid(supervisor, os.WNOHANG), (0, 0))
        self.assertIsNotNone(proc_status(child))
        self.stop(supervisor)
        self.assertFalse(os.path.exists(self.path("s.pid")))


if __name__ == "__main__":
    support.main()
