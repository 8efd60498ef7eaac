"""install -d: the prefix walk, attributes on the final directory only,
failures, and overlapping trees built by parallel processes."""

import os
import shutil
import stat
import subprocess
import unittest

from as_nobody import as_nobody, directory_for_nobody, needs_root
from blackbox_support import ASAN_QUIET, INSTALL, held_run, run, run_environment, ScratchCase, write


class Walk(ScratchCase):
    def test_creates_missing_prefixes_in_order(self):
        os.umask(0o022)
        cases = [  # (operand, verbose lines, directories that must exist)
            ("a/b/c", ["a", "a/b", "a/b/c"], ["a", "a/b", "a/b/c"]),
            ("a/b/d/", ["a/b/d"], ["a/b/d"]),
            ("x//y", ["x", "x//y"], ["x/y"]),
            ("a/b", [], ["a/b"]),
        ]
        for operand, created, dirs in cases:
            with self.subTest(operand=operand):
                out = "".join("install: mkdir %s\n" % p for p in created)
                self.assertEqual(run(["-d", "-v", "-m", "700", operand], cwd=self.dir), (0, out, ""))
                for d in dirs:
                    self.assertTrue(os.path.isdir(self.path(d)), d)
                self.assertEqual(stat.S_IMODE(os.stat(self.path(operand)).st_mode), 0o700)
        # Parents keep mkdir's mode less the umask; only the final one got -m.
        self.assertEqual(stat.S_IMODE(os.stat(self.path("a")).st_mode), 0o755)

    def test_several_operands_and_the_root(self):
        self.assertEqual(run(["-d", "-U", "p", "q/r", "/"], cwd=self.dir), (0, "", ""))
        self.assertTrue(os.path.isdir(self.path("p")) and os.path.isdir(self.path("q", "r")))

    @unittest.skipUnless(os.geteuid() == 0, "needs root for chown")
    def test_owner_group_and_mode_on_the_final_directory(self):
        self.assertEqual(run(["-d", "-o", "54321", "-g", "54322", "-m", "2750", "u/v"], cwd=self.dir), (0, "", ""))
        final, parent = os.stat(self.path("u/v")), os.stat(self.path("u"))
        self.assertEqual((final.st_uid, final.st_gid, stat.S_IMODE(final.st_mode)), (54321, 54322, 0o2750))
        self.assertEqual((parent.st_uid, parent.st_gid), (0, 0))
        # -U: nothing applied, so a new directory keeps mkdir's mode.
        os.umask(0o022)
        self.assertEqual(run(["-d", "-U", "-o", "54321", "-m", "700", "w"], cwd=self.dir), (0, "", ""))
        st = os.stat(self.path("w"))
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o755))

    def test_failures(self):
        write(self.path("f"))
        os.mkdir(self.path("done"))
        cases = [  # (operands, status, stderr, must not exist)
            (["f/b"], 71, "install: f exists but is not a directory\n", "f/b"),
            (["f"], 71, "install: f exists but is not a directory\n", None),
            ([""], 71, "install: mkdir : No such file or directory\n", None),
            (["ok1", "f/x", "ok2"], 71, "install: f exists but is not a directory\n", "ok2"),
        ]
        for operands, status, err, absent in cases:
            with self.subTest(operands=operands):
                self.assertEqual(run(["-d"] + operands, cwd=self.dir), (status, "", err))
                if absent:
                    self.assertFalse(os.path.exists(self.path(absent)))
        self.assertTrue(os.path.isdir(self.path("ok1")))  # made before the failure: stays

    @needs_root
    def test_attribute_failures_are_warnings(self):
        os.chmod(self.dir, 0o755)
        os.mkdir(self.path("root-owned"))
        status, out, err = as_nobody(["-d", "-o", "0", "-m", "700", "root-owned"], self.dir)
        self.assertEqual((status, err), (0, "install: chown 0:4294967295 root-owned: Operation not permitted\n"
                                            "install: chmod 700 root-owned: Operation not permitted\n"))

    @needs_root
    def test_a_parent_made_by_the_run_swapped_for_a_link(self):
        # Whoever may write w renames the parent that the run has just made
        # and puts a link to another tree in its place: the owner and mode
        # meant for the final directory must not reach that tree's
        # directory of the same name.
        os.mkdir(self.path("w"), 0o777)
        os.chmod(self.path("w"), 0o777)
        os.makedirs(self.path("elsewhere", "ssl"), 0o700)

        def link_in_place_of(name):
            def swap():
                os.rename(self.path("w", name), self.path("w", name + ".moved"))
                os.symlink(self.path("elsewhere"), self.path("w", name))
            return swap

        def link_instead():
            # Made by another process just before the run's mkdir: a link
            # is not the directory that the run would have made.
            os.symlink(self.path("elsewhere"), self.path("w", "a"))

        cases = [  # (label, the call held, held after it, the swap, stderr)
            ("after the mkdir", "a", True, link_in_place_of("a"), "install: w/a: Not a directory\n"),
            ("instead of the mkdir", "a", False, link_instead, "install: w/a exists but is not a directory\n"),
        ]
        for label, path, after, swap, err in cases:
            with self.subTest(label):
                for name in os.listdir(self.path("w")):
                    subprocess.run(["rm", "-rf", self.path("w", name)], check=True)
                held = held_run(self, ["-d", "-o", "65534", "-m", "0777", "w/a/ssl"], "mkdir", path, self.dir,
                                after=after)
                held.held()
                swap()
                self.assertEqual(held.finish(), (71, "", err))
                st = os.stat(self.path("elsewhere", "ssl"))
                self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o700))

    def test_parallel_overlapping_trees(self):
        # Many processes race to create the same prefixes: EEXIST after a
        # failed stat must be accepted.
        procs = []
        try:
            for i in range(24):
                procs.append(subprocess.Popen([INSTALL, "-d", "deep/a/b/c/d/e/%d" % (i % 4), "deep/a/b/x"],
                                              cwd=self.dir, stderr=subprocess.PIPE))
            results = [(p.wait(timeout=30), p.stderr.read()) for p in procs]
        finally:
            for p in procs:
                if p.poll() is None:
                    p.kill()
                    p.wait()
                p.stderr.close()
        self.assertEqual(results, [(0, b"")] * 24)
        self.assertEqual(sorted(os.listdir(self.path("deep/a/b/c/d/e"))), ["0", "1", "2", "3"])


class ThroughADescriptor(ScratchCase):
    @needs_root
    def test_the_owner_gets_the_mode_without_reading_the_directory(self):
        # The attributes go through a handle that needs no permission on the
        # directory: one its owner cannot read gets the asked mode all the same.
        work = directory_for_nobody(self, "w")
        cases = [  # (the runs before, umask, operand, options)
            ([["-d", "-m", "0311", "dd"]], 0o022, "dd", ["-m", "0755"]),
            ([], 0o477, "ee", ["-m", "0755"]),
            ([], 0o777, "ff", ["-m", "0700", "-o", "nobody"]),
        ]
        for before, mask, operand, options in cases:
            with self.subTest(operand=operand, umask=oct(mask)):
                for argv in before:
                    self.assertEqual(as_nobody(argv, work)[0], 0)
                self.assertEqual(as_nobody(["-d"] + options + [operand], work, umask=mask), (0, "", ""))
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(work, operand)).st_mode), int(options[1], 8))

    @needs_root
    def test_parents_whatever_the_umask(self):
        # Parents that the run makes get at least u+wx, as mkdir -p gives
        # them: the next level must be made in each.  The final directory
        # gets -m; under -U the umask's own mode.
        work = directory_for_nobody(self, "w")
        cases = [  # (umask, options, operand, the parents' mode, the final directory's mode)
            (0o222, ["-m", "0755"], "a/b/c", 0o755, 0o755),
            (0o777, ["-m", "0755"], "d/e/f", 0o300, 0o755),
            (0o077, ["-m", "0750"], "g/h/i", 0o700, 0o750),
            (0o777, ["-U"], "j/k/l", 0o300, 0o000),
            (0o022, [], "m/n/o", 0o755, 0o755),
        ]
        for mask, options, operand, parents, final in cases:
            with self.subTest(umask=oct(mask), options=options):
                self.assertEqual(as_nobody(["-d"] + options + [operand], work, umask=mask), (0, "", ""))
                parts = operand.split("/")
                for depth in (1, 2):
                    self.assertEqual(stat.S_IMODE(os.stat(os.path.join(work, *parts[:depth])).st_mode), parents)
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(work, operand)).st_mode), final)
        # A parent that was there keeps its mode.
        os.chmod(os.path.join(work, "m"), 0o555)
        self.assertEqual(as_nobody(["-d", "-m", "0755", "m/n/p"], work, umask=0o222), (0, "", ""))
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(work, "m")).st_mode), 0o555)

    @needs_root
    def test_a_symbolic_link_passes_on_no_attributes(self):
        os.mkdir(self.path("victim"), 0o755)
        os.symlink("victim", self.path("link"))
        for operand in ("link", "link/", "link//"):
            with self.subTest(operand=operand):
                self.assertEqual(run(["-d", "-o", "4321", "-m", "4777", operand], cwd=self.dir),
                                 (0, "", "install: %s is a symbolic link: owner and mode not set\n" % operand))
                st = os.stat(self.path("victim"))
                self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o755))

    def test_a_warning_comes_after_the_verbose_lines_before_it(self):
        # Standard output and standard error on one pipe: the warning about
        # the second operand follows the line about the first.
        os.mkdir(self.path("real"))
        os.symlink("real", self.path("link"))
        proc = subprocess.run([INSTALL, "-d", "-v", "newdir", "link"], cwd=self.dir, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=30)
        self.assertEqual((proc.returncode, proc.stdout),
                         (0, "install: mkdir newdir\ninstall: link is a symbolic link: owner and mode not set\n"))

    @unittest.skipUnless(shutil.which("strace"), "strace not installed")
    def test_the_last_directory_is_made_private(self):
        # The mode it is made with is the one anyone could open it under.
        cases = [  # (options, operand, the mode p/q is made with)
            (["-m", "755"], "p/q", "0700"),
            (["-m", "700"], "p/q", "0700"),
            (["-m", "700"], "p/q/", "0700"),  # the trailing slash names no directory of its own
            (["-U", "-m", "700"], "p/q", "0755"),
        ]
        for options, operand, made in cases:
            with self.subTest(options=options, operand=operand):
                shutil.rmtree(self.path("p"), ignore_errors=True)
                proc = subprocess.run(["strace", "-f", "-e", "trace=mkdir,mkdirat", INSTALL, "-d"] + options +
                                      [operand], cwd=self.dir, capture_output=True, text=True, timeout=30,
                                      # a sanitized build's leak check cannot run under ptrace
                                      env=run_environment(ASAN_QUIET))
                self.assertEqual(proc.returncode, 0, proc.stderr)
                # q is made in p's handle.
                self.assertRegex(proc.stderr, r'mkdirat\(\d+, "q", %s\)' % made)
                self.assertRegex(proc.stderr, r'mkdir(at\(AT_FDCWD, |\()"p", 0755\)')


if __name__ == "__main__":
    unittest.main()
