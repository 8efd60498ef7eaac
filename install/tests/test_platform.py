"""Linux as it is: paths up to PATH_MAX (4096 bytes) for every name the run
builds or resolves, and file systems with other directory link counts, no
mode bits or no hard links (btrfs and exFAT images that the test makes and
mounts on a loop device)."""

import os
import stat
import unittest

from blackbox_support import leftovers, read, run, scratch_test, write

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


class long_paths(scratch_test):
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


if __name__ == "__main__":
    unittest.main()
