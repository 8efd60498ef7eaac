"""Running install as the unprivileged account nobody, for the suites that
need a builder who is not root (the caller must be root)."""

import subprocess

from blackbox_support import INSTALL, TIMEOUT

NOBODY = 65534


def as_nobody(args, cwd):
    """Runs install with args as nobody; returns (status, stdout, stderr)."""
    proc = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", INSTALL]
                          + list(args), cwd=cwd, capture_output=True, text=True, timeout=TIMEOUT,
                          stdin=subprocess.DEVNULL)
    return proc.returncode, proc.stdout, proc.stderr
