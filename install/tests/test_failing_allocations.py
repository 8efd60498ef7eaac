"""Running out of memory at every allocation of a run in turn (the
failalloc preload library fails the Nth one): each run ends with success
or with one clear message and a status, never an abort; the target holds
the old file or the new one, whole; no temporary stays; and the metadata
log holds only lines that a run without the failure writes."""

import os
import shutil
import subprocess
import tempfile
import unittest

from blackbox_support import (INSTALL, can_set_immutable, chattr, leftovers, lsattr, preload, read, run_environment, sanitized,
                              write)

FAILALLOC = preload("failalloc.so")
OLD, NEW = b"old target\n", b"new contents\n"
# Statuses of a clear failure: "Not enough memory" and the other runtime errors.
FAILURE_STATUSES = {1, 71, 75}


def tree(root):
    """Every file and link below root with its contents (or link text)."""
    found = {}
    for parent, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(parent, name)
            relative = os.path.relpath(path, root)
            if os.path.islink(path):
                found[relative] = "-> " + os.readlink(path)
            elif os.path.isfile(path):
                found[relative] = read(path)
            else:
                found[relative] = "dir"
    return found


def log_lines(root):
    path = os.path.join(root, "log")
    return read(path).decode().splitlines() if os.path.exists(path) else []


class EveryAllocationFailsInTurn(unittest.TestCase):
    def setUp(self):
        if FAILALLOC is None:
            self.skipTest("the failalloc library is not built (INSTALL_SHIM_DIR)")
        self.base = os.path.realpath(tempfile.mkdtemp(prefix="install-alloc-"))
        self.addCleanup(self.remove, self.base)
        # A strip program that copies the source as it is, or leaves a file
        # to strip in place as it is.
        self.strip = write(os.path.join(self.base, "strip.sh"),
                           b'#!/bin/sh\nif [ "$1" = -o ]; then exec cat "$3" > "$2"; fi\n', 0o755)

    def remove(self, root):
        # Immutable files first lose the flag, or they would stay.
        if shutil.which("chattr"):
            subprocess.run(["chattr", "-R", "-i", root], capture_output=True)
        shutil.rmtree(root, ignore_errors=True)

    def run_in(self, root, argv, env=None, **shim):
        proc = subprocess.run([INSTALL] + argv, cwd=root, env=run_environment(env, FAILALLOC, shim), stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=30)
        return proc.returncode, proc.stderr

    def fresh(self, prepare):
        root = tempfile.mkdtemp(dir=self.base)
        prepare(root)
        return root

    def check_every_allocation(self, prepare, argv, whole_states, env=None, check=None):
        """prepare(root) lays out the files; argv runs in root (with env
        added).  A run that fails must leave one of whole_states(before,
        after) as the tree (besides the log); a run that succeeds, exactly
        the tree and log of a run without a failure.  check(root, tree),
        when given, is called on what every run left."""
        root = self.fresh(prepare)
        before = tree(root)
        count_file = os.path.join(self.base, "count")
        status, err = self.run_in(root, argv, env, INSTALL_COUNT_ALLOC=count_file)
        self.assertEqual((status, err), (0, ""))
        allocations = int(read(count_file))
        if allocations == 0 and sanitized():
            return  # all through the sanitizer's operator new, which the library cannot fail
        self.assertGreater(allocations, 0)
        expected_log = log_lines(root)
        self.assertEqual(bool(expected_log), "-M" in argv)
        after = tree(root)
        after.pop("log", None)
        before.pop("log", None)
        allowed = [after] + [state for state in whole_states(before, after)]
        self.remove(root)

        for n in range(1, allocations + 2):
            root = self.fresh(prepare)
            status, err = self.run_in(root, argv, env, INSTALL_FAIL_ALLOC=str(n))
            with self.subTest(failing=n, of=allocations, status=status, err=err):
                self.assertGreaterEqual(status, 0, "ended by a signal")
                got_log = log_lines(root)
                got = tree(root)
                got.pop("log", None)
                self.assertEqual(leftovers(root) + sum((leftovers(os.path.join(root, d)) for d in got
                                                        if got[d] == "dir"), []), [])
                if status == 0:
                    self.assertEqual(err, "")
                    self.assertEqual(got, after)
                    self.assertEqual(got_log, expected_log)
                else:
                    self.assertIn(status, FAILURE_STATUSES)
                    self.assertRegex(err, r"\Ainstall: [^\n]+\n\Z")
                    self.assertNotIn("std::", err)
                    self.assertIn(got, allowed)
                    self.assertEqual(got_log, expected_log[:len(got_log)], "a line that a sound run does not write")
                if check is not None:
                    check(root, got)
            self.remove(root)

    def test_files(self):
        def source_and_target(root):
            write(os.path.join(root, "a"), NEW)
            write(os.path.join(root, "t"), OLD)

        def source_identical(root):
            write(os.path.join(root, "a"), NEW)
            write(os.path.join(root, "t"), NEW)

        def same_size(root):
            write(os.path.join(root, "a"), NEW)
            write(os.path.join(root, "t"), NEW.upper())

        def into_directory(root):
            write(os.path.join(root, "a"), NEW)
            write(os.path.join(root, "b"), b"second\n")
            os.mkdir(os.path.join(root, "d"))
            write(os.path.join(root, "d", "a"), OLD)

        def old_or_new(before, after):
            # The run may stop before the target is replaced or after.
            return [before]

        def partial_into_directory(before, after):
            # d/a installed, d/b not yet.
            first = dict(before)
            first["d/a"] = after["d/a"]
            return [before, first]

        def backup_states(before, after):
            # The backup link may be made before the run stops.
            backed_up = dict(before)
            backed_up["t.old"] = before["t"]
            return [before, backed_up]

        cases = [  # (name, prepare, argv, states a failed run may leave)
            ("plain replace", source_and_target, ["-M", "log", "a", "t"], old_or_new),
            ("-C, identical", source_identical, ["-C", "-M", "log", "-m", "0644", "a", "t"], old_or_new),
            ("-C, different", same_size, ["-C", "-M", "log", "a", "t"], old_or_new),
            ("-b", source_and_target, ["-b", "-M", "log", "a", "t"], backup_states),
            # The flag words parsed from a copy of the text: no memory for
            # it is no invalid flag.
            ("-f", source_and_target, ["-f", "nodump", "-M", "log", "a", "t"], old_or_new),
            ("-U with names and a digest", source_and_target,
             ["-U", "-M", "log", "-h", "sha256", "-o", "alice", "-g", "staff", "-f", "nodump", "-T", "pkg=x y",
              "a", "t"], old_or_new),
            ("into a directory", into_directory, ["-U", "-M", "log", "a", "b", "d"], partial_into_directory),
            # The record of the targets written so far: no std::bad_alloc.
            ("into a directory, no log", into_directory, ["-U", "a", "b", "d"], partial_into_directory),
        ]
        for name, prepare, argv, states in cases:
            with self.subTest(case=name):
                self.check_every_allocation(prepare, argv, states)

    def test_strip_flush_and_a_large_digested_copy(self):
        # The strip program's private directory, -S with its flushes, and
        # the copy that digests in one thread while another writes.
        def source_and_target(root):
            write(os.path.join(root, "a"), NEW)
            write(os.path.join(root, "t"), OLD)

        def large_source(root):
            write(os.path.join(root, "a"), bytes(range(256)) * 4096)  # 1 MiB: written by the second thread
            write(os.path.join(root, "t"), OLD)

        def backup_states(before, after):
            backed_up = dict(before)
            backed_up["t.old"] = before["t"]
            return [before, backed_up]

        strip = {"STRIPBIN": self.strip}
        cases = [  # (name, prepare, argv, states a failed run may leave, environment)
            ("-s", source_and_target, ["-s", "-M", "log", "-h", "sha256", "a", "t"], lambda b, a: [b], strip),
            ("-s -C", source_and_target, ["-s", "-C", "-M", "log", "a", "t"], lambda b, a: [b], strip),
            ("-S -b", source_and_target, ["-S", "-b", "-M", "log", "a", "t"], backup_states, None),
            ("-S -s", source_and_target, ["-S", "-s", "-M", "log", "a", "t"], lambda b, a: [b], strip),
            ("large, digested", large_source, ["-M", "log", "-h", "sha512", "a", "t"], lambda b, a: [b], None),
        ]
        for name, prepare, argv, states, env in cases:
            with self.subTest(case=name):
                if name.startswith("large") and sanitized():
                    # The sanitizer's runtime allocates in every new thread
                    # and stops the program when it gets nothing.
                    self.skipTest("the sanitizer's own allocations in the second thread")
                self.check_every_allocation(prepare, argv, states, env)

    def test_backup_of_a_protected_target(self):
        # The old target's protection lifted for the backup and the rename:
        # a run that stops before the rename leaves it protected.
        probe = tempfile.mkdtemp(dir=self.base)
        if not can_set_immutable(probe):
            self.skipTest("chattr +i is not permitted here")

        def protected_target(root):
            write(os.path.join(root, "a"), NEW)
            chattr("+i", write(os.path.join(root, "t"), OLD))

        def backup_states(before, after):
            backed_up = dict(before)
            backed_up["t.old"] = before["t"]
            return [before, backed_up]

        def still_protected(root, got):
            if got["t"] == OLD:
                self.assertIn("i", lsattr(os.path.join(root, "t")))

        # (Without a log a run allocates nothing.)
        for argv in (["-b", "-M", "log", "a", "t"], ["-b", "-S", "-M", "log", "a", "t"],
                     ["-l", "h", "-M", "log", "-h", "sha256", "a", "t"]):
            with self.subTest(argv=argv):
                self.check_every_allocation(protected_target, argv, backup_states, check=still_protected)

    def test_directories_and_links(self):
        def stage(root):
            os.mkdir(os.path.join(root, "stage"))

        def source_and_link(root):
            write(os.path.join(root, "a"), NEW)
            os.symlink("elsewhere", os.path.join(root, "t"))

        def directories_so_far(before, after):
            # Each missing parent may be made before the run stops.
            states, partial = [before], dict(before)
            for name in sorted(n for n in after if n not in before):
                partial[name] = after[name]
                states.append(dict(partial))
            return states

        cases = [
            ("-d", stage, ["-d", "-M", "log", "-D", "stage", "-o", "bin", "-U", "stage/usr/bin"], directories_so_far),
            ("-l s", source_and_link, ["-l", "s", "-M", "log", "a", "t"], lambda before, after: [before]),
        ]
        for name, prepare, argv, states in cases:
            with self.subTest(case=name):
                self.check_every_allocation(prepare, argv, states)


if __name__ == "__main__":
    unittest.main()
