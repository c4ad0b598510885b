#!/usr/bin/env bash
# The Debian package of this machine's suite and architecture, as `make deb`
# built it: its control fields and file list are the intended ones, and on
# this machine `dpkg -i` installs a working program and enables the unit,
# `dpkg -r` removes it but keeps the settings file, and `dpkg --purge` leaves
# nothing. Needs root; skipped (status 77) when not root or when the package
# is installed already, which this test must not disturb.
#
# Usage: debian_package_test.sh SOURCE_DIR DEB
set -euo pipefail
src=$1
deb=$2
package=zelvo-system-stats

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: installing the package needs root"
    exit 77
fi
status() { dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | tr -d ' ' || true; }
if [ -n "$(status)" ] && [ "$(status)" != un ]; then
    echo "SKIP: $package is on this machine already ($(status)); the test would remove it"
    exit 77
fi

fail() {
    echo "FAIL: $*"
    exit 1
}
installed_by_test=0
cleanup() {
    if [ "$installed_by_test" = 1 ]; then
        dpkg --purge "$package" >/dev/null 2>&1 || true
    fi
}
trap cleanup EXIT

# dpkg takes its lock or gives up at once; another apt or dpkg on the machine
# holds it only for a while.
run_dpkg() {
    local output
    for _ in $(seq 60); do
        if output=$(dpkg "$@" 2>&1); then
            return 0
        fi
        grep -q 'lock' <<<"$output" || {
            echo "$output"
            return 1
        }
        sleep 5
    done
    echo "$output"
    return 1
}
# Everything named after the package where dpkg and its maintainer scripts
# write: the files themselves, the unit's enablement, dpkg's own records.
traces() {
    find /etc /lib /usr /var -xdev -path /var/tmp -prune -o -name "*$package*" -print 2>/dev/null | sort
}

# The package of this machine's own suite: the upstream version with that
# suite's suffix, its unit where that suite's systemd keeps units.
. "$src/packaging/suite.sh"
suite_load "$(suite_of_machine)"
upstream=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
version="$upstream$SUITE_SUFFIX"
arch=$(dpkg --print-architecture)
[ -f "$deb" ] || fail "no package at $deb"
unit_path=$SUITE_UNITDIR/$package.service

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$package" ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
# (Debian 13 renamed libcurl4 and libssl3 for its 64-bit time_t: the t64 names.)
for needed in 'libcurl4(t64)? \(>= ' libc6 'libssl3(t64)?' libyaml-0-2 'libstdc\+\+6'; do
    grep -qE "(^|, )$needed" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)
[ "$conffiles" = /etc/default/$package ] || fail "conffiles: $conffiles"

# File list: exactly these files, nothing else (directories aside).
expected_files=$(printf '%s\n' \
    ./etc/default/$package \
    ".$unit_path" \
    ./usr/bin/$package \
    ./usr/share/doc/$package/changelog.gz \
    ./usr/share/doc/$package/copyright \
    ./usr/share/doc/$package/examples/sealed-key.conf \
    ./usr/share/doc/$package/examples/tpm-key.conf \
    ./usr/share/lintian/overrides/$package \
    ./usr/share/man/man8/$package.8.gz | sort)
files=$(dpkg-deb --fsys-tarfile "$deb" | tar -tvf - | awk '$1 !~ /^d/ { print $NF }' | sort)
[ "$files" = "$expected_files" ] || fail "file list differs:"$'\n'"$(diff <(echo "$expected_files") <(echo "$files"))"
unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ".$unit_path")
grep -qx "ExecStart=/usr/bin/$package" <<<"$unit" || fail "the unit does not start /usr/bin/$package"
# The settings file may hold proxy passwords: root's alone.
settings_mode=$(dpkg-deb --fsys-tarfile "$deb" | tar -tvf - ./etc/default/$package | awk '{ print $1 " " $2 }')
[ "$settings_mode" = "-rw------- root/root" ] || fail "the settings file is shipped as $settings_mode"
echo "ok: control fields and file list"

# Install.
before=$(traces)
installed_by_test=1
run_dpkg -i "$deb" || fail "dpkg -i failed"
[ "$(status)" = ii ] || fail "status after dpkg -i: $(status)"
[ "$(stat -c '%a %U' /etc/default/$package)" = "600 root" ] ||
    fail "the installed settings file is $(stat -c '%a %U' /etc/default/$package)"
[ "$(/usr/bin/$package --version)" = "$package $upstream" ] ||
    fail "--version says '$(/usr/bin/$package --version)'"
demo=$(/usr/bin/$package --demo --features specs) || fail "--demo --features specs failed"
grep -q '^System Specifications:' <<<"$demo" || fail "--demo printed:"$'\n'"$demo"
[ "$(readlink /etc/systemd/system/multi-user.target.wants/$package.service)" = \
    "$unit_path" ] || fail "the unit is not enabled"
echo "ok: installed, runs, unit enabled"

# Remove: the program goes, the settings file stays.
run_dpkg -r "$package" || fail "dpkg -r failed"
[ "$(status)" = rc ] || fail "status after dpkg -r: $(status)"
[ ! -e /usr/bin/$package ] || fail "dpkg -r left /usr/bin/$package"
[ ! -e "$unit_path" ] || fail "dpkg -r left the unit"
[ -f /etc/default/$package ] || fail "dpkg -r took the settings file"
echo "ok: removed, settings kept"

# Purge: nothing left.
run_dpkg --purge "$package" || fail "dpkg --purge failed"
installed_by_test=0
case "$(status)" in "" | un | pn) ;; *) fail "status after purge: $(status)" ;; esac
after=$(traces)
[ "$before" = "$after" ] || fail "purge left:"$'\n'"$(diff <(echo "$before") <(echo "$after"))"
echo "ok: purged, nothing left"
