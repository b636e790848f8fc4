#!/usr/bin/env bash
# Installs Keldrin from a build tree without the package: the files with
# `cmake --install` below $DESTDIR/opt/keldrin, then the package's
# maintainer scripts as dpkg runs them (DPKG_ROOT=$DESTDIR). The way back
# runs uninstall and removes the files again.
#
#   [DESTDIR=root] scripts/install.sh [--build DIR] [--admin] [--mediaserver]
#   [DESTDIR=root] scripts/install.sh --remove | --purge
#
# --admin, --mediaserver: the host's install options (else those of the
# registry stand-in there, else a client). --remove runs uninstall -quiet
# -keep, --purge uninstall -quiet -delete and removes the registry
# stand-in, the database directory and the logs too.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/release"
options=""
mode=install
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --admin) options="$options admin"; shift ;;
    --mediaserver) options="$options mediaserver"; shift ;;
    --remove) mode=remove; shift ;;
    --purge) mode=purge; shift ;;
    *) echo "install.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ $(id -u) -eq 0 ]] || { echo "You must have Administrator privileges to install Keldrin." >&2; exit 1; }

root="${DESTDIR:-}"
root="${root%/}"
manifest="$root/var/lib/keldrin/install.manifest"
scripts=$(mktemp -d)
trap 'rm -rf "$scripts"' EXIT
"$top/scripts/make-deb.sh" --scripts-only "$scripts"
export DPKG_ROOT="$root" DPKG_MAINTSCRIPT_PACKAGE=keldrin

if [[ $mode == install ]]; then
  old=""
  [[ -f "$manifest" ]] && old=$(sed -n 's/^# version //p' "$manifest")
  "$scripts/preinst" "${old:+upgrade}${old:-install}" ${old:+"$old"}
  list=$(mktemp)
  DESTDIR="$root" cmake --install "$build" --prefix /opt/keldrin >"$list"
  mkdir -p "${manifest%/*}"
  {
    echo "# version $(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
    sed -n -e "s%^-- Installing: $root%%p" -e "s%^-- Up-to-date: $root%%p" "$list"
  } >"$manifest"
  rm -f "$list"
  KD_INSTALL_OPTIONS="${options# }" "$scripts/postinst" configure ${old:+"$old"}
  exit 0
fi

# The way back: uninstall while its program is there (-quiet -keep, or
# -quiet -delete for a purge), then the files.
if [[ $mode == purge ]]; then export KD_UNINSTALL_CHOICE=-delete; fi
"$scripts/prerm" remove
if [[ -f "$manifest" ]]; then
  grep -v '^#' "$manifest" | while read -r f; do
    [[ -d "$root$f" && ! -L "$root$f" ]] || rm -f "$root$f"
  done
  find "$root/opt/keldrin" -depth -type d -empty -delete 2>/dev/null || true
  rm -f "$manifest"
fi
"$scripts/postrm" remove
if [[ $mode == purge ]]; then "$scripts/postrm" purge; fi
exit 0
