# What every maintainer script of the package shares (make-deb.sh puts it
# at the head of each). DPKG_ROOT is the root installed into ("" for this
# host): every path goes below it, and an installation into another root
# takes no part in this host's udev or services.
set -e
root="${DPKG_ROOT:-}"
K="$root/opt/keldrin"
export KDREGISTRY="$root/etc/keldrin/registry"
state="$root/var/lib/keldrin"
props="$state/install.properties"
logdir="$root/var/log/keldrin"
if [ -n "$root" ]; then
  export KDSYSTEMDROOT="$root" KDRULESDIR="$root/etc/udev/rules.d" KDUDEVADM=/nonexistent \
    KDSTATEDIR="$K/drv" KDUNINSTALLLOGDIR="$root/var/tmp" KDRUNDIR="$root/run/keldrin/kd" \
    KDAPPLICATIONSDIR="$root/usr/share/applications" KDSYSTEMCTL="$K/lib/keldrin/systemctl-offline" \
    HOME="$root/root"
  export XDG_DATA_HOME="$HOME/.local/share"
  mkdir -p "$root/etc/udev/rules.d" "$root/var/tmp" "$root/usr/share/applications" "$HOME"
fi
mkdir -p "$state" "$logdir"

# One installer action; its properties carry over to the next through the
# properties file, and the log keeps what each did.
action() {
  "$K/bin/kdins" -p "$props" -log "$logdir/install.log" "$@" >/dev/null
}
# A property the actions set.
property() {
  sed -n "s/^$1=//p" "$props" 2>/dev/null | tail -n 1
}
# The registry stand-in's InstallOptions holds the word $1.
has_option() {
  sed -n 's/^InstallOptions=//p' "$KDREGISTRY" 2>/dev/null | tr 'A-Z' 'a-z' | tr ' \t' '\n\n' | grep -qx "$1"
}
