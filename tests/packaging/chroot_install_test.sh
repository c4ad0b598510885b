#!/usr/bin/env bash
# Installing the package into a root that is not booted, as image builders
# do: the maintainer scripts succeed under chroot, the unit is enabled for
# the image's first boot, and nothing is started: no agent process runs in
# the root, no state folder is made, and the start the scripts ask for is
# skipped because no systemd runs there. Purging it in the root leaves
# nothing behind, too.
#
# Usage: bash tests/packaging/chroot_install_test.sh DEB [SUITE]
#   DEB    the package (`make deb` prints its path)
#   SUITE  the Debian suite of the root (default: this machine's)
# The root is made for the run with mmdebstrap (minbase with systemd and the
# package's libraries, as an image holds them) from the Debian mirror, and
# removed at the end. Needs root
# and mmdebstrap; skipped (status 77) without them.
set -euo pipefail
deb=$(realpath "${1:?usage: chroot_install_test.sh DEB [SUITE]}")
suite=${2:-$(. /etc/os-release && echo "$VERSION_CODENAME")}
package=zelvo-system-stats

[ "$(id -u)" -eq 0 ] || {
    echo "SKIP: chroot needs root"
    exit 77
}
command -v mmdebstrap >/dev/null || {
    echo "SKIP: mmdebstrap is not installed"
    exit 77
}
fail() {
    echo "FAIL: $*"
    exit 1
}

work=$(mktemp -d)
root=$work/root
cleanup() {
    # Whatever the scripts may have mounted, then the root.
    for mount in $(awk -v r="$root" 'index($2, r) == 1 { print $2 }' /proc/mounts | sort -r); do
        umount -l "$mount" || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

echo "Making a $suite root in $root"
# The package's libraries come with the root: the install runs offline.
case "$suite" in
    bookworm) libraries=libcurl4,libyaml-0-2,libssl3 ;;
    *) libraries=libcurl4t64,libyaml-0-2,libssl3t64 ;;
esac
mmdebstrap --quiet --variant=minbase --include="systemd,systemd-sysv,ca-certificates,$libraries" \
    "$suite" "$root" >"$work/mmdebstrap.log" 2>&1 || fail "mmdebstrap failed: $(tail -n 20 "$work/mmdebstrap.log")"
[ ! -e "$root/run/systemd/system" ] || fail "the root looks booted: $root/run/systemd/system"

# What runs in the root before: nothing but what this test starts.
in_root_pids() {
    local pid
    for pid in /proc/[0-9]*; do
        [ "$(readlink "$pid/root" 2>/dev/null)" = "$root" ] && echo "${pid#/proc/} $(tr '\0' ' ' <"$pid/cmdline" 2>/dev/null)"
    done
    return 0
}

cp "$deb" "$root/tmp/$package.deb"
# No policy-rc.d is put in place: the scripts themselves must see that no
# systemd runs here.
if ! chroot "$root" env DEBIAN_FRONTEND=noninteractive dpkg -i "/tmp/$package.deb" \
    >"$work/install.log" 2>&1; then
    fail "the install in the root failed:"$'\n'"$(cat "$work/install.log")"
fi
sed -n '/Setting up '"$package"'/,$p' "$work/install.log"
[ "$(chroot "$root" dpkg-query -W -f='${db:Status-Abbrev}' $package | tr -d ' ')" = ii ] ||
    fail "the package is not installed in the root"
[ -L "$root/etc/systemd/system/multi-user.target.wants/$package.service" ] ||
    fail "the unit is not enabled for the first boot"
[ "$(chroot "$root" systemctl is-enabled $package 2>/dev/null)" = enabled ] ||
    fail "systemctl in the root does not see the unit enabled"
echo "ok: installed in a $suite root under chroot, the unit enabled for the first boot"

running=$(in_root_pids)
[ -z "$running" ] || fail "processes run in the root after the install:"$'\n'"$running"
[ ! -e "$root/var/lib/private/$package" ] && [ ! -e "$root/var/lib/$package" ] ||
    fail "the install made the state folder: nothing should have run"
grep -q -E "(Starting|Started) .*$package" "$work/install.log" && fail "the install started the service"
echo "ok: nothing started: no process in the root, no state folder"

# An upgrade in the root: the same package again runs the scripts' upgrade
# paths (stop, restart), which must start nothing either.
chroot "$root" env DEBIAN_FRONTEND=noninteractive dpkg -i "/tmp/$package.deb" >"$work/reinstall.log" 2>&1 ||
    fail "reinstalling in the root failed:"$'\n'"$(cat "$work/reinstall.log")"
running=$(in_root_pids)
[ -z "$running" ] || fail "processes run in the root after the reinstall:"$'\n'"$running"
echo "ok: reinstalled (the upgrade's scripts) under chroot, nothing started"

chroot "$root" dpkg --purge $package >"$work/purge.log" 2>&1 || fail "purge in the root failed:"$'\n'"$(cat "$work/purge.log")"
[ ! -e "$root/etc/systemd/system/multi-user.target.wants/$package.service" ] || fail "purge left the unit enabled"
[ ! -e "$root/etc/default/$package" ] || fail "purge left the settings file"
echo "ok: purged in the root"
