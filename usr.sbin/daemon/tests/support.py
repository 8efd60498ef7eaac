"""Shared fixture of the daemon black-box suites.

The program under test comes from CTest by absolute path in DAEMON_BIN; it
is never looked up on PATH.  The test process makes itself a child subreaper, so
the processes that daemon detaches are re-parented to it: their exit statuses
can be collected and every one of them is ended by its id.
"""

import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

# The black-box support of the whole tree, at its top.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
import testing  # noqa: E402
from testing import account_tool, reachable_for_any_user, require_root  # noqa: E402,F401

DAEMON = None
PR_SET_CHILD_SUBREAPER = 36
WAIT_SECONDS = 10


def main():
    global DAEMON
    program = testing.program_under_test("DAEMON_BIN")
    if not program:
        sys.exit("DAEMON_BIN must hold the absolute path of daemon")
    DAEMON = reachable_for_any_user(program)
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("cannot become a child subreaper")
    unittest.main(argv=sys.argv + shard_of_classes())


def shard_of_classes():
    """With TEST_SHARD=K/N (a suite that CTest runs in N parts): the names of
    every Nth test class of the suite, from the Kth on, in name order."""
    shard = os.environ.get("TEST_SHARD")
    if not shard:
        return []
    k, n = (int(part) for part in shard.split("/"))
    module = sys.modules["__main__"]
    loader = unittest.defaultTestLoader
    classes = sorted(name for name, value in vars(module).items()
                     if isinstance(value, type) and issubclass(value, unittest.TestCase)
                     and loader.getTestCaseNames(value))
    mine = classes[k::n]
    if not mine:
        sys.exit("TEST_SHARD %s: no test class in this part" % shard)
    return mine


def wait_until(predicate, seconds=WAIT_SECONDS, what="condition"):
    """Polls predicate until it gives a true value, which is returned."""
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except (FileNotFoundError, ProcessLookupError):  # a /proc entry may go while it is read
        return None


def proc_status(pid):
    """The fields of /proc/PID/status as a dict, or None when pid is gone."""
    text = read_text("/proc/%d/status" % pid)
    if text is None:
        return None
    fields = {}
    for line in text.splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.strip()
    return fields


def proc_stat(pid):
    """(state, ppid, session, tty_nr) from /proc/PID/stat, or None when pid
    is gone."""
    text = read_text("/proc/%d/stat" % pid)
    if text is None:
        return None
    rest = text[text.rindex(")") + 2:].split()
    return rest[0], int(rest[1]), int(rest[3]), int(rest[4])


def children_of(pid):
    """The pids whose parent is pid, from every /proc/PID/stat."""
    found = []
    for name in os.listdir("/proc"):
        stat = proc_stat(int(name)) if name.isdigit() else None
        if stat is not None and stat[1] == pid:
            found.append(int(name))
    return found


def pid_then_sleep(pid_path):
    """A command that writes its pid and $0 to pid_path, then runs on under
    the same pid as sleep."""
    return ["/bin/sh", "-c", 'echo "$$ $0" > %s; exec sleep 30' % pid_path]


def signal_bits(mask_text):
    """The signal numbers set in a SigBlk/SigIgn hexadecimal mask."""
    mask = int(mask_text, 16)
    return {n for n in range(1, 65) if mask & (1 << (n - 1))}


class DaemonCase(unittest.TestCase):
    """A scratch directory, a run helper and the processes to end."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="daemon-test-")
        os.chmod(self.dir, 0o755)
        self.started = []  # pids that this test is responsible for
        # What the program is run under: empty, or the private namespace of
        # a log socket of the test's own (supervisor.LogSocket).
        self.wrapper = []
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.addCleanup(self.end_processes)

    def end_processes(self):
        """Kills and collects every process the test registered."""
        for pid in self.started:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for pid in self.started:
            self.reap(pid, must=False)
        self.started = []

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_daemon(self, args, **kwargs):
        """Runs daemon with args to the end of the invoking process.  Its
        output is captured unless given; a run that detaches must give
        both, since the detached process keeps them open."""
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        kwargs.setdefault("capture_output", "stdout" not in kwargs and "stderr" not in kwargs)
        return subprocess.run(self.wrapper + [DAEMON] + list(args), timeout=WAIT_SECONDS, text=True, **kwargs)

    def detach(self, args, **kwargs):
        """Runs daemon with args, standard output to /dev/null and standard
        error to the file self.path("stderr"); checks that the caller ended
        with status 0."""
        with open(self.path("stderr"), "w") as err:
            kwargs.setdefault("stdout", subprocess.DEVNULL)
            result = self.run_daemon(args, stderr=err, **kwargs)
        self.assertEqual(result.returncode, 0, read_text(self.path("stderr")))
        return result

    def own(self, pid):
        """Registers pid to be ended with the test; returns it."""
        self.started.append(pid)
        return pid

    def pid_from_file(self, path):
        text = wait_until(lambda: (read_text(path) or "").strip(), what="a pid in " + path)
        return self.own(int(text.split()[0]))

    def pid_of_command(self, path, command):
        """The pid written to path, once that process has executed
        `command`: the writer may write before it executes the command."""
        pid = self.pid_from_file(path)
        wait_until(lambda: read_text("/proc/%d/comm" % pid) == command + "\n", what="exec of " + command)
        return pid

    def assert_descriptors(self, pid, want):
        """The open descriptors of pid settle at want ({fd: target prefix});
        an exec closes close-on-exec descriptors a moment after the new
        program's name shows."""
        def current():
            found = {}
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    found[int(fd)] = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                except FileNotFoundError:
                    pass
            return found
        def settled():
            found = current()
            return sorted(found) == sorted(want) and all(found[fd].startswith(want[fd]) for fd in want)
        try:
            wait_until(settled, seconds=2, what="descriptors")
        except AssertionError:
            self.fail("descriptors of %d: %r, not %r" % (pid, current(), want))

    def reap(self, pid, must=True):
        """Collects pid (a child of this process through the subreaper) and
        gives its raw wait status; None when it is not ours."""
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            try:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done == pid:
                    return status
            except ChildProcessError:
                # Not (yet) ours: a grandchild is re-parented to this
                # subreaper only when its parent has ended.
                if not os.path.exists("/proc/%d" % pid):
                    if must:
                        raise
                    return None
            if time.monotonic() > deadline:
                if must:
                    raise AssertionError("process %d did not end" % pid)
                return None
            time.sleep(0.02)

    def reap_any(self):
        """Collects the next detached process that ends: (pid, status)."""
        def one():
            done, status = os.waitpid(-1, os.WNOHANG)
            return (done, status) if done else None
        return wait_until(one, what="a detached process to end")

    def assert_exit_status(self, status, code):
        self.assertTrue(os.WIFEXITED(status), "ended by a signal: %r" % status)
        self.assertEqual(os.WEXITSTATUS(status), code)


class Account(testing.Account):
    """A real account for the length of a test, removed afterwards once the
    processes the test started (which may run as it) are ended."""

    def __init__(self, test, name, shell="/bin/sh", groups=()):
        super().__init__(test, name, shell=shell, groups=groups)
        test.addCleanup(test.end_processes)  # userdel refuses while they run
