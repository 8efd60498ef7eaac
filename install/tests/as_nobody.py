"""Running install as the unprivileged account nobody, for the suites that
need a builder who is not root (the caller must be root)."""

import os
import subprocess
import unittest

from blackbox_support import TIMEOUT, install_for_any_user

NOBODY = 65534


def as_nobody(args, cwd, umask=None):
    """Runs install with args as nobody (under umask when given); returns
    (status, stdout, stderr)."""
    proc = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", install_for_any_user()]
                          + list(args), cwd=cwd, capture_output=True, text=True, timeout=TIMEOUT,
                          stdin=subprocess.DEVNULL, preexec_fn=None if umask is None else lambda: os.umask(umask))
    return proc.returncode, proc.stdout, proc.stderr


def directory_for_nobody(test, name):
    """A directory that nobody owns inside the test's scratch directory
    (made traversable for nobody)."""
    os.chmod(test.dir, 0o755)
    path = test.path(name)
    os.mkdir(path)
    os.chown(path, NOBODY, NOBODY)
    return path


# For tests that switch to nobody.
needs_root = unittest.skipUnless(os.geteuid() == 0, "needs root to switch to nobody")
