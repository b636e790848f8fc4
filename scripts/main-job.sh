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
# shellcheck source=main-job-programs.sh
. "$top/scripts/main-job-programs.sh"
main_job_bin=""
trap '[[ -n "$main_job_bin" ]] && rm -rf "$main_job_bin"' EXIT
main_job_build_programs "$top"

"$main_job_bin/kdmainjob" --bin "$main_job_bin" "${keep[@]}" "${tree[@]}"
