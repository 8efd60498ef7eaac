#!/bin/sh
# Start latency: from the call to the moment the caller has returned with
# the pidfiles holding their pids, daemon -P -p (both pidfiles, the caller
# waits for the command's exec) against start-stop-daemon --background
# --make-pidfile (one pidfile), the same command, alternating runs, medians
# and the ratio.  A small C timer takes each run (posix_spawn to waitpid, then
# the pidfiles read), so the bench's Python adds nothing to the figures.  The
# runs are pinned to the CPUs in CPUS (default: two of the bench's own), with
# the soft descriptor limit at NOFILE (default 1024, the usual default):
# start-stop-daemon's detached process closes every descriptor up to it one
# by one, which on a machine with a high limit slows the caller's side too.
# Run by `make bench` with BIN set to the build's bin directory.
#
#   BIN=build/bin [BASELINE=/path/to/an/older/daemon] bench/daemon-start.sh [runs]
#
# BASELINE adds another build of daemon to the same alternating runs, for a
# before-and-after figure from one run.
set -eu
: "${BIN:?set BIN to the directory that holds the daemon binary}"
OURS="$(cd "$BIN" && pwd)/daemon"
PEER=/usr/sbin/start-stop-daemon
[ -x "$OURS" ] || { echo "no $OURS" >&2; exit 1; }
[ -x "$PEER" ] || { echo "daemon-start: skipped, $PEER is not installed"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# timer PIDFILE... -- ARGV: runs ARGV to the end of its first process and
# prints the microseconds that took; fails when a pidfile holds no pid then.
# ARGV runs with its standard descriptors on /dev/null.
cat > "$work/timer.c" <<'C'
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
extern char **environ;
int main(int argc, char **argv)
{
  int cmd = 1;
  while (cmd < argc && strcmp(argv[cmd], "--") != 0) cmd++;
  if (cmd + 1 >= argc) return 2;
  struct timespec a, b;
  pid_t pid;
  int status;
  // The detached processes keep the standard descriptors: /dev/null, so
  // that nothing waits for them to be closed.
  posix_spawn_file_actions_t null_fds;
  posix_spawn_file_actions_init(&null_fds);
  for (int fd = 0; fd <= 2; fd++) posix_spawn_file_actions_addopen(&null_fds, fd, "/dev/null", O_RDWR, 0);
  clock_gettime(CLOCK_MONOTONIC, &a);
  if (posix_spawn(&pid, argv[cmd + 1], &null_fds, NULL, argv + cmd + 1, environ) != 0) return 2;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 3;
  clock_gettime(CLOCK_MONOTONIC, &b);
  for (int i = 1; i < cmd; i++) {
    char text[32] = "";
    int fd = open(argv[i], O_RDONLY);
    ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
    if (fd >= 0) close(fd);
    if (n <= 0 || text[0] < '1' || text[0] > '9') return 4;
  }
  printf("%ld\n", (b.tv_sec - a.tv_sec) * 1000000L + (b.tv_nsec - a.tv_nsec) / 1000);
  return 0;
}
C
cc -O2 -o "$work/timer" "$work/timer.c"
exec python3 - "$OURS" "$PEER" "$work" "${1:-200}" "${BASELINE:-}" <<'EOF'
import ctypes, os, resource, signal, statistics, subprocess, sys, time

ours, peer, work, runs, baseline = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
timer = os.path.join(work, "timer")
# What the two start ends up as; detached processes come to this one.
if ctypes.CDLL(None).prctl(36, 1, 0, 0, 0) != 0:  # PR_SET_CHILD_SUBREAPER
    sys.exit("cannot become a child subreaper")
cpus = os.environ.get("CPUS")
allowed = sorted(os.sched_getaffinity(0))
pinned = {int(c) for c in cpus.split(",")} if cpus else set(allowed[-2:])
os.sched_setaffinity(0, pinned)
nofile = int(os.environ.get("NOFILE", "1024"))
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (min(nofile, hard), hard))
spid, cpid, ppid = (os.path.join(work, n) for n in ("s.pid", "c.pid", "p.pid"))
command = ["/bin/sleep", "30"]
argv = {
    "ours": [timer, spid, cpid, "--", ours, "-P", spid, "-p", cpid] + command,
    "peer": [timer, ppid, "--", peer, "--start", "--background", "--make-pidfile", "--pidfile", ppid,
             "--exec", command[0], "--"] + command[1:],
}
label = {"ours": "daemon -P -p (this build)", "peer": "start-stop-daemon -b -m", "baseline": "daemon -P -p (BASELINE)"}
if baseline:
    argv["baseline"] = [timer, spid, cpid, "--", baseline, "-P", spid, "-p", cpid] + command

def end(pidfile):
    """SIGTERM to the pid in pidfile; waits until everything detached to
    this process has ended (the supervisor removes its pidfiles on its way
    out, start-stop-daemon's pidfile is removed here)."""
    with open(pidfile) as f:
        os.kill(int(f.read()), signal.SIGTERM)
    while True:
        try:
            os.waitpid(-1, 0)
        except ChildProcessError:
            break
    if os.path.exists(pidfile):
        os.unlink(pidfile)

times = {who: [] for who in argv}
for run in range(runs):
    for who in (list(argv) if run % 2 == 0 else list(argv)[::-1]):
        done = subprocess.run(argv[who], capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit("daemon-start: %s failed (timer status %d) %s" % (who, done.returncode, done.stderr))
        times[who].append(int(done.stdout) / 1000)
        end(ppid if who == "peer" else spid)
median = {who: statistics.median(t) for who, t in times.items()}
print("start to ready (caller returned, pidfiles hold their pids), %d runs each on CPUs %s, "
      "descriptor limit %d, medians" % (runs, ",".join(map(str, sorted(pinned))),
                                        resource.getrlimit(resource.RLIMIT_NOFILE)[0]))
for who in argv:
    q = statistics.quantiles(times[who], n=4)
    print("  %-28s %6.2f ms  (quartiles %.2f .. %.2f)   this/it %.2f"
          % (label[who], median[who], q[0], q[2], median["ours"] / median[who]))
print("  this/start-stop-daemon %.2f" % (median["ours"] / median["peer"]))
EOF
