"""Linux as it is: paths up to PATH_MAX (4096 bytes) for every name the run
builds or resolves, and file systems with other directory link counts, no
mode bits or no hard links (btrfs and exFAT images that the test makes and
mounts on a loop device)."""

import os
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest

from blackbox_support import (ASAN_QUIET, INSTALL, TIMEOUT, hold, leftovers, read, run, run_environment, ScratchCase,
                              write)

TOO_LONG = "File name too long"


def long_directory(base, length, part=200):
    """A directory below base whose path from base has about length bytes,
    made a component at a time through a handle, so that it may be longer
    than a system call takes; returns its path relative to base."""
    names = []
    while sum(len(n) + 1 for n in names) - 1 < length:
        names.append("%03d" % len(names) + "p" * (part - 3))
    fd = os.open(base, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for name in names:
            os.mkdir(name, dir_fd=fd)
            next_fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = next_fd
    finally:
        os.close(fd)
    return os.path.join(*names)


class LongPaths(ScratchCase):
    """A 1400-byte directory is an ordinary place to install into; a path
    past 4095 bytes is refused, never cut."""

    def test_everything_under_a_1400_byte_directory(self):
        deep = self.path(long_directory(self.dir, 1400))
        self.assertGreater(len(deep), 1400)
        write(self.path("src"), b"new\n")
        write(os.path.join(deep, "old"), b"old\n")
        cases = [  # (argv, name in deep, what it must be afterwards)
            (["src", deep], "src", b"new\n"),
            (["-b", "src", os.path.join(deep, "old")], "old.old", b"old\n"),
            (["-S", "-C", "src", os.path.join(deep, "old")], "old", b"new\n"),
            (["-l", "s", self.path("src"), os.path.join(deep, "abs")], "abs", self.path("src")),
            (["-l", "rs", self.path("src"), os.path.join(deep, "rel")], "rel", "../" * deep[len(self.dir):].count("/")
             + "src"),
            (["-l", "h", "src", os.path.join(deep, "hard")], "hard", b"new\n"),
            (["-l", "s", self.path("src"), os.path.join(deep, "abs")], "abs", self.path("src")),  # replaced
            (["-d", os.path.join(deep, "a", "b", "c")], "a/b/c", None),
            (["-M", "log", "-D", self.dir, "src", os.path.join(deep, "logged")], "logged", b"new\n"),
        ]
        for argv, name, expected in cases:
            with self.subTest(argv=[a[-20:] for a in argv]):
                self.assertEqual(run(argv, cwd=self.dir), (0, "", ""))
                target = os.path.join(deep, name)
                if isinstance(expected, str):
                    self.assertEqual(os.readlink(target), expected)
                    self.assertEqual(read(target), b"new\n")
                elif expected is None:
                    self.assertTrue(os.path.isdir(target))
                else:
                    self.assertEqual(read(target), expected)
        self.assertIn("." + deep[len(self.dir):] + "/logged type=file", read(self.path("log")).decode())
        self.assertEqual(leftovers(deep), [])

    def test_past_4095_bytes_refused_not_cut(self):
        # Relative to the scratch directory: only the installer's own
        # buffers can refuse these names, not the kernel's limit.
        deep = long_directory(self.dir, 4000)
        write(self.path("y" * 100))
        write(self.path("src"))
        target = os.path.join(deep, "y" * 100)
        status, out, err = run(["y" * 100, deep], cwd=self.dir)
        self.assertEqual((status, err), (71, "install: %s: %s\n" % (target, TOO_LONG)))
        status, out, err = run(["-d", target], cwd=self.dir)
        self.assertEqual((status, err), (71, "install: mkdir %s: %s\n" % (target, TOO_LONG)))

    def test_backup_name_past_4095_bytes(self):
        deep = long_directory(self.dir, 3900)
        write(self.path("a"), b"new")
        name = os.path.join(deep, "t" * (4090 - len(deep) - 1))
        # The target itself fits; its backup name does not.
        self.assertEqual(len(name), 4090)
        status, out, err = run(["-B", ".older", "a", name], cwd=self.dir)
        self.assertEqual(status, 0, err)
        status, out, err = run(["-B", ".older", "a", name], cwd=self.dir)
        self.assertEqual((status, err), (71, "install: %s: backup filename too long\n" % name))


def quiet(argv):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT)


class mounted_image:
    """A file system of kind (btrfs or exfat) in an image file of the
    test's own, mounted on a loop device at self.path; unmounted and
    released by close().  Raises unittest.SkipTest where that cannot be
    done here (no root, no loop devices, no such file system)."""

    MKFS = {"btrfs": ["mkfs.btrfs", "-q"], "exfat": ["mkfs.exfat"]}

    def __init__(self, kind, scratch):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root to mount an image")
        if not os.path.exists("/dev/loop-control"):
            raise unittest.SkipTest("no loop devices")
        if shutil.which(self.MKFS[kind][0]) is None:
            raise unittest.SkipTest("no " + self.MKFS[kind][0])
        self.loop = None
        self.path = tempfile.mkdtemp(prefix="install-%s-" % kind)
        image = os.path.join(scratch, kind + ".img")
        with open(image, "wb") as f:
            f.truncate(256 << 20)  # btrfs needs more than 109 MiB
        made = quiet(self.MKFS[kind] + [image])
        if made.returncode != 0:
            self.close()
            raise unittest.SkipTest("%s: %s" % (self.MKFS[kind][0], made.stderr.strip()))
        attached = quiet(["losetup", "--find", "--show", image])
        if attached.returncode != 0:
            self.close()
            raise unittest.SkipTest("no free loop device: " + attached.stderr.strip())
        self.loop = attached.stdout.strip()
        # exFAT through the kernel where it has the driver, else through FUSE.
        tries = [["mount", "-t", kind, self.loop, self.path]]
        if kind == "exfat" and shutil.which("mount.exfat-fuse"):
            tries.append(["mount.exfat-fuse", "-o", "allow_other", self.loop, self.path])
        errors = []
        for argv in tries:
            mounted = quiet(argv)
            if mounted.returncode == 0:
                return
            errors.append(mounted.stderr.strip())
        self.close()
        raise unittest.SkipTest("cannot mount %s: %s" % (kind, "; ".join(errors)))

    def close(self):
        if os.path.ismount(self.path):
            quiet(["umount", self.path])
        if self.loop:
            quiet(["losetup", "--detach", self.loop])
            self.loop = None
        os.rmdir(self.path)


class OtherFileSystems(ScratchCase):
    """btrfs (a directory's link count is 1) and exFAT (no mode bits, no
    owners, no hard links): -s and -b work there as anywhere."""

    def mount(self, kind):
        fs = mounted_image(kind, self.dir)
        self.addCleanup(fs.close)
        return fs.path

    def check(self, kind):
        top = self.mount(kind)
        program = shutil.copy(INSTALL, self.path("prog"))  # built with its symbols
        write(self.path("new"), b"new\n")
        cases = [  # (argv before the target, target, what the target holds after, backup)
            (["-s"], "prog", None, None),
            (["-s", "-C"], "prog", None, None),
            (["-b"], "t", b"new\n", b"old\n"),
            (["-b", "-S"], "t", b"new\n", b"old\n"),
            (["-B", ".bak", "-s"], "prog", None, "stripped"),
        ]
        for options, target, after, backup in cases:
            with self.subTest(options=options):
                for name in os.listdir(top):
                    os.unlink(os.path.join(top, name))
                write(os.path.join(top, "t"), b"old\n", mode=0o640)
                os.utime(os.path.join(top, "t"), (1000000000, 1000000000))
                source = program if target == "prog" else self.path("new")
                if backup == "stripped":
                    self.assertEqual(run(["-s", source, os.path.join(top, target)]), (0, "", ""))
                    backup = read(os.path.join(top, target))
                self.assertEqual(run(options + [source, os.path.join(top, target)]), (0, "", ""))
                installed = os.path.join(top, target)
                if after is None:
                    self.assertLess(os.path.getsize(installed), os.path.getsize(program))  # stripped
                    self.assertEqual(quiet([installed, "--version"]).returncode, 0)
                else:
                    self.assertEqual(read(installed), after)
                if backup is not None:
                    suffix = ".bak" if "-B" in options else ".old"
                    self.assertEqual(read(installed + suffix), backup)
                    if target == "t":
                        st = os.stat(installed + suffix)
                        self.assertEqual(st.st_mtime, 1000000000)
                self.assertEqual(leftovers(top), [])
        return top

    def test_btrfs(self):
        top = self.check("btrfs")
        os.mkdir(os.path.join(top, "d"))
        self.assertEqual(os.stat(os.path.join(top, "d")).st_nlink, 1)  # what the old check tripped on
        # The backup is a link where the file system makes them.
        write(os.path.join(top, "t"), b"old\n")
        inode = os.stat(os.path.join(top, "t")).st_ino
        self.assertEqual(run(["-b", self.path("new"), os.path.join(top, "t")]), (0, "", ""))
        self.assertEqual(os.stat(os.path.join(top, "t.old")).st_ino, inode)

    def test_exfat(self):
        top = self.check("exfat")
        # A failed step of the backup's copy (its rename to the backup
        # name, then the new file's rename over the target), leaves the old
        # target and no temporary; so does one of the copy itself (the
        # kernel copy, or the read and write after it).
        for call, when in (("rename", 1), ("renameat", 1), ("write", 1), ("copy_file_range", 1), ("fchmod", 1)):
            with self.subTest(call=call, when=when):
                write(os.path.join(top, "t"), b"old\n")
                proc = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call,
                                       "-e", "inject=%s:error=EIO:when=%d" % (call, when), INSTALL, "-b",
                                       self.path("new"), os.path.join(top, "t")],
                                      env=run_environment(ASAN_QUIET), capture_output=True, text=True,
                                      timeout=TIMEOUT)
                if call == "copy_file_range" and proc.returncode == 0:
                    continue  # this file system took no kernel copy: nothing failed
                self.assertEqual(proc.returncode, 71, proc.stderr)
                self.assertIn("Input/output error", proc.stderr)
                self.assertEqual(read(os.path.join(top, "t")), b"old\n")
                self.assertEqual(leftovers(top), [])
        # SIGTERM at each step of the backup's copy (the old target opened
        # to be read, the copy made and flushed, renamed to the backup name)
        # and at the rename that follows: the old target stays, and no copy
        # under a temporary name.
        for call, suffix, after in (("open", "/t", True), ("rename", "t.old", False), ("rename", "t.old", True),
                                    ("rename", "/t", False)):
            with self.subTest(signal_at=call, path=suffix, after=after):
                for name in os.listdir(top):
                    os.unlink(os.path.join(top, name))
                write(os.path.join(top, "t"), b"old\n")
                at = hold(self, call, suffix, after=after)
                proc = subprocess.Popen([INSTALL, "-b", "-S", self.path("new"), os.path.join(top, "t")],
                                        env=run_environment(at.env()), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                at.wait(proc)
                proc.send_signal(signal.SIGTERM)
                proc.communicate(timeout=TIMEOUT)
                self.assertEqual(proc.returncode, -signal.SIGTERM)
                self.assertEqual(read(os.path.join(top, "t")), b"old\n")
                self.assertEqual(leftovers(top), [])


if __name__ == "__main__":
    unittest.main()
