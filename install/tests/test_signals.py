"""Signals in the middle of a run: SIGTERM and the other signals whose
default ends a process remove what the run had made under a temporary name, end a running strip
program and end the run by the same signal; a closed standard output is a
write error, not a death by SIGPIPE, and so is a write past the file size
limit, not a death by SIGXFSZ; a signal that the caller ignores stays
ignored.  The run is held at the chosen moment by a strip program that
waits for the test, or by the hold shim at a call."""

import os
import resource
import signal
import subprocess
import time
import unittest

from blackbox_support import INSTALL, can_set_immutable, chattr, hold, lsattr, read, run_environment, ScratchCase, write

WAIT = 20  # seconds, for each moment a test waits for

# A strip program that says it runs (its pid in $READY) and then waits for
# $GO before it copies: "-o output input", or in place.
WAITING_STRIP = r"""#!/bin/sh
grep '^SigIgn' /proc/$$/status > "$READY.signals"
echo $$ > "$READY.new" && mv "$READY.new" "$READY"
i=0
while [ ! -e "$GO" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done
if [ "$1" = -o ]; then cat "$3" > "$2"; fi
"""

# The usual four, and some of the others whose default ends a process and
# that a caller, a timer or the system may send (SIGXCPU: the kernel's at a
# CPU time limit).
FATAL_SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGALRM, signal.SIGUSR1,
                 signal.SIGUSR2, signal.SIGPROF, signal.SIGPWR, signal.SIGXCPU, signal.SIGRTMIN, signal.SIGRTMAX]


def wait_for(predicate, what):
    deadline = time.monotonic() + WAIT
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.01)


def gone(pid):
    """True when pid is no longer a running process (a zombie counts as gone)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


class SignalCase(ScratchCase):
    def setUp(self):
        super().setUp()
        self.d = self.path("d")
        os.mkdir(self.d)
        self.ready = self.path("ready")
        self.go = self.path("go")
        self.strip = write(self.path("strip"), WAITING_STRIP.encode(), 0o755)
        self.strip_pids = []
        self.addCleanup(self.end_strip_programs)

    def old_target_alone(self):
        """d holds only t, with the old contents, and the strip program's
        ready marker is gone: the start of every case."""
        for entry in os.listdir(self.d):
            os.unlink(os.path.join(self.d, entry))
        write(self.path("d", "t"), b"old\n")
        if os.path.exists(self.ready):
            os.unlink(self.ready)

    def end_strip_programs(self):
        write(self.go, b"")
        for pid in self.strip_pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def start(self, argv, env=None, ignored=(), stdout=subprocess.DEVNULL, file_size_limit=None):
        def child():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # SIGQUIT dumps no core here
            if file_size_limit is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
            for number in ignored:
                signal.signal(number, signal.SIG_IGN)

        full_env = run_environment({"STRIPBIN": self.strip, "READY": self.ready, "GO": self.go}, env)
        # Standard error into a file: a strip program left running would
        # hold a pipe open.
        self.err_file = open(self.path("stderr"), "w+b")
        self.addCleanup(self.err_file.close)
        self.err_file.truncate()
        proc = subprocess.Popen([INSTALL] + argv, cwd=self.dir, env=full_env, stdin=subprocess.DEVNULL, stdout=stdout,
                                stderr=self.err_file, preexec_fn=child)
        self.addCleanup(self.reap, proc)
        return proc

    def reap(self, proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=WAIT)

    def strip_running(self):
        wait_for(lambda: os.path.exists(self.ready), "the strip program")
        pid = int(read(self.ready))
        self.strip_pids.append(pid)
        return pid

    def finish(self, proc):
        proc.wait(timeout=WAIT)
        self.err_file.seek(0)
        return proc.returncode, self.err_file.read().decode()


class FatalSignals(SignalCase):
    def test_while_the_strip_program_runs(self):
        write(self.path("a"), b"program\n")
        write(self.path("d", "t"), b"old\n")
        for number in FATAL_SIGNALS:
            with self.subTest(signal=number.name):
                for name in (self.ready, self.ready + ".signals"):
                    if os.path.exists(name):
                        os.unlink(name)
                proc = self.start(["-s", "a", "d/t"])
                strip = self.strip_running()
                proc.send_signal(number)
                self.assertEqual(self.finish(proc), (-number, ""))
                self.assertEqual(os.listdir(self.d), ["t"])  # nothing under a temporary name
                self.assertEqual(read(self.path("d", "t")), b"old\n")
                wait_for(lambda: gone(strip), "the strip program to end")

    def test_in_the_backup_window_and_before_a_link_is_renamed(self):
        write(self.path("a"), b"new\n")
        cases = [  # (name, argv, what the directory may hold afterwards)
            ("backup", ["-b", "a", "d/t"], [["t"], ["t", "t.old"]]),
            ("symbolic link", ["-l", "s", "a", "d/t"], [["t"]]),
            ("hard link", ["-l", "h", "a", "d/t"], [["t"]]),
            ("plain replace", ["a", "d/t"], [["t"]]),
        ]
        for name, argv, allowed in cases:
            with self.subTest(case=name):
                self.old_target_alone()
                at = hold(self, "rename", "d/t")
                proc = self.start(argv, env=at.env())
                at.wait(proc)
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(self.finish(proc), (-signal.SIGTERM, ""))
                self.assertIn(sorted(os.listdir(self.d)), allowed)
                self.assertEqual(read(self.path("d", "t")), b"old\n")

    def test_at_every_step_of_a_replacement(self):
        # SIGTERM just before or just after each call that names, flushes
        # or removes: nothing under a temporary name stays, and the target
        # holds the old file or the new one, whole.
        write(self.path("a"), b"new\n")
        write(self.go, b"")  # the strip program does not wait
        full = ["-S", "-b", "-M", "log", "a", "d/t"]
        stripped = ["-S", "-b", "-s", "-M", "log", "a", "d/t"]
        cases = [  # (argv, call, path suffix)
            (full, "open", "a"), (full, "fsync", ""), (full, "link", ""), (full, "unlink", "t.old"),
            (full, "link", "t.old"), (full, "rename", "d/t"), (full, "open", "d/"),
            (stripped, "rename", "d/t"), (stripped, "rmdir", ""), (stripped, "fsync", ""),
            (["-l", "s", "-b", "a", "d/t"], "unlink", ""), (["-l", "h", "a", "d/t"], "rename", "d/t"),
        ]
        for argv, call, suffix in cases:
            for after in (False, True):
                with self.subTest(argv=argv, call=call, path=suffix, after=after):
                    self.old_target_alone()
                    at = hold(self, call, suffix, after=after)
                    proc = self.start(argv, env=at.env())
                    at.wait(proc)
                    proc.send_signal(signal.SIGTERM)
                    time.sleep(0.05)
                    at.release()
                    self.assertEqual(self.finish(proc), (-signal.SIGTERM, ""))
                    self.assertIn(sorted(os.listdir(self.d)), [["t"], ["t", "t.old"]])
                    self.assertIn(read(self.path("d", "t")), [b"old\n", b"new\n"])
                    if os.path.exists(self.path("d", "t.old")):
                        self.assertEqual(read(self.path("d", "t.old")), b"old\n")

    def test_between_making_a_temporary_name_and_registering_it(self):
        # Held right after the call that made the name: the signal must
        # wait until the name is registered, and then remove it.
        write(self.path("a"), b"new\n")
        cases = [  # (name, argv, the call that makes the name)
            ("replace", ["a", "d/t"], "link"),
            ("symbolic link", ["-l", "s", "a", "d/t"], "symlink"),
            ("hard link", ["-l", "h", "a", "d/t"], "link"),
        ]
        for name, argv, call in cases:
            with self.subTest(case=name):
                self.old_target_alone()
                at = hold(self, call, "", after=True)
                proc = self.start(argv, env=at.env())
                at.wait(proc)
                proc.send_signal(signal.SIGTERM)
                time.sleep(0.1)  # a signal that came through would end the run now
                at.release()
                self.assertEqual(self.finish(proc), (-signal.SIGTERM, ""))
                self.assertEqual(os.listdir(self.d), ["t"])
                self.assertEqual(read(self.path("d", "t")), b"old\n")

    def test_between_starting_the_strip_program_and_registering_it(self):
        # A signal right after the fork must wait until the strip program
        # is registered, and then end it too: it must not be left running.
        write(self.path("a"), b"program\n")
        write(self.path("d", "t"), b"old\n")
        at = hold(self, "fork", "", after=True)
        proc = self.start(["-s", "a", "d/t"], env=at.env())
        at.wait(proc)
        strip = self.strip_running()
        proc.send_signal(signal.SIGTERM)
        time.sleep(0.1)  # a signal that came through would end the run now
        at.release()
        self.assertEqual(self.finish(proc), (-signal.SIGTERM, ""))
        wait_for(lambda: gone(strip), "the strip program to end")
        self.assertEqual(os.listdir(self.d), ["t"])
        self.assertEqual(read(self.path("d", "t")), b"old\n")

    def test_a_signal_the_caller_ignores_stays_ignored(self):
        # Run under nohup, a hangup must not end the run; nor any other
        # signal that the caller chose to ignore.
        write(self.path("a"), b"program\n")
        for number in (signal.SIGHUP, signal.SIGUSR1, signal.SIGRTMIN):
            with self.subTest(signal=number.name):
                for name in (self.ready, self.go, self.path("d", "t")):
                    if os.path.exists(name):
                        os.unlink(name)
                proc = self.start(["-s", "a", "d/t"], ignored=[number])
                self.strip_running()
                proc.send_signal(number)
                write(self.go, b"")
                self.assertEqual(self.finish(proc), (0, ""))
                self.assertEqual(read(self.path("d", "t")), b"program\n")


class ProtectedTarget(SignalCase):
    # The old target's immutable or append-only flag is lifted just before
    # it is replaced: a signal between the lift and the rename (or in the
    # backup between them) ends the run with the old target protected again.
    def test_a_signal_after_the_lift_puts_the_flag_back(self):
        if not can_set_immutable(self.dir):
            self.skipTest("chattr +i not permitted here")
        write(self.path("a"), b"new\n")
        cases = [  # (argv, call, path suffix)
            (["a", "d/t"], "rename", "d/t"),
            (["-b", "a", "d/t"], "link", "t.old"),
            (["-b", "a", "d/t"], "rename", "d/t"),
            (["-s", "a", "d/t"], "rename", "d/t"),
            (["-l", "s", "a", "d/t"], "rename", "d/t"),
            (["-l", "h", "a", "d/t"], "rename", "d/t"),
        ]
        write(self.go, b"")  # the strip program does not wait
        for argv, call, suffix in cases:
            for letter in ("i", "a"):
                with self.subTest(argv=argv, call=call, flag=letter):
                    subprocess.run(["chattr", "-R", "-ia", self.d], capture_output=True)
                    self.old_target_alone()
                    chattr("+" + letter, self.path("d", "t"))
                    at = hold(self, call, suffix)
                    proc = self.start(argv, env=at.env())
                    at.wait(proc)
                    proc.send_signal(signal.SIGTERM)
                    self.assertEqual(self.finish(proc), (-signal.SIGTERM, ""))
                    self.assertIn(letter, lsattr(self.path("d", "t")))
                    self.assertEqual(read(self.path("d", "t")), b"old\n")


# The waiting strip program, which then leaves a file of its own beside the
# one it was given and fails.
FAILING_STRIP = r"""#!/bin/sh
echo $$ > "$READY.new" && mv "$READY.new" "$READY"
i=0
while [ ! -e "$GO" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done
if [ "$1" = -o ]; then file=$2; else file=$1; fi
echo left > "${file%/*}/left-by-strip"
exit 1
"""


class SwappedPrivateDirectory(SignalCase):
    # While the strip program runs, another process renames the private
    # directory away and puts a directory of its own under that name: the
    # clean-up empties the run's directory through its handle and takes
    # nothing from the other.
    def test_the_clean_up_reaches_only_the_runs_directory(self):
        write(self.path("a"), b"program\n")
        failing = write(self.path("failing-strip"), FAILING_STRIP.encode(), 0o755)
        cases = [  # (label, strip program, signal to send or None, status, stderr)
            ("signal", self.strip, signal.SIGTERM, -signal.SIGTERM, ""),
            ("failed strip", failing, None, 70, "install: strip command %s failed on d/t\n" % failing),
        ]
        for label, program, number, status, err in cases:
            with self.subTest(label):
                for entry in os.listdir(self.d):
                    subprocess.run(["rm", "-rf", os.path.join(self.d, entry)], check=True)
                for name in (self.ready, self.go):
                    if os.path.exists(name):
                        os.unlink(name)
                write(self.path("d", "t"), b"old\n")
                proc = self.start(["-s", "a", "d/t"], env={"STRIPBIN": program})
                self.strip_running()
                [private] = [n for n in os.listdir(self.d) if n.startswith("INS@")]
                os.rename(os.path.join(self.d, private), os.path.join(self.d, "moved"))
                os.mkdir(os.path.join(self.d, private))
                keep = write(os.path.join(self.d, private, "keep"), b"keep\n")
                if number is not None:
                    proc.send_signal(number)
                else:
                    write(self.go, b"")
                self.assertEqual(self.finish(proc), (status, err))
                self.assertEqual(read(keep), b"keep\n")
                self.assertEqual(os.listdir(os.path.join(self.d, private)), ["keep"])
                # The run's own directory is emptied; an empty directory is
                # all that may stay, since only its name could remove it.
                self.assertEqual(os.listdir(os.path.join(self.d, "moved")), [])
                self.assertEqual(read(self.path("d", "t")), b"old\n")


class FileSizeLimit(SignalCase):
    # Under the caller's ulimit -f a write past the limit fails (EFBIG)
    # instead of ending the run by SIGXFSZ: the report removes what the run
    # made, and the old target stays.
    def test_a_write_past_the_limit(self):
        write(self.path("big"), os.urandom(1024 * 1024))  # digested: written by the copy's second thread
        write(self.go, b"")  # the strip program does not wait
        cases = [  # (label, argv)
            ("replace", ["big", "d/t"]),
            ("safe replace", ["-S", "big", "d/t"]),
            ("backup and log", ["-b", "-M", "log", "big", "d/t"]),
            ("digested", ["-M", "log", "-h", "sha256", "big", "d/t"]),
            ("digested, stripped by the copy", ["-s", "-h", "sha256", "big", "d/t"]),
            ("strip", ["-s", "big", "d/t"]),
            ("strip in place", ["-s", "-S", "big", "d/t"]),
        ]
        for label, argv in cases:
            with self.subTest(label):
                self.old_target_alone()
                proc = self.start(argv, file_size_limit=64 * 1024)
                status, err = self.finish(proc)
                self.assertEqual(status, 71, err)
                # The strip program dies of the limit as its caller has it,
                # and its shell may say so first.
                self.assertRegex(err, r"(\A|\n)install: [^\n]*: File too large\n\Z")
                self.assertEqual(os.listdir(self.d), ["t"])
                self.assertEqual(read(self.path("d", "t")), b"old\n")


class ClosedOutput(SignalCase):
    def test_verbose_lines_into_a_closed_pipe(self):
        write(self.path("a"), b"first\n")
        write(self.path("b"), b"second\n")
        write(self.go, b"")  # the strip program does not wait
        reader, writer = os.pipe()
        os.close(reader)
        try:
            proc = self.start(["-v", "-s", "a", "b", "d"], stdout=writer)
        finally:
            os.close(writer)
        status, err = self.finish(proc)
        self.assertEqual((status, err), (1, "install: write error: Broken pipe\n"))
        self.assertEqual(sorted(os.listdir(self.d)), ["a", "b"])
        self.assertEqual((read(self.path("d", "a")), read(self.path("d", "b"))), (b"first\n", b"second\n"))

    def test_verbose_lines_into_a_pipe_nobody_reads(self):
        # The run waits for its reader, as any writer of a pipe does; a
        # signal then still ends it and removes what it made.
        sources = []
        for i in range(1500):  # more verbose text than a pipe holds
            sources.append(write(self.path("s%04d" % i), b"x"))
        reader, writer = os.pipe()
        try:
            proc = self.start(["-v"] + sources + ["d"], stdout=writer)
        finally:
            os.close(writer)
        try:
            wait_for(lambda: len(os.listdir(self.d)) > 100, "the first files")
            time.sleep(0.2)
            count = len(os.listdir(self.d))
            time.sleep(0.2)
            self.assertEqual(len(os.listdir(self.d)), count)  # held by the full pipe
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(self.finish(proc), (-signal.SIGTERM, ""))
        finally:
            os.close(reader)
        self.assertEqual([n for n in os.listdir(self.d) if n.startswith("INS@") or ".inst." in n], [])

    def test_the_strip_program_gets_the_callers_sigpipe(self):
        # Ignoring SIGPIPE and SIGXFSZ is the run's own choice; the strip
        # program must still die of a closed pipe or of the file size limit
        # as its caller would have it.
        write(self.path("a"), b"program\n")
        write(self.go, b"")
        for number in (signal.SIGPIPE, signal.SIGXFSZ):
            for ignored in ((), (number,)):
                with self.subTest(signal=number.name, ignored_by_caller=bool(ignored)):
                    proc = self.start(["-s", "a", "d/t"], ignored=ignored)
                    self.assertEqual(self.finish(proc), (0, ""))
                    mask = int(read(self.ready + ".signals").split()[1], 16)
                    self.assertEqual(bool(mask & (1 << (number - 1))), bool(ignored))


    def test_the_strip_program_starts_with_no_signal_blocked(self):
        # It is made while the run holds its signals back; a shell would
        # clear its mask itself, so the program is one that does not.
        write(self.path("a"), b"program\n")
        strip = write(self.path("mask-strip"), b"""#!/usr/bin/python3
import os, shutil, sys
with open("/proc/self/status") as status, open(os.environ["READY"], "w") as out:
    out.write("".join(line for line in status if line.startswith("SigBlk")))
if sys.argv[1] == "-o":
    shutil.copyfile(sys.argv[3], sys.argv[2])
""", 0o755)
        proc = self.start(["-s", "a", "d/t"], env={"STRIPBIN": strip})
        self.assertEqual(self.finish(proc), (0, ""))
        self.assertEqual(int(read(self.ready).split()[1], 16), 0)

if __name__ == "__main__":
    unittest.main()
