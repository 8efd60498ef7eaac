#!/bin/sh
# The supervisor's relay, idle cost, memory and restart timing, in one run,
# against Debian's daemon package (/usr/bin/daemon), the line loggers s6-log
# (package s6) and svlogd (package runit, of which only this one program is
# run), all as black boxes, and against a plain shell redirection as the
# limit.  Runs alternate; medians and ratios are printed.  Run by `make bench`
# with BIN set to the build's bin directory.
#
#   BIN=build/bin bench/daemon-relay.sh [lines] [bulk runs] [per-line runs]
#
# BASELINE=/path/to/an/older/daemon adds that build to the relay and memory
# runs, alternated with this one, for before-and-after figures of one run.
set -eu
: "${BIN:?set BIN to the directory that holds the daemon binary}"
OURS="$(cd "$BIN" && pwd)/daemon"
PEER=/usr/bin/daemon
[ -x "$OURS" ] || { echo "no $OURS" >&2; exit 1; }
[ -x "$PEER" ] || { echo "daemon-relay: skipped, $PEER of Debian's daemon package is not installed"; exit 0; }
exec python3 - "$OURS" "$PEER" "${1:-1000000}" "${2:-7}" "${3:-5}" "${BASELINE:-}" <<'EOF'
import ctypes, os, shutil, signal, statistics, subprocess, sys, tempfile, time

ours, peer, lines, bulk_runs, line_runs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
baseline = os.path.abspath(sys.argv[6]) if sys.argv[6] else None
S6_LOG, SVLOGD = "/usr/bin/s6-log", "/usr/bin/svlogd"
# Detached supervisors come to this process, so their end and their resource
# use (wait4) can be taken directly.
if ctypes.CDLL(None).prctl(36, 1, 0, 0, 0) != 0:  # PR_SET_CHILD_SUBREAPER
    sys.exit("cannot become a child subreaper")
work = tempfile.mkdtemp(prefix="daemon-bench.")
source = os.path.join(work, "lines")
with open(source, "w") as f:
    f.writelines("line %d\n" % i for i in range(lines))
size = os.path.getsize(source)
out = os.path.join(work, "out")
# The line loggers read their standard input and write DIR/current; neither
# rotates here (s6-log: the largest size it takes; svlogd: size 0).
logdir = os.path.join(work, "logdir")

def output_of(who):
    return os.path.join(logdir, "current") if who in ("s6-log", "svlogd") else out

def relay_argv(who, command):
    if who == "ours":
        return [ours, "-o", out] + command
    if who == "stamps":
        return [ours, "--timestamps", "-o", out] + command
    if who == "before":
        return [baseline, "-o", out] + command
    if who == "peer":
        return [peer, "-o", out, "--"] + command
    if who == "s6-log":
        return ["/bin/sh", "-c", '"$@" | exec %s -b s268435455 "$0"' % S6_LOG, logdir] + command
    if who == "svlogd":
        return ["/bin/sh", "-c", 'echo s0 > "$0/config"; "$@" | exec %s "$0"' % SVLOGD, logdir] + command
    return ["/bin/sh", "-c", 'exec "$@" >> "$0"', out] + command

def run_to_end(argv):
    """Starts argv and waits until it and everything detached from it has
    ended; gives the seconds that took."""
    start = time.monotonic()
    subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        try:
            os.wait()
        except ChildProcessError:
            return time.monotonic() - start

def own_children():
    me, pids = os.getpid(), []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == me:
                        pids.append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    return pids

def end_all():
    """SIGTERM to every process detached to us, SIGKILL after 3 s; reaps."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in own_children():
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 3
        while own_children() and time.monotonic() < deadline:
            try:
                os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            time.sleep(0.01)
    while True:
        try:
            os.waitpid(-1, 0)
        except ChildProcessError:
            break

def ticks_and_switches(pids):
    ticks = switches = 0
    for pid in pids:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks += int(fields[11]) + int(fields[12])
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    switches += int(line.split()[1])
    return ticks, switches

def relay(command, runs, names):
    times = {who: [] for who in names}
    for run in range(runs):
        order = names if run % 2 == 0 else names[::-1]
        for who in order:
            if os.path.exists(out):
                os.unlink(out)
            shutil.rmtree(logdir, ignore_errors=True)
            os.mkdir(logdir)
            seconds = run_to_end(relay_argv(who, command))
            got = os.path.getsize(output_of(who)) if os.path.exists(output_of(who)) else 0
            # --timestamps adds "2027-01-03T14:22:46.123456Z " to every line.
            want = size + 28 * lines if who == "stamps" else size
            if got != want:
                print("  warning: %s relayed %d of %d bytes" % (who, got, want))
            times[who].append(seconds)
    return {who: statistics.median(t) for who, t in times.items()}

names = ["ours", "stamps"] + (["before"] if baseline else []) + ["peer"] + [n for n, path in (("s6-log", S6_LOG), ("svlogd", SVLOGD)) if os.access(path, os.X_OK)]
names.append("shell")
label = {"ours": "daemon (this build)", "stamps": "daemon --timestamps", "before": "daemon (BASELINE)", "peer": "Debian daemon", "s6-log": "s6-log (s6)",
         "svlogd": "svlogd (runit)", "shell": "shell redirection"}
if len(names) < 5:
    print("  (s6-log or svlogd missing: install the s6 and runit packages, see make bench-deps)")
print("relay of %d lines (%d bytes) into a file, medians" % (lines, size))
for kind, command, runs in (("bulk (cat)", ["/bin/cat", source], bulk_runs),
                            ("per line (awk, fflush per line)", ["/usr/bin/awk", "{ print; fflush() }", source], line_runs)):
    median = relay(command, runs, names)
    print("  %s, %d runs each:" % (kind, runs))
    for who in names:
        print("    %-22s %8.1f ms   this/it %.2f" % (label[who], median[who] * 1000, median["ours"] / median[who]))
    print("    with --timestamps against without: %.2f" % (median["stamps"] / median["ours"]))
    fastest = min((w for w in names if w not in ("ours", "stamps", "before", "shell")), key=lambda w: median[w])
    print("    fastest peer: %s; ratio this/fastest peer %.2f" % (label[fastest], median["ours"] / median[fastest]))

print("peak resident memory (VmHWM) of the supervisor after relaying the bulk lines")
end_all()
for who in ("ours",) + (("before",) if baseline else ()) + ("peer",):
    if os.path.exists(out):
        os.unlink(out)
    # The child sleeps after its output, so the supervisor can be looked at
    # (wait4 would also count the child's memory).
    subprocess.run(relay_argv(who, ["/bin/sh", "-c", 'cat "$0"; exec sleep 30', source]), check=True)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and (not os.path.exists(out) or os.path.getsize(out) < size):
        time.sleep(0.01)
    peak = 0
    for pid in own_children():
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    peak = max(peak, int(line.split()[1]))
    print("  %-22s %6.2f MiB" % (label[who], peak / 1024))
    end_all()

print("idle child (sleep) for 5 s: supervisor CPU ticks and context switches")
end_all()
subprocess.run([ours, "-o", os.path.join(work, "idle1"), "/bin/sleep", "9"], check=True)
ours_pids = set(own_children())
subprocess.run([peer, "-o", os.path.join(work, "idle2"), "--", "/bin/sleep", "9"], check=True)
time.sleep(1)
peer_pids = set(own_children()) - ours_pids
first = {"ours": ticks_and_switches(ours_pids), "peer": ticks_and_switches(peer_pids)}
time.sleep(5)
last = {"ours": ticks_and_switches(ours_pids), "peer": ticks_and_switches(peer_pids)}
for who in ("ours", "peer"):
    print("  %-22s %d ticks, %d switches" % (label[who], last[who][0] - first[who][0], last[who][1] - first[who][1]))
end_all()

print("restart interval with a 1 s delay, over 5 restarts (measured by the child)")
stamp = 'date +%s.%N >> "$0"'
files = {"ours": os.path.join(work, "starts1"), "peer": os.path.join(work, "starts2")}
subprocess.run([ours, "-R", "1", "/bin/sh", "-c", stamp, files["ours"]], check=True)
subprocess.run([peer, "-r", "--idiot", "-A", "1", "-L", "1", "--", "/bin/sh", "-c", stamp, files["peer"]], check=True)
def starts(path):
    try:
        with open(path) as f:
            return [float(t) for t in f.read().split()]
    except FileNotFoundError:
        return []
deadline = time.monotonic() + 15
while time.monotonic() < deadline and min(len(starts(p)) for p in files.values()) < 6:
    time.sleep(0.1)
end_all()
for who, path in files.items():
    t = starts(path)[:6]
    gaps = [b - a for a, b in zip(t, t[1:])]
    if len(gaps) < 5:
        print("  %-22s only %d restarts" % (label[who], len(gaps)))
        continue
    print("  %-22s median %.1f ms, spread %.1f ms" % (label[who], statistics.median(gaps) * 1000,
                                                      (max(gaps) - min(gaps)) * 1000))
shutil.rmtree(work, ignore_errors=True)
EOF
