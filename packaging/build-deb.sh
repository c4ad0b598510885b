#!/usr/bin/env bash
# Builds the Debian package of one suite and architecture in a clean root of
# that suite (packaging/make-root.sh), against that suite's libraries, checks
# it with that suite's lintian, and prints the .deb's path as the last line.
#
# Usage: [SUITE=bookworm|trixie] [ARCH=amd64|arm64|armhf] [JOBS=N]
#        packaging/build-deb.sh OUTPUT_DIR
#
# SUITE defaults to this machine's own suite, ARCH to the root's architecture;
# another ARCH is cross-built in the root with Debian's cross compiler and
# that architecture's libraries. The package's version is debian/changelog's
# upstream version with the suite's suffix (packaging/suites), added as a
# changelog entry of the build's copy of the tree. The test suite is left out
# of the package build: it runs apart.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
. "$here/suite.sh"
mkdir -p "${1:?usage: build-deb.sh OUTPUT_DIR}"
out=$(cd "$1" && pwd)

suite=${SUITE:-$(suite_of_machine)}
suite_load "$suite"
root=$(bash "$here/make-root.sh" "$suite" | tail -n 1)
build_arch=$(dpkg --print-architecture)
arch=${ARCH:-$build_arch}
cross=()
[ "$arch" = "$build_arch" ] || cross=(--host-arch "$arch")

upstream=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
version="$upstream$SUITE_SUFFIX"
name="zelvo-system-stats-$version-$arch"
tree="$out/$name"
rm -rf "$tree"
mkdir -p "$tree"

# The files of the tree as the developer sees it: what git knows of, committed
# or not, but nothing it ignores (build folders, node_modules). Without git,
# everything but those.
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$src" && git ls-files -z --cached --others --exclude-standard |
        tar --null --ignore-failed-read -T - -cf -) | tar -xf - -C "$tree"
else
    tar -C "$src" --exclude-vcs --exclude='./build*' --exclude=node_modules -cf - . |
        tar -xf - -C "$tree"
fi

# The suite's entry on top of the upstream one, by the same maintainer and
# dated one second after it (a changelog's entries are in time order), so
# that the same source gives the same package.
upstream_date=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Date)
suite_date=$(LC_ALL=C date -u -R -d "@$(($(date -d "$upstream_date" +%s) + 1))")
{
    printf 'zelvo-system-stats (%s) %s; urgency=medium\n\n' "$version" "$suite"
    printf '  * Built for Debian %s (%s).\n\n' "$SUITE_RELEASE" "$suite"
    printf ' -- %s  %s\n\n' "$(dpkg-parsechangelog -l "$src/debian/changelog" -S Maintainer)" \
        "$suite_date"
    cat "$src/debian/changelog"
} >"$tree/debian/changelog"

deb="zelvo-system-stats_${version}_${arch}.deb"
rm -f "$out/$deb"
# The root is used read-only (several builds may share it) and without
# network; the build writes only under /srv, which is OUTPUT_DIR.
# dpkg-buildpackage puts the package beside the tree.
# A machine name of its own: nspawn keeps a folder by that name under
# /run/systemd/nspawn, and builds may run side by side.
systemd-nspawn --quiet --register=no --keep-unit --console=pipe --machine="zelvo-build-$$" \
    --read-only --private-network --tmpfs=/tmp \
    --directory="$root" --bind="$out:/srv" --chdir="/srv/$name" \
    --setenv=HOME=/tmp --setenv=LC_ALL=C.UTF-8 \
    --setenv=DEB_BUILD_OPTIONS="nocheck parallel=${JOBS:-$(nproc)}" \
    --setenv=DEB_BUILD_PROFILES=nocheck --setenv=UNITDIR="$SUITE_UNITDIR" \
    -- bash -c 'dpkg-buildpackage -us -uc -b "$@" && lintian --fail-on error,warning "../$0"' \
    "$deb" "${cross[@]}"
echo "$out/$deb"
