#!/usr/bin/env bash
# check-in-container.sh boots its root folder as root, so it refuses one
# that anyone but root owns or may write, or that sits in such a folder,
# before it makes or boots anything. Stand-ins for debootstrap and
# systemd-nspawn come first on PATH: nothing is fetched or booted here, and
# a folder that passes reaches the stand-in debootstrap.
set -euo pipefail
src=$1
[ "$(id -u)" -eq 0 ] || {
    echo "SKIP: needs root, to hand folders to another user"
    exit 77
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
for tool in debootstrap systemd-nspawn; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/called"\nexit 3\n' "$tool" "$work" >"$work/bin/$tool"
    chmod 755 "$work/bin/$tool"
done
touch "$work/package.deb"
other=65534

failures=0
# run NAME ROOT EXPECTED: the script's last line must hold EXPECTED.
run() {
    local name=$1 root=$2 expected=$3 output
    rm -f "$work/called"
    output=$(PATH="$work/bin:$PATH" bash "$src/packaging/check-in-container.sh" \
        "$work/package.deb" "$root" 2>&1) && {
        echo "FAIL: $name: the script succeeded"
        failures=$((failures + 1))
        return
    }
    if ! grep -qF -- "$expected" <<<"$output"; then
        echo "FAIL: $name: expected '$expected', got:"
        echo "$output"
        failures=$((failures + 1))
    else
        echo "ok: $name"
    fi
}

mkdir -m 0755 "$work/safe"

mkdir -m 0755 "$work/safe/theirs"
chown "$other" "$work/safe/theirs"
run "a root folder owned by another user" "$work/safe/theirs" \
    "$work/safe/theirs is owned by uid $other, not by root"

mkdir -m 0755 "$work/safe/open"
chmod 0777 "$work/safe/open"
run "a root folder anyone may write" "$work/safe/open" \
    "$work/safe/open may be written by group or others (mode 777)"

mkdir -m 0755 "$work/safe/group"
chmod 0775 "$work/safe/group"
run "a root folder its group may write" "$work/safe/group" \
    "$work/safe/group may be written by group or others (mode 775)"

mkdir -m 0755 "$work/safe/target"
ln -s "$work/safe/target" "$work/safe/link"
run "a root folder that is a link" "$work/safe/link" "$work/safe/link is a symbolic link"

mkdir -m 1777 "$work/shared"
run "a root folder yet to be made where anyone may make it" "$work/shared/root" \
    "$work/shared may be written by group or others (mode 1777)"
[ ! -e "$work/shared/root" ] || {
    echo "FAIL: the root folder was made in a folder anyone may write"
    failures=$((failures + 1))
}

mkdir -m 0755 "$work/users"
chown "$other" "$work/users"
run "a root folder in a folder of another user" "$work/users/root" \
    "$work/users is owned by uid $other, not by root"

# Root's own folder, new or made before, passes and reaches debootstrap.
for root in "$work/safe/new" "$work/safe/made"; do
    [ "$root" = "$work/safe/new" ] || mkdir -m 0755 "$root"
    run "root's own folder ${root##*/}" "$root" "Making a Debian 12 root in $root"
    if grep -q "^debootstrap .* $root " "$work/called" 2>/dev/null; then
        echo "ok: root's own folder ${root##*/} reaches debootstrap"
    else
        echo "FAIL: root's own folder ${root##*/} did not reach debootstrap"
        failures=$((failures + 1))
    fi
done

[ "$failures" -eq 0 ] || exit 1
