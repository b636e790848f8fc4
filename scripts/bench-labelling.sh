#!/usr/bin/env bash
# Labelling on a media server beside labelling on the administrative server
# itself: rounds of the three-host domain test (ThreeHostDomain, hosts in
# network namespaces), which labels four tapes of a virtual library on the
# media server and then four of one on the administrative server and
# prints both times. Prints each round's milliseconds and the medians, the
# difference and the ratio media server / this host. The aim is a media
# server no slower than the administrative server plus 1 s. A benchmark,
# not a test: it asserts nothing about the times; it runs as root, as the
# test needs (network namespaces).
#
# Usage: scripts/bench-labelling.sh [--rounds N] [--build DIR]
#   DIR  a configured build folder (default build/release); its test
#        program and the programs of the domain are built first.
# Exit 0 when every round ran and passed, else 1.
set -euo pipefail

rounds=5
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/release"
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
  *)
    sed -n '2,15p' "$0" >&2
    exit 2
    ;;
  esac
  shift
done
if [[ "$(id -u)" != 0 ]]; then
  echo "bench-labelling: run it as root: the hosts are network namespaces" >&2
  exit 2
fi

ninja -C "$build" -j3 kdmainjob_long_tests >/dev/null
program="$build/programs/utilities/kdmainjob/kdmainjob_long_tests"
filter=ThreeHostDomain.BacksAClientUpToAMediaServersDriveAndRestoresItOnTwoHosts

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

status=0
media=() here=()
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) processors"
for ((r = 1; r <= rounds; r++)); do
  out=$("$program" --gtest_filter="$filter" 2>&1) || {
    echo "round $r: the test failed:" >&2
    tail -n 30 <<<"$out" >&2
    status=1
    continue
  }
  line=$(sed -n 's/^labelling four tapes: \([0-9]*\) ms on the media server, \([0-9]*\) ms on this host$/\1 \2/p' <<<"$out")
  if [[ -z "$line" ]]; then
    echo "round $r: the test printed no labelling times (skipped?)" >&2
    status=1
    continue
  fi
  read -r m h <<<"$line"
  media+=("$m") here+=("$h")
  printf 'round %d: media server %d ms, this host %d ms, difference %d ms\n' "$r" "$m" "$h" $((m - h))
done
[[ ${#media[@]} -gt 0 ]] || exit 1
mm=$(printf '%s\n' "${media[@]}" | median)
mh=$(printf '%s\n' "${here[@]}" | median)
printf 'medians of %d rounds: media server %.0f ms, this host %.0f ms, difference %.0f ms (aim: at most 1000), ratio %.2f\n' \
  "${#media[@]}" "$mm" "$mh" "$(awk -v a="$mm" -v b="$mh" 'BEGIN { print a - b }')" \
  "$(awk -v a="$mm" -v b="$mh" 'BEGIN { print (b > 0) ? a / b : 0 }')"
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
