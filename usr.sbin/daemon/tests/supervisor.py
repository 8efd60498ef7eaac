"""What the supervision and relay suites add to the shared fixture: a
running supervisor with its pidfiles, byte-exact reads of what it relayed,
its CPU use, and a real log socket at /dev/log."""

import os
import re
import signal
import socket
import subprocess
import syslog
import threading
import time

import support
from support import DaemonTestCase, wait_until


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def read_pid(path):
    data = read_bytes(path)
    try:
        return int(data) if data else None
    except ValueError:
        return None


def cpu_ticks(pid):
    """User plus system clock ticks that the process has used."""
    fields = support.read_text("/proc/%d/stat" % pid).rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def own_children():
    """The ids of the processes whose parent is this one."""
    me, pids = os.getpid(), []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = support.proc_stat(int(entry))
            except (AttributeError, ValueError, OSError):
                continue  # gone meanwhile
            if stat and stat[1] == me:
                pids.append(int(entry))
    return pids


class SupervisedCase(DaemonTestCase):
    """A supervisor started with the test's options and ended with it."""

    def setUp(self):
        super().setUp()
        self.addCleanup(self.end_orphans)

    def end_orphans(self):
        """Ends, by id, every process that came to this one as the
        subreaper (supervisors, children whose supervisor ended, their
        background jobs), until none is left."""
        for _ in range(50):
            pids = own_children()
            if not pids:
                return
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            for pid in pids:
                try:
                    os.waitpid(pid, 0)
                except ChildProcessError:
                    pass

    def start(self, *args, stdout=None, cwd=None):
        """Runs the invoking process to its end (it detaches) and checks its
        status 0.  The supervisor's standard error goes to the file
        "stderr", its standard output to stdout (default /dev/null)."""
        err = open(self.path("stderr"), "ab")
        self.addCleanup(err.close)
        done = self.run_daemon(args, stdout=stdout or subprocess.DEVNULL, stderr=err, cwd=cwd or self.dir)
        self.assertEqual(done.returncode, 0)

    def stderr_text(self):
        return (read_bytes(self.path("stderr")) or b"").decode()

    def supervisor(self):
        """The supervisor's id, from the pidfile "spid"."""
        return self.own(wait_until(lambda: read_pid(self.path("spid")), what="the supervisor pidfile"))

    def child(self):
        """The current child's id, from the pidfile "cpid"."""
        return self.own(wait_until(lambda: read_pid(self.path("cpid")), what="the child pidfile"))

    def runs_on(self, pid, seconds):
        """True when pid (ours through the subreaper) is still running after
        the given time."""
        time.sleep(seconds)
        done, _ = os.waitpid(pid, os.WNOHANG)
        return done == 0 and support.proc_stat(pid)[0] != "Z"

    def assert_supervisor_ends(self, pid):
        """The supervisor's orderly end: exit status 1."""
        self.assert_exit_status(self.reap(pid), 1)

    def supervisor_end(self):
        """Waits for a supervisor that ends by itself (perhaps before its
        pidfile could be read), checks its status 1 and gives its id."""
        pid, status = self.reap_any()
        self.assert_exit_status(status, 1)
        return pid

    def wait_for_bytes(self, path, data, seconds=support.WAIT_SECONDS):
        wait_until(lambda: data in (read_bytes(path) or b""), seconds, what="%r in %s" % (data, path))


SYSLOG_RECORD = re.compile(rb"<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d (.*?)\[(\d+)\]: (.*)\Z", re.S)


class LogSocket:
    """A datagram socket bound at /dev/log for one test (the machine has no
    log daemon), first checked to receive what glibc's syslog sends.  Tests
    that use it hold the CTest resource lock "dev_log".

    A thread takes every datagram off the socket as it arrives: the kernel
    queues only a few datagrams per socket (net.unix.max_dgram_qlen) and then
    blocks the senders, which would stall the supervisor under test and any
    other program on the machine that logs meanwhile."""

    PATH = "/dev/log"

    def __init__(self, case):
        if os.path.exists(self.PATH):
            if not self._stale():
                case.skipTest("%s exists (a log daemon runs): its records cannot be read here" % self.PATH)
            os.unlink(self.PATH)  # left by a test that was killed
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            self.sock.bind(self.PATH)
        except OSError as e:
            self.sock.close()
            case.skipTest("cannot bind %s: %s" % (self.PATH, e))
        self.arrived = []
        self.closing = False
        self.deaf = False
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        case.addCleanup(self.close)
        syslog.openlog("probe", syslog.LOG_PID | syslog.LOG_NDELAY)
        syslog.syslog(syslog.LOG_INFO, "probe")
        syslog.closelog()
        probe = self.records(1, os.getpid(), seconds=2)
        if not probe or probe[0][3] != b"probe":
            case.skipTest("glibc's syslog does not reach a socket at %s" % self.PATH)

    def _stale(self):
        """True when PATH is a socket that nobody listens on."""
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            probe.connect(self.PATH)
            return False
        except ConnectionRefusedError:
            return True
        except OSError:
            return False
        finally:
            probe.close()

    def _read(self):
        while True:
            with self.cond:
                while self.deaf and not self.closing:
                    self.cond.wait()
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if self.closing:
                return
            with self.cond:
                self.arrived.append(data)
                self.cond.notify_all()

    def records(self, count, pid, seconds=support.WAIT_SECONDS):
        """Up to count records of process pid, as (priority value, tag, pid,
        message), taken off what arrived.  Records of other programs (account
        tools, say) are dropped."""
        got = []
        deadline = time.monotonic() + seconds
        with self.cond:
            while True:
                while self.arrived and len(got) < count:
                    data = self.arrived.pop(0)
                    m = SYSLOG_RECORD.match(data)
                    if m is None:
                        raise AssertionError("not a syslog record: %r" % data)
                    if int(m.group(3)) == pid:
                        got.append((int(m.group(1)), m.group(2).decode(), pid, m.group(4)))
                left = deadline - time.monotonic()
                if len(got) >= count or left <= 0:
                    return got
                self.cond.wait(left)

    def stop_reading(self):
        """From now on nobody takes datagrams off the socket: once its queue
        is full, senders block (other programs on the machine too, so keep
        it short)."""
        with self.cond:
            self.deaf = True

    def close(self):
        with self.cond:
            self.closing = True
            self.cond.notify_all()
        try:
            os.unlink(self.PATH)
        except FileNotFoundError:
            pass
        self.closing = True
        self.sock.shutdown(socket.SHUT_RDWR)  # wakes the reader
        self.sock.close()
        self.reader.join(2)
