"""make install and make uninstall, run on this build tree into a temporary
stage: every file with its mode, the metadata log read back by bsdtar into
root-owned entries although an unprivileged account staged them, the staged
programs and pages working, and uninstall leaving the stage empty."""

import filecmp
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ["SOURCE_DIR"]
BUILD_DIR = os.environ["BUILD_DIR"]
NOBODY = 65534


def stager():
    """The argv prefix that runs make as an unprivileged account when the test
    is root, so that nothing in the stage can be owned by root by accident."""
    if os.geteuid() != 0:
        return []
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]


def reachable_by_stager(*paths):
    """True when the stager can read every path (a checkout under a mode-0700
    directory, as mktemp -d makes, is not reachable for other accounts)."""
    if os.geteuid() != 0:
        return True
    return subprocess.run(stager() + ["test", "-r", paths[0]] + sum((["-a", "-r", p] for p in paths[1:]), []),
                          capture_output=True).returncode == 0


class MakeInstall(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="make-install-")
        self.addCleanup(shutil.rmtree, self.top)
        os.chmod(self.top, 0o755)
        self.source_dir, self.build_dir = SOURCE_DIR, BUILD_DIR
        if not reachable_by_stager(os.path.join(SOURCE_DIR, "Makefile"), os.path.join(BUILD_DIR, "bin/install")):
            self.copy_what_make_install_reads()

    def copy_what_make_install_reads(self):
        """The Makefile, the pages and the programs, copied where the stager
        can read them, laid out as in the tree."""
        self.source_dir = os.path.join(self.top, "tree")
        self.build_dir = os.path.join(self.source_dir, "build")
        for name in ("Makefile", "install/install.1", "usr.sbin/daemon/daemon.8"):
            os.makedirs(os.path.dirname(os.path.join(self.source_dir, name)), exist_ok=True)
            shutil.copy(os.path.join(SOURCE_DIR, name), os.path.join(self.source_dir, name))
        os.makedirs(os.path.join(self.build_dir, "bin"))
        for name in ("install", "daemon"):
            shutil.copy(os.path.join(BUILD_DIR, "bin", name), os.path.join(self.build_dir, "bin", name))
        for root, dirs, files in os.walk(self.source_dir):
            os.chmod(root, 0o755)
            for name in files:
                os.chmod(os.path.join(root, name), 0o755 if os.path.basename(root) == "bin" else 0o644)

    def fresh_stage(self, name):
        """A directory of its own for one case, writable by the stager."""
        case = os.path.join(self.top, name)
        os.mkdir(case)
        if os.geteuid() == 0:
            os.chown(case, NOBODY, NOBODY)
        self.stage = os.path.join(case, "stage")
        self.metalog = os.path.join(case, "METALOG")
        return case

    def make(self, target, **variables):
        argv = stager() + ["make", "--no-print-directory", "-C", self.source_dir, target, f"BUILD={self.build_dir}",
                           f"DESTDIR={self.stage}"] + [f"{k}={v}" for k, v in variables.items()]
        run = subprocess.run(argv, capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def staged(self):
        """Every path under the stage, relative to it, with its type and mode."""
        found = {}
        for root, dirs, files in os.walk(self.stage):
            for name in dirs + files:
                path = os.path.join(root, name)
                st = os.lstat(path)
                found[os.path.relpath(path, self.stage)] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode))
        return found

    def test_install_and_uninstall(self):
        cases = [
            ("", "/usr"),
            ("pkg-", "/usr"),
            ("", "/opt/tools"),
        ]
        for n, (program_prefix, prefix) in enumerate(cases):
            with self.subTest(PROGRAM_PREFIX=program_prefix, PREFIX=prefix):
                self.check_install(self.fresh_stage(f"case{n}"), program_prefix, prefix)

    def check_install(self, case, program_prefix, prefix):
        variables = {"PREFIX": prefix, "PROGRAM_PREFIX": program_prefix, "METALOG": self.metalog}
        self.make("install", **variables)
        p = prefix.lstrip("/")
        files = {
            f"{p}/bin/{program_prefix}install": (os.path.join(BUILD_DIR, "bin/install"), 0o755),
            f"{p}/sbin/{program_prefix}daemon": (os.path.join(BUILD_DIR, "bin/daemon"), 0o755),
            f"{p}/share/man/man1/{program_prefix}install.1": (os.path.join(SOURCE_DIR, "install/install.1"), 0o644),
            f"{p}/share/man/man8/{program_prefix}daemon.8": (os.path.join(SOURCE_DIR, "usr.sbin/daemon/daemon.8"),
                                                             0o644),
        }
        levels = p.split("/")
        dirs = ["/".join(levels[:i + 1]) for i in range(len(levels))]
        dirs += [f"{p}/bin", f"{p}/sbin", f"{p}/share", f"{p}/share/man", f"{p}/share/man/man1",
                 f"{p}/share/man/man8"]

        expected = {d: (stat.S_IFDIR, 0o755) for d in dirs}
        expected.update({f: (stat.S_IFREG, mode) for f, (_, mode) in files.items()})
        self.assertEqual(self.staged(), expected)
        for path, (origin, _) in files.items():
            self.assertTrue(filecmp.cmp(os.path.join(self.stage, path), origin, shallow=False), path)

        # The log names every object once, as root's, relative to the stage.
        with open(self.metalog) as log:
            lines = log.read().splitlines()
        logged = {}
        for line in lines:
            path, *fields = line.split(" ")
            logged[path] = dict(field.split("=", 1) for field in fields)
        self.assertEqual(sorted(logged), sorted("./" + name for name in expected))
        for path, fields in logged.items():
            kind, mode = expected[path[2:]]
            self.assertEqual(fields["type"], "dir" if kind == stat.S_IFDIR else "file", path)
            self.assertEqual((fields["uname"], fields["gname"], fields["mode"]), ("root", "root", f"0{mode:o}"))

        # The archive built from the log without root has root-owned entries.
        archive = os.path.join(case, "pkg.tar")
        subprocess.run(stager() + ["bsdtar", "-cf", archive, "@" + self.metalog], cwd=self.stage, check=True,
                       timeout=60)
        listing = subprocess.run(["bsdtar", "-tvf", archive], capture_output=True, text=True, check=True,
                                 timeout=60).stdout.splitlines()
        self.assertEqual(len(listing), len(expected), listing)
        for entry in listing:
            perms, _, owner, group = entry.split()[:4]
            name = entry.split()[-1].strip("/").removeprefix("./")
            self.assertEqual((owner, group), ("root", "root"), entry)
            self.assertEqual(perms, stat.filemode(expected[name][0] | expected[name][1]), entry)
        if stager():
            for path in expected:
                self.assertEqual(os.lstat(os.path.join(self.stage, path)).st_uid, NOBODY, path)

        # The staged programs run and the staged pages render cleanly.
        run = subprocess.run([os.path.join(self.stage, p, "bin", program_prefix + "install")], capture_output=True,
                             text=True, timeout=30)
        self.assertEqual(run.returncode, 64)
        self.assertTrue(run.stderr.startswith("usage: install "), run.stderr)
        run = subprocess.run([os.path.join(self.stage, p, "sbin", program_prefix + "daemon"), "-h"],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 0)
        self.assertTrue(run.stderr.startswith("usage: daemon "), run.stderr)
        for page in (name for name in files if "/man/" in name):
            with self.subTest(page=page):
                run = subprocess.run(["man", "--warnings", "-l", os.path.join(self.stage, page)], capture_output=True,
                                     text=True, timeout=60, env=dict(os.environ, MANWIDTH="80", MANPAGER="cat",
                                                                     LC_ALL="C.UTF-8"))
                self.assertEqual(run.stderr, "")
                self.assertEqual(run.returncode, 0)
                self.assertIn("EXIT STATUS", run.stdout)

        self.make("uninstall", PREFIX=prefix, PROGRAM_PREFIX=program_prefix)
        self.assertEqual(os.listdir(self.stage), [])


if __name__ == "__main__":
    unittest.main()
