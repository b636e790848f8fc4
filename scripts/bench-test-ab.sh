#!/usr/bin/env bash
# One test of two builds side by side: rounds in which the test runs once
# from each test program (which of the two goes first alternates round by
# round), each run timed from its start to its exit (wall time). Prints each
# run, the medians and the ratio B / A. A benchmark, not a test: it asserts
# nothing about the times; a run that fails is shown and counted all the
# same.
#
# Usage: scripts/bench-test-ab.sh [--rounds N] A_PROGRAM B_PROGRAM GTEST_FILTER
#   e.g. the ndmjob round trip of main's build against this one's:
#   scripts/bench-test-ab.sh /work/main/build/release/programs/kdndmpd/kdndmpd_session_tests \
#       build/release/programs/kdndmpd/kdndmpd_session_tests \
#       NdmpdNdmjob.ATreeBackedUpIsExtractedEqualIntoAnotherDirectory
# Run it on a quiet machine for figures to compare; it prints the load.
set -euo pipefail

rounds=3
if [ "${1:-}" = --rounds ]; then
    rounds=$2
    shift 2
fi
if [ $# -ne 3 ]; then
    sed -n '2,14p' "$0" >&2
    exit 2
fi
a=$(realpath "$1")
b=$(realpath "$2")
filter=$3

run() {
    local start end
    start=$(date +%s.%N)
    local rc=0
    "$1" --gtest_filter="$filter" >/dev/null 2>&1 || rc=$?
    end=$(date +%s.%N)
    echo "$end - $start" | bc
    [ "$rc" -eq 0 ] || echo "  ($1 exited $rc)" >&2
}

times_a=()
times_b=()
for ((i = 0; i < rounds; ++i)); do
    if ((i % 2 == 0)); then
        ta=$(run "$a")
        tb=$(run "$b")
    else
        tb=$(run "$b")
        ta=$(run "$a")
    fi
    times_a+=("$ta")
    times_b+=("$tb")
    echo "round $((i + 1)): A ${ta} s  B ${tb} s  load $(cut -d' ' -f1 /proc/loadavg)"
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ma=$(median "${times_a[@]}")
mb=$(median "${times_b[@]}")
echo "median A ${ma} s, B ${mb} s, B / A $(echo "scale=2; $mb / $ma" | bc)"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
