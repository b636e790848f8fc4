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
# Usage: scripts/bench-labelling.sh [--rounds N] [--build DIR] [--against OTHER]
#   DIR    a configured build folder (default build/release); its test
#          program and the programs of the domain are built first.
#   OTHER  a second build folder (another commit's, built the same way):
#          each round then runs DIR's programs and OTHER's one after the
#          other, the first side alternating, and the medians of both and
#          the ratio of their media-server times (DIR / OTHER) are printed.
# Exit 0 when every round ran and passed, else 1.
set -euo pipefail

rounds=5
against=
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
  --against)
    against=$(cd "$2" && pwd)
    shift
    ;;
  *)
    sed -n '2,20p' "$0" >&2
    exit 2
    ;;
  esac
  shift
done
if [[ "$(id -u)" != 0 ]]; then
  echo "bench-labelling: run it as root: the hosts are network namespaces" >&2
  exit 2
fi

filter=ThreeHostDomain.BacksAClientUpToAMediaServersDriveAndRestoresItOnTwoHosts
program_of() { echo "$1/programs/utilities/kdmainjob/kdmainjob_long_tests"; }
for b in "$build" ${against:+"$against"}; do
  ninja -C "$b" -j3 kdmainjob_long_tests >/dev/null
done

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One round of build $1: "media here" in milliseconds, or nothing.
one_round() {
  local out
  out=$("$(program_of "$1")" --gtest_filter="$filter" 2>&1) || {
    echo "the test failed:" >&2
    tail -n 30 <<<"$out" >&2
    return 1
  }
  sed -n 's/^labelling four tapes: \([0-9]*\) ms on the media server, \([0-9]*\) ms on this host$/\1 \2/p' <<<"$out"
}

status=0
media=() here=() other_media=() other_here=()
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) processors"
for ((r = 1; r <= rounds; r++)); do
  sides=(this)
  if [[ -n "$against" ]]; then
    sides=(this other)
    ((r % 2 == 0)) && sides=(other this)
  fi
  for side in "${sides[@]}"; do
    b=$build
    [[ $side == other ]] && b=$against
    line=$(one_round "$b") || { status=1; continue; }
    if [[ -z "$line" ]]; then
      echo "round $r ($side): the test printed no labelling times (skipped?)" >&2
      status=1
      continue
    fi
    read -r m h <<<"$line"
    if [[ $side == this ]]; then media+=("$m") here+=("$h"); else other_media+=("$m") other_here+=("$h"); fi
    printf 'round %d%s: media server %d ms, this host %d ms, difference %d ms (load %s)\n' "$r" \
      "${against:+ ($side)}" "$m" "$h" $((m - h)) "$(cut -d' ' -f1 /proc/loadavg)"
  done
done
[[ ${#media[@]} -gt 0 ]] || exit 1
mm=$(printf '%s\n' "${media[@]}" | median)
mh=$(printf '%s\n' "${here[@]}" | median)
printf 'medians of %d rounds: media server %.0f ms, this host %.0f ms, difference %.0f ms (aim: at most 1000), ratio %.2f\n' \
  "${#media[@]}" "$mm" "$mh" "$(awk -v a="$mm" -v b="$mh" 'BEGIN { print a - b }')" \
  "$(awk -v a="$mm" -v b="$mh" 'BEGIN { print (b > 0) ? a / b : 0 }')"
if [[ ${#other_media[@]} -gt 0 ]]; then
  om=$(printf '%s\n' "${other_media[@]}" | median)
  oh=$(printf '%s\n' "${other_here[@]}" | median)
  printf 'against %s: media server %.0f ms, this host %.0f ms; media server this / other %.2f\n' \
    "$against" "$om" "$oh" "$(awk -v a="$mm" -v b="$om" 'BEGIN { print (b > 0) ? a / b : 0 }')"
fi
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
