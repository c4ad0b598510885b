#!/usr/bin/env bash
# Builds the Debian package in a copy of the source tree under the folder given
# as the first argument (dpkg-buildpackage writes into the tree and its parent
# folder), checks it with lintian, and prints the .deb's path as the last line.
# The test suite is left out of the package build: it runs apart.
# With ARCH set (arm64, armhf) the package is cross-built for that Debian
# architecture with Debian's cross compiler; `scripts/deps.sh deb ARCH`
# installs it and the libraries for ARCH.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "${1:?usage: build-deb.sh OUTPUT_DIR}"
out=$(cd "$1" && pwd)

version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
arch=${ARCH:-$(dpkg-architecture -q DEB_BUILD_ARCH)}
cross=()
[ "$arch" = "$(dpkg-architecture -q DEB_BUILD_ARCH)" ] || cross=(--host-arch "$arch")
tree="$out/zelvo-system-stats-$version"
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

(cd "$tree" &&
    DEB_BUILD_OPTIONS="nocheck parallel=${JOBS:-$(nproc)}" DEB_BUILD_PROFILES=nocheck \
        dpkg-buildpackage -us -uc -b "${cross[@]}")

deb="$out/zelvo-system-stats_${version}_${arch}.deb"
lintian --fail-on error,warning "$deb"
echo "$deb"
