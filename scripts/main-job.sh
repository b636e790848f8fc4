#!/usr/bin/env bash
# Builds the tree (Release) and runs the main job on an embedded one-host
# domain in a temporary directory: the real kdtar backs a tree up, with its
# index, from a client of this system through the real kdndmpd on both
# sides (the client's data service runs the archive engine, and the tape
# host's mover, in front of a virtual drive of a virtual library, writes
# the image onto a virtual tape), then restores it where it was through the
# same data service and mover, and the tree is compared with a copy kept
# aside. Both runs must end with status 0: a warning (114) fails the job.
# The administrative server's daemon is the test service daemon (the
# round-trip test sets the domain up and starts kdndmpd in it).
# Usage: scripts/main-job.sh
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$top/build/release"
"$top/scripts/install-deps.sh"

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/keldrin-ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$top}"
export CCACHE_NOHASHDIR=1
cmake -S "$top" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKD_SANITIZE=OFF \
  -DKD_WERROR=ON >/dev/null
cmake --build "$build_dir" -j "$(nproc 2>/dev/null || echo 2)" --target kdtar \
  kdndmpd kdtar_kdtar_round_trip_test

"$build_dir/programs/kdtar/kdtar_kdtar_round_trip_test" --gtest_color=no \
  --gtest_filter=KdtarRoundTrip.AClientOfThisSystemIsRestoredWhereItWas
