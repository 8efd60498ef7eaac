"""make install, install-strip, uninstall and deb, run on this build tree
into a temporary stage: every file with its mode, the metadata log complete
and read back by bsdtar into root-owned entries although an unprivileged
account staged them, a step that fails failing make, the staged programs and
pages working, uninstall leaving the stage empty, and the Debian package read
back with dpkg-deb."""

import filecmp
import gzip
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ["SOURCE_DIR"]
BUILD_DIR = os.environ["BUILD_DIR"]
NOBODY = 65534
# What make install and make deb read from the tree besides the programs.
TREE_FILES = ("Makefile", "LICENSE", "install/install.1", "usr.sbin/daemon/daemon.8", "packaging/deb.sh",
              "packaging/named-page.sh")


def stager():
    """The argv prefix that runs make as an unprivileged account when the test
    is root, so that nothing in the stage can be owned by root by accident."""
    if os.geteuid() != 0:
        return []
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]


def reachable_by_stager(*paths):
    """True when the stager can read every path (a checkout under a mode-0700
    directory, as mktemp -d makes, is not reachable for other accounts)."""
    if os.geteuid() != 0:
        return True
    return subprocess.run(stager() + ["test", "-r", paths[0]] + sum((["-a", "-r", p] for p in paths[1:]), []),
                          capture_output=True).returncode == 0


class StageCase(unittest.TestCase):
    """A scratch directory that the stager can write, and make run in the
    tree (or in a copy the stager can read) on this build's programs."""

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="make-install-")
        self.addCleanup(shutil.rmtree, self.top)
        os.chmod(self.top, 0o755)
        self.source_dir, self.build_dir = SOURCE_DIR, BUILD_DIR
        if not reachable_by_stager(os.path.join(SOURCE_DIR, "Makefile"), os.path.join(BUILD_DIR, "bin/install")):
            self.copy_what_make_install_reads()

    def copy_what_make_install_reads(self):
        """The tree's files that make reads and the programs, copied where the
        stager can read them, laid out as in the tree."""
        self.source_dir = os.path.join(self.top, "tree")
        self.build_dir = os.path.join(self.source_dir, "build")
        for name in TREE_FILES:
            os.makedirs(os.path.dirname(os.path.join(self.source_dir, name)), exist_ok=True)
            shutil.copy(os.path.join(SOURCE_DIR, name), os.path.join(self.source_dir, name))
        os.makedirs(os.path.join(self.build_dir, "bin"))
        for name in ("install", "daemon"):
            shutil.copy(os.path.join(BUILD_DIR, "bin", name), os.path.join(self.build_dir, "bin", name))
        for root, dirs, files in os.walk(self.source_dir):
            os.chmod(root, 0o755)
            for name in files:
                os.chmod(os.path.join(root, name), 0o755 if os.path.basename(root) == "bin" else 0o644)

    def fresh_stage(self, name, log_in_stage=False):
        """A directory of its own for one case, writable by the stager; the
        stage in it is not made yet, and the log lies beside it or in it."""
        case = os.path.join(self.top, name)
        os.mkdir(case)
        if os.geteuid() == 0:
            os.chown(case, NOBODY, NOBODY)
        self.stage = os.path.join(case, "stage")
        self.metalog = os.path.join(self.stage if log_in_stage else case, "METALOG")
        return case

    def run_make(self, target, env=None, **variables):
        argv = stager() + ["make", "--no-print-directory", "-C", self.source_dir, target, f"BUILD={self.build_dir}",
                           f"DESTDIR={self.stage}"] + [f"{k}={v}" for k, v in variables.items()]
        return subprocess.run(argv, capture_output=True, text=True, timeout=120, env=env)

    def make(self, target, env=None, **variables):
        run = self.run_make(target, env, **variables)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        return run

    def staged(self):
        """Every path under the stage but the log, relative to it, with its
        type and mode."""
        found = {}
        for root, dirs, files in os.walk(self.stage):
            for name in dirs + files:
                path = os.path.join(root, name)
                if path == self.metalog:
                    continue
                st = os.lstat(path)
                found[os.path.relpath(path, self.stage)] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode))
        return found


class MakeInstall(StageCase):
    def test_install_and_uninstall(self):
        cases = [
            ("", "/usr", False),
            ("pkg-", "/usr", False),
            ("", "/opt/tools", False),
            # The README's recipe: the log in the stage, which make install makes.
            ("", "/usr", True),
        ]
        for n, (program_prefix, prefix, log_in_stage) in enumerate(cases):
            with self.subTest(PROGRAM_PREFIX=program_prefix, PREFIX=prefix, log_in_stage=log_in_stage):
                self.check_install(self.fresh_stage(f"case{n}", log_in_stage), program_prefix, prefix)

    def check_install(self, case, program_prefix, prefix):
        variables = {"PREFIX": prefix, "PROGRAM_PREFIX": program_prefix, "METALOG": self.metalog}
        run = self.make("install", **variables)
        self.assertEqual(run.stderr, "")
        p = prefix.lstrip("/")
        files = {
            f"{p}/bin/{program_prefix}install": (os.path.join(BUILD_DIR, "bin/install"), 0o755),
            f"{p}/sbin/{program_prefix}daemon": (os.path.join(BUILD_DIR, "bin/daemon"), 0o755),
            f"{p}/share/man/man1/{program_prefix}install.1": (os.path.join(SOURCE_DIR, "install/install.1"), 0o644),
            f"{p}/share/man/man8/{program_prefix}daemon.8": (os.path.join(SOURCE_DIR, "usr.sbin/daemon/daemon.8"),
                                                             0o644),
            f"{p}/share/doc/sysutils/LICENSE": (os.path.join(SOURCE_DIR, "LICENSE"), 0o644),
        }
        levels = p.split("/")
        dirs = ["/".join(levels[:i + 1]) for i in range(len(levels))]
        dirs += [f"{p}/bin", f"{p}/sbin", f"{p}/share", f"{p}/share/man", f"{p}/share/man/man1",
                 f"{p}/share/man/man8", f"{p}/share/doc", f"{p}/share/doc/sysutils"]

        expected = {d: (stat.S_IFDIR, 0o755) for d in dirs}
        expected.update({f: (stat.S_IFREG, mode) for f, (_, mode) in files.items()})
        self.assertEqual(self.staged(), expected)
        for path, (origin, _) in files.items():
            staged = os.path.join(self.stage, path)
            if program_prefix and "/man/" in path:
                with open(staged) as f:
                    check_named_page(self, f.read(), origin, program_prefix)
            else:
                self.assertTrue(filecmp.cmp(staged, origin, shallow=False), path)

        # The log names every object once, as root's, relative to the stage.
        with open(self.metalog) as log:
            lines = log.read().splitlines()
        logged = {}
        for line in lines:
            path, *fields = line.split(" ")
            logged[path] = dict(field.split("=", 1) for field in fields)
        self.assertEqual(sorted(logged), sorted("./" + name for name in expected))
        for path, fields in logged.items():
            kind, mode = expected[path[2:]]
            self.assertEqual(fields["type"], "dir" if kind == stat.S_IFDIR else "file", path)
            self.assertEqual((fields["uname"], fields["gname"], fields["mode"]), ("root", "root", f"0{mode:o}"))

        # The archive built from the log without root has root-owned entries.
        archive = os.path.join(case, "pkg.tar")
        subprocess.run(stager() + ["bsdtar", "-cf", archive, "@" + self.metalog], cwd=self.stage, check=True,
                       timeout=60)
        listing = subprocess.run(["bsdtar", "-tvf", archive], capture_output=True, text=True, check=True,
                                 timeout=60).stdout.splitlines()
        self.assertEqual(len(listing), len(expected), listing)
        for entry in listing:
            perms, _, owner, group = entry.split()[:4]
            name = entry.split()[-1].strip("/").removeprefix("./")
            self.assertEqual((owner, group), ("root", "root"), entry)
            self.assertEqual(perms, stat.filemode(expected[name][0] | expected[name][1]), entry)
        if stager():
            for path in expected:
                self.assertEqual(os.lstat(os.path.join(self.stage, path)).st_uid, NOBODY, path)

        # The staged programs run and the staged pages render cleanly.
        run = subprocess.run([os.path.join(self.stage, p, "bin", program_prefix + "install")], capture_output=True,
                             text=True, timeout=30)
        self.assertEqual(run.returncode, 64)
        self.assertTrue(run.stderr.startswith("usage: install "), run.stderr)
        run = subprocess.run([os.path.join(self.stage, p, "sbin", program_prefix + "daemon"), "-h"],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 0)
        self.assertTrue(run.stderr.startswith("usage: daemon "), run.stderr)
        for page in (name for name in files if "/man/" in name):
            with self.subTest(page=page):
                run = subprocess.run(["man", "--warnings", "-l", os.path.join(self.stage, page)], capture_output=True,
                                     text=True, timeout=60, env=dict(os.environ, MANWIDTH="80", MANPAGER="cat",
                                                                     LC_ALL="C.UTF-8"))
                self.assertEqual(run.stderr, "")
                self.assertEqual(run.returncode, 0)
                self.assertIn("EXIT STATUS", run.stdout)

        self.make("uninstall", PREFIX=prefix, PROGRAM_PREFIX=program_prefix)
        left = ["METALOG"] if os.path.dirname(self.metalog) == self.stage else []
        self.assertEqual(os.listdir(self.stage), left)

    def test_a_failing_step_fails_make(self):
        """A log that cannot be written, or a stage that cannot be made, ends
        make install with a failure and install's own message."""
        case = self.fresh_stage("failing")
        closed = os.path.join(case, "closed")  # no account but its owner may write here
        os.mkdir(closed, 0o555)
        cases = [
            ("log in a directory closed to the stager", os.path.join(case, "stage"), os.path.join(closed, "METALOG"),
             f"install: open {closed}/METALOG: Permission denied"),
            ("log that is a directory", os.path.join(case, "stage"), case, f"install: open {case}: Is a directory"),
            ("stage that cannot be made", os.path.join(closed, "stage"), "",
             f"mkdir: cannot create directory '{closed}/stage': Permission denied"),
        ]
        for what, stage, metalog, message in cases:
            with self.subTest(what):
                self.stage = stage
                run = self.run_make("install", env=dict(os.environ, LC_ALL="C"), PREFIX="/usr", METALOG=metalog)
                self.assertNotEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertIn(message + "\n", run.stderr)
                shutil.rmtree(os.path.join(case, "stage"), ignore_errors=True)

    def test_install_strip(self):
        """install-strip stages stripped programs and logs their stripped
        size; with DONTSTRIP the programs stay as built and make succeeds."""
        for dontstrip in (False, True):
            with self.subTest(DONTSTRIP=dontstrip):
                case = self.fresh_stage(f"strip{int(dontstrip)}")
                env = {k: v for k, v in os.environ.items() if k != "DONTSTRIP"}
                if dontstrip:
                    env["DONTSTRIP"] = "1"
                run = self.make("install-strip", env=env, PREFIX="/usr", METALOG=self.metalog)
                if dontstrip:
                    self.assertIn("install: DONTSTRIP set - will not strip installed binaries\n", run.stderr)
                with open(self.metalog) as log:
                    sizes = dict(re.findall(r"^\./(\S+) type=file .* size=(\d+)", log.read(), re.M))
                for staged, built in (("usr/bin/install", "install"), ("usr/sbin/daemon", "daemon")):
                    path = os.path.join(self.stage, staged)
                    self.assertEqual(has_symbols(path), dontstrip, staged)
                    self.assertEqual(filecmp.cmp(path, os.path.join(BUILD_DIR, "bin", built), shallow=False),
                                     dontstrip, staged)
                    self.assertEqual(int(sizes[staged]), os.path.getsize(path), staged)
                run = subprocess.run([os.path.join(self.stage, "usr/bin/install")], capture_output=True, text=True,
                                     timeout=30)
                self.assertEqual(run.returncode, 64, run.stderr)


def page_sections(text):
    """{section name: [line]} of a page rendered for a terminal."""
    run = subprocess.run(["mandoc", "-Tascii", "-O", "width=1000"], input=text, capture_output=True, text=True,
                         check=True, timeout=30)
    sections, name = {}, None
    for line in re.sub(r".\x08", "", run.stdout).split("\n"):
        if re.match(r"^[A-Z][A-Z ]+$", line):
            name = line
            sections[name] = []
        elif name and line.strip():
            sections[name].append(line.strip())
    return sections


def commands(lines, name):
    """The lines that run the program: its name first, after a prompt."""
    return [line for line in lines if line.removeprefix("$ ").split(" ")[0] == name]


def check_named_page(test, text, source, program_prefix):
    """A page installed under a program prefix names the installed program
    in NAME, in every form of SYNOPSIS and in every command of EXAMPLES, so
    that an example copied from it runs this program, and differs from the
    source nowhere else."""
    with open(source) as f:
        original = f.read()
    name = os.path.basename(source).split(".")[0]
    installed = program_prefix + name
    lines, source_lines = text.split("\n"), original.split("\n")
    test.assertEqual(len(lines), len(source_lines))
    for line, source_line in zip(lines, source_lines):
        if line != source_line:
            test.assertEqual(line.replace(installed, name).replace(installed.upper(), name.upper()), source_line)
    page, unnamed = page_sections(text), page_sections(original)
    test.assertTrue(page["NAME"][0].startswith(installed + " - "), page["NAME"])
    for section in ("SYNOPSIS", "EXAMPLES"):
        with test.subTest(page=installed, section=section):
            test.assertEqual(commands(page[section], name), [])
            test.assertTrue(commands(unnamed[section], name))
            test.assertEqual(commands(page[section], installed),
                             [line.replace(name, installed, 1) for line in commands(unnamed[section], name)])


def has_symbols(path):
    """True when the ELF file still has a symbol table or debugging sections."""
    sections = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True, check=True,
                              timeout=30).stdout
    return bool(re.search(r"\s\.(symtab|debug_\w+)\s", sections))


def package_files(package):
    """The paths that an installed Debian package ships, or None when it is
    not installed."""
    run = subprocess.run(["dpkg-query", "-L", package], capture_output=True, text=True, timeout=60)
    return set(run.stdout.split("\n")) - {""} if run.returncode == 0 else None


def owning_package(library):
    """The Debian package that ships a shared library, found by its path as
    the loader resolved it, its real path, or the same under /usr or without
    it (a merged /usr names a file by either)."""
    real = os.path.realpath(library)
    candidates = [library, real]
    for path in (library, real):
        candidates.append(path[4:] if path.startswith("/usr/") else "/usr" + path)
    for path in candidates:
        run = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True, timeout=60)
        if run.returncode == 0:
            return run.stdout.split(":")[0]
    raise AssertionError(f"no package ships {library}")


def linked_packages(binary):
    """The packages of the shared libraries that the binary names itself
    (DT_NEEDED), as the loader finds them."""
    dynamic = subprocess.run(["readelf", "-d", "-W", binary], capture_output=True, text=True, check=True,
                             timeout=30).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)
    # ldd's lines: "libbsd.so.0 => /lib/.../libbsd.so.0 (0x...)", and the
    # loader by its path alone: "/lib64/ld-linux-x86-64.so.2 (0x...)".
    listing = subprocess.run(["ldd", binary], capture_output=True, text=True, check=True, timeout=30).stdout
    resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", listing, re.M))
    resolved.update((os.path.basename(path), path) for path in re.findall(r"^\s*(/\S+) \(0x", listing, re.M))
    return {owning_package(resolved[name]) for name in needed}


def control_paragraph(text):
    """The fields of one paragraph of a Debian control-style file; a field's
    continuation lines join its value, " ." standing for an empty line."""
    fields, name = {}, None
    for line in text.split("\n"):
        if line.startswith(" "):
            fields[name] += "\n" + ("" if line == " ." else line[1:])
        else:
            name, value = line.split(":", 1)
            fields[name] = value.strip()
    return fields


DEB_PACKAGE = "sysutils"
DEB_PREFIX = "sysutils-"


class MakeDeb(StageCase):
    """make deb, built by an unprivileged account when the test is root, read
    back with dpkg-deb and never installed on this machine."""

    def setUp(self):
        super().setUp()
        case = self.fresh_stage("deb")
        self.deb_dir = os.path.join(case, "deb")
        env = {k: v for k, v in os.environ.items() if k != "DONTSTRIP"}
        self.make("deb", env=env, DEB_DIR=self.deb_dir)
        debs = [name for name in os.listdir(self.deb_dir) if name.endswith(".deb")]
        self.assertEqual(len(debs), 1, debs)
        self.deb = os.path.join(self.deb_dir, debs[0])
        self.unpacked = os.path.join(case, "unpacked")
        subprocess.run(["dpkg-deb", "-x", self.deb, self.unpacked], check=True, timeout=60)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "--field", self.deb, name], capture_output=True, text=True, check=True,
                              timeout=60).stdout.rstrip("\n")

    def contents(self):
        """(mode text, owner, path) of every entry, paths without the leading '.'."""
        listing = subprocess.run(["dpkg-deb", "--contents", self.deb], capture_output=True, text=True, check=True,
                                 timeout=60).stdout.splitlines()
        entries = []
        for line in listing:
            perms, owner, _size, _date, _time, path = line.split(None, 5)
            entries.append((perms, owner, path.removeprefix(".").rstrip("/") or "/"))
        return entries

    def test_control_fields(self):
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True,
                              timeout=30).stdout.strip()
        version = self.field("Version")
        self.assertRegex(version, r"^[0-9][A-Za-z0-9.+~]*$")
        self.assertEqual(os.path.basename(self.deb), f"{DEB_PACKAGE}_{version}_{arch}.deb")
        self.assertEqual(self.field("Package"), DEB_PACKAGE)
        self.assertEqual(self.field("Architecture"), arch)
        for name in ("Maintainer", "Description", "Section", "Priority", "Installed-Size"):
            self.assertTrue(self.field(name), name)
        depends = {re.sub(r"[ (:].*", "", alternative.strip()) for alternative in self.field("Depends").split(",")}
        linked = set()
        for program in ("usr/bin/" + DEB_PREFIX + "install", "usr/sbin/" + DEB_PREFIX + "daemon"):
            linked |= linked_packages(os.path.join(self.unpacked, program))
        self.assertTrue(linked)
        self.assertEqual(depends, linked)

    def test_files_names_modes_and_owners(self):
        files = {
            f"/usr/bin/{DEB_PREFIX}install": "-rwxr-xr-x",
            f"/usr/sbin/{DEB_PREFIX}daemon": "-rwxr-xr-x",
            f"/usr/share/man/man1/{DEB_PREFIX}install.1.gz": "-rw-r--r--",
            f"/usr/share/man/man8/{DEB_PREFIX}daemon.8.gz": "-rw-r--r--",
            f"/usr/share/doc/{DEB_PACKAGE}/copyright": "-rw-r--r--",
            f"/usr/share/doc/{DEB_PACKAGE}/changelog.gz": "-rw-r--r--",
        }
        entries = self.contents()
        self.assertEqual({path: perms for perms, _, path in entries if not perms.startswith("d")}, files)
        for perms, owner, path in entries:
            self.assertEqual(owner, "root/root", path)
            if perms.startswith("d"):
                self.assertEqual(perms, "drwxr-xr-x", path)
        for program, argv, status in ((f"/usr/bin/{DEB_PREFIX}install", [], 64),
                                      (f"/usr/sbin/{DEB_PREFIX}daemon", ["-h"], 0)):
            self.assertFalse(has_symbols(self.unpacked + program), program)
            run = subprocess.run([self.unpacked + program] + argv, capture_output=True, text=True, timeout=30)
            self.assertEqual(run.returncode, status, run.stderr)
            self.assertTrue(run.stderr.startswith("usage: "), run.stderr)

    def test_pages_compressed_as_policy_asks(self):
        """gzip -9n: the page whole (naming the program by its installed
        name), no file name and no time in the header, the best compression's
        flag."""
        for page, source in ((f"usr/share/man/man1/{DEB_PREFIX}install.1.gz", "install/install.1"),
                             (f"usr/share/man/man8/{DEB_PREFIX}daemon.8.gz", "usr.sbin/daemon/daemon.8"),
                             (f"usr/share/doc/{DEB_PACKAGE}/changelog.gz", None)):
            with self.subTest(page=page):
                with open(os.path.join(self.unpacked, page), "rb") as f:
                    data = f.read()
                self.assertEqual(data[:3], b"\x1f\x8b\x08")
                self.assertEqual(data[3] & 0x08, 0, "file name stored")
                self.assertEqual(data[4:8], b"\0\0\0\0", "time stored")
                self.assertEqual(data[8], 2, "not compressed with -9")
                text = gzip.decompress(data)
                if source:
                    check_named_page(self, text.decode(), os.path.join(SOURCE_DIR, source), DEB_PREFIX)
                else:
                    self.assertRegex(text.decode(), rf"^{DEB_PACKAGE} \(.+\) unstable; urgency=medium\n")

    def test_copyright_is_the_licence_in_debian_form(self):
        """The copyright file is machine-readable: its header names the
        format, and one paragraph gives every file the tree's copyright line
        and the Expat licence with the text of LICENSE."""
        with open(os.path.join(self.unpacked, f"usr/share/doc/{DEB_PACKAGE}/copyright")) as f:
            paragraphs = [control_paragraph(text) for text in f.read().strip("\n").split("\n\n")]
        self.assertEqual(paragraphs[0]["Format"], "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        with open(os.path.join(SOURCE_DIR, "LICENSE")) as f:
            copyright_line, blank, *text = f.read().rstrip("\n").split("\n")
        self.assertEqual(blank, "")
        self.assertEqual(paragraphs[1:], [{
            "Files": "*",
            "Copyright": copyright_line.removeprefix("Copyright (c) "),
            "License": "\n".join(["Expat"] + text),
        }])

    def test_no_path_of_coreutils_or_daemon(self):
        """The package ships no file that coreutils or Debian's daemon
        package ships, programs and pages alike, so dpkg installs it beside
        them; directories such as /usr/bin are shared by every package."""
        shipped = {path for perms, _, path in self.contents() if not perms.startswith("d")}
        for package in ("coreutils", "daemon"):
            with self.subTest(package=package):
                theirs = package_files(package)
                if theirs is None:
                    self.skipTest(f"{package} is not installed here: its file list cannot be read")
                self.assertTrue(theirs)
                # a merged /usr ships /bin/x as /usr/bin/x
                theirs |= {"/usr" + path for path in theirs if not path.startswith("/usr/")}
                self.assertEqual(shipped & theirs, set())

    def test_installs_and_purges_in_a_scratch_root(self):
        """dpkg accepts the package and removes it without a trace, in a
        root of the test's own with a database of its own (the libraries it
        depends on are not in that database, so dependencies are waived)."""
        if os.geteuid() != 0:
            self.skipTest("dpkg gives the files to root: the scratch install needs root")
        root = os.path.join(self.top, "root")
        admin = os.path.join(root, "var/lib/dpkg")
        for d in ("updates", "info", "triggers"):
            os.makedirs(os.path.join(admin, d))
        open(os.path.join(admin, "status"), "w").close()
        dpkg = ["dpkg", f"--root={root}", f"--admindir={admin}", "--log=/dev/null"]
        subprocess.run(dpkg + ["--force-depends", "-i", self.deb], capture_output=True, check=True, timeout=120)
        status = subprocess.run(["dpkg-query", f"--admindir={admin}", "-W", "-f=${Status}", DEB_PACKAGE],
                                capture_output=True, text=True, check=True, timeout=60).stdout
        self.assertEqual(status, "install ok installed")
        self.assertTrue(os.path.isfile(os.path.join(root, f"usr/sbin/{DEB_PREFIX}daemon")))
        subprocess.run(dpkg + ["-P", DEB_PACKAGE], capture_output=True, check=True, timeout=120)
        left = []
        for top, dirs, files in os.walk(root):
            if top.startswith(admin):
                continue
            left += [os.path.relpath(os.path.join(top, name), root) for name in dirs + files]
        self.assertEqual(sorted(left), ["var", "var/lib", "var/lib/dpkg"])


if __name__ == "__main__":
    unittest.main()
