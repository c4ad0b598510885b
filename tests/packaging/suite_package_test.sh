#!/usr/bin/env bash
# The package of one suite and architecture, as a device of that suite gets
# it: built by `make deb`'s script in the suite's root (lintian-clean with the
# suite's own lintian, or the build fails), then installed with apt, its
# dependencies resolved from the suite's archive, in a throw-away copy of that
# root (an overlay over it, so the root stays clean). There the installed
# program runs --version and --demo: natively, or for arm64 and armhf under
# qemu-user with the suite's libraries of that architecture. For the build
# machine's own architecture, the installed unit is checked with the suite's
# systemd: `systemd-analyze verify` says nothing, and its exposure rating
# stays at 2.0 or below. Where the
# suite's armhf has a 64-bit time_t (packaging/suites), the armhf program is
# checked to call glibc's 64-bit time functions and not the 32-bit ones.
#
# Usage: suite_package_test.sh SOURCE_DIR SUITE ARCH WORK_DIR
# Needs root (the root, the overlay and systemd-nspawn); skipped otherwise.
set -euo pipefail
src=$1
suite=$2
arch=$3
work=$4
package=zelvo-system-stats

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: the suite's root needs root"
    exit 77
fi
. "$src/packaging/suite.sh"
suite_load "$suite"
fail() {
    echo "FAIL ($suite $arch): $*"
    exit 1
}

mkdir -p "$work"
SUITE=$suite ARCH=$arch bash "$src/packaging/build-deb.sh" "$work/deb" | tee "$work/build.log" ||
    fail "the package build failed"
deb=$(tail -n 1 "$work/build.log")
upstream=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
version="$upstream$SUITE_SUFFIX"
[ "$deb" = "$work/deb/${package}_${version}_${arch}.deb" ] || fail "the build's last line is '$deb'"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version: $(dpkg-deb -f "$deb" Version)"

# The 64-bit time functions: glibc's __*_time64 and __*64 entry points, and
# none of the 32-bit time functions the agent would otherwise call.
if [ "$arch" = armhf ]; then
    dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/bin/$package >"$work/program"
    symbols=$(readelf --dyn-syms --wide "$work/program" | awk '$7 == "UND" { print $8 }' |
        sed 's/@.*//' | sort -u)
    if [ "$SUITE_TIME64" = yes ]; then
        for f in __stat64_time64 __gmtime64_r; do
            grep -qx "$f" <<<"$symbols" || fail "the armhf program does not call $f"
        done
        for f in clock_gettime time gmtime_r timegm stat fstat lstat; do
            ! grep -qx "$f" <<<"$symbols" || fail "the armhf program calls the 32-bit $f"
        done
        # ... and its libraries are those built with a 64-bit time_t (the
        # t64 names), whose functions taking a time_t take 64 bits.
        depends=$(dpkg-deb -f "$deb" Depends)
        for p in libssl3t64 libcurl4t64; do
            grep -qE "(^|, )$p( |,|$)" <<<"$depends" || fail "Depends lacks $p: $depends"
        done
        echo "ok: 64-bit time functions and libraries"
    fi
fi

# A throw-away copy of the root: an overlay, removed on exit.
root=$(bash "$src/packaging/make-root.sh" "$suite" | tail -n 1)
layer=$(mktemp -d /var/tmp/zelvo-install.XXXXXX)
cleanup() {
    umount "$layer/merged" 2>/dev/null || true
    rm -rf "$layer"
}
trap cleanup EXIT
mkdir -p "$layer/upper" "$layer/work" "$layer/merged"
mount -t overlay overlay -o "lowerdir=$root,upperdir=$layer/upper,workdir=$layer/work" "$layer/merged"
cp "$deb" "$layer/merged/srv/"

build_arch=$(dpkg --print-architecture)
run=()
if [ "$arch" != "$build_arch" ]; then
    # qemu-ARCH-static on Debian 12, qemu-ARCH (static too) on Debian 13.
    case "$arch" in
    arm64) qemu=qemu-aarch64 ;;
    armhf) qemu=qemu-arm ;;
    esac
    if [ -e "$root/usr/bin/$qemu-static" ]; then qemu=$qemu-static; fi
    run=("$qemu" -L /)
fi
# apt resolves the package's dependencies from the suite's archive (the
# network is the host's), then the program runs in the root.
systemd-nspawn --quiet --register=no --keep-unit --console=pipe --machine="zelvo-install-$$" \
    --directory="$layer/merged" \
    --setenv=DEBIAN_FRONTEND=noninteractive --setenv=LC_ALL=C.UTF-8 -- bash -euc '
        apt-get -qq update
        apt-get -y -qq install "/srv/$1" >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; exit 1; }
        dpkg-query -W -f="\${db:Status-Abbrev} \${Version}\n" zelvo-system-stats
        shift
        "$@" /usr/bin/zelvo-system-stats --version
        "$@" /usr/bin/zelvo-system-stats --demo --features specs | grep -m 1 "^System Specifications:"
        if [ $# -eq 0 ]; then
            unit=$(dpkg -L zelvo-system-stats | grep "/zelvo-system-stats.service$")
            systemd-analyze verify --man=no "$unit" >/tmp/verify.log 2>&1 || true
            sed "s/^/verify: /" /tmp/verify.log
            systemd-analyze security --offline=yes --no-pager "$unit" 2>&1 | grep "Overall exposure"
        fi
    ' - "$(basename "$deb")" "${run[@]}" >"$work/install.log" 2>&1 ||
    fail "install or run failed:"$'\n'"$(cat "$work/install.log")"
grep -qx "ii  $version" "$work/install.log" || fail "not installed:"$'\n'"$(cat "$work/install.log")"
grep -qx "$package $upstream" "$work/install.log" || fail "--version:"$'\n'"$(cat "$work/install.log")"
grep -qx 'System Specifications:' "$work/install.log" || fail "--demo:"$'\n'"$(cat "$work/install.log")"
if [ ${#run[@]} -eq 0 ]; then
    ! grep -q '^verify: ' "$work/install.log" ||
        fail "systemd-analyze verify:"$'\n'"$(grep '^verify: ' "$work/install.log")"
    exposure=$(sed -n 's/.*Overall exposure level for zelvo-system-stats.service: \([0-9.]*\).*/\1/p' \
        "$work/install.log")
    [ -n "$exposure" ] || fail "no exposure rating:"$'\n'"$(cat "$work/install.log")"
    awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "the unit's exposure is $exposure, above 2.0"
    echo "ok: the unit verifies clean under $suite's systemd, exposure $exposure"
fi
echo "ok: $deb installs with apt in a $suite root and runs --demo"
