#!/usr/bin/env bash
# Installs what the build needs (Debian 12), configures, builds and runs every
# test. Usage: scripts/test.sh [--sanitize | --release] [--build-only |
# --tests-only] [ctest arguments...]
#   (none)        Debug build in build/normal
#   --sanitize    Debug build under AddressSanitizer and UBSan in build/sanitize
#   --release     optimized build (-O3) in build/release
#   --build-only  install, configure and build; run no test
#   --tests-only  run the tests of a tree built before
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
sanitize=OFF
build_type=Debug
build_dir="$top/build/normal"
build=1
tests=1
while [[ $# -gt 0 ]]; do
  case "$1" in
  --sanitize)
    sanitize=ON
    build_dir="$top/build/sanitize"
    ;;
  --release)
    build_type=Release
    build_dir="$top/build/release"
    ;;
  --build-only) tests=0 ;;
  --tests-only) build=0 ;;
  *) break ;;
  esac
  shift
done

jobs=$(nproc 2>/dev/null || echo 2)
if [[ $build == 1 ]]; then
  "$top/scripts/install-deps.sh"
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/keldrin-ccache}"
  # Paths relative to the checkout, so that a clone in another folder (as CI
  # makes) finds what an earlier build put in the cache.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$top}"
  export CCACHE_NOHASHDIR=1
  cmake -S "$top" -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE="$build_type" -DKD_SANITIZE="$sanitize" -DKD_WERROR=ON >/dev/null
  # The build starts each test program once to list its tests; the leak
  # scan at those exits finds nothing a test would not.
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" cmake --build "$build_dir" -j "$jobs"
fi
[[ $tests == 1 ]] || exit 0

if [[ "$sanitize" == ON ]]; then
  # Undefined behaviour traps (SIGILL) where it happens; handle_sigill has
  # AddressSanitizer print that stack with its file and line.
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:handle_sigill=1}"
fi
cd "$build_dir"
# CTest starts the tests it knows to be long first, from the times of the
# last run in this build folder. A new folder (a clean clone, as CI makes)
# has none and ran them in file order, so a 300 s test could start last;
# the times kept in the tree serve until the folder has its own.
costs="$build_dir/Testing/Temporary/CTestCostData.txt"
if [[ ! -s "$costs" && -f "$top/scripts/test-costs.txt" ]]; then
  mkdir -p "$(dirname "$costs")"
  cp "$top/scripts/test-costs.txt" "$costs"
fi
# A test that fails is run once more before the run fails: the log keeps the
# first failure, and a test that needs the second try is a fault to mend,
# not a pass to rely on.
log="$build_dir/Testing/Temporary/ctest-run.log"
mkdir -p "$(dirname "$log")"
set +e
ctest --output-on-failure -j "$jobs" --timeout 300 --repeat until-pass:2 "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
# CTest prints a line per try; a test with a failed try before its pass is
# named here so that the run's reader sees each one.
second=$(awk '
  match($0, /Test +#[0-9]+: [^ ]+/) {
    name = substr($0, RSTART, RLENGTH); sub(/.*: /, "", name)
    if ($0 ~ / Passed /) { if (name in failed) print name; delete failed[name] }
    else failed[name] = 1
  }' "$log" | sort -u)
if [[ -n "$second" ]]; then
  echo "passed only on the second try (each one a fault to mend):"
  sed 's/^/  /' <<<"$second"
fi
exit "$status"
