"""What the supervision and relay suites add to the shared fixture: a
running supervisor with its pidfiles, byte-exact reads of what it relayed,
its CPU use, and a log socket of the test's own that the program sees as
/dev/log."""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import support
from support import DaemonCase, wait_until


# What the supervisor's queue watches.
WATCHED_SIGNALS = {signal.SIGHUP, signal.SIGTERM, signal.SIGINT, signal.SIGQUIT, signal.SIGCHLD, signal.SIGUSR1,
                   signal.SIGUSR2}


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


def fill_pipe(writer):
    """Writes into a pipe until it holds no more; writer is left
    non-blocking."""
    os.set_blocking(writer, False)
    try:
        while True:
            os.write(writer, b"x" * 4096)
    except BlockingIOError:
        pass


def full_pipe():
    """A pipe that nobody reads, filled to the brim: (reader, writer)."""
    reader, writer = os.pipe()
    fill_pipe(writer)
    os.set_blocking(writer, True)
    return reader, writer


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


class SupervisedCase(DaemonCase):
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

    def start(self, *args, stdout=None, stderr=None, cwd=None, env=None, preexec=None):
        """Runs the invoking process to its end (it detaches) and checks its
        status 0.  The supervisor's standard error goes to stderr (default
        the file "stderr"), its standard output to stdout (default
        /dev/null)."""
        if stderr is None:
            stderr = open(self.path("stderr"), "ab")
            self.addCleanup(stderr.close)
        done = self.run_daemon(args, stdout=stdout or subprocess.DEVNULL, stderr=stderr, cwd=cwd or self.dir,
                               env=env, preexec_fn=preexec)
        self.assertEqual(done.returncode, 0)

    def stderr_text(self):
        return (read_bytes(self.path("stderr")) or b"").decode()

    def supervisor(self):
        """The supervisor's id, from the pidfile "spid"."""
        return self.own(wait_until(lambda: read_pid(self.path("spid")), what="the supervisor pidfile"))

    def child(self):
        """The current child's id, from the pidfile "cpid"."""
        return self.own(wait_until(lambda: read_pid(self.path("cpid")), what="the child pidfile"))

    def runs_on(self, pid):
        """True when the supervisor pid has served everything sent to it
        before and goes on: it sleeps in its wait (poll) with none of the
        signals it watches pending.  False when it ended instead.  A
        supervisor that is going to end never gets back to that state, so
        this is a positive sign, not a guess by time."""
        def outcome():
            stat = support.proc_stat(pid)
            if stat is None or stat[0] in ("Z", "X"):
                return "ended"
            status = support.proc_status(pid)
            wchan = support.read_text("/proc/%d/wchan" % pid) or ""
            if status is None:
                return "ended"
            pending = support.signal_bits(status["SigPnd"]) | support.signal_bits(status["ShdPnd"])
            if stat[0] == "S" and "poll" in wchan and not pending & WATCHED_SIGNALS:
                return "waiting"
            return None
        return wait_until(outcome, what="supervisor %d to wait or end" % pid) == "waiting"

    def assert_supervisor_ends(self, pid):
        """The supervisor's orderly end: exit status 1."""
        self.assert_exit_status(self.reap(pid), 1)

    def supervisor_end(self):
        """Waits for a supervisor that ends by itself (perhaps before its
        pidfile could be read), checks its status 1 and gives its id."""
        pid, status = self.reap_any()
        self.assert_exit_status(status, 1)
        return pid

    # The leak checker of a sanitizer build cannot run under ptrace: for a
    # program that will be traced.
    UNTRACED_LEAKS = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")

    def trace(self, pid, *options):
        """strace attached to the running process pid (started with
        UNTRACED_LEAKS) with options (fault injections, say), detached again
        at the end of the test; returns once it is attached, so the
        injections count from the next call."""
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        tracer = subprocess.Popen(["strace", "-qq", "-o", "/dev/null", "-p", str(pid), *options],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: tracer.poll() is None and (tracer.kill(), tracer.wait()))
        wait_until(lambda: (support.proc_status(pid) or {}).get("TracerPid", "0") != "0", 5, what="strace attached")
        return tracer

    def wait_for_bytes(self, path, data, seconds=support.WAIT_SECONDS):
        wait_until(lambda: data in (read_bytes(path) or b""), seconds, what="%r in %s" % (data, path))


SYSLOG_RECORD = re.compile(rb"<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d (.*?)\[(\d+)\]: (.*)\Z", re.S)

# Runs "$@" in a mount namespace of its own whose /dev is a small tmpfs: a
# link to each entry of the machine's /dev (seen through a recursive bind
# below the test's directory $0), and as log the test's socket $1.  The
# machine's /dev and its log, if any, stay untouched.
PRIVATE_DEV = r"""set -e
mkdir -p "$0/host-dev"
mount --rbind /dev "$0/host-dev"
mount -t tmpfs -o mode=755,size=64k daemon-test-dev /dev
for entry in "$0"/host-dev/*; do
  [ "${entry##*/}" = log ] || ln -s "$entry" "/dev/${entry##*/}"
done
ln -s "$1" /dev/log
shift
exec "$@"
"""


def private_dev(directory, log_path):
    """The command prefix that runs a program with log_path as /dev/log."""
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", PRIVATE_DEV, directory, log_path]


class LogSocket:
    """A log socket of the test's own (a datagram socket, or a stream
    listener as a log daemon may be configured), which the program under
    test sees as /dev/log: from now on the case runs it in a private mount
    namespace (private_dev).  First checked to receive what glibc's syslog
    sends from inside that namespace; where the namespace cannot be made
    (no CAP_SYS_ADMIN, no unshare) the test is skipped.

    A thread takes every record off the socket as it arrives: the kernel
    queues only a few datagrams per socket (net.unix.max_dgram_qlen) and then
    makes the senders wait, which would stall the supervisor under test.  On
    a stream, records end in a NUL byte, as glibc's syslog sends them."""

    def __init__(self, case, kind=socket.SOCK_DGRAM):
        self.kind = kind
        directory = tempfile.mkdtemp(prefix="log-", dir=case.dir)
        os.chmod(directory, 0o755)  # /dev's links lead through it, for any account
        self.path = os.path.join(directory, "log")
        self.sock = socket.socket(socket.AF_UNIX, kind)
        self.sock.bind(self.path)
        os.chmod(self.path, 0o666)
        if kind == socket.SOCK_STREAM:
            self.sock.listen(16)
        self.arrived = []
        self.closing = False
        self.deaf = False
        self.cond = threading.Condition()
        self.wake, self.woken = socket.socketpair()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        case.addCleanup(self.close)
        wrapper = private_dev(directory, self.path)
        probe = subprocess.run(wrapper + [sys.executable, "-c", "import os, syslog\n"
                                          "syslog.openlog('probe', syslog.LOG_PID)\n"
                                          "syslog.syslog(syslog.LOG_INFO, 'probe')\n"
                                          "print(os.getpid())"],
                               capture_output=True, text=True, timeout=support.WAIT_SECONDS)
        if probe.returncode != 0:
            case.skipTest("no private /dev/log for the program (a mount namespace of its own): %s"
                          % probe.stderr.strip())
        got = self.records(1, int(probe.stdout), seconds=2)
        if not got or got[0][3] != b"probe":
            case.skipTest("glibc's syslog does not reach the test's socket as /dev/log")
        case.wrapper = wrapper

    def _read(self):
        import selectors
        watch = selectors.DefaultSelector()
        watch.register(self.sock, selectors.EVENT_READ)
        watch.register(self.woken, selectors.EVENT_READ)
        pending = {}  # stream connection: bytes of a record not yet ended
        while True:
            with self.cond:
                while self.deaf and not self.closing:
                    self.cond.wait()
                if self.closing:
                    return
            for key, _ in watch.select():
                sock = key.fileobj
                if sock is self.woken:
                    sock.recv(64)
                    continue
                if sock is self.sock and self.kind == socket.SOCK_STREAM:
                    conn, _ = sock.accept()
                    pending[conn] = b""
                    watch.register(conn, selectors.EVENT_READ)
                    continue
                try:
                    data = sock.recv(65536)
                except OSError:
                    data = b""
                if sock is self.sock:
                    records = [data]
                else:
                    if not data:
                        watch.unregister(sock)
                        sock.close()
                        del pending[sock]
                        continue
                    *records, pending[sock] = (pending[sock] + data).split(b"\0")
                with self.cond:
                    self.arrived.extend(records)
                    self.cond.notify_all()

    def records(self, count, pid, seconds=support.WAIT_SECONDS):
        """Up to count records of process pid, as (priority value, tag, pid,
        message), taken off what arrived."""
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
        """From now on nobody takes records off the socket: once its queue
        is full, the senders would block."""
        with self.cond:
            self.deaf = True
        self.wake.send(b"x")

    def close(self):
        with self.cond:
            self.closing = True
            self.cond.notify_all()
        self.wake.send(b"x")
        self.reader.join(2)
        self.sock.close()
        self.wake.close()
        self.woken.close()
