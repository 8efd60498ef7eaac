"""install_file: the temporary file and rename, compare-and-keep, backups,
owner/mode/flags, times, special sources, failures that must leave the old
target whole, and the atomic replacement seen by a concurrent reader."""

import hashlib
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from as_nobody import NOBODY, as_nobody, directory_for_nobody, needs_root
from blackbox_support import INSTALL, can_set_immutable, chattr, leftovers, read, run, scratch_test, write

def lsattr(path):
    out = subprocess.run(["lsattr", "-d", path], capture_output=True, text=True, check=True).stdout
    return out.split()[0]


class copying(scratch_test):
    def test_new_and_replaced_targets(self):
        write(self.path("a"), b"new contents\n", 0o600)
        write(self.path("old"), b"old\n")
        old_ino = os.stat(self.path("old")).st_ino
        self.assertEqual(run(["-v", "a", "new"], cwd=self.dir), (0, "install: a -> new\n", ""))
        self.assertEqual(run(["-v", "a", "old"], cwd=self.dir), (0, "install: a -> old\n", ""))
        for name in ("new", "old"):
            st = os.stat(self.path(name))
            self.assertEqual(read(self.path(name)), b"new contents\n")
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o755)
        self.assertNotEqual(os.stat(self.path("old")).st_ino, old_ino)
        self.assertEqual(leftovers(self.dir), [])

    def test_into_directory_names(self):
        write(self.path("a"), b"A")
        os.mkdir(self.path("d"))
        for target in ("d", "d/", self.path("d")):
            with self.subTest(target=target):
                self.assertEqual(run(["-v", "a", target], cwd=self.dir),
                                 (0, "install: a -> %s%sa\n" % (target, "" if target.endswith("/") else "/"), ""))
        self.assertEqual(run([self.path("a"), "d"], cwd=self.dir)[0], 0)
        self.assertEqual(read(self.path("d", "a")), b"A")

    def test_special_sources(self):
        write(self.path("a"), b"A")
        write(self.path("full"), b"full")
        write(self.path("empty"), b"")
        empty_ino = os.stat(self.path("empty")).st_ino
        with open(self.path("a"), "rb") as f:
            self.assertEqual(run(["-", "from-stdin"], cwd=self.dir, stdin=f), (0, "", ""))
        self.assertEqual(read(self.path("from-stdin")), b"A")
        # A pipe cannot be copied in the kernel: read and write take over.
        proc = subprocess.run([INSTALL, "/dev/stdin", "from-pipe"], cwd=self.dir, input=b"x" * 300000,
                              capture_output=True, timeout=30)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(read(self.path("from-pipe")), b"x" * 300000)
        # The null device: an empty target is kept, a full one emptied.
        self.assertEqual(run(["-C", "/dev/null", "empty"], cwd=self.dir), (0, "", ""))
        self.assertEqual(os.stat(self.path("empty")).st_ino, empty_ino)
        self.assertEqual(run(["-C", "/dev/null", "full"], cwd=self.dir), (0, "", ""))
        self.assertEqual(read(self.path("full")), b"")

    def test_symbolic_link_target_is_replaced_not_followed(self):
        write(self.path("a"), b"A")
        write(self.path("pointee"), b"P")
        os.symlink("pointee", self.path("link"))
        self.assertEqual(run(["-C", "a", "link"], cwd=self.dir), (0, "", ""))
        self.assertFalse(os.path.islink(self.path("link")))
        self.assertEqual((read(self.path("link")), read(self.path("pointee"))), (b"A", b"P"))

    def test_across_file_systems(self):
        if not os.path.isdir("/dev/shm"):
            self.skipTest("no /dev/shm")
        shm = self.other_scratch("/dev/shm")
        data = os.urandom(3 << 20)
        write(os.path.join(shm, "src"), data)
        self.assertEqual(run([os.path.join(shm, "src"), "t"], cwd=self.dir), (0, "", ""))
        self.assertEqual(read(self.path("t")), data)
        self.assertEqual(run(["-S", "t", os.path.join(shm, "back")], cwd=self.dir), (0, "", ""))
        self.assertEqual(read(os.path.join(shm, "back")), data)


class sparse_copies(scratch_test):
    def test_holes_stay_holes_and_are_digested_as_zeros(self):
        mib = 1 << 20
        layouts = {  # name: (length, [(offset, data)])
            "hole, data, hole": (64 * mib, [(8 * mib, b"middle")]),
            "data, hole": (64 * mib, [(0, b"start")]),
            "hole, data at the end": (64 * mib, [(64 * mib - 3, b"end")]),
            "only a hole": (64 * mib, []),
            "many segments": (64 * mib, [(i * 4 * mib + 100, b"x" * 5000) for i in range(16)]),
        }
        for name, (length, segments) in layouts.items():
            source = self.path("source")
            with open(source, "wb") as f:
                f.truncate(length)
                for offset, data in segments:
                    f.seek(offset)
                    f.write(data)
            if os.stat(source).st_blocks * 512 >= length:
                self.skipTest("the file system here keeps no holes")
            contents = read(source)
            for digest in ("none", "sha256"):
                with self.subTest(layout=name, digest=digest):
                    log = self.path("log")
                    if os.path.exists(log):
                        os.unlink(log)
                    self.assertEqual(run(["-M", log, "-h", digest, source, self.path("t")]), (0, "", ""))
                    self.assertEqual(read(self.path("t")), contents)
                    copied = os.stat(self.path("t"))
                    self.assertLessEqual(copied.st_blocks, os.stat(source).st_blocks + 16)
                    if digest == "sha256":
                        with open(log) as f:
                            self.assertIn(" sha256=" + hashlib.sha256(contents).hexdigest(), f.read())


class compare_and_keep(scratch_test):
    def test_identical_target_keeps_inode_times_and_links(self):
        write(self.path("a"), b"same\n")
        write(self.path("t"), b"same\n", 0o600)
        os.link(self.path("t"), self.path("other-link"))
        os.utime(self.path("t"), ns=(1_000_000_007, 2_000_000_009))
        before = os.stat(self.path("t"))
        for argv in (["-C", "-v", "-m", "644"], ["-p", "-v", "-m", "640"]):
            with self.subTest(argv=argv):
                self.assertEqual(run(argv + ["a", "t"], cwd=self.dir), (0, "", ""))
                after = os.stat(self.path("t"))
                self.assertEqual((after.st_ino, after.st_nlink, after.st_mtime_ns),
                                 (before.st_ino, 2, before.st_mtime_ns))
                self.assertEqual(stat.S_IMODE(after.st_mode), int(argv[-1], 8))
        self.assertEqual(leftovers(self.dir), [])

    def test_different_target_is_replaced(self):
        cases = [("same size", b"abcd", b"abce"), ("other size", b"abcd", b"abc"), ("stdin never compared", None, None)]
        for name, new, old in cases:
            with self.subTest(name):
                write(self.path("t"), old or b"X")
                ino = os.stat(self.path("t")).st_ino
                if new is None:
                    with open(self.path("t"), "rb") as f:
                        status = run(["-C", "-", "t"], cwd=self.dir, stdin=f)
                    self.assertEqual(status, (0, "", ""))
                    self.assertEqual(read(self.path("t")), b"X")
                else:
                    write(self.path("a"), new)
                    self.assertEqual(run(["-C", "-v", "a", "t"], cwd=self.dir), (0, "install: a -> t\n", ""))
                    self.assertEqual(read(self.path("t")), new)
                self.assertNotEqual(os.stat(self.path("t")).st_ino, ino)


class compare_after_strip(scratch_test):
    def setUp(self):
        super().setUp()
        if not shutil.which("strip"):
            self.skipTest("no strip program")
        shutil.copy("/bin/true", self.path("prog"))

    def test_identical_stripped_target(self):
        env = {"STRIPBIN": None, "DONTSTRIP": None}
        self.assertEqual(run(["-s", "prog", "t"], cwd=self.dir, env=env), (0, "", ""))
        os.utime(self.path("t"), ns=(7_000_000_000, 9_000_000_000))
        ino = os.stat(self.path("t")).st_ino
        # One link: the stripped copy equals the target, which stays.
        self.assertEqual(run(["-s", "-C", "-v", "prog", "t"], cwd=self.dir, env=env), (0, "", ""))
        self.assertEqual(os.stat(self.path("t")).st_ino, ino)
        # Another link shares the old file: replaced, but with its times.
        os.link(self.path("t"), self.path("t2"))
        self.assertEqual(run(["-s", "-C", "prog", "t"], cwd=self.dir, env=env), (0, "", ""))
        st = os.stat(self.path("t"))
        self.assertNotEqual(st.st_ino, ino)
        self.assertEqual((st.st_nlink, st.st_mtime_ns), (1, 9_000_000_000))
        self.assertEqual(read(self.path("t")), read(self.path("t2")))
        self.assertEqual(leftovers(self.dir), [])


class backups(scratch_test):
    def test_backup_is_a_second_link_to_the_old_file(self):
        write(self.path("a"), b"new")
        cases = [  # (options, suffix, an old backup exists)
            (["-b"], ".old", False),
            (["-b"], ".old", True),
            (["-B", ".bak"], ".bak", False),
        ]
        for options, suffix, stale in cases:
            with self.subTest(options=options, stale=stale):
                write(self.path("t"), b"previous")
                ino = os.stat(self.path("t")).st_ino
                if stale:
                    write(self.path("t" + suffix), b"stale")
                got = run(options + ["-v", "a", "t"], cwd=self.dir)
                self.assertEqual(got, (0, "install: t -> t%s\ninstall: a -> t\n" % suffix, ""))
                self.assertEqual(read(self.path("t" + suffix)), b"previous")
                self.assertEqual(os.stat(self.path("t" + suffix)).st_ino, ino)
                self.assertEqual(read(self.path("t")), b"new")
                os.unlink(self.path("t" + suffix))
        # No old target: no backup.
        self.assertEqual(run(["-b", "a", "fresh"], cwd=self.dir), (0, "", ""))
        self.assertFalse(os.path.exists(self.path("fresh.old")))

    def test_backup_name_too_long(self):
        write(self.path("a"), b"new")
        name = "t" * 200
        write(self.path(name), b"old")
        status, out, err = run(["-B", "x" * 900, "a", name], cwd=self.dir)
        self.assertEqual((status, err), (71, "install: %s: backup filename too long\n" % name))
        self.assertEqual(read(self.path(name)), b"old")
        self.assertEqual(leftovers(self.dir), [])

    def test_empty_suffix_names_the_target_itself(self):
        # The "old backup" to remove would be the target: it must survive.
        write(self.path("a"), b"new")
        write(self.path("t"), b"old")
        status, out, err = run(["-B", "", "a", "t"], cwd=self.dir)
        self.assertEqual((status, err), (71, "install: link: t to t: File exists\n"))
        self.assertEqual(read(self.path("t")), b"old")
        self.assertEqual(leftovers(self.dir), [])


class attributes(scratch_test):
    def test_unprivileged_drops_set_id_and_owner(self):
        write(self.path("a"))
        self.assertEqual(run(["-U", "-o", "54321", "-g", "54321", "-m", "4755", "-f", "nodump", "a", "t"],
                             cwd=self.dir), (0, "", ""))
        st = os.stat(self.path("t"))
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o755, os.getuid(), os.getgid()))
        self.assertNotIn("d", lsattr(self.path("t")))

    @unittest.skipUnless(os.geteuid() == 0, "needs root for chown")
    def test_set_id_bits_survive_a_change_of_owner(self):
        # A target left in place already has the set-id mode; the chown that
        # corrects its owner or group clears those bits on Linux.
        write(self.path("a"), b"same")
        cases = [(["-o", "54321"], "4755"), (["-g", "54321"], "2755"), (["-o", "54321", "-g", "54321"], "6755")]
        for ids, mode in cases:
            with self.subTest(ids=ids, mode=mode):
                write(self.path("t"), b"same", int(mode, 8))
                self.assertEqual(run(["-C"] + ids + ["-m", mode, "a", "t"], cwd=self.dir), (0, "", ""))
                self.assertEqual(stat.S_IMODE(os.stat(self.path("t")).st_mode), int(mode, 8))

    def test_preserve_times(self):
        write(self.path("a"), b"A")
        os.utime(self.path("a"), ns=(3_000_000_001, 5_250_000_000))
        self.assertEqual(run(["-p", "a", "t"], cwd=self.dir), (0, "", ""))
        self.assertEqual(os.stat(self.path("t")).st_mtime_ns, 5_250_000_000)

    def test_flags(self):
        write(self.path("a"))
        cases = [  # (-f text, expected lsattr letters present, absent, stderr)
            ("nodump", "d", "ia", ""),
            ("uappnd,nodump", "ad", "i", ""),
            ("", "", "ida", ""),
            ("arch", "", "ida", "install: %s: chflags: Operation not supported\n"),
        ]
        for text, present, absent, err in cases:
            with self.subTest(flags=text):
                target = self.path("t")
                got = run(["-f", text, "a", target], cwd=self.dir)
                self.assertEqual(got, (0, "", err % target if err else ""))
                letters = lsattr(target)
                for letter in present:
                    self.assertIn(letter, letters)
                for letter in absent:
                    self.assertNotIn(letter, letters)
                chattr("-a", target)
        # The null device never gets flags.
        self.assertEqual(run(["-f", "nodump", "/dev/null", "n"], cwd=self.dir), (0, "", ""))
        self.assertNotIn("d", lsattr(self.path("n")))

    def test_source_flags_are_copied_without_nodump(self):
        write(self.path("a"))
        chattr("+d", self.path("a"))
        self.assertEqual(run(["a", "t"], cwd=self.dir), (0, "", ""))
        self.assertNotIn("d", lsattr(self.path("t")))

    def test_protected_target_is_replaced(self):
        if not can_set_immutable(self.dir):
            self.skipTest("chattr +i not permitted here")
        write(self.path("a"), b"new")
        for letter in ("i", "a"):
            with self.subTest(flag=letter):
                write(self.path("t"), b"old")
                chattr("+" + letter, self.path("t"))
                self.assertEqual(run(["-f", "nodump", "a", "t"], cwd=self.dir), (0, "", ""))
                self.assertEqual(read(self.path("t")), b"new")
                self.assertEqual(lsattr(self.path("t")).replace("e", "").strip("-"), "d")
        # Identical and immutable with a wrong mode: the mode is still corrected.
        chattr("+i", self.path("t"))
        self.assertEqual(run(["-C", "-m", "600", "a", "t"], cwd=self.dir), (0, "", ""))
        self.assertEqual(stat.S_IMODE(os.stat(self.path("t")).st_mode), 0o600)


class failures(scratch_test):
    def test_fatal_reports(self):
        write(self.path("a"))
        os.mkdir(self.path("d"))
        os.mkdir(self.path("d", "a"))
        cases = [  # (argv, status, stderr)
            (["-", "d"], 71, "install: -: Inappropriate file type or format\n"),
            (["/dev/null", "d"], 71, "install: /dev/null: Inappropriate file type or format\n"),
            (["d", "t"], 71, "install: d: Inappropriate file type or format\n"),
            (["missing", "d"], 71, "install: missing: No such file or directory\n"),
            (["a", "d"], 73, "install: d/a: Inappropriate file type or format\n"),
            (["a", "nodir/t"], 71, "install: nodir: No such file or directory\n"),
            (["a", ""], 64, "install: destination cannot be an empty string\n"),
        ]
        for argv, status, err in cases:
            with self.subTest(argv=argv):
                self.assertEqual(run(argv, cwd=self.dir), (status, "", err))
        self.assertEqual(leftovers(self.dir) + leftovers(self.path("d")), [])

    def test_names_that_do_not_fit_are_refused_not_cut(self):
        # Linux takes paths of up to 4095 bytes; the installer's buffers hold
        # 1023.  A cut name would install the file somewhere else.
        deep = os.path.join(*(["x" * 250] * 4))
        os.makedirs(self.path(deep))
        write(self.path("y" * 100))
        status, out, err = run(["y" * 100, deep], cwd=self.dir)
        self.assertEqual((status, err), (71, "install: %s/%s: File name too long\n" % (deep, "y" * 100)))
        self.assertEqual(os.listdir(self.path(deep)), [])

    @needs_root
    def test_failed_chown_keeps_a_target_left_in_place(self):
        # The target was whole before the run: a failing chown must not remove it.
        work = directory_for_nobody(self, "w")
        for name, data in (("a", b"same"), ("t", b"same"), ("u", b"different")):
            write(os.path.join(work, name), data)
            os.chown(os.path.join(work, name), NOBODY, NOBODY)
        status, out, err = as_nobody(["-C", "-o", "0", "a", "t"], work)
        self.assertEqual((status, err), (71, "install: t: chown/chgrp: Operation not permitted\n"))
        self.assertEqual(read(os.path.join(work, "t")), b"same")
        # A freshly installed target is removed, so no file with wrong owner stays.
        status, out, err = as_nobody(["-C", "-o", "0", "a", "u"], work)
        self.assertEqual((status, err), (71, "install: u: chown/chgrp: Operation not permitted\n"))
        self.assertFalse(os.path.exists(os.path.join(work, "u")))
        self.assertEqual(leftovers(work), [])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to mount a tmpfs")
    def test_disk_full_leaves_old_target_and_no_temporary(self):
        mnt = tempfile.mkdtemp(prefix="install-full-")
        self.addCleanup(os.rmdir, mnt)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mnt], capture_output=True).returncode:
            self.skipTest("cannot mount a tmpfs")
        self.addCleanup(subprocess.run, ["umount", mnt], check=True)
        write(os.path.join(mnt, "t"), b"old target\n")
        big = write(self.path("big"), os.urandom(3 << 20))
        for argv in ([big], ["-M", self.path("log"), "-h", "sha256", big]):  # kernel copy, then read and write
            with self.subTest(argv=argv):
                status, out, err = run(argv + [os.path.join(mnt, "t")])
                self.assertEqual(status, 71)
                self.assertRegex(err, r"^install: %s/INS@\w{6}: No space left on device\n$" % mnt)
                self.assertEqual(read(os.path.join(mnt, "t")), b"old target\n")
                self.assertEqual(leftovers(mnt), [])


class atomic_replacement(scratch_test):
    READER = r"""
import os, sys, time
path, seconds = sys.argv[1], float(sys.argv[4])
a, b = open(sys.argv[2], "rb").read(), open(sys.argv[3], "rb").read()
end = time.monotonic() + seconds
reads = 0
while time.monotonic() < end and not os.path.exists(path + ".stop"):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        print("missing"); sys.exit(1)
    if data not in (a, b):
        print("mixed %d bytes" % len(data)); sys.exit(1)
    reads += 1
print(reads)
"""

    def test_readers_see_old_or_new_never_missing_or_mixed(self):
        a, b = "A" * 200000, "B" * 200000
        write(self.path("a"), a.encode())
        write(self.path("b"), b.encode())
        write(self.path("t"), a.encode())
        reader = subprocess.Popen([sys.executable, "-c", self.READER, self.path("t"), self.path("a"), self.path("b"), "60"],
                                  stdout=subprocess.PIPE, text=True)
        try:
            for i in range(300):
                status = run([("a", "b")[i % 2], "t"], cwd=self.dir)
                self.assertEqual(status, (0, "", ""))
                if reader.poll() is not None:
                    break
            write(self.path("t.stop"), b"")
            out, _ = reader.communicate(timeout=30)
        finally:
            if reader.poll() is None:
                reader.kill()
                reader.wait()
        self.assertEqual(reader.returncode, 0, out)
        self.assertGreater(int(out), 0)


if __name__ == "__main__":
    unittest.main()
