"""install -s: the real strip on a real ELF program, and a small fake strip
program (compiled here, so that it sees its own argument 0) that records
its argument vector and environment and fails or succeeds on request."""

import hashlib
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from blackbox_support import (INSTALL, Account, held_run, install_for_any_user, leftovers, read, run, run_environment,
                              ScratchCase, write)

FAKE_STRIP = r"""
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <unistd.h>

static void append(const char *path, const char *from) {
  FILE *out = fopen(path, "ab");
  if (from != NULL) {
    FILE *in = fopen(from, "rb");
    int c;
    while ((c = getc(in)) != EOF) putc(c, out);
    fclose(in);
  }
  fputs("stripped\n", out);
  fclose(out);
}

/* Stops until the file FAKE_STRIP_GATE exists, after creating
 * FAKE_STRIP_HELD: the test changes the directory meanwhile. */
static void hold(void) {
  FILE *held = fopen(getenv("FAKE_STRIP_HELD"), "w");
  fclose(held);
  for (int i = 0; i < 120000 && access(getenv("FAKE_STRIP_GATE"), F_OK) != 0; i++) usleep(1000);
}

int main(int argc, char **argv) {
  const char *mode = getenv("FAKE_STRIP_MODE") ? getenv("FAKE_STRIP_MODE") : "";
  if (getenv("FAKE_STRIP_STATE")) {
    /* What was inherited, looked at before this program opens anything. */
    char fds[4096] = "";
    for (int fd = 0; fd < 1024; fd++)
      if (fcntl(fd, F_GETFD) != -1) snprintf(fds + strlen(fds), sizeof fds - strlen(fds), " %d", fd);
    struct sigaction chld;
    sigaction(SIGCHLD, NULL, &chld);
    /* The installer's own descriptors that an exec would pass on. */
    char open_in_parent[4096] = "";
    for (int fd = 3; fd < 1024; fd++) {
      char name[64];
      snprintf(name, sizeof name, "/proc/%d/fdinfo/%d", (int)getppid(), fd);
      FILE *info = fopen(name, "r");
      if (info == NULL) continue;
      char line[256];
      unsigned long flags = 0;
      while (fgets(line, sizeof line, info))
        if (sscanf(line, "flags: %lo", &flags) == 1) break;
      fclose(info);
      if (!(flags & O_CLOEXEC))
        snprintf(open_in_parent + strlen(open_in_parent), sizeof open_in_parent - strlen(open_in_parent), " %d", fd);
    }
    FILE *state = fopen(getenv("FAKE_STRIP_STATE"), "a");
    fprintf(state, "fds%s sigchld=%s inheritable%s\n", fds, chld.sa_handler == SIG_IGN ? "ignored" : "default",
            open_in_parent);
    fclose(state);
  }
  FILE *log = fopen(getenv("FAKE_STRIP_LOG"), "a");
  for (int i = 0; i < argc; i++) fprintf(log, "%s\n", argv[i]);
  fprintf(log, "STRIPBIN=%s\n--\n", getenv("STRIPBIN") ? getenv("STRIPBIN") : "(unset)");
  fclose(log);
  int copying = argc == 4 && strcmp(argv[1], "-o") == 0;
  if (getenv("FAKE_STRIP_GATE") && (strcmp(mode, "hold") == 0 || (strcmp(mode, "fail-copy-hold") == 0 && !copying)))
    hold();
  if (strcmp(mode, "fail-copy-hold") == 0 && copying) return 1;
  if (strcmp(mode, "fail") == 0 || (strcmp(mode, "fail-copy") == 0 && copying)) return 1;
  if (strcmp(mode, "fail-copy-remove") == 0 && copying) {
    remove(argv[2]);
    return 1;
  }
  if (strcmp(mode, "fail-copy-partial") == 0 && copying) {
    FILE *f = fopen(argv[2], "wb");
    for (int i = 0; i < 1000; i++) fputs("partial output\n", f);
    fclose(f);
    return 1;
  }
  if (strcmp(mode, "kill") == 0) raise(SIGKILL);
  /* Leaves another file at the output's name: a link to FAKE_STRIP_VICTIM. */
  if (strcmp(mode, "symlink-out") == 0 || strcmp(mode, "hardlink-out") == 0) {
    const char *out = copying ? argv[2] : argv[1];
    remove(out);
    return (mode[0] == 's' ? symlink : link)(getenv("FAKE_STRIP_VICTIM"), out) == 0 ? 0 : 1;
  }
  if (strcmp(mode, "warn") == 0) fputs("fake strip: warning\n", stderr);
  const char *out = copying ? argv[2] : argv[1];
  if (strcmp(mode, "rename") == 0) {
    /* Write a new file and move it over the output, as some strip programs do. */
    char fresh[4096];
    snprintf(fresh, sizeof fresh, "%s.fresh", out);
    if (!copying) {
      FILE *f = fopen(fresh, "wb"); fclose(f);
      append(fresh, out);
    } else {
      append(fresh, argv[3]);
    }
    return rename(fresh, out) == 0 ? 0 : 1;
  }
  if (copying) {
    FILE *f = fopen(out, "wb"); fclose(f);
    append(out, argv[3]);
  } else {
    append(out, NULL);
  }
  return 0;
}
"""

HELLO = b'#include <stdio.h>\nint main(void) { puts("hello"); return 0; }\n'


def setUpModule():
    global TOOLS
    if shutil.which("gcc") is None:
        raise unittest.SkipTest("no C compiler to build the test programs")
    TOOLS = tempfile.mkdtemp(prefix="install-strip-tools-")
    write(os.path.join(TOOLS, "fake.c"), FAKE_STRIP.encode())
    write(os.path.join(TOOLS, "hello.c"), HELLO)
    os.mkdir(os.path.join(TOOLS, "bin"))
    subprocess.run(["gcc", "-o", os.path.join(TOOLS, "bin", "strip"), os.path.join(TOOLS, "fake.c")],
                   check=True)
    subprocess.run(["gcc", "-g", "-o", os.path.join(TOOLS, "hello"), os.path.join(TOOLS, "hello.c")],
                   check=True)


def tearDownModule():
    shutil.rmtree(TOOLS, ignore_errors=True)


class FakeStripCase(ScratchCase):
    """Runs install with the fake strip and reads back its invocations."""

    fake = property(lambda self: os.path.join(TOOLS, "bin", "strip"))

    def strip_run(self, args, mode="", stripbin=None, **kw):
        log = self.path("strip.log")
        if os.path.exists(log):
            os.unlink(log)
        env = {"FAKE_STRIP_LOG": log, "FAKE_STRIP_MODE": mode,
               "STRIPBIN": self.fake if stripbin is None else stripbin}
        env.update(kw.pop("env", {}))
        result = run(["-s"] + args, env=env, **kw)
        calls = []
        if os.path.exists(log):
            entries = read(log).decode().split("--\n")
            calls = [e.splitlines() for e in entries if e]
        return result, calls

    def assert_temp(self, name, target):
        # The file in the installer's private directory, reached through the
        # installer's descriptor of that directory, never through the
        # target's directory, where others may rename things.
        self.assertRegex(name, r"^/proc/\d+/fd/\d+/%s$" % re.escape(os.path.basename(target)))


class ArgumentVectors(FakeStripCase):
    def test_strip_while_copying(self):
        os.mkdir(self.path("d"))
        write(self.path("prog"), b"binary\n")
        write(self.path("-prog"), b"binary\n")
        write(self.path("d", "-prog"), b"binary\n")
        cases = [
            ("prog", "prog"),
            ("-prog", "./-prog"),
            ("d/-prog", "d/-prog"),
            (self.path("d", "-prog"), self.path("d", "-prog")),
        ]
        for source, handed in cases:
            with self.subTest(source=source):
                target = self.path("t")
                (status, _, err), calls = self.strip_run(["--", source, target], cwd=self.dir)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(len(calls), 1)
                self.assertEqual(calls[0][0], self.fake)
                self.assertEqual(calls[0][1], "-o")
                self.assert_temp(calls[0][2], target)
                self.assertEqual(calls[0][3:], [handed, "STRIPBIN=" + self.fake])
                self.assertEqual(read(target), b"binary\nstripped\n")
                self.assertEqual(leftovers(self.dir), [])

    def test_sources_without_a_name_are_stripped_in_place(self):
        # The null device has nothing to strip while copying; standard input
        # has no name the strip program could read ("./-" is another file),
        # and it can be read only once.  Each is copied, then stripped in place.
        write(self.path("-"), b"the file named -\n")
        cases = [("/dev/null", None, b"stripped\n"),
                 ("-", b"from stdin\n", b"from stdin\nstripped\n"),
                 ("/dev/stdin", b"from stdin\n", b"from stdin\nstripped\n")]
        for source, data, installed in cases:
            with self.subTest(source=source):
                if data is None:
                    (status, _, err), calls = self.strip_run([source, self.path("t")], cwd=self.dir)
                else:
                    with open(write(self.path("in"), data), "rb") as f:
                        (status, _, err), calls = self.strip_run([source, self.path("t")], cwd=self.dir, stdin=f)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(len(calls), 1)
                self.assertEqual(len(calls[0]), 3)
                self.assert_temp(calls[0][1], "t")
                self.assertEqual(read(self.path("t")), installed)

    def test_found_on_the_search_path(self):
        write(self.path("prog"), b"binary\n")
        path = os.path.join(TOOLS, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin")
        (status, _, err), calls = self.strip_run([self.path("prog"), self.path("t")],
                                                 env={"STRIPBIN": None, "PATH": path})
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(calls[0][0], "strip")
        self.assertEqual(calls[0][-1], "STRIPBIN=(unset)")


class Outcomes(FakeStripCase):
    def test_fallback_to_copy_then_strip_in_place(self):
        # Whatever the failed first run left at the temporary name (the name
        # as it was, nothing, or part of an output), the copy and the strip
        # in place give the right file.
        write(self.path("prog"), b"binary\n")
        for mode in ("fail-copy", "fail-copy-remove", "fail-copy-partial"):
            with self.subTest(mode=mode):
                (status, out, err), calls = self.strip_run(
                    ["-v", self.path("prog"), self.path("t")], mode=mode)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(len(calls), 2)
                self.assertEqual(calls[0][1], "-o")
                self.assertEqual(calls[1][1], calls[0][2])  # in place on the same name
                self.assertEqual(read(self.path("t")), b"binary\nstripped\n")
                self.assertEqual(out, "install: %s -> %s\n" % (self.path("prog"), self.path("t")))
                self.assertEqual(leftovers(self.dir), [])

    def test_failures_leave_the_target(self):
        write(self.path("prog"), b"binary\n")
        cases = [
            ("fail", None, 70, r"install: strip command %s failed on %s/t\n"),
            ("kill", None, 70, r"install: strip command %s failed on %s/t\n"),
            ("", "/nonexistent/strip", 71, r"install: spawn /nonexistent/strip: No such file or directory\n"),
            ("", "", 71, r"install: spawn : No such file or directory\n"),
        ]
        for mode, stripbin, want_status, pattern in cases:
            with self.subTest(mode=mode, stripbin=stripbin):
                target = write(self.path("t"), b"old\n")
                (status, out, err), _ = self.strip_run([self.path("prog"), target], mode=mode,
                                                       stripbin=stripbin)
                self.assertEqual(status, want_status)
                if stripbin is None:
                    pattern = pattern % (self.fake, self.dir)
                self.assertRegex(err, "^" + pattern + "$")
                self.assertEqual(read(target), b"old\n")
                self.assertEqual(leftovers(self.dir), [])

    def test_no_process_to_spare(self):
        # fork fails with EAGAIN for an account at its process limit
        # (root is exempt, so the install runs as an account made here).
        if None in [shutil.which(t) for t in ("prlimit", "setpriv")]:
            self.skipTest("needs prlimit and setpriv")
        account = Account(self, "inststrip9", own_group=False).name
        os.chmod(self.dir, 0o777)
        write(self.path("prog"), b"binary\n")
        target = write(self.path("t"), b"old\n")
        # A sanitized build's leak check at exit needs a thread of its own,
        # which the limit forbids as well.
        env = run_environment({"STRIPBIN": self.fake, "FAKE_STRIP_LOG": self.path("strip.log"),
                               "ASAN_OPTIONS": "detect_leaks=0"})
        proc = subprocess.run(["prlimit", "--nproc=1:1", "setpriv", "--reuid=" + account,
                               "--regid=" + str(os.getgid()), "--clear-groups", install_for_any_user(), "-s",
                               self.path("prog"), target],
                              env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual((proc.returncode, proc.stderr),
                         (75, "install: spawn %s: Resource temporarily unavailable\n" % self.fake))
        self.assertEqual(read(target), b"old\n")
        self.assertEqual(leftovers(self.dir), [])

    def test_warnings_pass_through(self):
        write(self.path("prog"), b"binary\n")
        (status, _, err), _ = self.strip_run([self.path("prog"), self.path("t")], mode="warn")
        self.assertEqual((status, err), (0, "fake strip: warning\n"))

    def test_digest_and_flush_of_the_stripped_bytes(self):
        write(self.path("prog"), b"binary\n")
        want = hashlib.sha256(b"binary\nstripped\n").hexdigest()
        for mode in ("", "rename", "fail-copy"):
            for extra in ([], ["-S"]):
                with self.subTest(mode=mode, options=extra):
                    log = self.path("METALOG")
                    if os.path.exists(log):
                        os.unlink(log)
                    (status, _, err), _ = self.strip_run(
                        extra + ["-M", log, "-D", self.dir, "-h", "sha256", self.path("prog"),
                                 self.path("t")], mode=mode)
                    self.assertEqual((status, err), (0, ""))
                    self.assertEqual(read(self.path("t")), b"binary\nstripped\n")
                    self.assertEqual(read(log).decode(),
                                     "./t type=file mode=0755 size=16 sha256=%s\n" % want)


class PrivateName(FakeStripCase):
    """The strip program runs for a long time on a file in the target's
    directory, which others may write to: whatever they rename or put there
    meanwhile, the strip program and the installer reach only the file the
    installer made."""

    def test_swaps_while_the_strip_program_runs(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to install a set-user-id file")
        os.mkdir(self.path("d"), 0o777)
        os.chmod(self.path("d"), 0o777)
        write(self.path("prog"), b"binary\n")
        victim = write(self.path("victim"), b"secret\n", 0o600)
        nobodys = write(self.path("nobodys"), b"nobody's program\n", 0o755)
        os.chown(nobodys, 65534, 65534)
        swaps = {
            "a link to the victim": lambda name: os.symlink(victim, name),
            "a file of nobody's": lambda name: shutil.copy2(nobodys, name),
        }
        for mode in ("hold", "fail-copy-hold"):  # while copying, and in place
            for label, put in swaps.items():
                with self.subTest(mode=mode, swapped_in=label):
                    shutil.rmtree(self.path("d"))
                    os.mkdir(self.path("d"), 0o777)
                    os.chmod(self.path("d"), 0o777)
                    held, gate = self.path("held"), self.path("gate")
                    for name in (held, gate):
                        if os.path.exists(name):
                            os.unlink(name)
                    env = run_environment({"FAKE_STRIP_LOG": self.path("strip.log"), "FAKE_STRIP_MODE": mode,
                                           "STRIPBIN": self.fake, "FAKE_STRIP_HELD": held, "FAKE_STRIP_GATE": gate})
                    proc = subprocess.Popen([INSTALL, "-s", "-o", "0", "-m", "4755", "prog", "d/t"], cwd=self.dir,
                                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    try:
                        deadline = time.monotonic() + 60
                        while not os.path.exists(held) and proc.poll() is None and time.monotonic() < deadline:
                            time.sleep(0.005)
                        self.assertTrue(os.path.exists(held), "the strip program never ran")
                        # What the strip program works on, by its name in d.
                        name = [n for n in os.listdir(self.path("d")) if n.startswith("INS@")]
                        self.assertEqual(len(name), 1)
                        os.rename(self.path("d", name[0]), self.path("d", "moved"))
                        put(self.path("d", name[0]))
                        write(gate, b"")
                        out, err = proc.communicate(timeout=60)
                    finally:
                        if proc.poll() is None:
                            proc.kill()
                            proc.communicate()
                    self.assertEqual((proc.returncode, err), (0, ""))
                    st = os.lstat(victim)
                    self.assertEqual((read(victim), st.st_uid, stat.S_IMODE(st.st_mode)), (b"secret\n", 0, 0o600))
                    st = os.lstat(self.path("d", "t"))
                    self.assertTrue(stat.S_ISREG(st.st_mode))
                    self.assertEqual((read(self.path("d", "t")), st.st_uid, stat.S_IMODE(st.st_mode)),
                                     (b"binary\nstripped\n", 0, 0o4755))


    def test_the_private_directory_is_the_one_made(self):
        # Whoever may write the target's directory replaces the private
        # directory between its making and its open: the run must not go on
        # in a directory that others can enter or that is not its own.
        if os.geteuid() != 0:
            self.skipTest("needs root to make a directory of nobody's")
        write(self.path("prog"), b"binary\n")
        elsewhere = self.path("elsewhere")
        os.mkdir(elsewhere, 0o700)

        def nobodys(mode):
            def put(name):
                os.mkdir(name)
                os.chmod(name, mode)
                os.chown(name, 65534, 65534)
            return put
        cases = [  # (label, what is put at the name, error text)
            ("a directory of nobody's", nobodys(0o700), "Inappropriate file type or format"),
            ("one that anyone may enter", nobodys(0o777), "Inappropriate file type or format"),
            ("a link to a directory of ours", lambda name: os.symlink(elsewhere, name), "Not a directory"),
            ("a directory of ours with an entry", lambda name: (os.mkdir(name, 0o700), write(os.path.join(name, "t"))),
             "Inappropriate file type or format"),
        ]
        for label, put, text in cases:
            with self.subTest(label):
                if os.path.exists(self.path("d")):
                    shutil.rmtree(self.path("d"))
                os.mkdir(self.path("d"), 0o777)
                os.chmod(self.path("d"), 0o777)
                run_ = held_run(self, ["-s", "-o", "0", "-m", "4755", "prog", "d/t"], "open", "INS@??????", self.dir,
                                env={"STRIPBIN": self.fake, "FAKE_STRIP_LOG": self.path("strip.log")})
                run_.held()
                made = [n for n in os.listdir(self.path("d")) if n.startswith("INS@")]
                self.assertEqual(len(made), 1)
                os.rename(self.path("d", made[0]), self.path("d", "moved"))
                put(self.path("d", made[0]))
                self.assertEqual(run_.finish(), (71, "", "install: d/%s: %s\n" % (made[0], text)))
                self.assertFalse(os.path.lexists(self.path("d", "t")))
                self.assertEqual(os.listdir(self.path("d", "moved")), [])

    def test_a_private_directory_that_cannot_be_read(self):
        # Whether the new directory is empty is read from it: a read that
        # fails (an I/O error, no memory) is that failure, not a directory
        # found to be another's.
        if not shutil.which("strace"):
            self.skipTest("needs strace for fault injection")
        write(self.path("prog"), b"binary\n")
        os.mkdir(self.path("d"))
        for error, text in (("EIO", "Input/output error"), ("ENOMEM", "Cannot allocate memory")):
            with self.subTest(error=error):
                trace = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=getdents64",
                         "-e", "inject=getdents64:error=%s" % error]
                proc = subprocess.run(trace + [INSTALL, "-s", "prog", "d/t"], cwd=self.dir,
                                      env=run_environment({"STRIPBIN": self.fake, "ASAN_OPTIONS": "detect_leaks=0"}),
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(proc.returncode, 71, proc.stderr)
                self.assertRegex(proc.stderr, r"^install: d/INS@\w{6}: %s\n$" % text)
                self.assertEqual(os.listdir(self.path("d")), [])

    def test_what_the_strip_program_leaves_must_be_a_file_of_ours(self):
        # Another file at the name afterwards (whoever put it there) is not
        # installed, and nothing is done through it.
        write(self.path("prog"), b"binary\n")
        victim = write(self.path("victim"), b"secret\n", 0o600)
        cases = [  # (mode, error text)
            ("symlink-out", "Too many levels of symbolic links"),
            ("hardlink-out", "Inappropriate file type or format"),
        ]
        for mode, text in cases:
            with self.subTest(mode=mode):
                target = write(self.path("t"), b"old\n")
                (status, _, err), _ = self.strip_run(["-m", "4755", self.path("prog"), target], mode=mode,
                                                     env={"FAKE_STRIP_VICTIM": victim})
                self.assertEqual((status, err), (71, "install: stripping %s: %s\n" % (target, text)))
                st = os.stat(victim)
                self.assertEqual((read(victim), stat.S_IMODE(st.st_mode), st.st_nlink), (b"secret\n", 0o600, 1))
                self.assertEqual(read(target), b"old\n")
                self.assertEqual(leftovers(self.dir), [])

    def test_a_fifo_left_by_the_strip_program(self):
        # The digest of the stripped file must not wait for a writer.
        write(self.path("prog"), b"binary\n")
        fifo_strip = write(self.path("fifo-strip"), b"""#!/bin/sh
if [ "$1" = -o ]; then file=$2; else file=$1; fi
rm -f "$file" && mkfifo "$file"
""", 0o755)
        target = write(self.path("t"), b"old\n")
        status, _, err = run(["-s", "-M", self.path("log"), "-h", "sha256", self.path("prog"), target],
                             env={"STRIPBIN": fifo_strip})
        self.assertEqual((status, err), (71, "install: stripping %s: Inappropriate file type or format\n" % target))
        self.assertEqual(read(target), b"old\n")
        self.assertEqual(leftovers(self.dir), [])


class Inherited(FakeStripCase):
    def test_only_the_standard_descriptors_and_the_callers_sigchld(self):
        # The metadata log, the account files of -N and the temporary file
        # are all open while the strip program runs.
        os.mkdir(self.path("db"))
        write(self.path("db", "master.passwd"), b"bin:*:2:2::0:0::/:/bin/sh\n")
        write(self.path("db", "group"), b"bin:*:2:\n")
        write(self.path("prog"), b"binary\n")
        state = self.path("state")
        for mode in ("", "fail-copy"):  # while copying, and in place
            for disposition in (signal.SIG_DFL, signal.SIG_IGN):
                with self.subTest(mode=mode, sigchld=disposition):
                    if os.path.exists(state):
                        os.unlink(state)

                    def caller():
                        signal.signal(signal.SIGCHLD, disposition)

                    # A descriptor the caller left open, without close-on-exec:
                    # install inherits it, the strip program must not.
                    callers = os.open("/dev/null", os.O_RDONLY)
                    os.dup2(callers, 9)
                    os.close(callers)
                    try:
                        (status, _, err), _ = self.strip_run(
                            ["-N", self.path("db"), "-o", "bin", "-M", self.path("log"), "prog", "t"], mode=mode,
                            cwd=self.dir, env={"FAKE_STRIP_STATE": state}, preexec_fn=caller, pass_fds=(9,))
                    finally:
                        os.close(9)
                    self.assertEqual((status, err), (0, ""))
                    seen = "ignored" if disposition == signal.SIG_IGN else "default"
                    calls = 2 if mode else 1
                    # Descriptor 9 is the caller's, not one the installer opened.
                    self.assertEqual(read(state).decode().replace(" inheritable 9\n", " inheritable\n"),
                                     ("fds 0 1 2 sigchld=%s inheritable\n" % seen) * calls)


class RealStrip(ScratchCase):
    def test_elf_program(self):
        if shutil.which("strip") is None:
            self.skipTest("no strip program")
        source = os.path.join(TOOLS, "hello")
        self.assertIn(b".symtab", read(source))
        for name in ("hello", "-hello"):
            with self.subTest(source=name):
                shutil.copy(source, self.path(name))
                log = self.path("METALOG")
                status, _, err = run(["-s", "-M", log, "-h", "sha256", "--", name, self.path("t")],
                                     env={"STRIPBIN": None}, cwd=self.dir)
                self.assertEqual((status, err), (0, ""))
                installed = read(self.path("t"))
                self.assertNotIn(b".symtab", installed)
                self.assertLess(len(installed), len(read(source)))
                self.assertIn("sha256=%s" % hashlib.sha256(installed).hexdigest(), read(log).decode())
                self.assertEqual(subprocess.run([self.path("t")], capture_output=True,
                                                timeout=10).stdout, b"hello\n")
                os.unlink(log)
                self.assertEqual(leftovers(self.dir), [])

    def test_not_an_object(self):
        if shutil.which("strip") is None:
            self.skipTest("no strip program")
        write(self.path("text"), b"not an object\n")
        target = write(self.path("t"), b"old\n")
        status, _, err = run(["-s", self.path("text"), target], env={"STRIPBIN": None})
        self.assertEqual(status, 70)
        self.assertEqual(err[err.index("install: "):], "install: strip command strip failed on %s\n" % target)
        self.assertEqual(read(target), b"old\n")
        self.assertEqual(leftovers(self.dir), [])


if __name__ == "__main__":
    unittest.main()
