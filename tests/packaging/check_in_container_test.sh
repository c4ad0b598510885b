#!/usr/bin/env bash
# check-in-container.sh boots its root folder as root, so it refuses one
# that anyone but root owns or may write, or that sits in such a folder,
# before it makes or boots anything; it refuses a root that another check has
# booted; and it makes a missing root of the suite asked for, or of the
# package's own, with that suite's libraries. Stand-ins for debootstrap and
# systemd-nspawn come first on PATH: nothing is fetched or booted here, and a
# folder that passes reaches the stand-in debootstrap.
set -euo pipefail
src=$1
[ "$(id -u)" -eq 0 ] || {
    echo "SKIP: needs root, to hand folders to another user"
    exit 77
}

work=$(mktemp -d)
first=""
cleanup() {
    if [ -n "$first" ]; then
        kill "$first" 2>/dev/null || true
        wait "$first" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/bin"
# The stand-in debootstrap waits while the test holds "$work/hold" (a FIFO).
cat >"$work/bin/debootstrap" <<STANDIN
#!/bin/sh
echo "debootstrap \$*" >>"$work/called"
[ ! -p "$work/hold" ] || read -r _ <"$work/hold"
exit 3
STANDIN
printf '#!/bin/sh\necho "systemd-nspawn $*" >>"%s/called"\nexit 3\n' "$work" >"$work/bin/systemd-nspawn"
chmod 755 "$work/bin/debootstrap" "$work/bin/systemd-nspawn"
touch "$work/package.deb"
# Packages that hold nothing but their version.
for version in 0.1.5~deb12u1 0.1.5~deb13u1+upgrade1 0.1.5; do
    mkdir -p "$work/deb/DEBIAN"
    printf 'Package: zelvo-system-stats\nVersion: %s\nArchitecture: all\nMaintainer: check <check@example.invalid>\nDescription: check\n' \
        "$version" >"$work/deb/DEBIAN/control"
    dpkg-deb --root-owner-group -b "$work/deb" "$work/$version.deb" >/dev/null
done
other=65534

failures=0
check() {
    local name=$1 ok=$2 detail=$3
    if [ "$ok" = yes ]; then
        echo "ok: $name"
    else
        echo "FAIL: $name: $detail"
        failures=$((failures + 1))
    fi
}
# run NAME EXPECTED ARGUMENT...: the script fails, and its output holds
# EXPECTED.
run() {
    local name=$1 expected=$2 output
    shift 2
    rm -f "$work/called"
    if output=$(PATH="$work/bin:$PATH" bash "$src/packaging/check-in-container.sh" "$@" 2>&1); then
        check "$name" no "the script succeeded"
    elif grep -qF -- "$expected" <<<"$output"; then
        check "$name" yes ""
    else
        check "$name" no "expected '$expected', got:"$'\n'"$output"
    fi
}

mkdir -m 0755 "$work/safe"

mkdir -m 0755 "$work/safe/theirs"
chown "$other" "$work/safe/theirs"
mkdir -m 0755 "$work/safe/open"
chmod 0777 "$work/safe/open"
mkdir -m 0755 "$work/safe/group"
chmod 0775 "$work/safe/group"
mkdir -m 0755 "$work/safe/target"
ln -s "$work/safe/target" "$work/safe/link"
mkdir -m 1777 "$work/shared"
mkdir -m 0755 "$work/users"
chown "$other" "$work/users"
#  name | root folder | what the refusal says
refusals="a root folder owned by another user|$work/safe/theirs|$work/safe/theirs is owned by uid $other, not by root
a root folder anyone may write|$work/safe/open|$work/safe/open may be written by group or others (mode 777)
a root folder its group may write|$work/safe/group|$work/safe/group may be written by group or others (mode 775)
a root folder that is a link|$work/safe/link|$work/safe/link is a symbolic link
a root folder yet to be made where anyone may make it|$work/shared/root|$work/shared may be written by group or others (mode 1777)
a root folder in a folder of another user|$work/users/root|$work/users is owned by uid $other, not by root"
while IFS='|' read -r name root expected; do
    run "$name" "$expected" "$work/package.deb" bookworm "$root"
    if [ -e "$work/called" ]; then
        check "$name: nothing made or booted" no "$(cat "$work/called")"
    fi
done <<<"$refusals"
[ ! -e "$work/shared/root" ] || check "no root made where anyone may write" no "$work/shared/root was made"

# Root's own folder, new or made before, passes and reaches debootstrap with
# the suite's libraries; without a suite ("-"), the package's version names
# it.
#  root | package | suite | the line announcing the root | what debootstrap is given
makes="new|package.deb|bookworm|Making a Debian 12 (bookworm) root in|,libcurl4,libyaml-0-2,libssl3 bookworm
made|package.deb|trixie|Making a Debian 13 (trixie) root in|,libcurl4t64,libyaml-0-2,libssl3t64 trixie
own12|0.1.5~deb12u1.deb|-|Making a Debian 12 (bookworm) root in|,libssl3 bookworm
own13|0.1.5~deb13u1+upgrade1.deb|-|Making a Debian 13 (trixie) root in|,libssl3t64 trixie"
mkdir -m 0755 "$work/safe/made"
while IFS='|' read -r name deb suite expected given; do
    root=$work/safe/$name
    run "root's own folder $name, suite $suite" "$expected $root" "$work/$deb" "$suite" "$root"
    if grep -q -F -- "$given $root " "$work/called" 2>/dev/null; then
        check "root's own folder $name reaches debootstrap with '$given'" yes ""
    else
        check "root's own folder $name reaches debootstrap with '$given'" no "$(cat "$work/called" 2>&1)"
    fi
done <<<"$makes"

run "an unknown suite" "unknown Debian suite 'sid'" "$work/package.deb" sid "$work/safe/sid"
run "a version without a suite's suffix" "the version 0.1.5 carries no suite's suffix" \
    "$work/0.1.5.deb" - "$work/safe/plain"
[ ! -e "$work/safe/sid" ] && [ ! -e "$work/safe/plain" ] ||
    check "no root made for an unknown suite" no "$(ls "$work/safe")"

# A root that another check has booted (here: is making) is refused with one
# line, and left to that check.
mkfifo "$work/hold"
rm -f "$work/called"
PATH="$work/bin:$PATH" bash "$src/packaging/check-in-container.sh" "$work/package.deb" bookworm \
    "$work/safe/busy" >"$work/first.log" 2>&1 &
first=$!
for _ in $(seq 100); do
    grep -q "^debootstrap " "$work/called" 2>/dev/null && break
    kill -0 "$first" 2>/dev/null || break
    sleep 0.1
done
if grep -q "^debootstrap " "$work/called" 2>/dev/null; then
    run "a root another check holds" "$work/safe/busy is in use by another check" \
        "$work/package.deb" bookworm "$work/safe/busy"
    [ ! -e "$work/called" ] || check "a held root: nothing made or booted" no "$(cat "$work/called")"
    timeout 10 sh -c "echo >'$work/hold'" || true
else
    check "the first check reaches debootstrap" no "$(cat "$work/first.log")"
fi
wait "$first" || true
first=""
rm -f "$work/hold"
# Once it has ended, the root is free again.
run "a root the other check has left" "Making a Debian 12 (bookworm) root in $work/safe/busy" \
    "$work/package.deb" bookworm "$work/safe/busy"

[ "$failures" -eq 0 ] || exit 1
