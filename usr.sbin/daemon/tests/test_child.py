#!/usr/bin/env python3
"""What the command starts with: the caller's signal mask and SIGPIPE,
SIGXFSZ and SIGCHLD dispositions, SIGHUP and SIGTERM at their defaults, no OOM
protection of the supervisor's (where the machine grants one), the caller's
environment in every child, and under -u the account's ids, groups and
environment."""

import os
import signal
import subprocess

import support
from support import Account, DaemonCase, pid_then_sleep, proc_status, read_text, signal_bits

HUP, TERM, PIPE, USR2 = signal.SIGHUP, signal.SIGTERM, signal.SIGPIPE, signal.SIGUSR2
CHLD, XFSZ = signal.SIGCHLD, signal.SIGXFSZ


def caller_setup(blocked=(), ignored=(), oom_score=None):
    def setup():
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
        for signo in (HUP, TERM, PIPE, XFSZ, CHLD):
            signal.signal(signo, signal.SIG_IGN if signo in ignored else signal.SIG_DFL)
        if oom_score is not None:  # raising needs no privilege; lowering might
            with open("/proc/self/oom_score_adj", "w") as f:
                f.write(str(oom_score))
    return setup


def oom_protection_permitted():
    """Whether a process here may lower its OOM score (CAP_SYS_RESOURCE)."""
    probe = subprocess.run(["/bin/sh", "-c", "echo -1000 > /proc/self/oom_score_adj"],
                           capture_output=True, timeout=support.WAIT_SECONDS)
    return probe.returncode == 0


OWN_SCORE = int(read_text("/proc/self/oom_score_adj"))
RAISED_SCORE = min(OWN_SCORE + 300, 1000)
# (blocked by the caller, ignored by the caller,
#  what the command must find blocked, what it must find ignored)
CALLERS = [
    (set(), set(), set(), set()),
    ({USR2}, set(), {USR2}, set()),
    # nohup-like: HUP ignored; HUP and TERM still start at their defaults,
    # the caller's SIGPIPE disposition is given back.
    ({USR2, HUP}, {HUP, TERM, PIPE}, {USR2, HUP}, {PIPE}),
    # SIGCHLD ignored by the caller: the supervisor must still see its child
    # end (an ignored SIGCHLD is never raised, the child is never reported);
    # the command gets the caller's disposition back.
    (set(), {CHLD}, set(), {CHLD}),
    # The supervisor ignores SIGXFSZ for itself; the command gets the
    # caller's disposition back, either way.
    (set(), {XFSZ}, set(), {XFSZ}),
]


class Signals(DaemonCase):
    def check_command(self, pid, blocked, ignored, seen=(HUP, TERM, PIPE, XFSZ, CHLD)):
        status = proc_status(pid)
        self.assertEqual(signal_bits(status["SigBlk"]), set(blocked))
        self.assertEqual(signal_bits(status["SigIgn"]) & set(seen), set(ignored) & set(seen))

    def test_detached_command(self):
        for blocked, ignored, want_blocked, want_ignored in CALLERS:
            with self.subTest(blocked=blocked, ignored=ignored):
                pid_file = self.path("pid")
                self.detach(pid_then_sleep(pid_file), restore_signals=False,
                            preexec_fn=caller_setup(blocked, ignored))
                pid = self.pid_of_command(pid_file, "sleep")
                # The shell that writes the pid sets SIGCHLD to its default.
                self.check_command(pid, want_blocked, want_ignored, seen=(HUP, TERM, PIPE, XFSZ))
                self.end_processes()
                os.unlink(pid_file)

    def test_supervised_child(self):
        for blocked, ignored, want_blocked, want_ignored in CALLERS:
            with self.subTest(blocked=blocked, ignored=ignored):
                self.end_processes()  # also after a failed case
                child_pidfile = self.path("child.pid")
                self.detach(["-p", child_pidfile, "sleep", "30"], restore_signals=False,
                            preexec_fn=caller_setup(blocked, ignored))
                child = self.pid_of_command(child_pidfile, "sleep")
                supervisor = self.own(int(proc_status(child)["PPid"]))
                self.check_command(child, want_blocked, want_ignored)
                # The supervisor keeps HUP and TERM ignored and only sees
                # them through its queue.
                status = proc_status(supervisor)
                self.assertLessEqual({HUP, TERM, PIPE, XFSZ}, signal_bits(status["SigIgn"]))
                self.assertLessEqual({HUP, TERM, signal.SIGCHLD}, signal_bits(status["SigBlk"]))
                os.kill(supervisor, TERM)
                self.assert_exit_status(self.reap(supervisor), 1)
                self.assertFalse(os.path.exists(child_pidfile))
                self.end_processes()


class OomProtection(DaemonCase):
    def test_command_does_not_inherit_the_supervisors_protection(self):
        if not oom_protection_permitted():
            self.skipTest("this machine refuses to lower an OOM score (no CAP_SYS_RESOURCE): "
                          "the supervisor gets no protection that the command could inherit")
        # (the caller's score, with supervision): without supervision the
        # detached process asks for nothing and is the command.
        cases = [(OWN_SCORE, True), (RAISED_SCORE, True), (RAISED_SCORE, False)]
        for score, supervised in cases:
            with self.subTest(score=score, supervised=supervised):
                self.end_processes()  # also after a failed case
                pid_file = self.path("pid")
                if os.path.exists(pid_file):
                    os.unlink(pid_file)
                args = (["-p", pid_file, "sleep", "30"] if supervised else pid_then_sleep(pid_file))
                self.detach(args, preexec_fn=caller_setup(oom_score=score))
                command = self.pid_of_command(pid_file, "sleep")
                self.assertEqual(int(read_text("/proc/%d/oom_score_adj" % command)), score)
                if supervised:
                    supervisor = self.own(int(proc_status(command)["PPid"]))
                    self.assertEqual(int(read_text("/proc/%d/oom_score_adj" % supervisor)), -1000)


class Environment(DaemonCase):
    def test_every_child_gets_the_callers_environment(self):
        # The supervisor's title is written over the argument area, which the
        # environment's strings follow: a child started after the first
        # title, a restarted one, must still find the caller's environment.
        out = self.path("out")
        env = dict(os.environ, MARKER="the caller's value")
        self.detach(["-R", "1", "-P", self.path("s.pid"), "-o", out, "sh", "-c", 'echo "MARKER=$MARKER"; exit 1'],
                    env=env)
        supervisor = self.pid_from_file(self.path("s.pid"))
        lines = support.wait_until(lambda: (read_text(out) or "").count("\n") >= 3 and read_text(out),
                                   what="three runs of the command")
        self.assertEqual(lines.splitlines()[:3], ["MARKER=the caller's value"] * 3)
        os.kill(supervisor, signal.SIGTERM)
        self.assert_exit_status(self.reap(supervisor), 1)


class OutputMask(DaemonCase):
    def test_mask_chooses_what_goes_into_the_pipe(self):
        # What the pipe does not take stays on the supervisor's (here the
        # caller's) standard output or error.
        cases = [
            # (mask, output file, caller's stdout, caller's stderr)
            ("3", "out\nerr\n", "", ""),
            ("1", "out\n", "", "err\n"),
            ("2", "err\n", "out\n", ""),
            ("0", "", "out\n", "err\n"),
        ]
        for mask, to_file, to_stdout, to_stderr in cases:
            with self.subTest(mask=mask):
                out = self.path("out-" + mask)
                with open(self.path("stdout"), "w") as stdout:
                    self.detach(["-m", mask, "-o", out, "/bin/sh", "-c", "echo out; echo err >&2"], stdout=stdout)
                supervisor, status = self.reap_any()
                self.assert_exit_status(status, 1)
                self.assertEqual(read_text(out), to_file)
                self.assertEqual(read_text(self.path("stdout")), to_stdout)
                self.assertEqual(read_text(self.path("stderr")), to_stderr)


class UserSwitch(DaemonCase):
    def account_name(self, tag):
        return "dmn%s%d" % (tag, os.getpid() % 100000)

    def test_command_runs_as_the_account(self):
        support.require_root(self)
        os.chmod(self.dir, 0o777)
        cases = [("/bin/bash", "/bin/bash"), ("", "/bin/sh")]
        for shell, want_shell in cases:
            with self.subTest(shell=shell):
                name = self.account_name("u" if shell else "e")
                extra_group = name + "g"
                account = Account(self, name, shell=shell, groups=[extra_group])
                extra_gid = int(subprocess.run(["getent", "group", extra_group], capture_output=True,
                                               text=True, check=True).stdout.split(":")[2])
                pid_file = self.path("pid-" + name)
                env = dict(os.environ, USER="wrong", LOGNAME="wrong", HOME="/wrong", SHELL="/wrong")
                self.detach(["-u", name] + pid_then_sleep(pid_file), env=env)
                pid = self.pid_of_command(pid_file, "sleep")
                status = proc_status(pid)
                uid, gid = account.entry.pw_uid, account.entry.pw_gid
                # Real, effective, saved and file-system ids: nothing to go back to.
                self.assertEqual(status["Uid"].split(), [str(uid)] * 4)
                self.assertEqual(status["Gid"].split(), [str(gid)] * 4)
                self.assertEqual(set(map(int, status["Groups"].split())), {gid, extra_gid})
                environ = dict(entry.split("=", 1) for entry in
                               read_text("/proc/%d/environ" % pid).split("\0") if "=" in entry)
                self.assertEqual((environ["USER"], environ["LOGNAME"], environ["HOME"], environ["SHELL"]),
                                 (name, name, account.entry.pw_dir, want_shell))
                self.end_processes()

    def test_unprivileged_caller_cannot_switch(self):
        support.require_root(self)
        account = Account(self, self.account_name("n"))

        def become_account():
            os.setgid(account.entry.pw_gid)
            os.setuid(account.entry.pw_uid)

        # The command never ran: the caller reports the failure, with the
        # system's reason.
        result = self.run_daemon(["-u", "root", "true"], preexec_fn=become_account, cwd="/")
        self.assertEqual((result.returncode, result.stderr),
                         (1, "daemon: failed to set user environment: Operation not permitted\n"))

    def test_only_the_child_switches(self):
        support.require_root(self)
        name = self.account_name("s")
        account = Account(self, name)
        child_pidfile = self.path("child.pid")
        self.detach(["-u", name, "-p", child_pidfile, "sleep", "30"])
        child = self.pid_of_command(child_pidfile, "sleep")
        supervisor = self.own(int(proc_status(child)["PPid"]))
        self.assertEqual(proc_status(child)["Uid"].split()[0], str(account.entry.pw_uid))
        self.assertEqual(proc_status(supervisor)["Uid"].split()[0], "0")
        os.kill(supervisor, TERM)
        self.assert_exit_status(self.reap(supervisor), 1)
        # The supervisor kept the right to remove the pidfile.
        self.assertFalse(os.path.exists(child_pidfile))


if __name__ == "__main__":
    support.main()
