"""install_file: the temporary file and rename, compare-and-keep, backups,
owner/mode/flags, times, special sources, failures that must leave the old
target whole, and the atomic replacement seen by a concurrent reader."""

import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from as_nobody import NOBODY, as_nobody, directory_for_nobody, needs_root
from blackbox_support import (ASAN_QUIET, INSTALL, TIMEOUT, can_set_immutable, chattr, held_run, install_for_any_user,
                              leftovers, lsattr, mount_faulty_fs, read, run, run_environment, ScratchCase, write)


class Copying(ScratchCase):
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

    def test_closed_standard_input_is_no_empty_source(self):
        # A caller that closed standard input has given no contents: the
        # run fails and the old target stays.
        # Also where /dev/null cannot be opened to hold the closed number (a
        # bare chroot): the new file must not take it and be read as the
        # source.
        no_null = ["strace", "-f", "-qq", "-o", "/dev/null", "-P", "/dev/null", "-e", "trace=openat",
                   "-e", "inject=openat:error=ENOENT"]
        for source in ("-", "/dev/stdin"):
            for options in ([], ["-C"], ["-M", self.path("log"), "-h", "sha256"]):
                # (strace takes /dev/stdin for /dev/null there: only "-")
                for wrapper in ([], no_null if shutil.which("strace") and source == "-" else None):
                    if wrapper is None:
                        continue
                    with self.subTest(source=source, options=options, without_dev_null=bool(wrapper)):
                        write(self.path("t"), b"old\n")
                        proc = subprocess.run(wrapper + [INSTALL] + options + [source, "t"], cwd=self.dir,
                                              capture_output=True, text=True, timeout=TIMEOUT,
                                              env=run_environment(ASAN_QUIET), preexec_fn=lambda: os.close(0))
                        self.assertEqual((proc.returncode, proc.stderr),
                                         (71, "install: %s: Bad file descriptor\n" % source))
                        self.assertEqual(read(self.path("t")), b"old\n")
                        self.assertEqual(leftovers(self.dir), [])

    def test_a_source_that_cannot_be_read_is_named(self):
        # A directory on standard input: the error is the source's.
        write(self.path("t"), b"old\n")
        for options in ([], ["-M", self.path("log"), "-h", "md5"]):
            with self.subTest(options=options):
                root = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
                self.addCleanup(os.close, root)
                self.assertEqual(run(options + ["-", "t"], cwd=self.dir, stdin=root),
                                 (71, "", "install: -: Is a directory\n"))
                self.assertEqual(read(self.path("t")), b"old\n")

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


class SparseCopies(ScratchCase):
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


class SizesTheRecordDoesNotTell(ScratchCase):
    """The copy goes to the end of the data, whatever size the source's
    record gave: files of /proc report 0 bytes, attributes of /sys 4096,
    and a file may grow after its record was taken.  The log's size is that
    of what was copied."""

    def test_files_of_proc_and_sys(self):
        sources = [p for p in ("/proc/version", "/proc/sys/kernel/osrelease", "/sys/devices/system/cpu/online",
                               "/sys/kernel/mm/transparent_hugepage/enabled") if os.access(p, os.R_OK)]
        if len(sources) < 2:
            self.skipTest("no /proc and /sys here")
        for source in sources:
            contents = read(source)
            for options in ([], ["-h", "sha256"], ["-C"]):
                with self.subTest(source=source, options=options):
                    log = self.path("log")
                    if os.path.exists(log):
                        os.unlink(log)
                    # -C: an empty old target is not the same as the data.
                    write(self.path("t"), b"")
                    self.assertEqual(run(["-M", log] + options + [source, self.path("t")]), (0, "", ""))
                    self.assertEqual(read(self.path("t")), contents)
                    with open(log) as f:
                        self.assertIn(" size=%d" % len(contents), f.read())

    def test_a_kernel_copy_that_ends_too_soon(self):
        # Kernels from 5.3 to 5.18 copy nothing from a file of /proc or /sys
        # and say so with 0, as if it were the end; a read then tells.  Also
        # for the backup that is a copy (where the link is refused).
        if not shutil.which("strace"):
            self.skipTest("needs strace for fault injection")
        write(self.path("src"), b"source data\n")
        cases = [  # (argv, the copy_file_range call to answer 0, file checked, what it must hold)
            (["src", "t"], 1, "t", b"source data\n"),
            (["/proc/self/cmdline", "t"], 1, "t", None),
            (["-b", "src", "t"], 2, "t.old", b"old\n"),
        ]
        for argv, when, checked, contents in cases:
            with self.subTest(argv=argv):
                for name in ("t", "t.old"):
                    if os.path.exists(self.path(name)):
                        os.unlink(self.path(name))
                write(self.path("t"), b"old\n")
                proc = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=copy_file_range,link",
                                       "-e", "inject=copy_file_range:retval=0:when=%d" % when,
                                       "-e", "inject=link:error=EPERM", INSTALL] + argv, cwd=self.dir,
                                      env=run_environment(ASAN_QUIET), capture_output=True, text=True,
                                      timeout=TIMEOUT)
                self.assertEqual((proc.returncode, proc.stderr), (0, ""))
                if contents is None:  # the command line of the installer itself
                    self.assertIn(INSTALL.encode(), read(self.path(checked)))
                else:
                    self.assertEqual(read(self.path(checked)), contents)

    def test_a_source_that_grew_after_its_record(self):
        # Held once the source's record is taken and before the new file is
        # made; then the source grows.  A sparse source is copied by its
        # segments up to the recorded length, and what lies past it too.
        mib = 1 << 20
        for label, hole in (("plain", False), ("sparse", True)):
            for digest in ("none", "sha256"):
                with self.subTest(label, digest=digest):
                    source = self.path("src")
                    with open(source, "wb") as f:
                        if hole:
                            f.truncate(8 * mib)
                        f.write(b"start")
                    if hole and os.stat(source).st_blocks * 512 >= 8 * mib:
                        self.skipTest("the file system here keeps no holes")
                    os.makedirs(self.path("d"), exist_ok=True)
                    held = held_run(self, ["-M", self.path("log"), "-h", digest, "src", "d/t"], "open", "d/",
                                    self.dir)
                    held.held()
                    with open(source, "ab") as f:
                        f.write(b"grown\n")
                    self.assertEqual(held.finish(), (0, "", ""))
                    self.assertEqual(read(self.path("d", "t")), read(source))


class CompareAndKeep(ScratchCase):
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


class CompareAfterStrip(ScratchCase):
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


class Backups(ScratchCase):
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

    def test_empty_suffix_names_the_target_itself(self):
        # The "old backup" to remove would be the target: it must survive,
        # and the suffix is refused before anything is done.
        write(self.path("a"), b"new")
        write(self.path("t"), b"old")
        status, out, err = run(["-B", "", "a", "t"], cwd=self.dir)
        self.assertEqual((status, err), (64, "install: the backup suffix cannot be empty: the backup would be the "
                                             "target itself\n"))
        self.assertEqual(read(self.path("t")), b"old")
        self.assertEqual(leftovers(self.dir), [])


class Attributes(ScratchCase):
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

    def test_mode_whatever_the_umask(self):
        # The new file may be made with its mode, but the umask takes bits
        # away; an owner change takes the set-id bits.
        write(self.path("a"))
        cases = [  # (umask, options, mode, needs root)
            (0o077, ["-m", "755"], 0o755, False),
            (0o077, [], 0o755, False),
            (0o777, ["-m", "4755"], 0o4755, False),
            (0o000, ["-m", "640"], 0o640, False),
            (0o022, ["-m", "666"], 0o666, False),
            (0o022, ["-o", "54321", "-m", "4755"], 0o4755, True),
            (0o022, ["-g", "54321", "-m", "2755"], 0o2755, True),
        ]
        for mask, options, mode, needs_root in cases:
            if needs_root and os.geteuid() != 0:
                continue
            for target in ("new", "old"):
                with self.subTest(umask=oct(mask), options=options, target=target):
                    if target == "old":
                        write(self.path("old"), b"old")
                    self.assertEqual(run(options + ["a", target], cwd=self.dir, preexec_fn=lambda: os.umask(mask)),
                                     (0, "", ""))
                    self.assertEqual(stat.S_IMODE(os.stat(self.path(target)).st_mode), mode)
                    os.unlink(self.path(target))

    def test_mode_whatever_a_default_acl_takes(self):
        # A default ACL of the directory, not the umask, decides what a new
        # file is made with; the mode asked for is what it ends with.
        import struct
        acl = struct.pack("<I", 2)  # the xattr form of an ACL: version 2, then (tag, permissions, id)
        for tag, perms in ((0x01, 7), (0x04, 5), (0x20, 0)):  # user::rwx group::r-x other::---
            acl += struct.pack("<HHI", tag, perms, 0xFFFFFFFF)
        os.mkdir(self.path("d"))
        try:
            os.setxattr(self.path("d"), "system.posix_acl_default", acl)
        except OSError as e:
            self.skipTest("no ACLs here: %s" % e)
        write(self.path("a"))
        for mode in ("755", "644", "700"):
            with self.subTest(mode=mode):
                self.assertEqual(run(["-m", mode, "a", "d"], cwd=self.dir), (0, "", ""))
                self.assertEqual(stat.S_IMODE(os.stat(self.path("d", "a")).st_mode), int(mode, 8))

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

    def test_a_kept_target_keeps_its_protection(self):
        # Left in place by -C, a protected target gets its mode with the
        # flag lifted for the change, and then has the flag again where no
        # other flag word is to be set: the source's flags are its own, or
        # the source is the null device.
        if not can_set_immutable(self.dir):
            self.skipTest("chattr +i not permitted here")
        source, target = self.path("a"), self.path("t")
        for name, contents in (("a", b"same"), ("/dev/null", b"")):
            for letter in ("i", "a"):
                with self.subTest(source=name, flag=letter):
                    for path in (source, target):
                        if os.path.exists(path):
                            chattr("-ia", path)
                        write(path, contents, 0o644)
                        chattr("+" + letter, path)
                    self.assertEqual(run(["-C", "-m", "600", name, target], cwd=self.dir), (0, "", ""))
                    self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o600)
                    self.assertIn(letter, lsattr(target))
        # A mode that cannot be set after the lift ends the run with the
        # flag put back.
        if shutil.which("strace"):
            chattr("-ia", target)
            os.chmod(target, 0o644)
            chattr("+i", target)
            proc = subprocess.run(["strace", "-qq", "-o", "/dev/null", "-e", "trace=fchmod", "-e",
                                   "inject=fchmod:error=EIO", INSTALL, "-C", "-m", "600", source, target],
                                  cwd=self.dir, env=run_environment(ASAN_QUIET), capture_output=True, text=True,
                                  timeout=TIMEOUT)
            self.assertEqual((proc.returncode, proc.stderr), (71, "install: %s: chmod: Input/output error\n" % target))
            self.assertIn("i", lsattr(target))


class Failures(ScratchCase):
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



class ErrorsOfAUserSpaceFileSystem(ScratchCase):
    """A file system that reports a full quota only when a descriptor is
    closed (as network and user-space ones write back there), and a read
    error in the kernel's own copy."""

    def setUp(self):
        super().setUp()
        self.backing, self.mnt = mount_faulty_fs(self)

    def test_a_quota_reported_at_close_keeps_the_old_target(self):
        big = write(self.path("big"), os.urandom(300000))
        write(self.path("same"), b"old\n")
        cases = [  # (options, source)
            ([], big),
            (["-b"], big),
            (["-C"], big),
            (["-M", self.path("log"), "-h", "sha256"], big),
            # Copied, then stripped in place by a program that takes the
            # file as it finds it.
            (["-s"], big),
        ]
        in_place = write(self.path("strip.sh"), b"#!/bin/sh\n[ \"$1\" != -o ]\n", 0o755)
        for options, source in cases:
            for exists in (True, False):
                with self.subTest(options=options, exists=exists):
                    target = os.path.join(self.mnt, "t")
                    for name in os.listdir(self.backing):
                        os.unlink(os.path.join(self.backing, name))
                    if exists:
                        write(target, b"old\n")
                    write(os.path.join(self.backing, ".quota-exceeded"), b"")
                    env = {"STRIPBIN": in_place} if "-s" in options else None
                    self.assertEqual(run(options + [source, target], env=env),
                                     (71, "", "install: %s: Disk quota exceeded\n" % target))
                    os.unlink(os.path.join(self.backing, ".quota-exceeded"))
                    self.assertEqual(sorted(os.listdir(self.backing)), ["t"] if exists else [])
                    if exists:
                        self.assertEqual(read(target), b"old\n")

    def test_a_log_line_lost_at_close_is_warned_about(self):
        write(self.path("a"), b"a\n")
        log = os.path.join(self.mnt, "log")
        write(os.path.join(self.backing, ".quota-exceeded"), b"")
        self.assertEqual(run(["-M", log, self.path("a"), self.path("t")]),
                         (0, "", "install: can't write %s: Disk quota exceeded\n" % log))
        self.assertEqual(read(self.path("t")), b"a\n")

    def test_a_read_error_in_the_kernel_copy_names_the_source(self):
        # Source and target on one file system: the kernel copies between
        # them itself and its error does not say which file failed.
        write(os.path.join(self.mnt, "unreadable"), b"x" * 5000)
        os.mkdir(os.path.join(self.mnt, "m"))
        write(os.path.join(self.mnt, "m", "t"), b"old\n")
        for options in ([], ["-M", self.path("log"), "-h", "sha256"]):
            with self.subTest(options=options):
                self.assertEqual(run(options + ["unreadable", "m/t"], cwd=self.mnt),
                                 (71, "", "install: unreadable: Input/output error\n"))
                self.assertEqual(os.listdir(os.path.join(self.mnt, "m")), ["t"])
                self.assertEqual(read(os.path.join(self.mnt, "m", "t")), b"old\n")

def in_user_namespace(args, cwd):
    """Runs install inside `unshare -r`, a user namespace that maps only the
    caller's id (to 0): what a rootless container build sees."""
    proc = subprocess.run(["unshare", "-r", install_for_any_user()] + list(args), cwd=cwd, capture_output=True,
                          text=True, timeout=TIMEOUT, stdin=subprocess.DEVNULL)
    return proc.returncode, proc.stdout, proc.stderr


def can_unshare():
    return subprocess.run(["unshare", "-r", "true"], capture_output=True).returncode == 0


def snapshot(directory):
    """Name -> (inode, contents) of every file in directory."""
    result = {}
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        result[name] = (os.lstat(path).st_ino, read(path) if os.path.isfile(path) else None)
    return result


class FailingOwnerChange(ScratchCase):
    """Where real builders meet a refused chown: an unprivileged account, and
    a user namespace in which the wanted id is not mapped.  Nothing may be
    lost: the old target stays byte for byte with its inode, a new one is
    not made, and no temporary name is left."""

    def runners(self):
        cases = []  # (label, runner, owner option, error text, files owned by nobody)
        if os.geteuid() == 0:
            cases.append(("nobody", as_nobody, ["-o", "0"], "Operation not permitted", True))
        if can_unshare():
            cases.append(("unshare -r", in_user_namespace, ["-o", "1234"], "Invalid argument", False))
        if not cases:
            self.skipTest("needs root (to switch to nobody) or unprivileged user namespaces")
        return cases

    def work_directory(self, name, files, for_nobody):
        if for_nobody:
            work = directory_for_nobody(self, name)
        else:
            work = self.path(name)
            os.mkdir(work)
        for file_name, data in files:
            write(os.path.join(work, file_name), data)
            if for_nobody:
                os.chown(os.path.join(work, file_name), NOBODY, NOBODY)
        return work

    def test_old_target_survives_and_no_new_one_appears(self):
        for label, runner, owner, text, for_nobody in self.runners():
            for extra in ([], ["-b"], ["-C"], ["-p"], ["-S"], ["-f", "nodump"]):
                with self.subTest(runner=label, options=extra):
                    work = self.work_directory("w%d" % len(os.listdir(self.dir)), [("n", b"new\n"), ("t", b"old\n")],
                                               for_nobody)
                    before = snapshot(work)
                    for target in ("t", "fresh"):
                        status, out, err = runner(extra + owner + ["n", target], work)
                        self.assertEqual((status, err), (71, "install: %s: chown/chgrp: %s\n" % (target, text)))
                    self.assertEqual(snapshot(work), before)

    def test_identical_target_left_in_place_is_kept(self):
        for label, runner, owner, text, for_nobody in self.runners():
            with self.subTest(runner=label):
                work = self.work_directory("k%d" % len(os.listdir(self.dir)), [("a", b"same"), ("t", b"same")],
                                           for_nobody)
                before = snapshot(work)
                status, out, err = runner(["-C"] + owner + ["a", "t"], work)
                self.assertEqual((status, err), (71, "install: t: chown/chgrp: %s\n" % text))
                self.assertEqual(snapshot(work), before)

    @needs_root
    def test_source_installed_into_its_own_directory_is_refused(self):
        # The target is the source itself: replacing it first and failing
        # afterwards would lose it.  Refused like the two-operand form.
        work = directory_for_nobody(self, "w")
        write(os.path.join(work, "x"), b"x\n")
        os.chown(os.path.join(work, "x"), NOBODY, NOBODY)
        os.symlink("x", os.path.join(work, "l"))
        cases = [  # (argv, stderr)
            (["-o", "0", "x", "."], "install: x and ./x are the same file\n"),
            (["x", "y", "."], "install: x and ./x are the same file\n"),
            (["./x", "../w/"], "install: ./x and ../w/x are the same file\n"),
        ]
        for argv, err in cases:
            with self.subTest(argv=argv):
                self.assertEqual(as_nobody(argv, work), (64, "", err))
                self.assertEqual(read(os.path.join(work, "x")), b"x\n")
        self.assertEqual(sorted(os.listdir(work)), ["l", "x"])
        # A symbolic link in the directory that leads to the source is the same file too.
        os.mkdir(os.path.join(work, "d"))
        os.symlink("../x", os.path.join(work, "d", "x"))
        self.assertEqual(run(["x", "d"], cwd=work), (64, "", "install: x and d/x are the same file\n"))
        self.assertEqual(read(os.path.join(work, "x")), b"x\n")


class InjectedFailures(ScratchCase):
    """Each call of the replace path made to fail: the run ends with status
    71 and the old target is as it was, or, once it holds the new contents,
    stays.  Also: only a missing name means "no target"; an lstat that fails
    otherwise must end the run before the target is replaced without its
    backup."""

    def setUp(self):
        super().setUp()
        if not shutil.which("strace"):
            self.skipTest("needs strace for fault injection")
        # The leak checker of a sanitizer build cannot run under ptrace.
        self.env = run_environment(ASAN_QUIET)

    def strace(self, options, argv):
        # A umask that takes bits away: the new file is then made with fewer
        # than it is to have, and its mode is set after it is filled.
        return subprocess.run(["strace", "-f", "-qq"] + options + [INSTALL] + argv, cwd=self.dir, env=self.env,
                              capture_output=True, text=True, timeout=TIMEOUT, preexec_fn=lambda: os.umask(0o077))

    def nth_call(self, argv, name, pattern, last=False):
        """Which call of name (1 on) is the first (or the last) whose trace
        line matches pattern, in a successful run of argv."""
        trace = self.strace(["-e", "trace=" + name, "-o", self.path("trace")], argv)
        self.assertEqual(trace.returncode, 0, trace.stderr)
        with open(self.path("trace")) as trace_file:
            calls = [line for line in trace_file if name + "(" in line]
        os.unlink(self.path("trace"))
        matching = [i for i, line in enumerate(calls, 1) if re.search(pattern, line)]
        if not matching:
            raise StopIteration
        return matching[-1] if last else matching[0]

    def fresh(self):
        for name in os.listdir(self.dir):
            os.unlink(self.path(name))
        write(self.path("src"), b"new\n")
        write(self.path("target"), b"old\n")

    def test_failing_calls_keep_the_old_target(self):
        cases = [  # (argv, call, trace line pattern, the last such call (else the first), stderr)
            (["-b"], "statx", r'"target".*AT_SYMLINK_NOFOLLOW', False, "install: target: Input/output error\n"),
            # The record of the opened source, then that of the new file.
            ([], "statx", r"statx\(\d+, \"\"", False, "install: src: Input/output error\n"),
            (["-M", "/dev/null"], "statx", r"statx\(\d+, \"\"", True, "install: target: Input/output error\n"),
            (["-o", str(NOBODY)], "fchown", r"fchown", False, "install: target: chown/chgrp: Input/output error\n"),
            (["-m", "644"], "fchmod", r"fchmod", False, "install: target: chmod: Input/output error\n"),
            (["-b"], "link", r"link\(\"target\"", False, "install: link: target to target.old: Input/output error\n"),
            ([], "renameat", r"renameat", False, None),
        ]
        for options, call, pattern, last, err in cases:
            with self.subTest(call=call, options=options):
                self.fresh()
                argv = options + ["src", "target"]
                nth = self.nth_call(argv, call, pattern, last)
                self.fresh()
                before = snapshot(self.dir)
                proc = self.strace(["-o", "/dev/null", "-e", "trace=" + call,
                                    "-e", "inject=%s:error=EIO:when=%d" % (call, nth)], argv)
                self.assertEqual(proc.returncode, 71, proc.stderr)
                if err is not None:
                    self.assertEqual(proc.stderr, err)
                self.assertEqual(snapshot(self.dir), before)

    def test_refusals_that_take_another_route(self):
        # A file system without unnamed files, a kernel that refuses a link
        # by descriptor, a target that appears between the look and the link.
        cases = [  # (target exists, call, trace line pattern, error)
            (True, "openat", r"O_TMPFILE", "EOPNOTSUPP"),
            (False, "openat", r"O_TMPFILE", "EISDIR"),
            (False, "linkat", r"AT_EMPTY_PATH", "ENOENT"),
            (False, "linkat", r'"target"', "EEXIST"),
        ]
        for exists, call, pattern, error in cases:
            with self.subTest(exists=exists, call=call, error=error):
                self.fresh()
                if not exists:
                    os.unlink(self.path("target"))
                try:
                    nth = self.nth_call(["src", "target"], call, pattern)
                except StopIteration:
                    self.skipTest("no %s call matching %s here" % (call, pattern))
                self.fresh()
                if not exists:
                    os.unlink(self.path("target"))
                proc = self.strace(["-o", "/dev/null", "-e", "trace=" + call,
                                    "-e", "inject=%s:error=%s:when=%d" % (call, error, nth)], ["src", "target"])
                self.assertEqual((proc.returncode, proc.stderr), (0, ""))
                self.assertEqual(read(self.path("target")), b"new\n")
                self.assertEqual(leftovers(self.dir), [])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to give files to another owner")
    def test_a_backup_copy_has_the_old_file_s_owner_mode_and_times(self):
        # Where the link is refused (a file system without hard links, a
        # file at its link limit) the backup is a copy: it must be the old
        # file as it was, its set-id bits included, which a change of owner
        # after the mode would clear.
        for mode in (0o4755, 0o2750, 0o6711, 0o640):
            # EPERM: exFAT, FAT; ENOSYS: a user-space file system without links.
            for link_error in ("EPERM", "EMLINK", "EOPNOTSUPP", "ENOSYS"):
                with self.subTest(mode=oct(mode), error=link_error):
                    self.fresh()
                    target = self.path("target")
                    os.chown(target, NOBODY, NOBODY)
                    os.chmod(target, mode)
                    os.utime(target, (1000000000, 1000000000))
                    proc = self.strace(["-o", "/dev/null", "-e", "trace=link",
                                        "-e", "inject=link:error=%s" % link_error], ["-b", "src", "target"])
                    self.assertEqual((proc.returncode, proc.stderr), (0, ""))
                    st = os.lstat(self.path("target.old"))
                    self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, st.st_mtime),
                                     (mode, NOBODY, NOBODY, 1000000000))
                    self.assertEqual(read(self.path("target.old")), b"old\n")
                    self.assertEqual(read(target), b"new\n")
                    self.assertEqual(leftovers(self.dir), [])

    @unittest.skipUnless(os.geteuid() == 0, "needs root for the immutable flag")
    def test_failed_replacement_puts_the_protection_back(self):
        # The old target's protection is cleared for the backup link and the
        # rename; when either fails it is set again.
        cases = [  # (options, call, stderr)
            ([], "renameat", None),
            (["-b"], "link", "install: link: target to target.old: Input/output error\n"),
        ]
        for options, call, err in cases:
            for letter in ("i", "a"):
                with self.subTest(call=call, flag=letter):
                    if os.path.exists(self.path("target")):
                        chattr("-ia", self.path("target"))
                    self.fresh()
                    if not can_set_immutable(self.dir):
                        self.skipTest("no inode flags here")
                    chattr("+" + letter, self.path("target"))
                    proc = self.strace(["-o", "/dev/null", "-e", "trace=" + call,
                                        "-e", "inject=%s:error=EIO:when=1" % call], options + ["src", "target"])
                    self.assertEqual(proc.returncode, 71, proc.stderr)
                    if err is not None:
                        self.assertEqual(proc.stderr, err)
                    self.assertIn(letter, lsattr(self.path("target")))
                    self.assertEqual(read(self.path("target")), b"old\n")
                    self.assertEqual(leftovers(self.dir), [])
                    chattr("-" + letter, self.path("target"))

    def test_flags_that_forbid_a_rename_fail_after_it(self):
        # Once the target holds the new contents nothing removes it: the
        # failure is reported and the new file stays.
        self.fresh()
        if os.geteuid() != 0 or not can_set_immutable(self.dir):
            self.skipTest("needs root and inode flags")
        argv = ["-f", "schg", "src", "target"]
        # The last setting of the flags: the one after the name (those
        # before try the flags on the file that has none yet).
        nth = self.nth_call(argv, "ioctl", r"FS_IOC_SETFLAGS", last=True)
        chattr("-i", self.path("target"))
        self.fresh()
        proc = self.strace(["-o", "/dev/null", "-e", "trace=ioctl", "-e", "inject=ioctl:error=EIO:when=%d" % (nth + 0)],
                           argv)
        self.assertEqual((proc.returncode, proc.stderr), (71, "install: target: chflags: Input/output error\n"))
        self.assertEqual(read(self.path("target")), b"new\n")
        self.assertEqual(leftovers(self.dir), [])


# A strip program that copies the source as it is (-o out source) and leaves
# a file to strip in place as it is.
COPYING_STRIP = b"""#!/bin/sh
if [ "$1" = -o ]; then exec cat "$3" > "$2"; fi
exit 0
"""


class SwappedNames(ScratchCase):
    """Another account swaps a name in a directory it can write between two
    calls of the run; nothing of the run may reach what the new name leads
    to.  The run is held at the call by the hold shim."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("needs root to install files for nobody")
        self.strip = write(self.path("strip.sh"), COPYING_STRIP, 0o755)
        os.mkdir(self.path("d"), 0o777)
        os.chmod(self.path("d"), 0o777)
        self.victim = write(self.path("victim"), b"secret\n", 0o600)

    def victim_untouched(self):
        st = os.lstat(self.victim)
        self.assertEqual(st.st_nlink, 1)  # a second name put at the target was replaced
        self.assertEqual((read(self.victim), st.st_uid, stat.S_IMODE(st.st_mode)), (b"secret\n", 0, 0o600))

    def test_compare_opens_the_target_it_looked_at(self):
        # A link to the victim in place of the target after its lstat: the
        # compare must not follow it (nor take the size from the lstat), and
        # the new file replaces whatever has the name.
        def swapped(put):
            def swap():
                os.rename(self.path("d", "t"), self.path("d", "x"))
                put(self.path("d", "t"))
            return swap

        link_to_victim = swapped(lambda name: os.symlink(self.victim, name))
        # A link whose text cannot be followed (a file taken for a
        # directory): only an open that follows it meets the error, and
        # then fails the run instead of replacing the link.
        link_through_victim = swapped(lambda name: os.symlink(self.victim + "/x", name))
        # A second name of a file with the same contents as the source: only
        # the inode tells it from the target that was looked at.
        hard_link_to_victim = swapped(lambda name: os.link(self.victim, name))
        # A fifo without a writer: an open that waits for one never returns.
        fifo = swapped(os.mkfifo)

        def grown():
            # The same file, longer now: equal to the source only up to its old size.
            with open(self.path("d", "t"), "ab") as f:
                f.write(b" and more")
        nobody = ["-o", str(NOBODY)]
        cases = [  # (label, source bytes or None for the null device, options, the swap)
            ("empty source", None, nobody, link_to_victim),
            ("prefix of the victim", b"sec", nobody, link_to_victim),
            ("stripped, prefix of the victim", b"sec", nobody + ["-s"], link_to_victim),
            ("prefix of the victim, a link through it", b"sec", nobody, link_through_victim),
            # The owner stays as it is: the mode alone would be set in place.
            ("the victim's contents, hard link", b"secret\n", [], hard_link_to_victim),
            ("stripped, the victim's contents, hard link", b"secret\n", ["-s"], hard_link_to_victim),
            ("empty source, a fifo", None, nobody, fifo),
            ("the target grown", b"sec", [], grown),
        ]
        for label, data, options, swap in cases:
            with self.subTest(label):
                for name in os.listdir(self.path("d")):
                    os.unlink(self.path("d", name))
                source = "/dev/null" if data is None else write(self.path("src"), data)
                write(self.path("d", "t"), data or b"")
                run_ = held_run(self, options + ["-C", "-m", "0666", source, "d/t"], "openat", "d/t", self.dir,
                                env={"STRIPBIN": self.strip})
                run_.held()
                swap()
                self.assertEqual(run_.finish(), (0, "", ""))
                self.victim_untouched()
                st = os.lstat(self.path("d", "t"))
                self.assertTrue(stat.S_ISREG(st.st_mode))
                self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode), read(self.path("d", "t"))),
                                 (NOBODY if options[:1] == ["-o"] else 0, 0o666, data or b""))

    def test_the_source_is_the_file_that_was_opened(self):
        # The source's name given to another file after its look (a build
        # that renames a regenerated file over it, or a fifo put there by
        # whoever may write the source's directory): the copy and the
        # compare go by the file opened, whole, and a fifo is refused
        # without waiting for a writer.
        def renamed_over(data):
            def swap():
                write(self.path("src.new"), data)
                os.rename(self.path("src.new"), self.path("src"))
            return swap

        def fifo():
            os.unlink(self.path("src"))
            os.mkfifo(self.path("src"))
        longer = b"abc" + b"-longer than it was" * 5000
        efttype = (71, "", "install: src: Inappropriate file type or format\n")
        cases = [  # (label, options, the swap, the result, the target's contents afterwards)
            ("longer", [], renamed_over(longer), (0, "", ""), longer),
            ("longer, digested", ["-M", "log", "-h", "sha256"], renamed_over(longer), (0, "", ""), longer),
            ("longer, compared", ["-C"], renamed_over(longer), (0, "", ""), longer),
            ("shorter", [], renamed_over(b"a"), (0, "", ""), b"a"),
            ("a fifo", [], fifo, efttype, b"abc"),
            ("a fifo, compared", ["-C"], fifo, efttype, b"abc"),
        ]
        for label, options, swap, result, contents in cases:
            with self.subTest(label):
                for name in os.listdir(self.path("d")):
                    os.unlink(self.path("d", name))
                if os.path.lexists(self.path("src")):
                    os.unlink(self.path("src"))
                write(self.path("src"), b"abc")
                write(self.path("d", "t"), b"abc")
                run_ = held_run(self, options + ["src", "d/t"], "open", "src", self.dir)
                run_.held()
                swap()
                self.assertEqual(run_.finish(), result)
                self.assertEqual(read(self.path("d", "t")), contents)
                self.assertEqual(leftovers(self.path("d")), [])

    def test_identical_target_is_replaced_when_its_owner_changes(self):
        # Whoever holds the old file open for writing must not write into a
        # file that now has another owner: a new inode takes the name.
        for options in ([], ["-s"]):
            # Without -o the owner-to-be is the one running the install.
            for ids in (["-o", "0"], ["-g", "0"], ["-o", "0", "-g", "0"], []):
                with self.subTest(options=options, ids=ids):
                    write(self.path("src"), b"same\n")
                    target = write(self.path("d", "t"), b"same\n", 0o755)
                    os.chown(target, NOBODY, NOBODY)
                    with open(target, "r+b") as held_open:
                        ino = os.fstat(held_open.fileno()).st_ino
                        status = run(options + ["-C"] + ids + ["-m", "0755", self.path("src"), target],
                                     env={"STRIPBIN": self.strip})
                        self.assertEqual(status, (0, "", ""))
                        held_open.write(b"nobody's")
                    st = os.stat(target)
                    self.assertNotEqual(st.st_ino, ino)
                    self.assertEqual(read(target), b"same\n")
                    self.assertEqual((st.st_uid if "-o" in ids else 0, st.st_gid if "-g" in ids else 0), (0, 0))
        # Owner and group as they are: the inode stays.
        target = write(self.path("d", "t"), b"same\n")
        ino = os.stat(target).st_ino
        self.assertEqual(run(["-C", "-o", "0", "-g", "0", "-m", "0600", self.path("src"), target]), (0, "", ""))
        self.assertEqual((os.stat(target).st_ino, stat.S_IMODE(os.stat(target).st_mode)), (ino, 0o600))

    def test_identical_target_that_others_could_write_is_replaced(self):
        # Another account that could open the old file for writing (by the
        # mode's other or group bits, or by an ACL entry) and holds it open
        # must not write into the installed file: a new inode takes the name.
        os.chmod(self.dir, 0o755)
        acl = shutil.which("setfacl") is not None
        cases = [  # (label, mode, group, ACL entry or None, install options)
            ("others may write", 0o666, 0, None, ["-o", "0", "-g", "0", "-m", "0755"]),
            ("its group may write", 0o664, NOBODY, None, ["-o", "0", "-m", "0755"]),
            ("an ACL entry may write", 0o644, 0, "u:nobody:rw", ["-o", "0", "-g", "0", "-m", "0755"]),
            ("the new mode keeps group write, not the ACL", 0o664, 0, "u:nobody:rw", ["-o", "0", "-g", "0", "-m", "0664"]),
        ]
        for options in ([], ["-s"]):
            for label, mode, group, entry, ids in cases:
                with self.subTest(label, options=options):
                    write(self.path("src"), b"same\n")
                    target = write(self.path("d", "t"), b"same\n", mode)
                    os.chown(target, 0, group)
                    os.chmod(target, mode)
                    if entry:
                        if not acl or subprocess.run(["setfacl", "-m", entry, target]).returncode != 0:
                            self.skipTest("no ACLs here (setfacl from the acl package)")
                    holder = subprocess.Popen(
                        ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", sys.executable,
                         "-c", "import sys\nf = open(sys.argv[1], 'r+b')\nprint('open', flush=True)\n"
                         "sys.stdin.readline()\nf.write(b\"nobody's\")\nf.close()", target],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                    self.addCleanup(holder.kill)
                    self.assertEqual(holder.stdout.readline(), "open\n")
                    ino = os.stat(target).st_ino
                    self.assertEqual(run(options + ["-C"] + ids + [self.path("src"), target],
                                         env={"STRIPBIN": self.strip}), (0, "", ""))
                    holder.communicate("write\n", timeout=TIMEOUT)
                    self.assertEqual(holder.returncode, 0)
                    self.assertNotEqual(os.stat(target).st_ino, ino)
                    self.assertEqual(read(target), b"same\n")
        # Write that only its owner had, or that the new mode gives the same
        # group anyway: the inode stays.
        for mode, new_mode in ((0o644, "0755"), (0o664, "0664")):
            with self.subTest(mode=oct(mode), new_mode=new_mode):
                target = write(self.path("d", "t"), b"same\n", mode)
                ino = os.stat(target).st_ino
                self.assertEqual(run(["-C", "-o", "0", "-g", "0", "-m", new_mode, self.path("src"), target]),
                                 (0, "", ""))
                self.assertEqual(os.stat(target).st_ino, ino)


class ProtectionBeforeTheName(ScratchCase):
    @needs_root
    def test_refused_flags_leave_the_old_target(self):
        # An account without CAP_LINUX_IMMUTABLE cannot set them: the run
        # finds out before the new file takes the name.
        work = directory_for_nobody(self, "w")
        if not can_set_immutable(work):
            self.skipTest("no inode flags here")
        for flags in ("uchg", "uappnd", "schg", "sappnd,nodump"):
            for target in ("t", "fresh"):
                with self.subTest(flags=flags, target=target):
                    for name, data in (("src", b"new\n"), ("t", b"old\n")):
                        write(os.path.join(work, name), data)
                        os.chown(os.path.join(work, name), NOBODY, NOBODY)
                    before = snapshot(work)
                    self.assertEqual(as_nobody(["-f", flags, "src", target], work),
                                     (71, "", "install: %s: chflags: Operation not permitted\n" % target))
                    self.assertEqual(snapshot(work), before)


class FlushedInOrder(ScratchCase):
    """-S: the file that takes the name is flushed before it does, and the
    directory after the name is given (and after the backup link)."""

    NAMING = ("link", "linkat", "rename", "renameat", "renameat2")

    def setUp(self):
        super().setUp()
        if not shutil.which("strace"):
            self.skipTest("needs strace")
        self.strip = write(self.path("strip.sh"), COPYING_STRIP + b"", 0o755)
        # Rewrites the file to strip by a new file renamed over it, as some
        # strip programs do: the copy's descriptor then names the old file.
        self.renaming_strip = write(self.path("rstrip.sh"), b"""#!/bin/sh
if [ "$1" = -o ]; then exit 1; fi
cat "$1" > "$1.new" && echo stripped >> "$1.new" && mv "$1.new" "$1"
""", 0o755)
        os.mkdir(self.path("d"))

    def calls(self, argv, env=None):
        trace = self.path("trace")
        proc = subprocess.run(["strace", "-f", "-qq", "-y", "-o", trace, "-e",
                               "trace=fsync,fdatasync," + ",".join(self.NAMING), INSTALL] + argv,
                              cwd=self.dir, env=run_environment(ASAN_QUIET, env),
                              capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(trace) as f:
            lines = f.read().splitlines()
        os.unlink(trace)
        main = lines[0].split()[0]
        calls = []
        for line in lines:
            pid, rest = line.split(None, 1)
            m = re.match(r"(\w+)\((.*)\)\s+= (-?\d+)", rest)
            if pid != main or not m:
                continue
            name, args, result = m.groups()
            if result != "0" and "EEXIST" in line and "link" in name:
                continue  # the target's name found taken by the first link: nothing changed
            self.assertEqual(result, "0", line)
            if name in ("fsync", "fdatasync"):
                path, deleted = re.match(r"\d+<(.*)>(\(deleted\))?$", args).groups()
                if path == self.path("d"):
                    calls.append("flush d")
                elif deleted:
                    calls.append("flush unnamed" if os.path.basename(path).startswith("#") else "flush gone")
                else:
                    calls.append("flush " + os.path.relpath(path, self.dir))
            else:
                names = re.findall(r'"([^"]*)"', args)
                calls.append("%s %s" % ("link" if "link" in name else "rename", os.path.basename(names[-1])))
        return calls

    def test_the_file_then_the_name_then_the_directory(self):
        write(self.path("src"), b"new\n")
        cases = [  # (label, options, the target exists, expected calls, how to read them)
            ("new target", [], False, ["flush unnamed", "link t", "flush d"]),
            ("replaced target", [], True, ["flush unnamed", "link INS@", "rename t", "flush d"]),
            ("with a backup", ["-b"], True,
             ["flush unnamed", "link INS@", "link t.old", "flush d", "rename t", "flush d"]),
        ]
        for label, options, exists, expected in cases:
            with self.subTest(label):
                for name in os.listdir(self.path("d")):
                    os.unlink(self.path("d", name))
                if exists:
                    write(self.path("d", "t"), b"old\n")
                got = [re.sub(r"INS@\w{6}$", "INS@", c) for c in self.calls(["-S"] + options + ["src", "d/t"])]
                self.assertEqual(got, expected)
                self.assertEqual(read(self.path("d", "t")), b"new\n")

    @needs_root
    def test_a_directory_the_run_cannot_read(self):
        # Its owner may write into it but cannot open it to flush it: the
        # file system is flushed instead, and the install succeeds.
        work = directory_for_nobody(self, "w")
        os.mkdir(os.path.join(work, "wo"))
        os.chown(os.path.join(work, "wo"), NOBODY, NOBODY)
        write(os.path.join(work, "src"), b"new\n")
        for options, exists in (([], False), ([], True), (["-b"], True)):
            with self.subTest(options=options, exists=exists):
                os.chmod(os.path.join(work, "wo"), 0o700)
                if exists:
                    write(os.path.join(work, "wo", "t"), b"old\n")
                os.chmod(os.path.join(work, "wo"), 0o300)
                self.assertEqual(as_nobody(["-S"] + options + ["src", "wo/t"], work), (0, "", ""))
                os.chmod(os.path.join(work, "wo"), 0o700)
                self.assertEqual(read(os.path.join(work, "wo", "t")), b"new\n")

    def test_a_directory_swapped_before_its_flush(self):
        # The target's directory renamed away once the name is given, and
        # another put at its path: flushing the directory at the path would
        # make durable nothing of this run.  The directory that holds the
        # name is flushed, or else the whole file system.
        write(self.path("src"), b"new\n")
        for label, exists, call in (("new target", False, "link"), ("replaced target", True, "rename")):
            with self.subTest(label):
                for name in ("d", "moved"):
                    shutil.rmtree(self.path(name), ignore_errors=True)
                os.mkdir(self.path("d"))
                if exists:
                    write(self.path("d", "t"), b"old\n")
                trace = self.path("trace")
                run_ = held_run(self, ["-S", "src", "d/t"], call, "d/t", self.dir, after=True,
                                env={"ASAN_OPTIONS": "detect_leaks=0"},
                                argv0=["strace", "-qq", "-y", "-o", trace, "-e", "trace=fsync,syncfs", INSTALL])
                run_.held()
                os.rename(self.path("d"), self.path("moved"))
                os.mkdir(self.path("d"))
                self.assertEqual(run_.finish(), (0, "", ""))
                with open(trace) as f:
                    last = f.read().splitlines()[-1]
                self.assertEqual(read(self.path("moved", "t")), b"new\n")
                self.assertNotRegex(last, r"^fsync\(\d+<%s>\)" % re.escape(self.path("d")))
                self.assertRegex(last, r"^(syncfs\(.*|fsync\(\d+<%s>\)) += 0$" % re.escape(self.path("moved")))

    def test_the_stripped_file_is_the_one_flushed(self):
        # Whatever file takes the name is flushed: the one the strip program
        # left, also when it replaced the copy by a file of its own.
        write(self.path("src"), b"new\n")
        for label, strip, installed in (("stripped while copying", self.strip, b"new\n"),
                                        ("replaced by the strip program", self.renaming_strip, b"new\nstripped\n")):
            with self.subTest(label):
                got = self.calls(["-S", "-s", "src", "d/t"], env={"STRIPBIN": strip})
                self.assertEqual(read(self.path("d", "t")), installed)
                self.assertEqual(len(got), 3, got)
                flushed, named, directory = got
                self.assertRegex(flushed, r"^flush d/INS@\w{6}/t$")
                self.assertEqual((named, directory), ("rename t", "flush d"))


class KilledRun(ScratchCase):
    """A run killed in the middle of a large copy leaves the directory as it
    was: no new name, and an old target whole."""

    def start_and_kill(self, target):
        proc = subprocess.Popen([INSTALL, self.path("big"), os.path.basename(target)], cwd=os.path.dirname(target),
                                stdin=subprocess.DEVNULL)
        try:
            # Kill once the new file is open and being filled.
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                try:
                    names = [os.readlink("/proc/%d/fd/%s" % (proc.pid, fd)) for fd in os.listdir("/proc/%d/fd" % proc.pid)]
                except (FileNotFoundError, ProcessLookupError):
                    names = []
                if any(n.startswith(os.path.dirname(target) + "/") and "big" not in n for n in names):
                    break
                time.sleep(0.001)
            time.sleep(0.05)
            proc.kill()
        finally:
            proc.wait()
        self.assertEqual(proc.returncode, -9, "the copy ended before the kill")

    def test_sigkill_during_a_1_gib_copy(self):
        chunk = os.urandom(1 << 20)
        with open(self.path("big"), "wb") as f:
            for _ in range(1024):
                f.write(chunk)
        out = self.path("out")
        os.mkdir(out)
        self.start_and_kill(os.path.join(out, "new"))
        self.assertEqual(os.listdir(out), [])
        write(os.path.join(out, "old"), b"old target\n")
        before = snapshot(out)
        self.start_and_kill(os.path.join(out, "old"))
        self.assertEqual(snapshot(out), before)


class ReportOrder(ScratchCase):
    def test_verbose_lines_come_before_the_report_on_a_pipe(self):
        write(self.path("a"))
        os.mkdir(self.path("d"))
        cases = [  # (arguments, both outputs through one pipe)
            ("-v a missing d", "install: a -> d/a\ninstall: missing: No such file or directory\n"),
            # A flag Linux does not have: the warning is about the file just announced.
            ("-v -f arch a d", "install: a -> d/a\ninstall: d/a: chflags: Operation not supported\n"),
        ]
        for arguments, both in cases:
            with self.subTest(arguments=arguments):
                proc = subprocess.run("%s %s 2>&1 | cat" % (INSTALL, arguments), shell=True, cwd=self.dir,
                                      capture_output=True, text=True, timeout=TIMEOUT)
                self.assertEqual(proc.stdout, both)


class AtomicReplacement(ScratchCase):
    READER = r"""
import os, sys, time
path, seconds, mode, uid = sys.argv[1], float(sys.argv[4]), int(sys.argv[5], 8), int(sys.argv[6])
a, b = open(sys.argv[2], "rb").read(), open(sys.argv[3], "rb").read()
end = time.monotonic() + seconds
reads = 0
while time.monotonic() < end and not os.path.exists(path + ".stop"):
    try:
        with open(path, "rb") as f:
            data = f.read()
            st = os.fstat(f.fileno())
    except FileNotFoundError:
        print("missing"); sys.exit(1)
    if (st.st_mode & 0o7777, st.st_uid) != (mode, uid):
        print("mode %o owner %d" % (st.st_mode & 0o7777, st.st_uid)); sys.exit(1)
    if data not in (a, b):
        print("mixed %d bytes" % len(data)); sys.exit(1)
    reads += 1
print(reads)
"""

    def test_readers_see_old_or_new_never_missing_or_mixed(self):
        # ... and never the new contents before their owner and mode are set.
        a, b = "A" * 200000, "B" * 200000
        write(self.path("a"), a.encode())
        write(self.path("b"), b.encode())
        write(self.path("t"), a.encode(), 0o640)
        owner = []
        uid = os.getuid()
        if os.geteuid() == 0:
            owner, uid = ["-o", str(NOBODY)], NOBODY
        os.chown(self.path("t"), uid, -1)
        reader = subprocess.Popen([sys.executable, "-c", self.READER, self.path("t"), self.path("a"), self.path("b"), "60",
                                   "640", str(uid)], stdout=subprocess.PIPE, text=True)
        try:
            for i in range(300):
                status = run(owner + ["-m", "640", ("a", "b")[i % 2], "t"], cwd=self.dir)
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
