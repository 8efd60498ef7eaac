"""install -l: hard, symbolic and mixed links, their texts, the atomic
replacement of an existing target, failures and the metadata log lines."""

import hashlib
import os
import re
import shutil
import stat
import subprocess
import unittest

from blackbox_support import (ASAN_QUIET, INSTALL, TIMEOUT, can_set_immutable, chattr, held_run, leftovers, lsattr,
                              read, run, run_environment, ScratchCase, write)


class LinkKinds(ScratchCase):
    def test_new_target(self):
        # (letters, source as given, expected: "hard" or the link text)
        write(self.path("src"))
        os.symlink("src", self.path("to-src"))  # relative: it would dangle in d
        os.mkdir(self.path("d"))
        cases = [
            ("s", "src", "src"),
            ("s", self.path("src"), self.path("src")),
            ("as", "./d/../src", self.path("src")),
            ("a", "src", self.path("src")),
            ("rs", self.path("d", "..", "src"), "../src"),
            ("r", self.path("src"), "../src"),
            ("rs", "d/../src", "d/../src"),     # a relative source stays verbatim
            ("h", "src", "hard"),
            ("m", "src", "hard"),
            ("mr", self.path("src"), "hard"),
            ("h", "to-src", "hard"),            # a hard link to the file a link source leads to
            ("m", "to-src", "hard"),
        ]
        for letters, source, expected in cases:
            with self.subTest(letters=letters, source=source):
                target = self.path("d", "t-" + letters)
                status, out, err = run(["-l", letters, source, target], cwd=self.dir)
                self.assertEqual((status, out, err), (0, "", ""))
                if expected == "hard":
                    self.assertFalse(os.path.islink(target))
                    self.assertTrue(os.path.samefile(target, self.path("src")))
                else:
                    self.assertEqual(os.readlink(target), expected)
                os.unlink(target)

    def test_relative_to_current_directory(self):
        write(self.path("src"))
        os.mkdir(self.path("sub"))
        status, _, err = run(["-l", "rs", self.path("src"), "t"], cwd=self.path("sub"))
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(os.readlink(self.path("sub", "t")), "../src")

    def test_relative_into_directory(self):
        os.makedirs(self.path("usr", "lib"))
        os.makedirs(self.path("usr", "local", "lib"))
        write(self.path("usr", "lib", "libfoo.so.1"))
        status, _, err = run(["-l", "rs", self.path("usr", "lib", "libfoo.so.1"),
                              self.path("usr", "local", "lib")])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(os.readlink(self.path("usr", "local", "lib", "libfoo.so.1")),
                         "../../lib/libfoo.so.1")

    def test_missing_source(self):
        missing = self.path("none")
        status, _, err = run(["-l", "s", missing, self.path("plain")])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(os.readlink(self.path("plain")), missing)
        for letters in ("as", "rs"):
            with self.subTest(letters=letters):
                status, _, err = run(["-l", letters, missing, self.path("t")])
                self.assertEqual((status, err),
                                 (71, "install: %s: realpath: No such file or directory\n" % missing))
                self.assertFalse(os.path.lexists(self.path("t")))

    def test_verbose_lines(self):
        write(self.path("src"))
        for letters, word in (("s", "symlink"), ("h", "link")):
            for existing in (False, True):
                with self.subTest(letters=letters, existing=existing):
                    target = self.path("t")
                    if existing:
                        write(target, b"old\n")
                    status, out, _ = run(["-v", "-l", letters, "src", target], cwd=self.dir)
                    self.assertEqual((status, out), (0, "install: %s src -> %s\n" % (word, target)))
                    os.unlink(target)


class Replacing(ScratchCase):
    """Existing targets, reached through the into-directory form: the joined
    name d/src is the existing target."""

    def make_existing(self, kind, target):
        if kind == "file":
            write(target, b"old\n")
        elif kind == "symlink":
            os.symlink("elsewhere", target)
        elif kind == "empty directory":
            os.mkdir(target)
        elif kind == "hard link of the source":
            os.link(self.path("s", "src"), target)

    def test_existing_targets_are_replaced(self):
        os.mkdir(self.path("s"))
        os.mkdir(self.path("d"))
        source = write(self.path("s", "src"))
        target = self.path("d", "src")
        kinds = ["file", "symlink", "empty directory", "hard link of the source"]
        for letters in ("s", "h"):
            for kind in kinds:
                with self.subTest(letters=letters, existing=kind):
                    self.make_existing(kind, target)
                    status, out, err = run(["-l", letters, source, self.path("d")])
                    self.assertEqual((status, out, err), (0, "", ""))
                    if letters == "s":
                        self.assertEqual(os.readlink(target), source)
                    else:
                        self.assertFalse(os.path.islink(target))
                        self.assertTrue(os.path.samefile(target, source))
                    self.assertEqual(os.listdir(self.path("d")), ["src"])
                    os.unlink(target)

    def test_a_replaced_target_keeps_its_backup(self):
        # -b and -B keep the old target of a link as they keep a file's: the
        # backup is the old file (or the old link itself), and a link that
        # fails to be made leaves both as they were.
        os.mkdir(self.path("s"))
        os.mkdir(self.path("d"))
        source = write(self.path("s", "src"), b"new\n")
        target = self.path("d", "src")
        for letters in ("s", "h", "m", "sr"):
            for kind in ("file", "symlink", "empty directory"):
                for backup in (["-b"], ["-B", ".orig"]):
                    with self.subTest(letters=letters, existing=kind, backup=backup):
                        shutil.rmtree(self.path("d"))
                        os.mkdir(self.path("d"))
                        self.make_existing(kind, target)
                        suffix = backup[-1] if backup[0] == "-B" else ".old"
                        self.assertEqual(run(backup + ["-l", letters, source, self.path("d")]), (0, "", ""))
                        self.assertTrue(os.path.samefile(target, source))
                        names = ["src"] if kind == "empty directory" else ["src", "src" + suffix]
                        self.assertEqual(sorted(os.listdir(self.path("d"))), names)
                        if kind == "file":
                            self.assertEqual(read(target + suffix), b"old\n")
                        elif kind == "symlink":
                            self.assertEqual(os.readlink(target + suffix), "elsewhere")
        # The verbose lines: the backup, then the link.
        self.assertEqual(run(["-v", "-b", "-l", "s", source, target]),
                         (0, "install: %s -> %s.old\ninstall: symlink %s -> %s\n" % (target, target, source, target),
                          ""))

    def test_immutable_target_is_replaced(self):
        if not can_set_immutable(self.dir):
            self.skipTest("chattr +i is not permitted here")
        write(self.path("src"))
        for letters in ("s", "h"):
            with self.subTest(letters=letters):
                target = write(self.path("t"), b"old\n")
                chattr("+i", target)
                status, _, err = run(["-l", letters, self.path("src"), target])
                self.assertEqual((status, err), (0, ""))
                self.assertTrue(os.path.samefile(target, self.path("src")))
                self.assertEqual(leftovers(self.dir), [])
                os.unlink(target)


class FlushedNames(ScratchCase):
    """-S: the directory is flushed after a link takes its name (by the
    link, or by the rename over an old target) and after the backup's,
    as for a file."""

    def calls(self, argv):
        trace = self.path("trace")
        proc = subprocess.run(["strace", "-qq", "-y", "-o", trace, "-e", "trace=fsync,syncfs,sync,rename,symlink,link,linkat",
                               INSTALL] + argv, cwd=self.dir, env=run_environment(ASAN_QUIET), capture_output=True,
                              text=True, timeout=TIMEOUT)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        calls = []
        with open(trace) as f:
            for line in f:
                name = line.split("(", 1)[0]
                if name == "fsync":
                    calls.append("flush " + os.path.relpath(line.split("<", 1)[1].split(">", 1)[0], self.dir))
                elif name in ("rename", "symlink", "link", "linkat"):
                    last = line.rsplit('"', 2)[-2]
                    calls.append("%s %s" % ("rename" if name == "rename" else "link",
                                            re.sub(r"\.inst\.\w{6}$", ".inst.", os.path.basename(last))))
                elif name in ("syncfs", "sync"):
                    calls.append(name)
        os.unlink(trace)
        return calls

    def test_the_name_then_the_directory(self):
        if not shutil.which("strace"):
            self.skipTest("needs strace")
        source = write(self.path("src"), b"new\n")
        cases = [  # (options, the target exists, calls)
            (["-l", "s"], False, ["link t", "flush d"]),
            (["-l", "s"], True, ["link t.inst.", "rename t", "flush d"]),
            (["-l", "h"], False, ["link t", "flush d"]),
            (["-l", "h"], True, ["link t.inst.", "rename t", "flush d"]),
            (["-b", "-l", "s"], True, ["link t.inst.", "link t.old", "flush d", "rename t", "flush d"]),
        ]
        for options, exists, expected in cases:
            with self.subTest(options=options, exists=exists):
                shutil.rmtree(self.path("d"), ignore_errors=True)
                os.mkdir(self.path("d"))
                if exists:
                    write(self.path("d", "t"), b"old\n")
                self.assertEqual(self.calls(["-S"] + options + [source, "d/t"]), expected)
                self.assertTrue(os.path.samefile(self.path("d", "t"), source))


class ProtectedTarget(ScratchCase):
    """An immutable or append-only target is unprotected only through a
    descriptor of the file that the look at the target saw, and protected
    again when the link does not take its name."""

    def setUp(self):
        super().setUp()
        if not can_set_immutable(self.dir):
            self.skipTest("chattr +i is not permitted here")
        write(self.path("src"), b"new\n")
        os.mkdir(self.path("d"), 0o777)
        self.victim = write(self.path("victim"), b"secret\n")
        chattr("+i", self.victim)

    def test_a_link_swapped_in_for_the_protected_target(self):
        # Whoever can write d gives the name to a link to a protected file
        # of someone else's after the look (here root plays that part, since
        # a protected name cannot be moved otherwise): the run must not
        # unprotect what the link leads to.
        def swap():
            chattr("-i", self.path("d", "t"))
            os.rename(self.path("d", "t"), self.path("d", "x"))
            os.symlink(self.victim, self.path("d", "t"))

        for letters in ("s", "h"):
            with self.subTest(letters=letters):
                for name in os.listdir(self.path("d")):
                    os.unlink(self.path("d", name))
                chattr("+i", write(self.path("d", "t"), b"old\n"))
                held = held_run(self, ["-l", letters, self.path("src"), "d/t"], "open", "d/t", self.dir)
                held.held()
                swap()
                self.assertEqual(held.finish(), (0, "", ""))
                self.assertIn("i", lsattr(self.victim))
                self.assertEqual(read(self.victim), b"secret\n")
                self.assertTrue(os.path.samefile(self.path("d", "t"), self.path("src")))
                self.assertEqual(leftovers(self.path("d")), [])

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_a_failed_rename_puts_the_protection_back(self):
        for letters in ("s", "h"):
            for flag in ("i", "a"):
                with self.subTest(letters=letters, flag=flag):
                    target = self.path("d", "t")
                    if os.path.exists(target):
                        chattr("-ia", target)
                    chattr("+" + flag, write(target, b"old\n"))
                    proc = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename",
                                           "-e", "inject=rename:error=EIO:when=1", INSTALL, "-l", letters, "src",
                                           "d/t"], cwd=self.dir, env=run_environment(ASAN_QUIET),
                                          capture_output=True, text=True, timeout=TIMEOUT)
                    self.assertEqual(proc.returncode, 71, proc.stderr)
                    self.assertIn(flag, lsattr(target))
                    self.assertEqual(read(target), b"old\n")
                    self.assertEqual(leftovers(self.path("d")), [])


class Failures(ScratchCase):
    def test_source_replaced_by_a_link_to_itself(self):
        # The target is the source itself, or what a symbolic link source
        # leads to: refused, the file kept.  A hard link of the source under
        # another name is an ordinary target.
        src = write(self.path("src"), b"keep\n")
        os.symlink("src", self.path("to-src"))
        cases = [("s", "src", "src"), ("rs", src, src), ("as", "src", self.path("src")),
                 ("s", "to-src", "src"), ("ms", "src", "src")]
        for letters, source, target in cases:
            with self.subTest(letters=letters, source=source, target=target):
                status, _, err = run(["-l", letters, source, target], cwd=self.dir)
                self.assertEqual((status, err),
                                 (64, "install: %s and %s are the same file\n" % (source, target)))
                self.assertEqual(read(src), b"keep\n")
                self.assertEqual(leftovers(self.dir), [])
        # Hard links of the file itself change nothing.
        status, _, err = run(["-l", "h", "src", "src"], cwd=self.dir)
        self.assertEqual((status, err, read(src)), (0, "", b"keep\n"))
        status, _, err = run(["-l", "h", "to-src", "src"], cwd=self.dir)
        self.assertEqual((status, err, read(src), os.path.islink(src)), (0, "", b"keep\n", False))
        os.link(src, self.path("other"))
        status, _, err = run(["-l", "s", src, self.path("other")])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(os.readlink(self.path("other")), src)


    def test_the_text_is_read_from_the_target_directory(self):
        # A relative text as written is a name in the link's directory: a
        # link that would read as the target itself, or as the file it
        # replaces, is refused there, whatever the name means from here.
        os.mkdir(self.path("d"))
        write(self.path("d", "f"), b"x\n")
        os.symlink("f", self.path("d", "via"))
        os.symlink("elsewhere", self.path("d", "old-link"))
        os.symlink("old-link", self.path("d", "chain"))
        for name in ("f", "g", "via", "old-link"):
            write(self.path(name), b"y\n")
        cases = [  # (argv, target): refused, d as it was
            (["-l", "s", "f", "d"], "d/f"),  # the file it replaces
            (["-l", "s", "via", "d/f"], "d/f"),  # the same through another link
            (["-l", "s", "g", "d"], "d/g"),  # a new link to its own name
            (["-l", "s", "old-link", "d"], "d/old-link"),  # a link replaced by one to itself
            (["-l", "s", "chain", "d/old-link"], "d/old-link"),  # the same through another link
            (["-l", "ms", "f", "d"], "d/f"),
        ]
        for argv, target in cases:
            with self.subTest(argv=argv):
                self.assertEqual(run(argv, cwd=self.dir),
                                 (64, "", "install: %s and %s are the same file\n" % (argv[-2], target)))
                self.assertEqual(read(self.path("d", "f")), b"x\n")
                self.assertEqual(sorted(os.listdir(self.path("d"))), ["chain", "f", "old-link", "via"])
                self.assertEqual(os.readlink(self.path("d", "old-link")), "elsewhere")
        # A text that reads as another name there is a link as asked.
        self.assertEqual(run(["-l", "s", "g", "d/t"], cwd=self.dir), (0, "", ""))
        self.assertEqual(os.readlink(self.path("d", "t")), "g")
        self.assertEqual(run(["-l", "s", "f", "d/t"], cwd=self.dir), (0, "", ""))
        self.assertEqual(read(self.path("d", "t")), b"x\n")
        # The source as the working directory reads it, made absolute or
        # relative to the target, is no longer the target.
        self.assertEqual(run(["-l", "rs", self.path("f"), "d"], cwd=self.dir), (0, "", ""))
        self.assertEqual((os.readlink(self.path("d", "f")), read(self.path("d", "f"))), ("../f", b"y\n"))

    def test_non_empty_directory_target(self):
        # A target that is a non-empty directory: the source goes into it in
        # into-directory mode, so make the joined name itself the directory.
        write(self.path("src"))
        os.makedirs(self.path("d", "src"))
        write(self.path("d", "src", "inside"), b"keep\n")
        for letters in ("s", "h"):
            with self.subTest(letters=letters):
                status, _, err = run(["-l", letters, self.path("src"), self.path("d")])
                self.assertEqual((status, err),
                                 (71, "install: %s: Directory not empty\n" % self.path("d", "src")))
                self.assertEqual(read(self.path("d", "src", "inside")), b"keep\n")
                self.assertEqual(leftovers(self.path("d")), [])

    def test_relative_text_too_long(self):
        # 1400 levels below the scratch directory: the target's name fits,
        # the 1400 "../" of its link text (4200 bytes) do not.
        write(self.path("src"))
        # Made and removed a level at a time: os.makedirs and shutil.rmtree
        # would recurse once a level.
        levels = [self.dir]
        for _ in range(1400):
            levels.append(os.path.join(levels[-1], "d"))
            os.mkdir(levels[-1])
        self.addCleanup(lambda: [os.rmdir(level) for level in reversed(levels[1:])])
        deep = levels[-1]
        status, _, err = run(["-l", "rs", self.path("src"), os.path.join(deep, "t")])
        self.assertEqual((status, err), (1, "install: resolved pathname too long\n"))
        self.assertEqual(os.listdir(deep), [])

    def test_hard_link_across_file_systems(self):
        if not os.path.isdir("/dev/shm"):
            self.skipTest("no /dev/shm")
        source = write(os.path.join(self.other_scratch("/dev/shm"), "src"))
        for existing in (False, True):
            with self.subTest(existing=existing):
                target = self.path("t")
                if existing:
                    write(target, b"old\n")
                status, _, err = run(["-l", "h", source, target])
                self.assertEqual((status, err),
                                 (71, "install: link %s -> %s: Invalid cross-device link\n"
                                  % (source, target)))
                if existing:
                    self.assertEqual(read(target), b"old\n")
                else:
                    self.assertFalse(os.path.lexists(target))
                self.assertEqual(leftovers(self.dir), [])

    def test_mixed_across_file_systems_falls_back(self):
        if not os.path.isdir("/dev/shm"):
            self.skipTest("no /dev/shm")
        source = write(os.path.join(self.other_scratch("/dev/shm"), "src"))
        cases = [("m", source), ("ma", source), ("mr", os.path.relpath(source, self.dir))]
        for letters, expected in cases:
            with self.subTest(letters=letters):
                target = self.path("t")
                status, out, err = run(["-v", "-l", letters, source, target])
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(out, "install: link %s -> %s\ninstall: symlink %s -> %s\n"
                                 % (source, target, expected, target))
                self.assertEqual(os.readlink(target), expected)
                os.unlink(target)

    def test_unwritable_directory(self):
        write(self.path("src"))
        os.mkdir(self.path("ro"))
        write(self.path("ro", "t"), b"old\n")
        os.chmod(self.path("ro"), 0o555)
        # Root writes anywhere: make the directory immutable instead when
        # that is possible, else the case cannot be shown.
        if os.geteuid() == 0:
            if not can_set_immutable(self.dir):
                self.skipTest("no way to make a directory unwritable for root")
            chattr("+i", self.path("ro"))
        status, _, err = run(["-l", "s", self.path("src"), self.path("ro", "t")])
        self.assertEqual(status, 71)
        self.assertRegex(err, r"^install: %s\.inst\.\w{6}: mktemp: (Operation not permitted|Permission denied)\n$"
                         % self.path("ro", "t"))
        self.assertEqual(read(self.path("ro", "t")), b"old\n")


class MetadataLog(ScratchCase):
    def log_of(self, args):
        log = self.path("METALOG")
        if os.path.exists(log):
            os.unlink(log)
        status, _, err = run(["-M", log, "-D", self.dir] + args)
        self.assertEqual((status, err), (0, ""))
        return read(log).decode()

    def test_lines(self):
        data = b"linked file\n"
        write(self.path("src"), data, mode=0o4751)
        digest = hashlib.sha256(data).hexdigest()
        size = len(data)
        src = self.path("src")
        cases = [
            (["-l", "h"], "./t type=file mode=0751 size=%d\n" % size),
            (["-l", "h", "-h", "sha256"], "./t type=file mode=0751 size=%d sha256=%s\n" % (size, digest)),
            (["-l", "h", "-m", "600", "-o", "root", "-g", "0", "-f", "nodump", "-T", "x"],
             "./t type=file uname=root gid=0 mode=0600 size=%d flags=nodump tags=x\n" % size),
            (["-l", "s"], "./t type=link mode=0755 link=%s\n" % src),
            (["-l", "s", "-h", "sha256", "-o", "0"], "./t type=link uid=0 mode=0755 link=%s\n" % src),
            (["-l", "rs", "-m", "644"], "./t type=link mode=0644 link=src\n"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                self.assertEqual(self.log_of(args + [src, self.path("t")]), line)
                os.unlink(self.path("t"))
        # The link itself carries no mode, owner or flags of the settings.
        self.assertEqual(stat.S_IMODE(os.stat(src).st_mode), 0o4751)

    def test_the_line_describes_the_link_made(self):
        # The source's name given to something else once the link is made
        # (a fifo, another file): the line, digest included, is the linked
        # file's, and taking it never waits on a fifo.
        data = b"linked file\n"
        line = "./t type=file mode=0644 size=%d sha256=%s\n" % (len(data), hashlib.sha256(data).hexdigest())

        def fifo():
            os.unlink(self.path("src"))
            os.mkfifo(self.path("src"))

        def other_file():
            os.unlink(self.path("src"))
            write(self.path("src"), b"another, longer file\n", 0o600)
        for label, swap in (("a fifo", fifo), ("another file", other_file)):
            with self.subTest(label):
                for name in ("src", "t", "METALOG"):
                    if os.path.lexists(self.path(name)):
                        os.unlink(self.path(name))
                write(self.path("src"), data)
                held = held_run(self, ["-M", "METALOG", "-l", "h", "-h", "sha256", "src", "t"], "link", "t",
                                self.dir, after=True)
                held.held()
                swap()
                self.assertEqual(held.finish(), (0, "", ""))
                self.assertEqual(read(self.path("METALOG")).decode(), line)

    def test_link_text_is_encoded(self):
        write(self.path("a b"))
        line = self.log_of(["-l", "s", "a b", self.path("t")])
        self.assertEqual(line, "./t type=link mode=0755 link=a\\040b\n")

    def test_hard_link_to_a_device_writes_no_line(self):
        if os.geteuid() != 0:
            self.skipTest("mknod needs root")
        os.mknod(self.path("null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        self.assertEqual(self.log_of(["-l", "h", self.path("null"), self.path("t")]), "")
        self.assertTrue(stat.S_ISCHR(os.lstat(self.path("t")).st_mode))


class LongNames(ScratchCase):
    def test_replacing_a_target_whose_name_is_at_the_limit(self):
        write(self.path("s"), b"s")
        for letter in ("s", "h"):
            for length in (242, 243, 250, 255):
                with self.subTest(kind=letter, length=length):
                    name = self.path("n" * length)
                    write(name, b"old")
                    self.assertEqual(run(["-l", letter, self.path("s"), name]), (0, "", ""))
                    if letter == "s":
                        self.assertEqual(os.readlink(name), self.path("s"))
                    else:
                        self.assertTrue(os.path.samefile(name, self.path("s")))
                    self.assertEqual(leftovers(self.dir), [])
                    os.unlink(name)


if __name__ == "__main__":
    unittest.main()
