#!/usr/bin/env bash
# Builds the Debian package keldrin_<version>_<arch>.deb from a build tree:
# `cmake --install` (stripped) into a staging root with the prefix
# /opt/keldrin, the maintainer scripts of install/deb, then dpkg-deb.
#
#   scripts/make-deb.sh [--build DIR] [--version V] [--out DIR] [--stage DIR]
#                       [--compress xz|gzip|none] [--scripts-only DIR]
#
# --build     the build tree, already built (default build/release)
# --version   the package version (default the build's, from
#             platform/common/version.h)
# --out       where the package goes (default the build tree)
# --stage     an installed tree to package instead of installing anew
# --compress  dpkg-deb's compression (default xz)
# --scripts-only DIR: only writes the maintainer scripts into DIR (install.sh
#             runs them the same way dpkg does)
#
# The package's maintainer is KD_DEB_MAINTAINER ("Name <address>"), else
# Debian's DEBFULLNAME and DEBEMAIL; without an address there is no package.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/release"
version=""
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
if [[ -z "$version" ]]; then
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt" 2>/dev/null)
  [[ -n "$version" ]] || { echo "make-deb.sh: $build is no configured build tree" >&2; exit 1; }
fi
maintainer=${KD_DEB_MAINTAINER:-}
if [[ -z "$maintainer" && -n "${DEBEMAIL:-}" ]]; then
  if [[ $DEBEMAIL == *"<"* ]]; then
    maintainer=$DEBEMAIL
  else
    maintainer="${DEBFULLNAME:-Keldrin developers} <$DEBEMAIL>"
  fi
fi
[[ $maintainer =~ ^[^\<\>]+\ \<[^@\<\>\ ]+@[^@\<\>\ ]+\>$ ]] || {
  echo "make-deb.sh: set KD_DEB_MAINTAINER (\"Name <address>\") or DEBEMAIL for the package's maintainer" >&2
  exit 1
}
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
# cmake's strip keeps the compiler's notes; Debian's packages drop them.
find "$pkg" -type f -perm -u+x -exec sh -c \
  'for f; do head -c 4 "$f" | grep -q "^.ELF" && strip --remove-section=.comment --remove-section=.note "$f"; done; true' \
  sh {} +
find "$pkg/opt/keldrin/lib" -maxdepth 1 -type f -name '*.so*' \
  -exec strip --remove-section=.comment --remove-section=.note {} + 2>/dev/null || true

# Every program of the service daemon's component table that belongs to
# this system must be in the package (those of the product it only names
# are left out): a program missing from the install rules would otherwise
# show only when the daemon first starts it on a host.
outside=" kdrestore kdcopy kdcleanup sleepert kdhttpd kdzanlibd kdzanssid "
components=$(grep -o '{ *[0-9][0-9]*, *"bin", *"[a-z0-9_]*" *}' \
  "$top/core/config/configuration_install.cpp" | sed 's/.*"bin", *"\([^"]*\)".*/\1/' || true)
[[ -n "$components" ]] || { echo "make-deb.sh: no component table found" >&2; exit 1; }
missing=""
for c in $components; do
  [[ $outside == *" $c "* || -x "$pkg/opt/keldrin/bin/$c" ]] || missing="$missing $c"
done
if [[ -n "$missing" ]]; then
  echo "make-deb.sh: programs of the component table missing from the package:$missing" >&2
  exit 1
fi

# What Debian asks of every package: its changelog and copyright, and the
# tags of the /opt installation the policy does not foresee.
doc="$pkg/usr/share/doc/keldrin"
mkdir -p "$doc" "$pkg/usr/share/lintian/overrides"
{
  echo "keldrin ($version) unstable; urgency=medium"
  echo
  echo "  * Keldrin $version."
  echo
  echo " -- $maintainer  $(LC_ALL=C date -R -u -d "@${SOURCE_DATE_EPOCH:-$(date +%s)}")"
} | gzip -9n >"$doc/changelog.gz"
cp "$top/install/deb/copyright" "$doc/copyright"
cp "$top/install/deb/lintian-overrides" "$pkg/usr/share/lintian/overrides/keldrin"
chmod 0644 "$doc/changelog.gz" "$doc/copyright" "$pkg/usr/share/lintian/overrides/keldrin"
chmod 0755 "$pkg/usr" "$pkg/usr/share" "$pkg/usr/share/doc" "$doc" \
  "$pkg/usr/share/lintian" "$pkg/usr/share/lintian/overrides"

mkdir -p "$pkg/DEBIAN"
write_scripts "$pkg/DEBIAN"
(cd "$pkg" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0 md5sum) >"$pkg/DEBIAN/md5sums"
chmod 0644 "$pkg/DEBIAN/md5sums"
size=$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
cat >"$pkg/DEBIAN/control" <<CONTROL
Package: keldrin
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: libc6, libstdc++6, libssl3, liblmdb0, libacl1, libpam0g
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
