#!/usr/bin/env bash
# Benchmark: build/bin/install against the machine's GNU install (small files
# also against toybox's install and the atomic limit, a small C program built
# here that does only what an atomic installer must per file; for digests,
# against cp + openssl dgst as the limit).  Runs alternate between the programs; medians and the ratio
# ours/theirs are printed.  Run by `make bench` (BIN names the build's bin
# directory), never by make check.
#
# BEFORE=path/to/another/install adds that build (say, main's, built in a
# directory of its own) to every timed alternation and to the memory and
# system-call figures, so before and after come from one run.
#
# One function per scenario; add one and list it in SCENARIOS at the end.
set -euo pipefail

BIN=${BIN:-$(cd "$(dirname "$0")/.." && pwd)/build/bin}
OURS=$BIN/install
BEFORE=${BEFORE:-}
GNU=/usr/bin/install
RUNS=${RUNS:-5}
WORK=$(mktemp -d "${BENCH_DIR:-/var/tmp}/install-bench.XXXXXX")
trap 'chattr -R -i "$WORK" 2>/dev/null || true; rm -rf "$WORK"' EXIT

[ -x "$OURS" ] || { echo "no $OURS: run make first" >&2; exit 1; }
[ -z "$BEFORE" ] || [ -x "$BEFORE" ] || { echo "no $BEFORE" >&2; exit 1; }

now_ns() { date +%s%N; }

# elapsed_ms CMD...: runs CMD with its output discarded, prints milliseconds.
elapsed_ms() {
  local t0 t1
  t0=$(now_ns)
  "$@" >/dev/null
  t1=$(now_ns)
  echo $(((t1 - t0) / 1000000))
}

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }

# as_before FUNCTION...: the function with OURS naming the BEFORE build.
as_before() {
  local OURS=$BEFORE
  "$@"
}

# print_before MEDIAN_OURS TIMES...: the BEFORE build's median and ours/before.
print_before() {
  [ -n "$BEFORE" ] || return 0
  local mo=$1 mz
  shift
  mz=$(printf '%s\n' "$@" | median)
  printf '  before %7d ms  ours/before %.2f' "$mz" "$(awk -v x="$mo" -v y="$mz" 'BEGIN {print (y > 0) ? x / y : 0}')"
}

# compare LABEL PREPARE OURS THEIRS [RUNS]: PREPARE runs untimed before every
# timed run of OURS and of THEIRS (all shell functions), alternating.
compare() {
  local label=$1 prepare=$2 ours=$3 theirs=$4 runs=${5:-$RUNS} i
  local -a a=() b=() z=()
  for ((i = 0; i < runs; i++)); do
    $prepare; a+=("$(elapsed_ms "$ours")")
    $prepare; b+=("$(elapsed_ms "$theirs")")
    if [ -n "$BEFORE" ]; then $prepare; z+=("$(elapsed_ms as_before "$ours")"); fi
  done
  local ma mb
  ma=$(printf '%s\n' "${a[@]}" | median)
  mb=$(printf '%s\n' "${b[@]}" | median)
  printf '%-44s ours %7d ms  %-22s %7d ms  ratio %.2f' "$label" "$ma" "$theirs" "$mb" \
    "$(awk -v x="$ma" -v y="$mb" 'BEGIN {print (y > 0) ? x / y : 0}')"
  print_before "$ma" "${z[@]}"
  printf '\n'
}

# peak_kib CMD...: the peak resident set of CMD in KiB (GNU time's %M).
peak_kib() {
  /usr/bin/time -f %M -o "$WORK/time.out" "$@" >/dev/null
  cat "$WORK/time.out"
}

# Syscalls per file for N files, from strace -c.
syscalls_per_file() {
  local n=$1; shift
  strace -f -c -o "$WORK/strace.out" "$@" >/dev/null
  awk -v n="$n" '$NF == "total" {printf "%.1f", $(NF-2) / n}' "$WORK/strace.out"
}

# ---- small files into a directory, one process ------------------------------
# Against GNU install and toybox's install (when installed), alternating
# between the three; ratios are ours/theirs.  The replace case installs the
# same files again over the targets of the previous run.
TOYBOX=${TOYBOX:-$(command -v toybox || true)}

# The atomic limit: the least that an installer which replaces atomically
# does per file (the source opened and its record taken, an unnamed file
# made in the target directory, the contents copied in the kernel, the mode
# set, the file linked to its name; for a name that is taken, linked to a
# temporary name and renamed over it), as a small C program built here.
# toybox is no such installer: it creates the file under its final name.
atomic_limit_build() {
  [ -x "$WORK/atomic-limit" ] && return
  cat >"$WORK/atomic-limit.c" <<'C'
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
int main(int argc, char **argv) {
  if (argc < 3) return 2;
  int dir = open(argv[argc - 1], O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 1;
  for (int i = 1; i < argc - 1; i++) {
    const char *slash = strrchr(argv[i], '/');
    const char *name = slash ? slash + 1 : argv[i];
    int in = open(argv[i], O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0) return 1;
    int out = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (out < 0) return 1;
    for (off_t left = st.st_size; left > 0;) {
      ssize_t n = copy_file_range(in, NULL, out, NULL, (size_t)left, 0);
      if (n <= 0) return 1;
      left -= n;
    }
    if (fchmod(out, 0755) != 0) return 1;
    if (linkat(out, "", dir, name, AT_EMPTY_PATH) != 0) {
      char temp[32];
      if (errno != EEXIST) return 1;
      snprintf(temp, sizeof temp, ".atomic.%d", i);
      if (linkat(out, "", dir, temp, AT_EMPTY_PATH) != 0 || renameat(dir, temp, dir, name) != 0) return 1;
    }
    close(out);
    close(in);
  }
  return 0;
}
C
  cc -O2 -o "$WORK/atomic-limit" "$WORK/atomic-limit.c"
}

# compare_peers LABEL PREPARE OURS GNU TOYBOX ATOMIC: like compare, with
# toybox (skipped without it) and the atomic limit.
compare_peers() {
  local label=$1 prepare=$2 ours=$3 gnu=$4 toy=$5 atomic=$6 i
  local -a a=() b=() c=() d=() z=()
  for ((i = 0; i < RUNS; i++)); do
    $prepare; a+=("$(elapsed_ms "$ours")")
    $prepare; b+=("$(elapsed_ms "$gnu")")
    if [ -n "$TOYBOX" ]; then $prepare; c+=("$(elapsed_ms "$toy")"); fi
    $prepare; d+=("$(elapsed_ms "$atomic")")
    if [ -n "$BEFORE" ]; then $prepare; z+=("$(elapsed_ms as_before "$ours")"); fi
  done
  local ma mb mc md
  ma=$(printf '%s\n' "${a[@]}" | median)
  mb=$(printf '%s\n' "${b[@]}" | median)
  md=$(printf '%s\n' "${d[@]}" | median)
  printf '%-44s ours %7d ms  GNU install %7d ms  ratio %.2f' "$label" "$ma" "$mb" \
    "$(awk -v x="$ma" -v y="$mb" 'BEGIN {print (y > 0) ? x / y : 0}')"
  if [ -n "$TOYBOX" ]; then
    mc=$(printf '%s\n' "${c[@]}" | median)
    printf '  toybox %7d ms  ratio %.2f' "$mc" "$(awk -v x="$ma" -v y="$mc" 'BEGIN {print (y > 0) ? x / y : 0}')"
  fi
  printf '  atomic limit %7d ms  ratio %.2f' "$md" "$(awk -v x="$ma" -v y="$md" 'BEGIN {print (y > 0) ? x / y : 0}')"
  print_before "$ma" "${z[@]}"
  printf '\n'
  LAST_MEDIAN=$ma
}

# make_small_files DIR N: N files of 4 KiB of random data, f00000 on.
make_small_files() {
  mkdir -p "$1"
  (cd "$1" && head -c $((4096 * $2)) /dev/urandom | split -b 4096 -a 5 -d - f)
}

SMALL_DIR=$WORK/small
small_setup() {
  [ -d "$WORK/small" ] || make_small_files "$WORK/small" 2000
  [ -d "$WORK/many" ] || make_small_files "$WORK/many" 20000
}
small_new() { rm -rf "$WORK/small-out"; mkdir "$WORK/small-out"; }
# sync: each program replaces targets that are on disk.  Otherwise a program
# pays for the dirty pages of the one that ran before it (replacing a file
# that is still being written out costs several times more than replacing
# one on disk), and the figures say who ran before whom.
small_again() {
  [ -d "$WORK/small-out" ] || { mkdir "$WORK/small-out" && cp "$SMALL_DIR"/f* "$WORK/small-out"; }
  sync
}
small_ours() { "$OURS" "$SMALL_DIR"/f* "$WORK/small-out"; }
small_gnu() { "$GNU" "$SMALL_DIR"/f* "$WORK/small-out"; }
small_toybox() { "$TOYBOX" install "$SMALL_DIR"/f* "$WORK/small-out"; }
small_atomic() { "$WORK/atomic-limit" "$SMALL_DIR"/f* "$WORK/small-out"; }

# small_syscalls PREPARE N: system calls per file of each program.
small_syscalls() {
  local prepare=$1 n=$2 ours gnu toy="" before="" atomic
  $prepare; ours=$(syscalls_per_file "$n" "$OURS" "$SMALL_DIR"/f* "$WORK/small-out")
  if [ -n "$BEFORE" ]; then
    $prepare; before="  before $(syscalls_per_file "$n" "$BEFORE" "$SMALL_DIR"/f* "$WORK/small-out")"
  fi
  $prepare; gnu=$(syscalls_per_file "$n" "$GNU" "$SMALL_DIR"/f* "$WORK/small-out")
  if [ -n "$TOYBOX" ]; then
    $prepare; toy="  toybox $(syscalls_per_file "$n" "$TOYBOX" install "$SMALL_DIR"/f* "$WORK/small-out")"
  fi
  $prepare; atomic="  atomic limit $(syscalls_per_file "$n" "$WORK/atomic-limit" "$SMALL_DIR"/f* "$WORK/small-out")"
  printf '%-44s ours %7s     GNU install %7s%s%s%s\n' "  system calls per file" "$ours" "$gnu" "$toy" "$atomic" \
    "$before"
}

scenario_small_files() {
  small_setup
  atomic_limit_build
  SMALL_DIR=$WORK/small
  compare_peers "2000 files of 4 KiB into a directory" small_new small_ours small_gnu small_toybox small_atomic
  local small=$LAST_MEDIAN
  small_syscalls small_new 2000
  compare_peers "the same 2000 files replaced" small_again small_ours small_gnu small_toybox small_atomic
  small_syscalls small_again 2000
  SMALL_DIR=$WORK/many
  compare_peers "20,000 files of 4 KiB into a directory" small_new small_ours small_gnu small_toybox small_atomic
  printf '%-44s %.2f (target 10 or less)\n' "  20,000 files / 2000 files" \
    "$(awk -v x="$LAST_MEDIAN" -v y="$small" 'BEGIN {print (y > 0) ? x / y : 0}')"
  SMALL_DIR=$WORK/small
}

# ---- one 1 GiB file ---------------------------------------------------------
# Prepares sync: dirty pages of the previous 1 GiB write would otherwise
# throttle whichever program runs next.
big_setup() { [ -f "$WORK/big" ] || head -c 1G /dev/urandom >"$WORK/big"; }
big_new_prepare() { rm -f "$WORK/big-t"; sync; }
big_new_ours() { "$OURS" "$WORK/big" "$WORK/big-t"; }
big_new_gnu() { "$GNU" "$WORK/big" "$WORK/big-t"; }
scenario_big_new() {
  big_setup
  compare "1 GiB file into a new target" big_new_prepare big_new_ours big_new_gnu
}

big_same_prepare() { [ -f "$WORK/big-same" ] || cp "$WORK/big" "$WORK/big-same"; sync; }
big_same_ours() { "$OURS" -C "$WORK/big" "$WORK/big-same"; }
big_same_gnu() { "$GNU" -C "$WORK/big" "$WORK/big-same"; }
scenario_big_compare() {
  big_setup
  compare "1 GiB onto an identical target with -C" big_same_prepare big_same_ours big_same_gnu
}

big_digest_prepare() { rm -f "$WORK/big-d" "$WORK/log"; sync; }
big_digest_ours() { "$OURS" -M "$WORK/log" -h sha256 "$WORK/big" "$WORK/big-d"; }
gnu_then_sha256sum() { "$GNU" "$WORK/big" "$WORK/big-d" && sha256sum "$WORK/big-d"; }
cp_then_openssl() { cp "$WORK/big" "$WORK/big-d" && openssl dgst -sha256 "$WORK/big"; }
openssl_alone() { openssl dgst -sha256 "$WORK/big"; }
scenario_big_digest() {
  big_setup
  local runs=${DIGEST_RUNS:-3}
  compare "1 GiB with -M log -h sha256" big_digest_prepare big_digest_ours gnu_then_sha256sum "$runs"
  compare "1 GiB with -M log -h sha256 (the limit)" big_digest_prepare big_digest_ours cp_then_openssl "$runs"
  # The copy's writes overlap the digest, so the digest alone is the mark.
  compare "1 GiB -h sha256, the digest alone (1.05)" big_digest_prepare big_digest_ours openssl_alone "$runs"
}

# ---- peak memory --------------------------------------------------------------
memory_of() {
  local base copy compare
  : >"$WORK/empty"
  big_digest_prepare
  # The program with its libraries and libcrypto started, on an empty file.
  base=$(peak_kib "$OURS" -C -M "$WORK/log" -h sha256 "$WORK/empty" "$WORK/empty-t")
  copy=$(peak_kib "$OURS" -M "$WORK/log" -h sha256 "$WORK/big" "$WORK/big-d")
  compare=$(peak_kib "$OURS" -C -M "$WORK/log" -h sha256 "$WORK/big" "$WORK/big-d")
  # One buffer: 128 KiB for copying and comparing (two 64 KiB halves), and
  # 128 KiB more for a digesting copy of a large file.
  printf '%-44s %d KiB empty file; copy +%d KiB, compare +%d KiB (3072 allowed)\n' \
    "$1" "$base" $((copy - base)) $((compare - base))
}
scenario_memory() {
  big_setup
  memory_of "peak memory, 1 GiB with sha256"
  [ -z "$BEFORE" ] || as_before memory_of "  before"
}

# ---- 2000 symbolic links with -l rs into one directory, one process --------
LN=/usr/bin/ln
links_setup() {
  mkdir -p "$WORK/links-src"
  for i in $(seq 2000); do : >"$WORK/links-src/f$i"; done
}
links_prepare() { rm -rf "$WORK/links-out"; mkdir "$WORK/links-out"; }
links_ours() { "$OURS" -l rs "$WORK"/links-src/f* "$WORK/links-out"; }
links_ln() { "$LN" -sr "$WORK"/links-src/f* "$WORK/links-out"; }
scenario_relative_links() {
  links_setup
  compare "2000 links -l rs, one process (target 1.5)" links_prepare links_ours links_ln
}

# ---- -N with 10,000-line account files, 200 files ---------------------------
# The wanted account and group are the last lines, so every lookup reads the
# whole file.  Against the same installs resolving from the system (root).
accounts_setup() {
  local db=$WORK/accounts-db i
  mkdir -p "$db" "$WORK/accounts-src"
  for ((i = 1; i < 10000; i++)); do
    echo "user$i:*:$((10000 + i)):$((10000 + i))::0:0:User $i:/home/user$i:/bin/sh"
  done >"$db/master.passwd"
  echo "benchuser:*:7777:7777::0:0:Bench:/home/bench:/bin/sh" >>"$db/master.passwd"
  for ((i = 1; i < 10000; i++)); do echo "group$i:*:$((10000 + i)):user$i"; done >"$db/group"
  echo "benchgroup:*:7778:" >>"$db/group"
  for i in $(seq 200); do echo "file $i" >"$WORK/accounts-src/f$i"; done
}
accounts_prepare() { rm -rf "$WORK/accounts-out"; mkdir "$WORK/accounts-out"; }
accounts_each_with_N() {
  local f
  for f in "$WORK"/accounts-src/f*; do
    "$OURS" -N "$WORK/accounts-db" -o benchuser -g benchgroup "$f" "$WORK/accounts-out"
  done
}
accounts_each_without_N() {
  local f
  for f in "$WORK"/accounts-src/f*; do "$OURS" -o root -g root "$f" "$WORK/accounts-out"; done
}
accounts_one_with_N() {
  "$OURS" -N "$WORK/accounts-db" -o benchuser -g benchgroup "$WORK"/accounts-src/f* "$WORK/accounts-out"
}
accounts_one_without_N() { "$OURS" -o root -g root "$WORK"/accounts-src/f* "$WORK/accounts-out"; }
scenario_accounts() {
  accounts_setup
  compare "-N, 200 files, a process each (target 2)" accounts_prepare accounts_each_with_N \
    accounts_each_without_N
  compare "-N, 200 files, one process (target 2)" accounts_prepare accounts_one_with_N \
    accounts_one_without_N
}

# ---- sparse copies and -C against its peers -----------------------------------
# A 1 GiB file of which 1 MiB is data (in 16 pieces): time and disk use of
# the copy, ours against GNU install.
sparse_setup() {
  local i
  [ -f "$WORK/sparse" ] && return
  truncate -s 1G "$WORK/sparse"
  for i in $(seq 0 15); do
    head -c 65536 /dev/urandom | dd of="$WORK/sparse" bs=64K seek=$((i * 1024 + 7)) conv=notrunc status=none
  done
}
sparse_prepare() { rm -f "$WORK/sparse-t"; sync; }
sparse_ours() { "$OURS" "$WORK/sparse" "$WORK/sparse-t"; }
sparse_gnu() { "$GNU" "$WORK/sparse" "$WORK/sparse-t"; }
scenario_sparse() {
  sparse_setup
  compare "1 GiB sparse, 1 MiB data" sparse_prepare sparse_ours sparse_gnu
  local ours gnu
  sparse_prepare; sparse_ours; ours=$(du -k "$WORK/sparse-t" | cut -f1)
  sparse_prepare; sparse_gnu; gnu=$(du -k "$WORK/sparse-t" | cut -f1)
  printf '%-44s ours %7d KiB  %-22s %7d KiB  (source %d KiB)\n' "  disk use of the copy" "$ours" "GNU install" \
    "$gnu" "$(du -k "$WORK/sparse" | cut -f1)"
}

# The limit for -C: both files compared through 8 MiB mmap windows.
mmap_limit_build() {
  [ -x "$WORK/mmap-cmp" ] && return
  cat >"$WORK/mmap-cmp.c" <<'C'
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
int main(int argc, char **argv) {
  int a = open(argv[1], O_RDONLY), b = open(argv[2], O_RDONLY);
  struct stat sa, sb;
  if (argc != 3 || a < 0 || b < 0 || fstat(a, &sa) || fstat(b, &sb) || sa.st_size != sb.st_size) return 2;
  const off_t window = 8 << 20;
  for (off_t off = 0; off < sa.st_size; off += window) {
    size_t n = sa.st_size - off < window ? (size_t)(sa.st_size - off) : (size_t)window;
    void *x = mmap(0, n, PROT_READ, MAP_SHARED | MAP_POPULATE, a, off);
    void *y = mmap(0, n, PROT_READ, MAP_SHARED | MAP_POPULATE, b, off);
    if (x == MAP_FAILED || y == MAP_FAILED || memcmp(x, y, n) != 0) return 1;
    munmap(x, n);
    munmap(y, n);
  }
  return 0;
}
C
  cc -O2 -o "$WORK/mmap-cmp" "$WORK/mmap-cmp.c"
}
cmp_peer() { cmp "$WORK/big" "$WORK/big-same"; }
mmap_limit() { "$WORK/mmap-cmp" "$WORK/big" "$WORK/big-same"; }
scenario_compare_peers() {
  big_setup
  mmap_limit_build
  big_same_prepare
  cat "$WORK/big" "$WORK/big-same" >/dev/null # both cached, as for every run after
  # One run of alternating rounds: every program once per round.
  local -a o=() g=() c=() m=() z=()
  local i
  for ((i = 0; i < RUNS; i++)); do
    o+=("$(elapsed_ms big_same_ours)")
    if [ -n "$BEFORE" ]; then z+=("$(elapsed_ms as_before big_same_ours)"); fi
    g+=("$(elapsed_ms big_same_gnu)")
    c+=("$(elapsed_ms cmp_peer)")
    m+=("$(elapsed_ms mmap_limit)")
  done
  local mo mg mc mm
  mo=$(printf '%s\n' "${o[@]}" | median)
  mg=$(printf '%s\n' "${g[@]}" | median)
  mc=$(printf '%s\n' "${c[@]}" | median)
  mm=$(printf '%s\n' "${m[@]}" | median)
  printf '%-44s ours %d ms, GNU install -C %d ms, cmp %d ms, mmap limit %d ms; ours/GNU %.2f (target 0.7)\n' \
    "1 GiB -C against its peers" "$mo" "$mg" "$mc" "$mm" "$(awk -v x="$mo" -v y="$mg" 'BEGIN {print x / y}')"
  if [ -n "$BEFORE" ]; then print_before "$mo" "${z[@]}"; printf '\n'; fi
  : >"$WORK/empty"
  local base peak
  base=$(peak_kib "$OURS" -C "$WORK/empty" "$WORK/empty-c")
  peak=$(peak_kib "$OURS" -C "$WORK/big" "$WORK/big-same")
  printf '%-44s %d KiB at start-up, +%d KiB comparing 1 GiB (3072 allowed)\n' "  peak memory of -C" "$base" \
    $((peak - base))
}

SCENARIOS=${SCENARIOS:-"small_files big_new big_compare big_digest memory relative_links accounts sparse compare_peers"}
echo "install benchmark: $OURS against $GNU, $RUNS runs each (medians)"
for s in $SCENARIOS; do "scenario_$s"; done
