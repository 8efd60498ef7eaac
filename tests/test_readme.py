"""The README's examples, run as written in a scratch directory laid out like
a fresh clone after make (the Makefile, the manual pages and build/bin of
this build), each block in a directory of its own and in one shell, and what
every command prints compared with the lines the README shows under it.

A session block is a fenced block whose first line starts with "$ " (a
command for any user) or "# " (a command for root); the lines that follow a
command are what it prints, standard output and standard error together.
A line "..." stands for any number of lines.  Times of day and dates (as
bsdtar -tv shows them) and process ids after "pid: " may differ.  Blocks
without prompts list the build's own commands (make, make check, make
install into the system) and are not run.

What a block makes at the top of the clone must be in the tree's
.gitignore, and no two blocks make the same name: a reader runs them one
after another in one clone.

The test makes itself a child subreaper, so that what an example leaves
running (a supervisor that was never stopped) is re-parented to it, ended by
its id and reported."""

import ctypes
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

# What make install and make deb read, copied into the scratch clone.
from test_make_install import TREE_FILES

SOURCE_DIR = os.environ["SOURCE_DIR"]
BUILD_DIR = os.environ["BUILD_DIR"]
PR_SET_CHILD_SUBREAPER = 36
BLOCK_SECONDS = 120
SETTLE_SECONDS = 5
MARK = "\x1eREADME-COMMAND\x1e"


def session_blocks(text):
    """(line number, root, [(command, [expected line])]) of every session
    block of the README."""
    blocks = []
    lines = text.split("\n")
    n = 0
    while n < len(lines):
        if not lines[n].startswith("```"):
            n += 1
            continue
        start, n = n + 1, n + 1
        body = []
        while not lines[n].startswith("```"):
            body.append(lines[n])
            n += 1
        n += 1
        if not body or not body[0].startswith(("$ ", "# ")):
            continue
        steps = []
        for line in body:
            if line.startswith(("$ ", "# ")):
                steps.append((line[2:], []))
            else:
                steps[-1][1].append(line)
        blocks.append((start, any(line.startswith("# ") for line in body), steps))
    return blocks


VARIABLE = [
    (re.compile(r"[A-Z][a-z]{2} [ \d]\d \d\d:\d\d"), "<date>"),
    (re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z"), "<time stamp>"),
    (re.compile(r"pid: \d+"), "pid: <pid>"),
    (re.compile(r"\[\d+\]"), "[<pid>]"),
]


def normal(line):
    for pattern, replacement in VARIABLE:
        line = pattern.sub(replacement, line)
    return line


def matches(expected, printed):
    """True when the printed lines are the expected ones, "..." standing for
    any run of lines."""
    if not expected:
        return not printed
    if expected[0] == "...":
        return any(matches(expected[1:], printed[i:]) for i in range(len(printed) + 1))
    return bool(printed) and normal(expected[0]) == normal(printed[0]) and matches(expected[1:], printed[1:])


def proc_stat(pid):
    """(state, parent pid) from /proc/PID/stat, or None when pid is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    fields = stat[stat.rindex(")") + 2:].split()
    return fields[0], int(fields[1])


def process_state(pid):
    stat = proc_stat(pid)
    return stat and stat[0]


def children():
    """The pids of this process's children, those re-parented to it included."""
    me = os.getpid()
    return [int(entry) for entry in os.listdir("/proc")
            if entry.isdigit() and (proc_stat(entry) or (None, None))[1] == me]


def live_children():
    return [pid for pid in children() if process_state(pid) not in (None, "Z")]


def reap_all_but(pid, done):
    """Reaps every child that has ended but pid, until done is set."""
    while not done.wait(0.05):
        for child in children():
            if child != pid and process_state(child) == "Z":
                try:
                    os.waitpid(child, os.WNOHANG)
                except ChildProcessError:
                    pass


def reap_exited():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


class ReadmeExamples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            raise unittest.SkipTest("cannot become a child subreaper: what an example leaves running would be lost")
        with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
            cls.blocks = session_blocks(f.read())

    def scratch_clone(self):
        top = tempfile.mkdtemp(prefix="readme-")
        self.addCleanup(shutil.rmtree, top, ignore_errors=True)
        os.chmod(top, 0o755)
        for name in TREE_FILES:
            os.makedirs(os.path.join(top, os.path.dirname(name)), exist_ok=True)
            shutil.copy(os.path.join(SOURCE_DIR, name), os.path.join(top, name))
        os.mkdir(os.path.join(top, "build"))
        os.symlink(os.path.join(BUILD_DIR, "bin"), os.path.join(top, "build", "bin"))
        return top

    def run_block(self, steps):
        """What each command of one block printed, run in order in one shell,
        and what the block left running (ended here by its id)."""
        script = ["exec 2>&1", "umask 022"]
        for command, _ in steps:
            script += [f"printf '%s\\n' '{MARK}'", command]
        # A reader's shell: nothing of the make check that runs this test
        # (SANITIZE=1 reaches it in the environment and would choose another
        # build directory), nor the caller's DONTSTRIP or STRIPBIN.
        env = {name: os.environ[name] for name in ("PATH", "HOME", "TMPDIR") if name in os.environ}
        env["LC_ALL"] = "C"
        clone = self.scratch_clone()
        tree = set(os.listdir(clone))
        shell = subprocess.Popen(["bash", "--norc", "--noprofile", "-c", "\n".join(script)], cwd=clone,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True, env=env)
        # What the examples detach ends as a child of this process; it is
        # reaped meanwhile, as init would, or a check whether it still runs
        # (kill -0, tail --pid) would find a zombie that never goes.
        done = threading.Event()
        reaper = threading.Thread(target=reap_all_but, args=(shell.pid, done))
        reaper.start()
        # The output is read to its end, which comes only once whatever
        # holds the shell's standard output has ended too.
        output = []
        reader = threading.Thread(target=lambda: output.append(shell.stdout.read()))
        reader.start()
        try:
            shell.wait(timeout=BLOCK_SECONDS)
        finally:
            if shell.poll() is None:
                shell.kill()
                shell.wait()
            done.set()
            reaper.join()
            left = self.end_what_was_left()
            reader.join(BLOCK_SECONDS)
            shell.stdout.close()
        made = sorted(name + ("/" if os.path.isdir(os.path.join(clone, name)) else "")
                      for name in set(os.listdir(clone)) - tree)
        return [part.split("\n")[1:-1] for part in "".join(output).split(MARK)[1:]], left, made

    def not_ignored(self, names):
        """Those of the names (at the top of a clone, directories with a
        trailing slash) that git would show as new files of the clone."""
        if subprocess.run(["git", "-C", SOURCE_DIR, "rev-parse"], capture_output=True).returncode != 0:
            self.skipTest("the tree is no git checkout: its .gitignore cannot be asked")
        run = subprocess.run(["git", "-C", SOURCE_DIR, "check-ignore", "--no-index", "--stdin"], input="\n".join(names),
                             capture_output=True, text=True, timeout=60)
        return sorted(set(names) - set(run.stdout.split("\n")))

    def end_what_was_left(self):
        """Gives what the examples started a moment to end by itself (a
        supervisor whose command has ended still removes its pidfiles), then
        ends the rest by its id, and names what it ended."""
        settle = time.monotonic() + SETTLE_SECONDS
        while live_children() and time.monotonic() < settle:
            reap_exited()
            time.sleep(0.05)
        left = {}
        deadline = time.monotonic() + 10
        # Ending a supervisor hands its command to this process: repeat.
        while children() and time.monotonic() < deadline:
            for pid in live_children():
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        left.setdefault(pid, f.read().replace(b"\0", b" ").decode(errors="replace").strip())
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    continue
            reap_exited()
            time.sleep(0.05)
        return sorted(left.values())

    def test_every_session_prints_what_the_readme_shows(self):
        self.assertTrue(self.blocks, "no session block found")
        made_by = {}
        for line, root, steps in self.blocks:
            with self.subTest(line=line, command=steps[0][0]):
                if root and os.geteuid() != 0:
                    self.skipTest("the block's commands are root's")
                printed, left, made = self.run_block(steps)
                self.assertEqual(len(printed), len(steps), printed)
                for (command, expected), output in zip(steps, printed):
                    shown, got = "\n".join(expected), "\n".join(output)
                    self.assertTrue(matches(expected, output), f"\n$ {command}\nshown:\n{shown}\nprinted:\n{got}")
                self.assertEqual(left, [], "left running")
                # What the examples make in a clone stays out of git status.
                self.assertEqual(self.not_ignored(made), [], "made in the clone and not in .gitignore")
                # A reader runs the blocks one after another in one clone: no
                # block may find what an earlier one made.
                for name in made:
                    self.assertFalse(name in made_by, f"{name} also made by the block of line {made_by.get(name)}")
                    made_by[name] = line


if __name__ == "__main__":
    unittest.main()
