#!/usr/bin/env bash
# Where a restore's time goes: the main job (kdmainjob and the real daemons,
# as scripts/main-job.sh runs them) backs TREE up and restores it while every
# process of the run is sampled from /proc every 20 ms (its CPU, its time
# waiting for a processor, its sleeps); then "tar -xf" of the same tree.
# Prints the restore's pieces in order (the follow's start to kdtar's, kdtar
# to the data service's first work, the transfer, the data service's end to
# kdtar's, kdtar's end to the follow's) and, for the transfer, what each
# process of the restore spent: a data service that sleeps often or long in
# the transfer waits for the mover or for kdtar; one that never sleeps is
# bound by its own per-file calls, which tar's CPU beside it measures. A
# measurement, not a test: it asserts nothing, and it runs as root, as the
# main job does.
#
# Usage: scripts/restore-timeline.sh [--work DIR] TREE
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
    sed -n '2,16p' "$0" >&2
    exit 2
    ;;
  *) tree=$(cd "$1" && pwd) ;;
  esac
  shift
done
if [[ -z "$tree" ]]; then
  sed -n '2,16p' "$0" >&2
  exit 2
fi
if [[ "$(id -u)" != 0 ]]; then
  echo "restore-timeline: run it as root, as the main job" >&2
  exit 2
fi

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=main-job-programs.sh
. "$top/scripts/main-job-programs.sh"
main_job_bin=""
scratch=$(mktemp -d "$work/restore-timeline.XXXXXX")
sampler=""
trap '[[ -n "$sampler" ]] && kill "$sampler" 2>/dev/null; rm -rf "$scratch"; [[ -n "$main_job_bin" ]] && rm -rf "$main_job_bin"' EXIT
main_job_build_programs "$top" >/dev/null
build=$(cd "$build_dir" && pwd -P)

# One line per process of the run (its program lies in the build) when it
# is last seen: pid, first and last seen (s), CPU user and system (s), run
# and run-queue wait (s), voluntary and involuntary switches, the first and
# last sample in which its CPU grew, its command line.
perl -e '
  use strict; use Time::HiRes qw(time sleep);
  my ($build, $out) = @ARGV;
  my $tck = 100; my $t0 = time; my %p; my $stop = 0;
  $SIG{TERM} = sub { $stop = 1 };
  sub slurp { my $f = shift; open(my $h, "<", $f) or return undef; local $/; my $s = <$h>; close $h; $s }
  until ($stop) {
    my $now = time - $t0;
    opendir(my $d, "/proc") or die; my @pids = grep { /^\d+$/ } readdir $d; closedir $d;
    for my $pid (@pids) {
      my $exe = readlink("/proc/$pid/exe") // next;
      next unless index($exe, "$build/") == 0;
      my $stat = slurp("/proc/$pid/stat") // next;
      my @f = split / /, substr($stat, rindex($stat, ")") + 2);
      my $cpu = $f[11] + $f[12];
      my $sched = slurp("/proc/$pid/schedstat") // next;
      my $status = slurp("/proc/$pid/status") // next;
      my ($vol) = $status =~ /^voluntary_ctxt_switches:\s*(\d+)/m;
      my ($invol) = $status =~ /^nonvoluntary_ctxt_switches:\s*(\d+)/m;
      my $cmd = slurp("/proc/$pid/cmdline") // ""; $cmd =~ tr/\0/ /;
      my $r = $p{$pid} //= { first => $now, cpu => $cpu, busy_first => -1, busy_last => -1 };
      if ($cpu > $r->{cpu}) { $r->{busy_first} = $now if $r->{busy_first} < 0; $r->{busy_last} = $now }
      # An ended process not yet reaped shows no command line: keep the last.
      $r->{cmd} = $cmd if $cmd ne "";
      @$r{qw(last cpu u s vol invol)} = ($now, $cpu, $f[11] / $tck, $f[12] / $tck, $vol // 0, $invol // 0);
      @$r{qw(run wait)} = map { $_ / 1e9 } (split / /, $sched)[0, 1];
    }
    sleep 0.02;
  }
  open(my $o, ">", $out) or die;
  for my $pid (sort { $p{$a}{first} <=> $p{$b}{first} } keys %p) {
    my $r = $p{$pid};
    printf $o "%d %.3f %.3f %.2f %.2f %.3f %.3f %d %d %.3f %.3f %s\n", $pid, @$r{qw(first last u s run wait vol invol busy_first busy_last cmd)};
  }
' "$build" "$scratch/procs" &
sampler=$!

status=0
"$main_job_bin/kdmainjob" --bin "$main_job_bin" --work "$scratch" "$tree" >"$scratch/job" 2>&1 || status=1
kill "$sampler"
wait "$sampler" || true
sampler=""
grep '^kdmainjob: backup .* restore' "$scratch/job" || { tail -n 20 "$scratch/job" >&2; exit 1; }

file="$scratch/tree.tar"
into="$scratch/untar"
tar -cf "$file" -C "$tree" .
mkdir -p "$into"
sync
TIMEFORMAT='%R %U %S'
tar_times=$({ time tar -xf "$file" -C "$into"; } 2>&1)
rm -rf "$into" "$file"

# The restore's processes: the last follow, the last kdtar, and the last
# data service (-c 1) and mover (-c 2) started after that kdtar.
awk -v tar_times="$tar_times" '
  { pid = $1; first[pid] = $2; last[pid] = $3; u[pid] = $4; s[pid] = $5; run[pid] = $6; wq[pid] = $7
    vol[pid] = $8; invol[pid] = $9; bf[pid] = $10; bl[pid] = $11
    cmd = ""; for (i = 12; i <= NF; i++) cmd = cmd " " $i
    if (cmd ~ /catxcr --follow/) follow = pid
    if (cmd ~ /kdtar .*-Xjob:/ && cmd ~ / -x/) { kdtar = pid; data = ""; mover = "" }
    if (kdtar != "" && cmd ~ /kdndmpd .* -c 1/) data = pid
    if (kdtar != "" && cmd ~ /kdndmpd .* -c 2/) mover = pid }
  function line(what, p) {
    printf "  %-13s %5.2f s CPU (user %.2f, system %.2f), %.2f s waiting for a processor, %d sleeps, %d preemptions\n",
      what, u[p] + s[p], u[p], s[p], wq[p], vol[p], invol[p] }
  END {
    if (follow == "" || kdtar == "" || data == "") { print "restore-timeline: the restore'\''s processes were not all seen" > "/dev/stderr"; exit 1 }
    split(tar_times, t, " ")
    transfer = bl[data] - bf[data]
    print "where the restore went (s from the sampling'\''s start; 20 ms samples):"
    printf "  follow start %.2f, kdtar start %.2f (%.2f), data service first work %.2f (%.2f)\n",
      first[follow], first[kdtar], first[kdtar] - first[follow], bf[data], bf[data] - first[kdtar]
    printf "  transfer %.2f to %.2f: %.2f s\n", bf[data], bl[data], transfer
    printf "  kdtar end %.2f (%.2f after the transfer), follow end %.2f (%.2f after kdtar)\n",
      last[kdtar], last[kdtar] - bl[data], last[follow], last[follow] - last[kdtar]
    print "what the restore'\''s processes spent in all:"
    line("data service", data); if (mover != "") line("mover", mover); line("kdtar", kdtar)
    idle = transfer - (u[data] + s[data]) - wq[data]
    printf "  the data service neither ran nor waited to run for %.2f s of its transfer\n", idle < 0 ? 0 : idle
    printf "tar -xf of the same tree: %.2f s, CPU %.2f s (user %.2f, system %.2f)\n", t[1], t[2] + t[3], t[2], t[3]
  }' "$scratch/procs" || status=1
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
