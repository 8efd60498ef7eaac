"""What the install suites share: the program under test (its absolute path
comes from CTest in INSTALL_BIN), a bounded run, a scratch directory per test
and the capability probes."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

# The black-box support of the whole tree, at its top.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
import testing  # noqa: E402
from testing import Account, account_tool, require_root  # noqa: E402,F401

INSTALL = testing.program_under_test("INSTALL_BIN")
TIMEOUT = 30


def run_environment(*layers):
    """The environment of one run of install: the test's own without
    DONTSTRIP (which would keep -s from stripping), with each layer (a
    dict, or None) laid over it in turn.  A value None removes the name;
    ASAN_OPTIONS of a layer adds to the options before it (a later option
    wins), so that a shim's and a test's options hold together."""
    env = dict(os.environ)
    env.pop("DONTSTRIP", None)
    for layer in layers:
        for name, value in (layer or {}).items():
            if value is None:
                env.pop(name, None)
            elif name == "ASAN_OPTIONS":
                env[name] = ":".join(filter(None, [env.get(name), value]))
            else:
                env[name] = value
    return env


def preload(library):
    """The environment layer that preloads one of the test-only libraries
    (INSTALL_SHIM_DIR/library), or None when it is not built."""
    path = os.path.join(os.environ.get("INSTALL_SHIM_DIR", ""), library)
    if not os.path.exists(path):
        return None
    # A sanitizer runtime wants to come first among the libraries; the
    # preloaded one hands every call on to it.
    return {"LD_PRELOAD": path, "ASAN_OPTIONS": "verify_asan_link_order=0"}


def sanitized():
    """True when the program under test carries the address sanitizer,
    whose operator new allocates without malloc."""
    proc = subprocess.run(["ldd", INSTALL], capture_output=True, text=True)
    return "libasan" in proc.stdout


def install_for_any_user():
    """The program under test as a path that an unprivileged account can
    execute (a copy when the build tree is out of other accounts' reach)."""
    return testing.reachable_for_any_user(INSTALL)


def run(args, env=None, cwd=None, stdin=subprocess.DEVNULL, preexec_fn=None, pass_fds=()):
    """Runs install with args; returns (status, stdout, stderr) as text.
    pass_fds: descriptors of the caller that install inherits."""
    proc = subprocess.run([INSTALL] + list(args), env=run_environment(env), cwd=cwd, stdin=stdin, preexec_fn=preexec_fn,
                          pass_fds=pass_fds, capture_output=True, text=True, timeout=TIMEOUT)
    return proc.returncode, proc.stdout, proc.stderr


HOLD_SHIM = os.path.join(os.environ.get("INSTALL_SHIM_DIR", ""), "install_hold.so")


class hold:
    """The hold shim's settings for one run: it stops at the first call
    named call whose path ends with path_suffix ("" for any; with '?' or
    '*' a shell pattern that the path's end matches), before the
    call or, with after, once it is made.  env() is the environment that
    does it; wait(proc) waits (bounded) until proc is stopped there, and
    release() lets it go on."""

    def __init__(self, test, call, path_suffix, after=False):
        if not os.path.isfile(HOLD_SHIM):
            test.fail("INSTALL_SHIM_DIR must name the directory of install_hold.so")
        self.marker = os.path.join(test.dir, ".held")
        self.gate = os.path.join(test.dir, ".gate")
        for name in (self.marker, self.gate):
            if os.path.exists(name):
                os.unlink(name)
        self.settings = dict(LD_PRELOAD=HOLD_SHIM, INSTALL_HOLD_CALL=call, INSTALL_HOLD_PATH=path_suffix,
                             INSTALL_HOLD_HELD=self.marker, INSTALL_HOLD_GATE=self.gate,
                             # a sanitizer's runtime must otherwise come first in the preloaded list
                             ASAN_OPTIONS="verify_asan_link_order=0")
        if after:
            self.settings["INSTALL_HOLD_AFTER"] = "1"
        # A run that a test leaves held goes on when the test ends.
        test.addCleanup(self.release)

    def env(self):
        """The environment layer (see run_environment)."""
        return dict(self.settings)

    def wait(self, proc):
        deadline = time.monotonic() + TIMEOUT
        while not os.path.exists(self.marker):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("the run was never held (status %s)" % proc.poll())
            time.sleep(0.005)

    def release(self):
        with open(self.gate, "w"):
            pass


class held_run:
    """install started with the hold shim (see hold), with its output
    captured.  held() waits (bounded) until it is stopped; finish()
    releases it and returns (status, stdout, stderr)."""

    def __init__(self, test, args, call, path_suffix, cwd, env=None, argv0=None, after=False):
        self.hold = hold(test, call, path_suffix, after)
        self.proc = subprocess.Popen((argv0 or [INSTALL]) + list(args), cwd=cwd,
                                     env=run_environment(self.hold.env(), env),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        test.addCleanup(self._end)

    def held(self):
        try:
            self.hold.wait(self.proc)
        except AssertionError:
            out, err = self.proc.communicate(timeout=TIMEOUT)
            raise AssertionError("the run was never held (status %s): %s" % (self.proc.returncode, err))

    def finish(self):
        self.hold.release()
        out, err = self.proc.communicate(timeout=TIMEOUT)
        return self.proc.returncode, out, err

    def _end(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


def write(path, data=b"contents\n", mode=0o644):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def leftovers(directory):
    """Temporary names that an install left behind in directory."""
    return sorted(n for n in os.listdir(directory) if ".inst." in n or n.startswith("INS@"))


# For a run under strace: LeakSanitizer's check at exit cannot work under ptrace.
ASAN_QUIET = {"ASAN_OPTIONS": "detect_leaks=0"}


def lsattr(path):
    """The inode flags of path as lsattr shows them."""
    out = subprocess.run(["lsattr", "-d", path], capture_output=True, text=True, check=True).stdout
    return out.split()[0]


def can_set_immutable(directory):
    """True when chattr +i works here (root with CAP_LINUX_IMMUTABLE on a
    file system with inode flags)."""
    if shutil.which("chattr") is None:
        return False
    probe = write(os.path.join(directory, "probe"))
    ok = subprocess.run(["chattr", "+i", probe], capture_output=True).returncode == 0
    if ok:
        subprocess.run(["chattr", "-i", probe], check=True)
    os.unlink(probe)
    return ok


def chattr(flags, path):
    subprocess.run(["chattr", flags, path], check=True, capture_output=True)


FAULTY_FS = os.path.join(os.environ.get("INSTALL_SHIM_DIR", ""), "install_faulty_fs")


def mount_faulty_fs(test):
    """Mounts the tests' user-space file system (tests/faulty_fs.c) over a
    fresh backing directory; returns (backing, mount point), both removed
    after the test.  Files named unreadable* fail every read with EIO;
    while backing/.quota-exceeded exists, writes are dropped and the close
    of a descriptor that wrote reports EDQUOT.  Skips the test where it
    cannot be mounted."""
    if not os.path.isfile(FAULTY_FS):
        test.skipTest("no install_faulty_fs (built only with libfuse3)")
    if not os.path.exists("/dev/fuse") or os.geteuid() != 0:
        test.skipTest("needs /dev/fuse and root to mount a user-space file system")
    backing = tempfile.mkdtemp(prefix="install-fuse-backing-")
    mountpoint = tempfile.mkdtemp(prefix="install-fuse-")
    test.addCleanup(shutil.rmtree, backing, ignore_errors=True)
    test.addCleanup(os.rmdir, mountpoint)
    proc = subprocess.Popen([FAULTY_FS, backing, mountpoint], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)

    def unmount():
        if os.path.ismount(mountpoint):
            subprocess.run(["umount", mountpoint], capture_output=True)
        try:
            proc.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()

    test.addCleanup(unmount)
    deadline = time.monotonic() + TIMEOUT
    while not os.path.ismount(mountpoint):
        if proc.poll() is not None:
            test.skipTest("cannot mount a user-space file system: %s" % proc.stderr.read().decode().strip())
        if time.monotonic() > deadline:
            test.fail("the user-space file system was not mounted in time")
        time.sleep(0.01)
    return backing, mountpoint


class ScratchCase(unittest.TestCase):
    """A fresh directory (self.dir, canonical) for every test, removed after
    any immutable flags set in it are cleared."""

    def setUp(self):
        if not INSTALL or not os.path.isabs(INSTALL):
            self.fail("INSTALL_BIN must hold the absolute path of install")
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="install-test-"))
        self.addCleanup(self._remove, self.dir)

    def _remove(self, directory):
        if shutil.which("chattr"):
            subprocess.run(["chattr", "-R", "-i", "-a", directory], capture_output=True)
        shutil.rmtree(directory, ignore_errors=True)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def other_scratch(self, base):
        """A scratch directory under base (another file system), removed after."""
        directory = tempfile.mkdtemp(prefix="install-test-", dir=base)
        self.addCleanup(self._remove, directory)
        return directory
