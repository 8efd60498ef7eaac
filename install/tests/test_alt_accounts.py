"""install -N: owner and group names resolved from another root's
master.passwd (or, where it has none, passwd) and group files instead of the
running system's databases."""

import os
import unittest

from blackbox_support import Account, run, ScratchCase, write

# A name that the test creates as a real account of the running system (so
# the system's databases know it with another id than the files below).
ACCOUNT = "insttest9"

GROUP_FILE = b"""# another root's groups
wheel:*:0:root
staff:*:abc:
staff:*:4020:a,b
%(account)s:*:4031:
big:*:4294967295:
""" % {b"account": ACCOUNT.encode()}

PASSWORD_FILE = b"""# another root's users
root:*:0:0::0:0:Charlie &:/root:/bin/sh
short:*:4011:4011:short:/home/short:/bin/sh
short:*:4012:4012::0:0:Seven fields above are ignored:/home/short:/bin/sh
%(account)s:*:4013:4013::0:0:Test:/home/t:/bin/sh:eleventh
""" % {b"account": ACCOUNT.encode()}


class AlternateDatabases(ScratchCase):
    def setUp(self):
        super().setUp()
        self.db = self.path("etc")
        os.mkdir(self.db)
        write(os.path.join(self.db, "group"), GROUP_FILE)
        write(os.path.join(self.db, "master.passwd"), PASSWORD_FILE)
        write(self.path("src"))

    def installed_ids(self, args):
        target = self.path("t")
        if os.path.exists(target):
            os.unlink(target)
        status, out, err = run(args + [self.path("src"), target])
        self.assertEqual((status, out, err), (0, "", ""))
        st = os.stat(target)
        return st.st_uid, st.st_gid

    def test_names_come_from_the_files(self):
        if os.geteuid() != 0:
            self.skipTest("chown to other ids needs root")
        unchanged = (os.getuid(), os.getgid())
        cases = [
            (["-o", "short", "-g", "staff"], (4012, 4020)),
            (["-o", "root", "-g", "wheel"], (0, 0)),
            (["-o", "4444", "-g", "4445"], (4444, 4445)),  # no such names: read as numbers
            (["-g", "big"], unchanged),  # 4294967295 is read, and means: leave the group
        ]
        for args, ids in cases:
            with self.subTest(args=args):
                self.assertEqual(self.installed_ids(["-N", self.db] + args), ids)

    def test_the_system_is_not_consulted(self):
        # bin exists on the system but not in the files.
        status, _, err = run(["-N", self.db, "-o", "bin", self.path("src"), self.path("t")])
        self.assertEqual((status, err), (1, "install: unknown user bin\n"))
        status, _, err = run(["-N", self.db, "-g", "bin", self.path("src"), self.path("t")])
        self.assertEqual((status, err), (1, "install: unknown group bin\n"))

    def test_a_real_account_resolves_from_the_files(self):
        Account(self, ACCOUNT, uid=4990, own_group=False)
        self.assertEqual(self.installed_ids(["-o", ACCOUNT])[0], 4990)
        self.assertEqual(self.installed_ids(["-N", self.db, "-o", ACCOUNT])[0], 4013)

    def test_second_option_wins(self):
        if os.geteuid() != 0:
            self.skipTest("chown to other ids needs root")
        other = self.path("other")
        os.mkdir(other)
        write(os.path.join(other, "group"), b"staff:*:5020:\n")
        write(os.path.join(other, "master.passwd"), b"short:*:5012:5012::0:0:::\n")
        ids = self.installed_ids(["-N", self.db, "-N", other, "-o", "short", "-g", "staff"])
        self.assertEqual(ids, (5012, 5020))

    def test_directories_and_the_log(self):
        if os.geteuid() != 0:
            self.skipTest("chown to other ids needs root")
        log = self.path("METALOG")
        status, _, err = run(["-d", "-N", self.db, "-o", "short", "-g", "staff", "-M", log,
                              "-D", self.dir, self.path("newdir")])
        self.assertEqual((status, err), (0, ""))
        st = os.stat(self.path("newdir"))
        self.assertEqual((st.st_uid, st.st_gid), (4012, 4020))
        with open(log) as f:
            self.assertEqual(f.read(), "./newdir type=dir uname=short gname=staff mode=0755\n")

    def test_missing_files(self):
        missing = self.path("none")
        half = self.path("half")
        os.mkdir(half)
        write(os.path.join(half, "group"), GROUP_FILE)
        # Without master.passwd the password file looked for is passwd.
        cases = [
            (missing, "%s/group" % missing),
            (half, "%s/passwd" % half),
        ]
        for dbdir, named in cases:
            with self.subTest(dbdir=dbdir):
                status, _, err = run(["-N", dbdir, "-o", "root", self.path("src"), self.path("t")])
                self.assertEqual(status, 71)
                self.assertEqual(err, "install: Can't open `%s': No such file or directory\n"
                                 "install: Unable to use user and group databases in `%s': "
                                 "No such file or directory\n" % (named, dbdir))
                self.assertFalse(os.path.exists(self.path("t")))


# A Debian-like image root: etc/passwd in its seven-field form and etc/group,
# no master.passwd.  The accounts have ids that the running system does not
# give them, so the owner on disk shows which files were read.
IMAGE_PASSWD = b"""root:x:0:0:root:/root:/bin/bash
daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin
_apt:x:42:65534::/nonexistent:/usr/sbin/nologin
builder:x:4100:4101:Image Builder,,,:/home/builder:/bin/bash
nobody:x:4199:4198:nobody:/nonexistent:/usr/sbin/nologin
"""

IMAGE_GROUP = b"""root:x:0:
daemon:x:1:
staff:x:4150:builder
builder:x:4101:
nogroup:x:4198:
"""


class LinuxImageRoot(ScratchCase):
    def setUp(self):
        super().setUp()
        self.etc = self.path("root/etc")
        os.makedirs(self.etc)
        write(os.path.join(self.etc, "passwd"), IMAGE_PASSWD)
        write(os.path.join(self.etc, "group"), IMAGE_GROUP)
        write(self.path("f"))

    def test_owner_and_group_from_passwd(self):
        if os.geteuid() != 0:
            self.skipTest("chown to other ids needs root")
        cases = [
            (["-o", "builder"], (4100, None)),
            (["-o", "builder", "-g", "staff"], (4100, 4150)),
            (["-o", "nobody", "-g", "nogroup"], (4199, 4198)),  # not the running system's nobody
            (["-o", "root", "-g", "root"], (0, 0)),
        ]
        for args, (uid, gid) in cases:
            with self.subTest(args=args):
                target = self.path("g")
                if os.path.exists(target):
                    os.unlink(target)
                status, out, err = run(["-N", self.etc] + args + [self.path("f"), target])
                self.assertEqual((status, out, err), (0, "", ""))
                st = os.stat(target)
                self.assertEqual(st.st_uid, uid)
                self.assertEqual(st.st_gid, os.getgid() if gid is None else gid)

    def test_names_missing_from_passwd_are_unknown(self):
        status, _, err = run(["-N", self.etc, "-o", "bin", self.path("f"), self.path("g")])
        self.assertEqual((status, err), (1, "install: unknown user bin\n"))
        self.assertFalse(os.path.exists(self.path("g")))

    def test_master_passwd_wins_where_it_exists(self):
        if os.geteuid() != 0:
            self.skipTest("chown to other ids needs root")
        write(os.path.join(self.etc, "master.passwd"), b"builder:*:4300:4300::0:0:::\n")
        status, _, err = run(["-N", self.etc, "-o", "builder", self.path("f"), self.path("g")])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(os.stat(self.path("g")).st_uid, 4300)

    def long_root(self, length):
        """A copy of etc whose path has length characters, made through
        descriptors (the paths of its files may be longer than Linux takes),
        with a master.passwd that gives builder another id."""
        path = self.path("long")
        self._remove(path)  # an earlier case's
        os.mkdir(path)
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        while len(path) < length:
            left = length - len(path) - 1  # after the next "/"
            step = min(200, left)
            if left - step == 1:
                step -= 1  # no room for "/" and a name after it
            name = "d" * step
            os.mkdir(name, dir_fd=fd)
            inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
            path = os.path.join(path, name)
        self.assertEqual(len(path), length)
        for name, data in (("passwd", IMAGE_PASSWD), ("group", IMAGE_GROUP),
                           ("master.passwd", b"builder:*:4300:4300::0:0:::\n")):
            file_fd = os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
            os.write(file_fd, data)
            os.close(file_fd)
        os.close(fd)
        return path

    def test_files_whose_paths_do_not_fit_are_refused(self):
        # Cut to fit, dbdir/master.passwd would be looked for as
        # dbdir/master, missed, and passwd read in its place; a cut group
        # file would be another file too.  Neither is cut: the run says so.
        limit = os.pathconf("/", "PC_PATH_MAX") - 1
        cases = [  # (length of dbdir, the file that does not fit)
            (limit - len("/master"), "master.passwd"),
            (limit - len("/grou"), "group"),
        ]
        for length, named in cases:
            with self.subTest(file=named):
                dbdir = self.long_root(length)
                status, _, err = run(["-N", dbdir, "-o", "builder", self.path("f"), self.path("g")])
                self.assertEqual((status, err), (71, "install: %s/%s: File name too long\n"
                                                     "install: Unable to use user and group databases in `%s': "
                                                     "File name too long\n" % (dbdir, named, dbdir)))
                self.assertFalse(os.path.exists(self.path("g")))


if __name__ == "__main__":
    unittest.main()
