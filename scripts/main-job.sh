#!/usr/bin/env bash
# Builds the tree (Release) and runs the main job as root: kdmainjob makes a
# one-host domain in a temporary directory (kdtool --initnewdomain, the real
# kdserviced), a virtual library with four labelled tapes, a level-0 backup
# of DIR (default: a tree it makes) and its restore through kdtool and the
# scheduler, compares the two trees and stops everything it started. Exit 0: identical; 1: they differ; 2: a step failed.
# Usage: scripts/main-job.sh [--keep] [DIR]
set -euo pipefail

keep=()
tree=()
for a in "$@"; do
  case "$a" in
  --keep) keep=(--keep) ;;
  -*)
    echo "usage: scripts/main-job.sh [--keep] [DIR]" >&2
    exit 2
    ;;
  *) tree=("$(cd "$a" && pwd)") ;;
  esac
done
if [[ "$(id -u)" != 0 ]]; then
  echo "main job: run it as root (the service daemon's capabilities, the restore of owners)" >&2
  exit 2
fi

top=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$top/build/release"
"$top/scripts/install-deps.sh"

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/keldrin-ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$top}"
export CCACHE_NOHASHDIR=1
cmake -S "$top" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKD_SANITIZE=OFF \
  -DKD_WERROR=ON >/dev/null
programs=(kdmainjob kdserviced kdscheduled kdixd kdtool kdtar kdndmpd kdrobotd kdexec kddupvol kdnotify kdcnotify)
cmake --build "$build_dir" -j "$(nproc 2>/dev/null || echo 2)" --target "${programs[@]}"

# The programs side by side, as an installation's bin holds them.
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
for p in "${programs[@]}"; do
  path=$(find "$build_dir/programs" -type f -name "$p" -perm -u+x | head -n 1)
  if [[ -z "$path" ]]; then
    echo "main job: $p was not built" >&2
    exit 2
  fi
  ln -s "$path" "$bin/$p"
done

"$bin/kdmainjob" --bin "$bin" "${keep[@]}" "${tree[@]}"
