#!/usr/bin/env bash
# Peak resident memory of daemon against Debian's daemon package (a different
# program of the same name, used by its absolute path only): a detach-only run
# and a supervisor with an idle child.  Alternating runs, medians, ratios.
# Target: the supervisor under 2 MiB.  Run by `make bench` (BIN=build/bin).
set -euo pipefail
OURS="$(cd "${BIN:?BIN must name the directory of the built programs}" && pwd)/daemon"
PEER=/usr/bin/daemon
if [ ! -x "$PEER" ] || [ "$(dpkg-query -S "$PEER" 2>/dev/null | cut -d: -f1)" != daemon ]; then
  echo "daemon-memory: skipped, $PEER of Debian's daemon package is not installed"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# tiny: the detached command, smaller than any detacher.  launch: runs a
# program as a child subreaper and prints the largest peak resident size (KiB)
# among all the processes of the run; exec keeps the peak of the process
# before it, so the detached process shows the detacher's own peak.  Both are
# static C, so that neither the bench's Python nor a launcher inflates it.
printf 'int main(void) { return 0; }\n' > "$work/tiny.c"
cat > "$work/launch.c" <<'C'
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
int main(int argc, char **argv)
{
  (void)argc;
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (fork() == 0) {
    execv(argv[1], argv + 1);
    _exit(127);
  }
  long peak = 0;
  struct rusage usage;
  int status;
  while (wait4(-1, &status, 0, &usage) > 0)
    if (usage.ru_maxrss > peak)
      peak = usage.ru_maxrss;
  printf("%ld\n", peak);
  return 0;
}
C
gcc -O2 -static -o "$work/tiny" "$work/tiny.c"
gcc -O2 -static -o "$work/launch" "$work/launch.c"
exec python3 - "$OURS" "$PEER" "$work" <<'PY'
import ctypes, os, signal, statistics, sys, time

ours, peer, work = sys.argv[1:4]
tiny = os.path.join(work, "tiny")
launch = os.path.join(work, "launch")
if ctypes.CDLL(None).prctl(36, 1, 0, 0, 0) != 0:  # PR_SET_CHILD_SUBREAPER
    sys.exit("daemon-memory: cannot become a child subreaper")
ROUNDS = 7
devnull = os.open(os.devnull, os.O_RDWR)


def spawn(argv):
    return os.posix_spawn(argv[0], argv, os.environ,
                          file_actions=[(os.POSIX_SPAWN_DUP2, devnull, fd) for fd in (0, 1, 2)])


def collect_all(seconds=10):
    """Waits for every process of the run (re-parented here): max ru_maxrss, KiB."""
    peak, deadline = 0, time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            pid, status, usage = os.wait4(-1, os.WNOHANG)
        except ChildProcessError:
            return peak
        if pid:
            peak = max(peak, usage.ru_maxrss)
        else:
            time.sleep(0.01)
    raise SystemExit("daemon-memory: a run did not end")


def children_of(parent):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = open("/proc/%s/stat" % entry).read()
            except OSError:
                continue
            if int(stat[stat.rindex(")") + 2:].split()[1]) == parent:
                found.append(int(entry))
    return found


def hwm(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])


def detach_only(program):
    reader, writer = os.pipe()
    pid = os.posix_spawn(launch, [launch, program] + (["--"] if program == peer else []) + [tiny],
                         os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 0), (os.POSIX_SPAWN_DUP2, writer, 1),
                                       (os.POSIX_SPAWN_DUP2, devnull, 2)])
    os.close(writer)
    with os.fdopen(reader) as out:
        peak = int(out.read())
    os.waitpid(pid, 0)
    return peak


def exe(pid):
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return None


def supervisor(program):
    args = ["-r", "--"] if program == peer else ["-r"]
    spawn([program] + args + ["/bin/sleep", "1000"])
    deadline = time.monotonic() + 10
    while True:  # the invoking process ends; the supervisor stays with us
        sup = [p for p in children_of(os.getpid()) if exe(p) == program]
        kids = children_of(sup[0]) if len(sup) == 1 else []
        if kids and exe(kids[0]) == "/usr/bin/sleep":
            break
        if time.monotonic() > deadline:
            for pid in children_of(os.getpid()):  # what this run started, by id
                os.kill(pid, signal.SIGKILL)
            collect_all()
            raise SystemExit("daemon-memory: no supervisor with a child from " + program)
        time.sleep(0.02)
    time.sleep(0.3)
    peak = hwm(sup[0])
    for pid in kids + sup:  # the run's own processes, by id
        os.kill(pid, signal.SIGKILL)
    collect_all()
    return peak


for name, measure in (("detach-only run", detach_only), ("supervisor, idle child", supervisor)):
    runs = {ours: [], peer: []}
    for i in range(ROUNDS):
        for program in ((ours, peer) if i % 2 == 0 else (peer, ours)):
            runs[program].append(measure(program))
    a, b = statistics.median(runs[ours]), statistics.median(runs[peer])
    print("daemon-memory: %-23s peak RSS median of %d: ours %.2f MiB, Debian's daemon %.2f MiB, ratio %.2f"
          % (name, ROUNDS, a / 1024, b / 1024, a / b))
PY
