#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that
# are missing; silent when everything is there.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config ccache
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libtirpc-dev libssl-dev openssl liblmdb-dev libsqlite3-dev
  sqlite3
  iproute2 procps tzdata strace
  tshark libglib2.0-0 libcurl4
  qemu-system-x86 busybox-static sg3-utils kmod cpio
  libacl1-dev libattr1-dev acl attr tmux systemd ncompress
  libpam0g-dev
  faketime
  postgresql libpq-dev
  dpkg lintian
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
updated=0
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  updated=1
  # tshark asks whether others may capture; the non-interactive default (no)
  # is what the tests want: they only read dumps.
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  # postgresql is there for kdixd's lookup benchmark, which runs a server of
  # its own in a temp directory. Debian's postinst makes a cluster "main"
  # and, where services may start, starts it: none is left running.
  if [[ " ${missing[*]} " == *" postgresql "* ]] && command -v pg_lsclusters >/dev/null; then
    pg_lsclusters -h 2>/dev/null | awk '$4 == "online" { print $1, $2 }' |
      while read -r version cluster; do
        $sudo pg_ctlcluster "$version" "$cluster" stop || true
      done
  fi
fi

# ndmjob, the NDMP peer the NDMP tests talk to, ships in amanda-common. It is
# unpacked into a cache rather than installed: installing the package would
# start inetd and a mail server. The tests look for it at the same place.
ndmjob_root="${KD_NDMJOB_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/keldrin/amanda-common}"
if [[ ! -x "$ndmjob_root/usr/lib/amanda/ndmjob" ]]; then
  echo "unpacking amanda-common into $ndmjob_root"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  if ! (cd "$work" && apt-get download -qq amanda-common >/dev/null 2>&1); then
    [[ $updated -eq 1 ]] || $sudo apt-get update -qq
    (cd "$work" && apt-get download -qq amanda-common >/dev/null 2>&1)
  fi
  mkdir -p "$ndmjob_root"
  dpkg -x "$work"/amanda-common_*.deb "$ndmjob_root"
fi

# The device layer's kernel test boots Debian's own kernel under qemu with
# scsi_debug as the tape and the changer. The image package is unpacked into
# a cache, not installed: installing it would touch this host's boot files.
# The meta package names the exact image package; that one is fetched.
kernel_root="${KD_KERNEL_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/keldrin/linux-image}"
if ! compgen -G "$kernel_root/boot/vmlinuz-*" >/dev/null; then
  image=$(apt-cache depends linux-image-amd64 2>/dev/null |
          sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n1)
  if [[ -n "$image" ]]; then
    echo "unpacking $image into $kernel_root"
    kwork=$(mktemp -d)
    if (cd "$kwork" && apt-get download -qq "$image" >/dev/null 2>&1) ||
       { [[ $updated -eq 1 ]] || $sudo apt-get update -qq; (cd "$kwork" && apt-get download -qq "$image" >/dev/null 2>&1); }; then
      mkdir -p "$kernel_root"
      dpkg -x "$kwork"/"$image"_*.deb "$kernel_root"
    else
      echo "could not fetch $image: the kernel test will be skipped" >&2
    fi
    rm -rf "$kwork"
  fi
fi

# The driver's kernel test runs udevadm in the guest to show what the rules
# file does. The package is unpacked, not installed: installing it would
# start udev on this host.
udev_root="${KD_UDEV_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/keldrin/udev}"
if [[ ! -x "$udev_root/bin/udevadm" ]]; then
  echo "unpacking udev into $udev_root"
  uwork=$(mktemp -d)
  if (cd "$uwork" && apt-get download -qq udev >/dev/null 2>&1); then
    mkdir -p "$udev_root"
    dpkg -x "$uwork"/udev_*.deb "$udev_root"
  else
    echo "could not fetch udev: the udevadm check will be skipped" >&2
  fi
  rm -rf "$uwork"
fi

# The device layer's iSCSI guest test serves a tape drive and a changer with
# tgt and logs in with open-iscsi inside the qemu guest, and runs mt and mtx
# there. The packages (and the libraries of theirs this host lacks) are
# unpacked, not installed: installing them would start tgtd and iscsid on
# this host.
tgt_root="${KD_TGT_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/keldrin/tgt}"
if [[ ! -x "$tgt_root/usr/sbin/tgtd" || ! -x "$tgt_root/sbin/iscsid" ]]; then
  echo "unpacking tgt and open-iscsi into $tgt_root"
  twork=$(mktemp -d)
  tpkgs=(tgt open-iscsi libisns0 libopeniscsiusr mt-st mtx libaio1 libibverbs1 librdmacm1)
  if (cd "$twork" && apt-get download -qq "${tpkgs[@]}" >/dev/null 2>&1) ||
     { [[ $updated -eq 1 ]] || $sudo apt-get update -qq; (cd "$twork" && apt-get download -qq "${tpkgs[@]}" >/dev/null 2>&1); }; then
    mkdir -p "$tgt_root"
    for deb in "$twork"/*.deb; do dpkg -x "$deb" "$tgt_root"; done
  else
    echo "could not fetch tgt or open-iscsi: the iSCSI guest test will be skipped" >&2
  fi
  rm -rf "$twork"
fi
