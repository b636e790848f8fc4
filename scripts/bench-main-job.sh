#!/usr/bin/env bash
# The main job beside tar: for each tree, rounds of kdmainjob's backup and
# restore (the real daemons, as scripts/main-job.sh runs them) alternated
# with a durable tar of the same tree (tar -cf F && sync -f F) and its
# extraction (tar -xf F), one side first in odd rounds and the other in even
# ones. Prints each round's seconds and, per tree, the medians and the
# ratios tar's time / ours (above 1: ours is faster). A benchmark, not a
# test: it asserts nothing, and it runs as root, as the main job does.
#
# Usage: scripts/bench-main-job.sh [--rounds N] [--work DIR] [--trees DIR] [--against TOP] [TREE...]
#   --trees DIR  the trees the script makes are made in DIR once and kept
#         there for the next run (a million files take minutes to make);
#         default: made in the scratch directory and removed after
#   --against TOP  another checkout (an earlier commit, say) whose programs,
#         built there, run as a third side in every round: its medians, its
#         ratios to tar and ours against it (its time / ours) are printed too
#   TREE  a directory, or one of the trees the script makes in DIR:
#         empty (the fixed cost), random (1 GiB of random files),
#         files10k, files100k, files1m (that many 4 KiB files), usrshare
#         (/usr/share as it is); default: empty random files100k usrshare
#         files10k
# Exit 0 when every round ran and every restore was identical, else 1.
set -euo pipefail

rounds=3
work=/tmp
against=""
trees_dir=""
trees=()
while [[ $# -gt 0 ]]; do
  case "$1" in
  --rounds)
    rounds=$2
    shift
    ;;
  --work)
    work=$2
    shift
    ;;
  --against)
    against=$(cd "$2" && pwd)
    shift
    ;;
  --trees)
    mkdir -p "$2"
    trees_dir=$(cd "$2" && pwd)
    shift
    ;;
  -*)
    sed -n '2,22p' "$0" >&2
    exit 2
    ;;
  *) trees+=("$1") ;;
  esac
  shift
done
[[ ${#trees[@]} -gt 0 ]] || trees=(empty random files100k usrshare files10k)
if [[ "$(id -u)" != 0 ]]; then
  echo "bench-main-job: run it as root, as the main job" >&2
  exit 2
fi

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=main-job-programs.sh
. "$top/scripts/main-job-programs.sh"
main_job_bin=""
against_bin=""
scratch=$(mktemp -d "$work/bench-main-job.XXXXXX")
trap 'rm -rf "$scratch"; [[ -n "$main_job_bin" ]] && rm -rf "$main_job_bin"; [[ -n "$against_bin" ]] && rm -rf "$against_bin"' EXIT
if [[ -n "$against" ]]; then
  main_job_build_programs "$against" >/dev/null
  against_bin=$main_job_bin
fi
main_job_build_programs "$top" >/dev/null

# Trees of many small files: one writer (perl, part of every Debian system)
# makes them all, 1,000 to a directory, each the same random 4 KiB; a
# process per file made a million-file tree take far longer than a round.
make_files() {
  local dir=$1 count=$2
  mkdir -p "$dir"
  head -c 4096 /dev/urandom >"$scratch/block"
  perl -e '
    my ($dir, $count, $blockfile) = @ARGV;
    open(my $b, "<:raw", $blockfile) or die "$blockfile: $!\n";
    local $/; my $block = <$b>; close $b;
    for (my $i = 0; $i < $count; $i++) {
      my $sub = "$dir/d" . int($i / 1000);
      if ($i % 1000 == 0) { mkdir $sub or die "$sub: $!\n" }
      my $f = "$sub/f" . ($i % 1000);
      open(my $o, ">:raw", $f) or die "$f: $!\n";
      print $o $block or die "$f: $!\n";
      close $o or die "$f: $!\n";
    }' "$dir" "$count" "$scratch/block"
}

make_tree() {
  local name=$1 dir=$2
  case "$name" in
  empty) mkdir -p "$dir" ;;
  random)
    mkdir -p "$dir"
    for i in $(seq 1 64); do head -c 16M /dev/urandom >"$dir/r$i"; done
    ;;
  files10k) make_files "$dir" 10000 ;;
  files100k) make_files "$dir" 100000 ;;
  files1m) make_files "$dir" 1000000 ;;
  esac
}

tree_dir() {
  local name=$1 dir="$scratch/trees/$1"
  case "$name" in
  empty | random | files10k | files100k | files1m)
    if [[ -n "$trees_dir" ]]; then
      # Kept trees are whole: one cut short is made again under .part.
      dir="$trees_dir/$name"
      if [[ ! -d "$dir" ]]; then
        rm -rf "$dir.part"
        make_tree "$name" "$dir.part"
        mv "$dir.part" "$dir"
      fi
    else
      make_tree "$name" "$dir"
    fi
    ;;
  usrshare) dir=/usr/share ;;
  *)
    dir=$(cd "$name" && pwd)
    ;;
  esac
  echo "$dir"
}

now() { date +%s.%N; }

# Prints "<backup seconds> <restore seconds>" of one kdmainjob run (of the
# programs in $2, else ours).
ours() {
  local tree=$1 bin=${2:-$main_job_bin} out
  # As for tar: what the side before left dirty is not this side's to write.
  sync
  out=$("$bin/kdmainjob" --bin "$bin" --work "$scratch" "$tree" 2>&1) || {
    echo "bench-main-job: kdmainjob of $tree failed:" >&2
    tail -n 20 <<<"$out" >&2
    return 1
  }
  sed -n 's/^kdmainjob: backup \([0-9.]*\) s, .*; restore \([0-9.]*\) s, .*/\1 \2/p' <<<"$out"
}

# Prints "<backup seconds> <restore seconds>" of a durable tar and its
# extraction.
tars() {
  local tree=$1 file="$scratch/tree.tar" into="$scratch/untar" t0 t1 t2
  rm -rf "$into" "$file"
  mkdir -p "$into"
  sync
  t0=$(now)
  tar -cf "$file" -C "$tree" . && sync -f "$file"
  t1=$(now)
  tar -xf "$file" -C "$into"
  t2=$(now)
  rm -rf "$into" "$file"
  awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN { print b - a, c - b }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print (b > 0) ? a / b : 0 }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

status=0
summary=()
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) processors"
for name in "${trees[@]}"; do
  tree=$(tree_dir "$name")
  ob=() orr=() tb=() tr=() ab=() ar=()
  for ((r = 1; r <= rounds; r++)); do
    a="" t="" o=""
    if ((r % 2)); then
      o=$(ours "$tree") || { status=1; continue; }
      [[ -z "$against_bin" ]] || a=$(ours "$tree" "$against_bin") || { status=1; continue; }
      t=$(tars "$tree")
    else
      t=$(tars "$tree")
      [[ -z "$against_bin" ]] || a=$(ours "$tree" "$against_bin") || { status=1; continue; }
      o=$(ours "$tree") || { status=1; continue; }
    fi
    read -r a1 b1 <<<"$o"
    read -r c1 d1 <<<"$t"
    ob+=("$a1") orr+=("$b1") tb+=("$c1") tr+=("$d1")
    line=$(printf '%s round %d: ours backup %.2f s restore %.2f s; tar backup %.2f s restore %.2f s' \
      "$name" "$r" "$a1" "$b1" "$c1" "$d1")
    if [[ -n "$a" ]]; then
      read -r e1 f1 <<<"$a"
      ab+=("$e1") ar+=("$f1")
      line+=$(printf '; against backup %.2f s restore %.2f s' "$e1" "$f1")
    fi
    echo "$line"
  done
  [[ ${#ob[@]} -gt 0 ]] || continue
  mob=$(printf '%s\n' "${ob[@]}" | median)
  mor=$(printf '%s\n' "${orr[@]}" | median)
  mtb=$(printf '%s\n' "${tb[@]}" | median)
  mtr=$(printf '%s\n' "${tr[@]}" | median)
  summary+=("$(printf '%-10s backup %6.2f s vs tar %6.2f s: ratio %.2f | restore %6.2f s vs tar %6.2f s: ratio %.2f' \
    "$name" "$mob" "$mtb" "$(ratio "$mtb" "$mob")" "$mor" "$mtr" "$(ratio "$mtr" "$mor")")")
  if [[ ${#ab[@]} -gt 0 ]]; then
    mab=$(printf '%s\n' "${ab[@]}" | median)
    mar=$(printf '%s\n' "${ar[@]}" | median)
    summary+=("$(printf '%-10s against: backup %6.2f s, ratio to tar %.2f, its time / ours %.2f | restore %6.2f s, ratio to tar %.2f, its time / ours %.2f' \
      "$name" "$mab" "$(ratio "$mtb" "$mab")" "$(ratio "$mab" "$mob")" "$mar" "$(ratio "$mtr" "$mar")" "$(ratio "$mar" "$mor")")")
  fi
  [[ "$name" == empty || "$tree" == /usr/share || "$tree" != "$scratch"/* ]] || rm -rf "$tree"
done
echo "medians of $rounds rounds (ratio = tar's time / ours):"
printf '%s\n' "${summary[@]}"
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
