#!/usr/bin/env bash
# The data service's system calls per file beside tar's: the main job
# (kdmainjob and the real daemons, as scripts/main-job.sh runs them) backs
# TREE up and restores it with every kdndmpd under strace; the backup's
# data service (the process that opened the most files for reading) and the
# restore's (the one that created the most) are counted beside
# "strace -f -c" of "tar -cf F -C TREE ." and of "tar -xf F" on the same
# tree. Prints each call made at least once per hundred files, per file of
# the tree. A measurement, not a test: it asserts nothing, and it runs as
# root, as the main job does.
#
# Usage: scripts/count-file-calls.sh [--work DIR] TREE
# Exit 0 when the job ran and its restore was identical, else 1.
set -euo pipefail

work=/tmp
tree=""
while [[ $# -gt 0 ]]; do
  case "$1" in
  --work)
    work=$2
    shift
    ;;
  -*)
    sed -n '2,13p' "$0" >&2
    exit 2
    ;;
  *) tree=$(cd "$1" && pwd) ;;
  esac
  shift
done
if [[ -z "$tree" ]]; then
  sed -n '2,13p' "$0" >&2
  exit 2
fi
if [[ "$(id -u)" != 0 ]]; then
  echo "count-file-calls: run it as root, as the main job" >&2
  exit 2
fi
command -v strace >/dev/null || {
  echo "count-file-calls: strace is needed" >&2
  exit 2
}

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=main-job-programs.sh
. "$top/scripts/main-job-programs.sh"
main_job_bin=""
scratch=$(mktemp -d "$work/count-file-calls.XXXXXX")
trap 'rm -rf "$scratch"; [[ -n "$main_job_bin" ]] && rm -rf "$main_job_bin"' EXIT
main_job_build_programs "$top" >/dev/null

# The job's programs, kdndmpd traced: the first kdndmpd of a session traces
# the ones it starts itself (strace -f), so a started one runs untraced.
bin="$scratch/bin"
traces="$scratch/traces"
mkdir -p "$bin" "$traces"
for p in "$main_job_bin"/*; do
  [[ "$(basename "$p")" == kdndmpd ]] || ln -s "$(readlink -f "$p")" "$bin/$(basename "$p")"
done
cat >"$bin/kdndmpd" <<EOF
#!/bin/sh
real='$(readlink -f "$main_job_bin/kdndmpd")'
if [ -n "\$COUNT_FILE_CALLS_TRACED" ]; then exec "\$real" "\$@"; fi
COUNT_FILE_CALLS_TRACED=1 exec strace -f -qq -o '$traces'/kdndmpd.\$\$ "\$real" "\$@"
EOF
chmod +x "$bin/kdndmpd"

status=0
out=$("$bin/kdmainjob" --bin "$bin" --work "$scratch" "$tree" 2>&1) || {
  echo "count-file-calls: kdmainjob of $tree failed:" >&2
  tail -n 20 <<<"$out" >&2
  status=1
}
files=$(find "$tree" -mindepth 1 | wc -l)

# "<calls> <name>" of the traced process with the most lines matching
# pattern, from every trace (a pid is unique over one run).
calls_of() {
  local pattern=$1 pid
  pid=$(cat "$traces"/kdndmpd.* | grep -E "$pattern" | awk '{ n[$1]++ } END { for (p in n) print n[p], p }' |
    sort -rn | awk 'NR == 1 { print $2 }')
  [[ -n "$pid" ]] || return 0
  cat "$traces"/kdndmpd.* | awk -v pid="$pid" '$1 == pid && $2 !~ /^</ {
      name = $2; sub(/\(.*/, "", name); n[name]++ } END { for (s in n) print n[s], s }'
}

# "<calls> <name>" from strace -c's table.
tar_calls() {
  awk '/^------/ { body = !body; next } body && NF >= 5 { print $4, $NF }' "$1"
}

ours_backup=$(calls_of 'openat\(.*O_RDONLY.*O_NOATIME')
ours_restore=$(calls_of 'openat\(.*O_CREAT')
archive="$scratch/tree.tar"
into="$scratch/untar"
mkdir -p "$into"
strace -f -c -o "$scratch/tar-c" tar -cf "$archive" -C "$tree" . || status=1
strace -f -c -o "$scratch/tar-x" tar -xf "$archive" -C "$into" || status=1

# The table: a call per line (the most frequent of ours first), ours and
# tar's per file, then the totals.
table() {
  local title=$1 ours=$2 theirs=$3 rows
  rows=$(awk -v files="$files" '
    FNR == 1 { side++ }
    { n[$2, side] += $1; names[$2] = 1 }
    END {
      for (s in names) printf "%s %.4f %.4f\n", s, n[s, 1] / files, n[s, 2] / files
    }' <(printf '%s\n' "${ours:-0 none}") <(tar_calls "$theirs"))
  printf '%s (per file of %d):\n' "$title" "$files"
  printf '  %-16s %8s %8s\n' call ours tar
  sort -k2,2gr -k3,3gr <<<"$rows" | awk '$2 >= 0.01 || $3 >= 0.01 { printf "  %-16s %8.2f %8.2f\n", $1, $2, $3 }'
  awk '{ a += $2; b += $3 } END { printf "  %-16s %8.2f %8.2f\n", "(all calls)", a, b }' <<<"$rows"
}
table "backup: data service vs tar -c" "$ours_backup" "$scratch/tar-c"
table "restore: data service vs tar -xf" "$ours_restore" "$scratch/tar-x"
sed -n 's/^kdmainjob: \(backup .*\)/job (traced, slower than untraced): \1/p' <<<"$out"
exit "$status"
