#!/usr/bin/env bash
# The start of every program the package installs beside the start of
# `tar --version`: rounds in which each program is started once and tar
# once right beside it (which of the two goes first alternates round by
# round), each start timed from the fork to the exit (wall time, and the
# processor time the child took: user + system). Prints per program the
# medians over the rounds and the ratios ours / tar; the aim is a ratio of
# 2 or less, wall and processor time both. A benchmark, not a test: it
# asserts nothing about the times.
#
# Each program runs its cheapest honest start, the same kind for all: the
# version banner (-V) where it has one, else the usage it prints for an
# empty command line; both go through the loader, the libraries'
# constructors and main's parsing of the command line, and end before
# any work. kdcfg, uninstall and setuplaunch are left out: every command
# line of theirs acts on the host (configures or removes the installation,
# starts the installer), and they run once per installation.
#
# Usage: scripts/bench-starts.sh [--rounds N] [--build DIR [--no-build] | --bin DIR]
#   --build DIR  a build folder (default build/release), its installed
#                programs built first unless --no-build
#   --bin DIR    a folder of installed programs instead (/opt/keldrin/bin)
# Run it on a quiet machine for figures to compare; it prints the load.
# Exit 0 when every program started, else 1.
set -euo pipefail

rounds=31
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/release"
bin=
build_first=1
while [[ $# -gt 0 ]]; do
  case "$1" in
  --rounds)
    rounds=$2
    shift
    ;;
  --build)
    build=$(cd "$2" && pwd)
    shift
    ;;
  --no-build)
    build_first=
    ;;
  --bin)
    bin=$(cd "$2" && pwd)
    shift
    ;;
  *)
    sed -n '2,25p' "$0" >&2
    exit 2
    ;;
  esac
  shift
done

# The list the package installs, read from where the build keeps it.
mapfile -t programs < <(sed -n '/^set(kd_install_programs/,/)/p' "$top/cmake/KeldrinInstall.cmake" |
  sed 's/^set(kd_install_programs//; s/)//' | tr -s ' \t' '\n' | sed '/^$/d')

# The start of each program: "args" for the command line, "-" to leave it out.
start_args() {
  case "$1" in
  kdserviced | kdscheduled | kdixd | kdrobotd | kdproxyd | kdndmpd | kdtar | kdtool | kdt | kdexec | \
    kdmediamgr | kddupvol | dbload | dbdump) echo "-V" ;;
  kdnotify | kdcnotify | kddrvctl | kdins) echo "" ;;
  kdcfg | uninstall | setuplaunch) echo "-" ;;
  *) return 1 ;;
  esac
}

if [[ -z "$bin" && -n "$build_first" ]]; then
  targets=()
  for p in "${programs[@]}"; do
    [[ "$(start_args "$p")" == "-" ]] || targets+=("$p")
  done
  ninja -C "$build" -j3 "${targets[@]}" >/dev/null
fi

paths=() names=() argv=()
for p in "${programs[@]}"; do
  if ! a=$(start_args "$p"); then
    echo "bench-starts: $p is installed but has no start here: add it to start_args" >&2
    exit 2
  fi
  [[ "$a" == "-" ]] && continue
  if [[ -n "$bin" ]]; then
    path="$bin/$p"
  else
    path=$(find "$build" -path "$build/Testing" -prune -o -type f -name "$p" -perm -u+x -print | head -n 1)
  fi
  if [[ ! -x "$path" ]]; then
    echo "bench-starts: no program $p (${bin:-$build})" >&2
    exit 1
  fi
  paths+=("$path") names+=("$p") argv+=("$a")
done
tar=$(command -v tar)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
TIMEFORMAT='%3R %3U %3S'

# One start: "wall_ms cpu_ms" appended to the file $1; a program that could
# not be started or died of a signal ends the run.
start() {
  local out=$1
  shift
  local status t
  t=$({ time "$@" </dev/null >/dev/null 2>&1; } 2>&1 && echo 0 || echo $?)
  status=${t##*$'\n'}
  t=${t%%$'\n'*}
  if ((status >= 126)); then
    echo "bench-starts: $* ended with status $status" >&2
    exit 1
  fi
  awk '{ printf "%.3f %.3f\n", $1 * 1000, ($2 + $3) * 1000 }' <<<"$t" >>"$out"
}

echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) processors; $rounds rounds"
for ((r = 1; r <= rounds; r++)); do
  for i in "${!paths[@]}"; do
    read -ra args <<<"${argv[$i]}"
    if ((r % 2)); then
      start "$work/$i.ours" "${paths[$i]}" "${args[@]}"
      start "$work/$i.tar" "$tar" --version
    else
      start "$work/$i.tar" "$tar" --version
      start "$work/$i.ours" "${paths[$i]}" "${args[@]}"
    fi
  done
done

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-12s %8s %5s %8s %8s %6s %8s %8s %6s\n' program start objects wall_ms tar_ms ratio cpu_ms tar_ms ratio
worst=0
for i in "${!paths[@]}"; do
  ow=$(cut -d' ' -f1 "$work/$i.ours" | median)
  oc=$(cut -d' ' -f2 "$work/$i.ours" | median)
  tw=$(cut -d' ' -f1 "$work/$i.tar" | median)
  tc=$(cut -d' ' -f2 "$work/$i.tar" | median)
  # The shared objects the loader maps for the program (ldd: the libraries
  # and the loader itself).
  objects=$(ldd "${paths[$i]}" 2>/dev/null | grep -c -v 'linux-vdso') || objects=?
  awk -v n="${names[$i]}" -v a="${argv[$i]:-(none)}" -v o="$objects" -v ow="$ow" -v tw="$tw" -v oc="$oc" -v tc="$tc" 'BEGIN {
    printf "%-12s %8s %5s %8.2f %8.2f %6.2f %8.2f %8.2f %6.2f\n", n, a, o, ow, tw, (tw > 0 ? ow / tw : 0), oc, tc, (tc > 0 ? oc / tc : 0)
  }'
done
echo "ratio = ours / tar --version (medians of $rounds alternated rounds); goal: 2 or less"
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
