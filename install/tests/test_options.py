"""install's command line: the usage text, option checks in their order,
mode and owner resolution, and the three run modes' choice of targets."""

import os
import shutil
import stat
import subprocess
import unittest

from blackbox_support import INSTALL, read, run, ScratchCase, write

USAGE = (
    "usage: install [-bCcpSsUv] [-f flags] [-g group] [-m mode] [-o owner]\n"
    "               [-M log] [-D dest] [-h hash] [-T tags]\n"
    "               [-B suffix] [-l linkflags] [-N dbdir]\n"
    "               file1 file2\n"
    "       install [-bCcpSsUv] [-f flags] [-g group] [-m mode] [-o owner]\n"
    "               [-M log] [-D dest] [-h hash] [-T tags]\n"
    "               [-B suffix] [-l linkflags] [-N dbdir]\n"
    "               file1 ... fileN directory\n"
    "       install -dU [-vU] [-g group] [-m mode] [-N dbdir] [-o owner]\n"
    "               [-M log] [-D dest] [-h hash] [-T tags]\n"
    "               directory ...\n"
)


EMPTY_SUFFIX = "install: the backup suffix cannot be empty: the backup would be the target itself\n"


class UsageAndChecks(ScratchCase):
    def test_usage_text_is_exact(self):
        self.assertEqual(len(USAGE.encode()), 573)
        self.assertEqual(run([]), (64, "", USAGE))

    def test_refusals(self):
        write(self.path("a"))
        # (argv, env, status, stderr without the usage text, usage follows)
        cases = [
            (["a"], {}, 64, "", True),
            (["-d"], {}, 64, "", True),
            (["-d", "-s", "x"], {}, 64, "install: -d and -s may not be specified together\n", True),
            (["-d", "-s", "x"], {"DONTSTRIP": ""}, 64, "install: -d and -s may not be specified together\n", True),
            (["-s", "-l", "s", "a", "b"], {}, 64, "install: -l and -s may not be specified together\n", True),
            (["-s", "-l", "", "a", "b"], {}, 64, "", False),  # an empty -l changes nothing: no refusal
            (["-l", "x", "-Q", "a", "b"], {}, 1, "install: x: invalid link type\n", False),
            (["-m", "rwx", "a", "b"], {}, 64, "install: invalid file mode: rwx\n", False),
            (["-h", "SHA256", "a", "b"], {}, 64, "install: unknown digest `SHA256'\n", True),
            (["-h", "sha384", "-M", "log", "a", "b"], {}, 64, "install: unknown digest `sha384'\n", True),
            (["-h", "bogus", "a"], {}, 64, "", True),  # the operand count is checked before the digest
            (["-g", "no-such-group-x", "-o", "no-such-user-x", "a", "b"], {}, 1,
             "install: unknown group no-such-group-x\n", False),
            (["-o", "12x", "a", "b"], {}, 1, "install: unknown user 12x\n", False),
            (["-o", "", "a", "b"], {}, 1, "install: unknown user \n", False),
            (["-o", "4294967296", "a", "b"], {}, 1, "install: unknown user 4294967296\n", False),
            (["-f", "uchg,bogus", "a", "b"], {}, 64, "install: bogus: invalid flag\n", False),
            # The backup would be the target itself.
            (["-B", "", "a", "b"], {}, 64, EMPTY_SUFFIX, False),
            (["-B", ".bak", "-B", "", "a", "b"], {}, 64, EMPTY_SUFFIX, False),
            (["a", "a", "b"], {}, 64, "install: target directory `b' does not exist\n", True),
        ]
        for argv, env, status, err, usage in cases:
            with self.subTest(argv=argv, env=env):
                got = run(argv, env=env, cwd=self.dir)
                if argv[:2] == ["-s", "-l"] and argv[2] == "":
                    # Gets past the checks; stripping itself is another suite's.
                    self.assertNotIn("may not be specified", got[2])
                    continue
                self.assertEqual(got, (status, "", err + (USAGE if usage else "")))
        self.assertFalse(os.path.exists(self.path("b")))

    def test_getopt_diagnostics_then_usage(self):
        for argv in (["-Q", "a", "b"], ["-m"]):
            with self.subTest(argv=argv):
                status, out, err = run(argv, cwd=self.dir)
                self.assertEqual(status, 64)
                self.assertTrue(err.startswith("install: ") and err.endswith(USAGE), err)
                self.assertNotEqual(err, USAGE)

    def test_dontstrip_warns_and_goes_on(self):
        write(self.path("a"))
        status, out, err = run(["-s", "a", "b"], env={"DONTSTRIP": "1"}, cwd=self.dir)
        self.assertEqual((status, err), (0, "install: DONTSTRIP set - will not strip installed binaries\n"))
        status, out, err = run(["a", "c"], env={"DONTSTRIP": ""}, cwd=self.dir)
        self.assertEqual((status, err), (0, "install: DONTSTRIP set - will not strip installed binaries\n"))
        self.assertEqual(read(self.path("c")), read(self.path("a")))

    def test_accepted_options_that_change_nothing_here(self):
        write(self.path("a"), b"x")
        for argv in (["-c", "a", "b1"], ["-B", ".bak", "a", "b2"], ["-U", "-o", "no-such-user-x", "-g", "12x",
                                                                      "-f", "bogus", "a", "b3"]):
            with self.subTest(argv=argv):
                self.assertEqual(run(argv, cwd=self.dir), (0, "", ""))
                self.assertEqual(read(self.path(argv[-1])), b"x")

    def test_metalog_open_failure_is_a_warning(self):
        write(self.path("a"))
        status, out, err = run(["-M", self.path("none", "log"), "a", "b"], cwd=self.dir)
        self.assertEqual(status, 0)
        self.assertEqual(err, "install: open %s: No such file or directory\n" % self.path("none", "log"))
        self.assertTrue(os.path.exists(self.path("b")))


LATE_OPTION = "install: %s: options come before the operands; use -- before an operand that begins with -\n"
LONG_OPTION = "install: %s: unknown option; the options are those of install(1), and --help and --version\n"


class HabitsOfOtherInstallers(ScratchCase):
    """What users and build scripts type from another install program's
    habits is either done as asked or refused with a word, never silently
    done otherwise."""

    def test_options_after_an_operand_are_refused(self):
        write(self.path("f"), b"f")
        os.mkdir(self.path("exist"))
        cases = [  # (argv, the word named): nothing is made
            (["-d", "newdir", "-m", "700"], "-m"),
            (["f", "x", "-m", "600"], "-m"),
            (["f", "-m", "600", "x"], "-m"),
            (["-m", "644", "f", "exist", "-v"], "-v"),
            (["f", "exist", "--"], "--"),  # "--" ends the options only where options are read
            (["-d", "a", "-", "-m", "700"], "-m"),  # "-" is an operand; the option after it is not
        ]
        for argv, late in cases:
            with self.subTest(argv=argv):
                self.assertEqual(run(argv, cwd=self.dir), (64, "", LATE_OPTION % late))
                self.assertEqual(sorted(os.listdir(self.dir)), ["exist", "f"])
                self.assertEqual(os.listdir(self.path("exist")), [])

    def test_operands_that_begin_with_a_dash_after_the_end_of_options(self):
        write(self.path("f"), b"f")
        self.assertEqual(run(["-m", "600", "--", "f", "-x"], cwd=self.dir), (0, "", ""))
        self.assertEqual(stat.S_IMODE(os.stat(self.path("-x")).st_mode), 0o600)
        self.assertEqual(run(["-d", "--", "-m", "-n"], cwd=self.dir), (0, "", ""))
        self.assertTrue(os.path.isdir(self.path("-m")) and os.path.isdir(self.path("-n")))
        # An option argument that looks like an option is the argument.
        self.assertEqual(run(["-B", "--", "-b", "f", "-x"], cwd=self.dir)[0], 64)
        self.assertEqual(run(["-B", "-x", "-b", "--", "f", "-x"], cwd=self.dir), (0, "", ""))
        self.assertEqual(read(self.path("-x-x")), b"f")

    def test_d_without_a_log_is_warned_about(self):
        write(self.path("f"), b"f")
        os.mkdir(self.path("exist"))
        cases = [  # (argv, target, mode, stderr)
            (["-Dm644", "f", "exist/f"], "exist/f", 0o755, "install: -D m644 has no effect without -M\n"),
            (["-D", "/stage", "-d", "dir"], "dir", 0o755, "install: -D /stage has no effect without -M\n"),
            (["-D", self.dir, "-M", "log", "-m", "644", "f", "g"], "g", 0o644, ""),
        ]
        for argv, target, mode, err in cases:
            with self.subTest(argv=argv):
                self.assertEqual(run(argv, cwd=self.dir), (0, "", err))
                self.assertEqual(stat.S_IMODE(os.stat(self.path(target)).st_mode), mode)

    def test_long_options(self):
        write(self.path("f"), b"f")
        status, out, err = run(["--help"], cwd=self.dir)
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith(USAGE), out)
        self.assertEqual(out[len(USAGE):], "       install --help\n       install --version\n")
        # Options before it are read; what follows is not.
        self.assertEqual(run(["-v", "--help", "-Q"], cwd=self.dir), (0, out, ""))
        status, out, err = run(["--version"], cwd=self.dir)
        self.assertEqual((status, err), (0, ""))
        self.assertRegex(out, r"^install \(sysutils\) [0-9][0-9.]*\n$")
        for argv, word in ((["--mode=644", "f", "g"], "--mode=644"), (["-v", "--verbose", "f", "g"], "--verbose"),
                           (["-vC", "--compare", "f", "g"], "--compare"), (["--he", "f", "g"], "--he")):
            with self.subTest(argv=argv):
                self.assertEqual(run(argv, cwd=self.dir), (64, "", LONG_OPTION % word))
        self.assertFalse(os.path.exists(self.path("g")))
        # As an option's argument or after "--" it is not an option.
        self.assertEqual(run(["-B", "--help", "f", "g"], cwd=self.dir), (0, "", ""))
        self.assertEqual(run(["--", "f", "--help"], cwd=self.dir), (0, "", ""))
        self.assertEqual(read(self.path("--help")), b"f")


class ModesAndIds(ScratchCase):
    def test_modes(self):
        write(self.path("a"))
        cases = [  # (-m arguments, -d?, expected permission bits)
            ([], False, 0o755),
            (["644"], False, 0o644),
            (["4755"], False, 0o4755),
            (["u+w"], False, 0o200),
            (["a+X"], False, 0o0),
            (["a+X"], True, 0o111),
            (["600", "640"], False, 0o640),
            (["u=rwx,go=rx"], True, 0o755),
        ]
        for i, (modes, directory, expected) in enumerate(cases):
            with self.subTest(modes=modes, directory=directory):
                argv = [a for m in modes for a in ("-m", m)]
                target = self.path("t%d" % i)
                argv = (["-d"] + argv + [target]) if directory else (argv + ["a", target])
                self.assertEqual(run(argv, cwd=self.dir), (0, "", ""))
                self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), expected)

    @unittest.skipUnless(os.geteuid() == 0, "needs root for chown")
    def test_owner_and_group_by_name_then_number(self):
        write(self.path("a"))
        cases = [  # (-o, -g, uid, gid)
            ("root", "root", 0, 0),
            ("0", "0", 0, 0),
            ("54321", "54322", 54321, 54322),
            ("nobody", "4294967294", 65534, 4294967294),
        ]
        for owner, group, uid, gid in cases:
            with self.subTest(owner=owner, group=group):
                target = self.path("t-" + owner)
                self.assertEqual(run(["-o", owner, "-g", group, "a", target], cwd=self.dir), (0, "", ""))
                st = os.stat(target)
                self.assertEqual((st.st_uid, st.st_gid), (uid, gid))


class RunModes(ScratchCase):
    def test_targets(self):
        write(self.path("a"), b"A")
        write(self.path("b"), b"B")
        os.mkdir(self.path("dir"))
        os.symlink("dir", self.path("dirlink"))
        self.assertEqual(run(["a", "b", "dir"], cwd=self.dir), (0, "", ""))
        self.assertEqual((read(self.path("dir", "a")), read(self.path("dir", "b"))), (b"A", b"B"))
        # A symbolic link to a directory counts as the directory.
        self.assertEqual(run(["a", "dirlink/"], cwd=self.dir), (0, "", ""))
        self.assertEqual(run(["a", "dirlink"], cwd=self.dir), (0, "", ""))
        self.assertTrue(os.path.islink(self.path("dirlink")))
        # With -l s the link itself would be the target: not for several sources.
        self.assertEqual(run(["-l", "s", "a", "b", "dirlink"], cwd=self.dir),
                         (73, "", "install: dirlink: Not a directory\n"))
        status, out, err = run(["a", "b", "a"], cwd=self.dir)
        self.assertEqual((status, err), (64, "install: target `a' is not a directory\n" + USAGE))

    def test_single_target_prechecks(self):
        write(self.path("a"), b"A")
        os.link(self.path("a"), self.path("hard"))
        os.symlink("a", self.path("soft"))
        cases = [  # (source, target, status, stderr)
            ("a", "a", 64, "install: a and a are the same file\n"),
            ("a", "hard", 64, "install: a and hard are the same file\n"),
            ("a", "soft", 64, "install: a and soft are the same file\n"),
            ("missing", "a", 71, "install: missing: No such file or directory\n"),
            ("a", "/dev/null", 73, "install: /dev/null: Inappropriate file type or format\n"),
        ]
        for source, target, status, err in cases:
            with self.subTest(source=source, target=target):
                self.assertEqual(run([source, target], cwd=self.dir), (status, "", err))
        self.assertEqual(read(self.path("a")), b"A")
        self.assertTrue(os.path.islink(self.path("soft")))


class OneRun(ScratchCase):
    def test_a_second_source_for_a_written_target_is_refused(self):
        os.mkdir(self.path("a"))
        os.mkdir(self.path("b"))
        write(self.path("a", "x"), b"A\n")
        write(self.path("b", "x"), b"B\n")
        write(self.path("a", "y"), b"Y\n")
        cases = [  # (options, sources, the files in d afterwards)
            (["-b"], ["a/x", "b/x"], {"x": b"A\n", "x.old": b"ORIG\n"}),
            ([], ["a/x", "b/x"], {"x": b"A\n"}),
            ([], ["a/x", "a/y", "a/x"], {"x": b"A\n", "y": b"Y\n"}),
            (["-C"], ["a/x", "b/x"], {"x": b"A\n"}),
        ]
        for options, sources, after in cases:
            with self.subTest(options=options, sources=sources):
                shutil.rmtree(self.path("d"), ignore_errors=True)
                os.mkdir(self.path("d"))
                write(self.path("d", "x"), b"ORIG\n")
                first, second = sources[0], sources[-1]
                self.assertEqual(run(options + sources + ["d"], cwd=self.dir),
                                 (64, "", "install: %s and %s would both be installed as d/x\n" % (first, second)))
                self.assertEqual({n: read(self.path("d", n)) for n in os.listdir(self.path("d"))}, after)
        # A symbolic link made in this run is a written target too.
        shutil.rmtree(self.path("d"))
        os.mkdir(self.path("d"))
        self.assertEqual(run(["-l", "s", "a/x", "b/x", "d/"], cwd=self.dir),
                         (64, "", "install: a/x and b/x would both be installed as d/x\n"))
        self.assertEqual(os.readlink(self.path("d", "x")), "a/x")

    def test_targets_that_share_one_file_are_not_one_target(self):
        # Two names of one file in the directory are two targets: installing
        # onto one leaves the other alone.  Re-runs meet such names whenever
        # the sources are hard links or the last run linked the targets.
        os.mkdir(self.path("src"))
        write(self.path("src", "a"), b"1\n")
        write(self.path("src", "b"), b"1\n")
        os.link(self.path("src", "a"), self.path("src", "h"))
        cases = [  # (options, sources, a run before that left d as it is)
            (["-l", "h"], ["src/a", "src/h"], True),
            (["-C"], ["src/a", "src/b"], False),
        ]
        for options, sources, rerun in cases:
            with self.subTest(options=options):
                shutil.rmtree(self.path("d"), ignore_errors=True)
                os.mkdir(self.path("d"))
                if rerun:
                    self.assertEqual(run(options + sources + ["d"], cwd=self.dir), (0, "", ""))
                else:
                    write(self.path("d", "a"), b"1\n")
                    os.link(self.path("d", "a"), self.path("d", "b"))
                self.assertEqual(run(options + sources + ["d"], cwd=self.dir), (0, "", ""))
                self.assertEqual(sorted(os.listdir(self.path("d"))), sorted(os.path.basename(s) for s in sources))

    def test_a_write_error_on_standard_output(self):
        # A full device, or standard output closed by the caller: either way
        # the verbose lines are lost, and the run says so.
        write(self.path("s"), b"s")
        cases = [  # (argv, status, standard error, or None: the error text of the output)
            (["-v", "s", "t"], 1, None),
            (["-d", "-v", "dir"], 1, None),
            # A failure status already due stays.
            (["-v", "missing", "t"], 71, "install: missing: No such file or directory\n"),
        ]
        outputs = {"/dev/full": "No space left on device", "closed": "Bad file descriptor"}
        for output, text in outputs.items():
            for argv, status, err in cases:
                with self.subTest(argv=argv, output=output):
                    shutil.rmtree(self.path("dir"), ignore_errors=True)
                    with open("/dev/full", "w") as full:
                        proc = subprocess.run([INSTALL] + argv, cwd=self.dir, stdout=full, stderr=subprocess.PIPE,
                                              stdin=subprocess.DEVNULL, text=True, timeout=30,
                                              preexec_fn=(lambda: os.close(1)) if output == "closed" else None)
                    self.assertEqual((proc.returncode, proc.stderr),
                                     (status, err or "install: write error: %s\n" % text))
        # Closed without -v: nothing was to be written.
        proc = subprocess.run([INSTALL, "s", "quiet"], cwd=self.dir, capture_output=True, stdin=subprocess.DEVNULL,
                              timeout=30, preexec_fn=lambda: os.close(1))
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))

if __name__ == "__main__":
    unittest.main()
