#!/usr/bin/env bash
# Builds the Debian package keldrin_<version>_<arch>.deb from a build tree:
# `cmake --install` (stripped) into a staging root with the prefix
# /opt/keldrin, the maintainer scripts of install/deb, then dpkg-deb.
#
#   scripts/make-deb.sh [--build DIR] [--version V] [--out DIR] [--stage DIR]
#                       [--compress xz|gzip|none] [--scripts-only DIR]
#
# --build     the build tree, already built (default build/release)
# --version   the package version (default 10.4.0)
# --out       where the package goes (default the build tree)
# --stage     an installed tree to package instead of installing anew
# --compress  dpkg-deb's compression (default xz)
# --scripts-only DIR: only writes the maintainer scripts into DIR (install.sh
#             runs them the same way dpkg does)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/release"
version=10.4.0
out=""
stage=""
compress=xz
scripts_only=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --stage) stage=$2; shift 2 ;;
    --compress) compress=$2; shift 2 ;;
    --scripts-only) scripts_only=$2; shift 2 ;;
    *) echo "make-deb.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

# Each maintainer script is its shebang, the shared part, then its own.
write_scripts() {
  local dest=$1 s
  mkdir -p "$dest"
  for s in preinst postinst prerm postrm; do
    {
      echo '#!/bin/sh'
      cat "$top/install/deb/common.sh"
      tail -n +2 "$top/install/deb/$s"
    } >"$dest/$s"
    chmod 0755 "$dest/$s"
  done
}

if [[ -n "$scripts_only" ]]; then
  write_scripts "$scripts_only"
  exit 0
fi

command -v dpkg-deb >/dev/null || { echo "make-deb.sh: dpkg-deb is missing" >&2; exit 1; }
arch=$(dpkg --print-architecture)
out=${out:-$build}
own_stage=0
if [[ -z "$stage" ]]; then
  stage=$(mktemp -d)
  own_stage=1
  DESTDIR="$stage" cmake --install "$build" --prefix /opt/keldrin --strip >/dev/null
fi
pkg=$(mktemp -d)
trap 'rm -rf "$pkg"; [[ $own_stage -eq 0 ]] || rm -rf "$stage"' EXIT
cp -a "$stage/." "$pkg/"
mkdir -p "$pkg/DEBIAN"
write_scripts "$pkg/DEBIAN"
size=$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
cat >"$pkg/DEBIAN/control" <<CONTROL
Package: keldrin
Version: $version
Architecture: $arch
Maintainer: Keldrin developers <keldrin@localhost>
Installed-Size: $size
Depends: libc6, libstdc++6, libssl3, liblmdb0, libtirpc3, libacl1, libpam0g
Recommends: systemd, udev
Section: admin
Priority: optional
Description: network backup management
 Keldrin backs up the hosts of an administrative domain to tape: its
 service daemon, scheduler, index and robot daemons, the NDMP server,
 the administration tool and the installation tools, below /opt/keldrin.
CONTROL
mkdir -p "$out"
deb="$out/keldrin_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Z"$compress" --build "$pkg" "$deb" >/dev/null
echo "$deb"
