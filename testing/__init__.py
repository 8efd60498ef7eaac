"""Black-box test support that both programs' Python suites import.

Each suite runs as a script under CTest, which passes the absolute path of
the program under test in an environment variable (INSTALL_BIN, DAEMON_BIN);
a program found on PATH is never used.  What lives here is what both suites
need in the same form: that path, a copy of the program that other accounts
can execute, and real accounts that exist for the length of one test.
"""

import atexit
import os
import pwd
import shutil
import subprocess
import tempfile
import time

ACCOUNT_TOOL_SECONDS = 10

_reachable = {}


def program_under_test(variable):
    """The absolute path in the environment variable, or "" when it is unset
    or not absolute (the caller decides how to fail)."""
    path = os.environ.get(variable, "")
    return path if os.path.isabs(path) else ""


def reachable_for_any_user(program):
    """The program as a path that an unprivileged account can execute.  A
    build tree below a private directory (a clone made in a mode-0700
    temporary directory, say) is out of other accounts' reach: the program is
    then copied once into a world-readable directory, removed at exit."""
    path = os.path.dirname(program)
    while path not in ("/", ""):
        if not os.stat(path).st_mode & 0o001:
            break
        path = os.path.dirname(path)
    else:
        return program
    if program not in _reachable:
        directory = tempfile.mkdtemp(prefix=os.path.basename(program) + "-bin-")
        os.chmod(directory, 0o755)
        atexit.register(shutil.rmtree, directory, True)
        copy = os.path.join(directory, os.path.basename(program))
        shutil.copy2(program, copy)
        _reachable[program] = copy
    return _reachable[program]


def account_tool(args):
    """Runs useradd, groupadd, usermod, userdel or groupdel.  A suite of the
    other program (or of another checkout) editing the account files at the
    same moment holds their lock, so a refusal over the lock is tried again a
    few times."""
    for _ in range(5):
        result = subprocess.run(args, capture_output=True, text=True, timeout=ACCOUNT_TOOL_SECONDS)
        if result.returncode == 0 or "lock" not in result.stderr:
            return result
        time.sleep(0.5)
    return result


def require_root(test):
    """Skips the test unless it runs as root."""
    if os.geteuid() != 0:
        test.skipTest("needs root to create accounts and switch users")


def must(result):
    """Fails unless the account tool's run succeeded."""
    if result.returncode != 0:
        raise AssertionError("%s failed: %s" % (" ".join(result.args), result.stderr.strip()))
    return result


class Account:
    """A real account for the length of a test, removed afterwards (with
    the groups made for it).  Skips the test without root; fails it when the
    account cannot be made (a leftover of an interrupted run, say).

    uid: a fixed user id, or None for the next free one.
    shell: the login shell; "" leaves the field empty.
    groups: supplementary groups, created here.
    own_group: False puts the account in the default group instead of a
    group of its own name."""

    must = staticmethod(must)

    def __init__(self, test, name, uid=None, shell="/bin/sh", groups=(), own_group=True):
        require_root(test)
        if shutil.which("useradd") is None:
            test.skipTest("needs useradd to create accounts")
        self.name = name
        for group in groups:
            must(account_tool(["groupadd", group]))
            test.addCleanup(account_tool, ["groupdel", group])
        args = ["useradd", "-M", "-d", "/nonexistent-home/" + name, "-s", shell or "/bin/sh"]
        if uid is not None:
            args += ["-u", str(uid)]
        if not own_group:
            args.append("-N")
        if groups:
            args += ["-G", ",".join(groups)]
        must(account_tool(args + [name]))
        test.addCleanup(account_tool, ["userdel", "-f", name])
        if shell == "":
            # useradd fills in its default shell; the field must be empty.
            must(account_tool(["usermod", "-s", "", name]))
        self.entry = pwd.getpwnam(name)
