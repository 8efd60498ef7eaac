"""The metadata log end to end: the lines that file and directory installs
write, the digests that reach them, the lock under many writers, and a
real consumer (bsdtar reading the log as an mtree description)."""

import fcntl
import hashlib
import os
import re
import resource
import shutil
import signal
import subprocess
import tarfile
import time
import unittest

from as_nobody import NOBODY, as_nobody, directory_for_nobody, needs_root
from blackbox_support import INSTALL, read, run, run_environment, ScratchCase, write


def lines(path):
    with open(path, "rb") as f:
        return f.read().decode().splitlines()


class LinesWritten(ScratchCase):
    def test_file_and_directory_lines(self):
        data = b"twelve bytes"
        write(self.path("a"), data)
        os.utime(self.path("a"), ns=(1, 5_250_000_000))
        stage = self.path("stage")
        log = self.path("log")
        sha256 = hashlib.sha256(data).hexdigest()
        cases = [  # (argv, expected line)
            (["-d", "-M", log, "-D", stage, stage + "/usr/share"], "./usr/share type=dir mode=0755"),
            (["-M", log, "-D", stage, "-o", "root", "-g", "0", "-m", "444", "-p", "-h", "sha256", "a",
              stage + "/usr/share/x"],
             "./usr/share/x type=file uname=root gid=0 mode=0444 size=12 time=5.250000000 sha256=" + sha256),
            # Identical target kept: the digest comes from the comparison.
            (["-C", "-M", log, "-D", stage, "-h", "md5", "a", stage + "/usr/share/x"],
             "./usr/share/x type=file mode=0755 size=12 md5=" + hashlib.md5(data).hexdigest()),
            (["-M", log, "-h", "none", "-U", "-f", "bogus,words", "-T", "pkg=x", "a", stage + "/sp ace"],
             "./" + stage.lstrip("/") + "/sp\\040ace type=file mode=0755 size=12 flags=bogus,words tags=pkg=x"),
            # Parsed and applied, the -f text is still logged whole.
            (["-M", log, "-f", "nodump,uappnd", "a", stage + "/flagged"],
             "./" + stage.lstrip("/") + "/flagged type=file mode=0755 size=12 flags=nodump,uappnd"),
            (["-M", log, "-h", "sha512", "/dev/null", stage + "/empty"],
             "./" + stage.lstrip("/") + "/empty type=file mode=0755 size=0"),
        ]
        for argv, expected in cases:
            with self.subTest(argv=argv):
                if os.path.exists(log):
                    os.unlink(log)
                self.assertEqual(run(argv, cwd=self.dir), (0, "", ""))
                self.assertEqual(lines(log), [expected])

    def test_closed_standard_descriptors_keep_the_log_clean(self):
        # The log would take descriptor 1 or 2 and receive the verbose line
        # or the warning.  The verbose line that a closed standard output
        # cannot take fails the run (status 1), as on a full device.
        write(self.path("a"), b"data\n")
        log = self.path("log")
        for closed in ((1,), (2,), (1, 2)):
            with self.subTest(closed=closed):
                if os.path.exists(log):
                    os.unlink(log)
                proc = subprocess.run([INSTALL, "-v", "-M", log, "a", "t"], cwd=self.dir, timeout=30,
                                      env=run_environment({"DONTSTRIP": "1"}), stdin=subprocess.DEVNULL,
                                      preexec_fn=lambda: [os.close(fd) for fd in closed])
                self.assertEqual(proc.returncode, 1 if 1 in closed else 0)
                self.assertEqual(lines(log), ["./t type=file mode=0755 size=5"])

    def test_digest_lengths_and_no_log_no_digest(self):
        write(self.path("a"), b"")
        lengths = {"md5": 32, "rmd160": 40, "sha1": 40, "sha256": 64, "sha512": 128}
        for name, length in lengths.items():
            with self.subTest(digest=name):
                log = self.path(name + ".log")
                self.assertEqual(run(["-M", log, "-h", name, "a", self.path("t")], cwd=self.dir), (0, "", ""))
                (line,) = lines(log)
                value = line.rsplit(" %s=" % name, 1)[1]
                self.assertRegex(value, "^[0-9a-f]{%d}$" % length)
                if name == "rmd160":  # hashlib may lack RIPEMD-160: the published digest of no input
                    self.assertEqual(value, "9c1185a5c5e9fc54612808977ee8f548b2258d31")
                else:
                    self.assertEqual(value, hashlib.new(name, b"").hexdigest())
        # Without -M nothing is digested or written, and -h is still accepted.
        self.assertEqual(run(["-h", "sha256", "a", self.path("u")], cwd=self.dir), (0, "", ""))


def archive_entries(stage, log):
    """The entries that bsdtar builds from the log, by name."""
    proc = subprocess.run(["bsdtar", "-cf", "out.tar", "@" + log], cwd=stage, capture_output=True, timeout=60)
    if proc.returncode != 0:
        raise AssertionError(proc.stderr)
    with tarfile.open(os.path.join(stage, "out.tar")) as tar:
        return {m.name: m for m in tar.getmembers()}


def mtree_entries(log):
    """The entry paths that mtree reads from the log (its canonical form)."""
    proc = subprocess.run(["mtree", "-C", "-k", "type", "-f", log], capture_output=True, text=True, timeout=60)
    if proc.returncode != 0:
        raise AssertionError(proc.stderr)
    return [line.split(" ", 1)[0] for line in proc.stdout.splitlines()]


@unittest.skipUnless(shutil.which("bsdtar") and shutil.which("mtree"), "bsdtar or mtree not installed")
class Destination(ScratchCase):
    """-D and the paths compared in one normal form: trailing and repeated
    slashes and "." components do not count, a relative path is taken from
    the working directory."""

    def setUp(self):
        super().setUp()
        write(self.path("a"), b"12345")
        os.makedirs(self.path("stage", "usr", "bin"))
        self.log = self.path("log")

    def logged(self, argv):
        if os.path.exists(self.log):
            os.unlink(self.log)
        status, out, err = run(["-M", self.log] + argv, cwd=self.dir)
        return status, err, lines(self.log) if os.path.exists(self.log) else []

    def test_every_spelling_of_the_destination_and_the_path(self):
        here = self.dir
        cases = [  # (-D, the installed path)
            ("stage", "stage/usr/bin/z"),
            ("stage/", "stage/usr/bin/z"),
            ("stage//", "stage//usr//bin/z"),
            ("./stage", "stage/usr/bin/z"),
            ("./stage/.", "./stage/./usr/bin/./z"),
            (here + "/stage", "stage/usr/bin/z"),
            (here + "/stage/", "./stage/usr/bin/z"),
            ("stage", here + "/stage/usr/bin/z"),
            ("stage/", here + "//stage/usr/bin/z"),
            (here + "/stage", here + "/stage/usr/bin/z"),
            (".", "usr/bin/z"),
            ("/", here + "/usr/bin/z"),
        ]
        for dest, target in cases:
            with self.subTest(dest=dest, target=target):
                expected = "./usr/bin/z" if dest not in (".", "/") else "./" + (here.lstrip("/") + "/" if dest == "/"
                                                                               else "") + "usr/bin/z"
                if dest in (".", "/"):
                    os.makedirs(os.path.dirname(os.path.join(self.dir, target)), exist_ok=True)
                self.assertEqual(self.logged(["-D", dest, "a", target]),
                                 (0, "", [expected + " type=file mode=0755 size=5"]))

    def test_directories_and_links_alike(self):
        cases = [  # (argv after -D, line)
            (["-d", "-D", "stage/", "stage/usr/lib/"], "./usr/lib type=dir mode=0755"),
            (["-d", "-D", "./stage", "stage"], ". type=dir mode=0755"),
            (["-d", "-D", self.dir + "/stage", "stage/usr/./share"], "./usr/share type=dir mode=0755"),
            (["-l", "s", "-D", "stage/", "a", "stage/usr/bin/l"], "./usr/bin/l type=link mode=0755 link=a"),
        ]
        for argv, line in cases:
            with self.subTest(argv=argv):
                self.assertEqual(self.logged(argv), (0, "", [line]))

    def test_a_path_outside_is_installed_logged_and_warned_about(self):
        os.makedirs(self.path("stagefoo"))
        cases = [  # (-D, the installed path, its line's path)
            ("stage", "stagefoo/x", "./stagefoo/x"),
            ("/nonexistent/stage", "stage/usr/bin/z", "./stage/usr/bin/z"),
            (self.dir + "/stage/usr/bin/z/", self.dir + "/stagefoo/y", "./" + self.dir.lstrip("/") + "/stagefoo/y"),
        ]
        for dest, target, logged_path in cases:
            with self.subTest(dest=dest, target=target):
                self.assertEqual(self.logged(["-D", dest, "a", target]),
                                 (0, "install: %s is outside the destination directory %s\n" % (target, dest),
                                  [logged_path + " type=file mode=0755 size=5"]))
                self.assertEqual(read(os.path.join(self.dir, target)), b"12345")


class Readers(ScratchCase):
    """What the log's two readers make of values that hold the log's own
    separators: each value stays in its field, on its one line."""

    def setUp(self):
        super().setUp()
        self.stage = self.path("stage")
        self.log = self.path("stage", "METALOG")
        os.mkdir(self.stage)
        # Both readers want the root of the tree first.
        self.assertEqual(run(["-d", "-U", "-M", self.log, "-D", self.stage, self.stage]), (0, "", ""))
        write(self.path("x"), b"x\n")

    def test_no_value_adds_an_entry(self):
        injected = "a\n./etc/shadow type=file uname=root mode=0666"
        cases = [  # (options, the entry's field that carries the value, its text as logged)
            (["-T", injected], "tags", "a\\012./etc/shadow\\040type=file\\040uname=root\\040mode=0666"),
            (["-f", "a b\n./etc/shadow"], "flags", "a\\040b\\012./etc/shadow"),
            (["-o", "r t#\n./etc/shadow"], "uname", "r\\040t\\043\\012./etc/shadow"),
            (["-g", "w h\\x"], "gname", "w\\040h\\134x"),
        ]
        for options, key, logged in cases:
            with self.subTest(options=options):
                with open(self.log, "rb") as f:
                    first = f.readline()
                with open(self.log, "wb") as f:
                    f.write(first)
                self.assertEqual(run(["-U", "-M", self.log, "-D", self.stage] + options + [self.path("x"),
                                      self.path("stage", "x")]), (0, "", ""))
                (line,) = lines(self.log)[1:]
                self.assertIn(" %s=%s" % (key, logged), line)
                shutil.copy(self.path("x"), self.path("stage", "x"))
                self.assertEqual(sorted(archive_entries(self.stage, "METALOG")), [".", "./x"])
                if key in ("tags", "flags"):  # mtree looks names up in the system's databases
                    self.assertEqual(mtree_entries(self.log), [".", "./x"])

    def test_link_targets_read_back_through_both_readers(self):
        targets = ["a b", "ha#sh", "back\\slash", "new\nline", "caf\u00e9", "all of #\\\n\u00e9 them"]
        for i, target in enumerate(targets):
            with self.subTest(target=target):
                name = "l%d" % i
                self.assertEqual(run(["-l", "s", "-U", "-M", self.log, "-D", self.stage, target,
                                      self.path("stage", name)]), (0, "", ""))
                self.assertEqual(os.readlink(self.path("stage", name)), target)
                self.assertEqual(archive_entries(self.stage, "METALOG")["./" + name].linkname, target)
        # mtree compares every logged target with the links on disk (the
        # modes, which a link on Linux does not carry, left out).
        manifest = self.path("manifest")
        with open(manifest, "w") as f:
            for line in lines(self.log):
                f.write(" ".join(w for w in line.split(" ") if not w.startswith("mode=")) + "\n")
        proc = subprocess.run(["mtree", "-e", "-f", manifest, "-p", self.stage], capture_output=True, text=True,
                              timeout=60)
        self.assertEqual((proc.returncode, proc.stdout), (0, ""), proc.stderr)


class WriteErrors(ScratchCase):
    def test_a_line_not_written_is_reported(self):
        write(self.path("a"), b"a")
        status, out, err = run(["-M", "/dev/full", "a", "t"], cwd=self.dir)
        self.assertEqual((status, out, err), (0, "", "install: can't write /dev/full: No space left on device\n"))
        self.assertEqual(read(self.path("t")), b"a")  # the install itself is done

    def test_a_fifo_that_no_one_reads(self):
        # The open does not wait for a reader: the log is warned about and
        # the run goes on.  One that is read gets its line.
        write(self.path("a"), b"data\n")
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        self.assertEqual(run(["-M", fifo, "a", "t"], cwd=self.dir),
                         (0, "", "install: open %s: No such device or address\n" % fifo))
        self.assertEqual(read(self.path("t")), b"data\n")
        reader = subprocess.Popen(["cat", fifo], stdout=subprocess.PIPE)
        self.addCleanup(reader.kill)
        # The reader's open pairs with the writer's: once it is waiting the
        # writer's open succeeds; until then the run may still find none.
        deadline = time.monotonic() + 30
        while True:
            status, out, err = run(["-M", fifo, "a", "t2"], cwd=self.dir)
            if err == "" or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        self.assertEqual((status, out, err), (0, "", ""))
        self.assertEqual(reader.communicate(timeout=30)[0], b"./t2 type=file mode=0755 size=5\n")

    def test_a_torn_line_never_joins_the_next(self):
        # A file size limit makes the log full in the middle of a line.
        write(self.path("a"), b"a")
        log = self.path("log")
        self.assertEqual(run(["-M", log, "a", "t1"], cwd=self.dir), (0, "", ""))
        limit = os.path.getsize(log) + 20

        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        proc = subprocess.run([INSTALL, "-M", log, "-T", "x" * 100, "a", "t2"], cwd=self.dir, capture_output=True,
                              text=True, timeout=30, preexec_fn=limited)
        self.assertEqual((proc.returncode, proc.stderr), (0, "install: can't write %s: File too large\n" % log))
        self.assertEqual(run(["-M", log, "a", "t3"], cwd=self.dir), (0, "", ""))
        self.assertEqual(lines(log), ["./t1 type=file mode=0755 size=1", "./t3 type=file mode=0755 size=1"])


class Concurrency(ScratchCase):
    def test_many_writers_never_interleave(self):
        # Lines longer than stdio's buffer reach the file in several writes:
        # only the lock keeps other processes' lines out of them.
        write(self.path("a"), b"x")
        os.mkdir(self.path("out"))
        log = self.path("log")
        writers, files = 16, 25
        procs = []
        try:
            for w in range(writers):
                tag = ("w%02d-" % w) * 2000
                script = "for i in $(seq %d); do %s -M %s -T %s a out/f%d-$i || exit 1; done" % (
                    files, INSTALL, log, tag, w)
                procs.append(subprocess.Popen(["sh", "-c", script], cwd=self.dir))
            statuses = [p.wait(timeout=120) for p in procs]
        finally:
            for p in procs:
                if p.poll() is None:
                    p.kill()
                    p.wait()
        self.assertEqual(statuses, [0] * writers)
        got = lines(log)
        self.assertEqual(len(got), writers * files)
        for line in got:
            match = re.fullmatch(r"\./out/f(\d+)-\d+ type=file mode=0755 size=1 tags=(.*)", line)
            self.assertTrue(match, "a line mixed with another: %.80s..." % line)
            self.assertEqual(match.group(2), ("w%02d-" % int(match.group(1))) * 2000)


class Lock(ScratchCase):
    def test_a_line_waits_for_the_lock_of_another_writer(self):
        # The same whole-file record lock as another install takes: the run
        # must wait for it before it writes its line.
        write(self.path("a"), b"x")
        log = self.path("log")
        with open(log, "ab") as holder:
            fcntl.lockf(holder, fcntl.LOCK_EX)
            proc = subprocess.Popen([INSTALL, "-M", log, "a", "t"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                deadline = time.monotonic() + 20
                while not self.waits_for_a_lock(proc.pid) and proc.poll() is None:
                    self.assertLess(time.monotonic(), deadline, "the run neither waited nor ended")
                    time.sleep(0.01)
                self.assertIsNone(proc.poll(), "the run wrote without the lock")
                self.assertEqual(read(log), b"")
            finally:
                fcntl.lockf(holder, fcntl.LOCK_UN)
            _, err = proc.communicate(timeout=20)
        self.assertEqual((proc.returncode, err), (0, b""))
        self.assertEqual(lines(log), ["./t type=file mode=0755 size=1"])

    @staticmethod
    def waits_for_a_lock(pid):
        """True when /proc/locks shows pid blocked on a lock request."""
        with open("/proc/locks") as f:
            for line in f:
                fields = line.split()
                if len(fields) > 5 and fields[1] == "->" and fields[5] == str(pid):
                    return True
        return False


class Consumer(ScratchCase):
    @unittest.skipUnless(shutil.which("bsdtar"), "bsdtar (libarchive-tools) not installed")
    @needs_root
    def test_bsdtar_builds_an_archive_with_the_logged_metadata(self):
        stage = directory_for_nobody(self, "stage")
        write(self.path("prog"), b"#!/bin/sh\necho hi\n", 0o644)

        def builder(args):
            status, out, err = as_nobody(["-U", "-M", stage + "/log", "-D", stage] + args, self.dir)
            self.assertEqual((status, err), (0, ""))

        builder(["-d", "-o", "root", "-g", "root", "-m", "755", stage + "/usr/bin"])
        builder(["-o", "root", "-g", "root", "-m", "4755", "-h", "sha256", "prog", stage + "/usr/bin/prog"])
        on_disk = os.stat(stage + "/usr/bin/prog")
        self.assertEqual((on_disk.st_uid, on_disk.st_mode & 0o7777), (NOBODY, 0o755))

        proc = subprocess.run(["bsdtar", "-cf", "out.tar", "@log"], cwd=stage, capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with tarfile.open(os.path.join(stage, "out.tar")) as tar:
            entries = {m.name.rstrip("/"): m for m in tar.getmembers()}
            prog = entries["./usr/bin/prog"]
            self.assertEqual((prog.uname, prog.gname, prog.mode), ("root", "root", 0o4755))
            self.assertEqual(tar.extractfile(prog).read(), read(self.path("prog")))
            d = entries["./usr/bin"]
            self.assertEqual((d.isdir(), d.uname, d.mode), (True, "root", 0o755))


if __name__ == "__main__":
    unittest.main()
