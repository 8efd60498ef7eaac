"""install -N: owner and group names resolved from another root's
master.passwd and group files instead of the running system's databases."""

import os
import unittest

from blackbox_support import Account, run, scratch_test, write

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


class alternate_databases(scratch_test):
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
        cases = [
            (missing, "%s/group" % missing),
            (half, "%s/master.passwd" % half),
        ]
        for dbdir, named in cases:
            with self.subTest(dbdir=dbdir):
                status, _, err = run(["-N", dbdir, "-o", "root", self.path("src"), self.path("t")])
                self.assertEqual(status, 71)
                self.assertEqual(err, "install: Can't open `%s': No such file or directory\n"
                                 "install: Unable to use user and group databases in `%s': "
                                 "No such file or directory\n" % (named, dbdir))
                self.assertFalse(os.path.exists(self.path("t")))


if __name__ == "__main__":
    unittest.main()
